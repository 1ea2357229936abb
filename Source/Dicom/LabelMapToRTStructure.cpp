/*
 * Turns each non-zero value present in an 8-bit label map into a point cloud of closed planar RT
 * structure contours. compute checks the input, then marks which of the 256 values occur in one
 * pass over the voxels. For each present value it builds a zero-framed binary mask slice by slice,
 * runs MarchingSquares on it, and maps each polyline point to world space through the image's
 * pixelToWorld. The clouds collect in m_output until takeOutput moves them out. createCompatible
 * matches a single label-map image set.
 */
#include <Dicom/LabelMapToRTStructure.h>

#include <Dicom/DicomLog.h>
#include <Dicom/MarchingSquares.h>
#include <Dicom/RTStructureDataComponent.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImageSet.h>

#include <algorithm>
#include <cstdint>

namespace Tessaron
{
	namespace
	{
		char const* const logCategory = "LabelMapToRTStructure";
	}

	LabelMapToRTStructure::LabelMapToRTStructure(SharedImageSet* labelMap)
	    : m_labelMap(labelMap)
	{
	}

	LabelMapToRTStructure::~LabelMapToRTStructure() = default;

	bool LabelMapToRTStructure::createCompatible(DataList const& data, Algorithm** algorithm)
	{
		// Anything other than exactly one item is refused before the label-map lookup.
		if (data.size() != 1)
			return false;
		SharedImageSet* labelMap = data.getImage(Data::ANY, Data::LABEL);
		if (!labelMap)
			return false;
		if (algorithm)
			*algorithm = new LabelMapToRTStructure(labelMap);
		return true;
	}

	void LabelMapToRTStructure::compute()
	{
		setStatus(-1);
		if (!m_labelMap || m_labelMap->modality() != Data::LABEL)
		{
			setStatus(2);
			Dicom::logMessage(Log::Error, logCategory, "This algorithm only works with labelmaps");
			return;
		}
		// mem(-1) and get(-1) both pick the set's last image; only its voxels and geometry are
		// used. The cast refuses any pixel type other than unsigned char.
		auto const* labels = dynamic_cast<TypedImage<unsigned char> const*>(m_labelMap->mem(-1));
		if (!labels)
		{
			setStatus(2);
			Dicom::logMessage(Log::Error, logCategory, "Labelmap must be 8-bit");
			return;
		}
		auto const* labelComponent = m_labelMap->components().get<LabelDataComponent>();
		if (labelComponent && labelComponent->overlapEncoder())
		{
			setStatus(2);
			Dicom::logMessage(Log::Error, logCategory, "Labelmaps with overlapEncoder are currently not supported");
			return;
		}

		ImageDescriptor const descriptor = labels->descriptor();
		std::size_t const valueCount = descriptor.valueCount();
		unsigned char const* voxels = labels->pointer();
		// Indexed by voxel value, so the loop below visits only values that occur, in ascending
		// order; 0 is background and is never traced.
		bool present[256] = {};
		for (std::size_t i = 0; i < valueCount; ++i)
			present[voxels[i]] = true;

		SharedImage const* image = m_labelMap->get(-1);
		auto const* imageInfo = m_labelMap->components().get<ImageInfoDataComponent>();
		// Example: a 100 x 80 slice holds 8000 values and is traced on a 102 x 82 padded grid.
		std::size_t const sliceSize = static_cast<std::size_t>(descriptor.width) * descriptor.height;
		int const paddedWidth = descriptor.width + 2;
		int const paddedHeight = descriptor.height + 2;
		std::size_t const paddedSize = static_cast<std::size_t>(paddedWidth) * paddedHeight;

		for (int value = 1; value < 256; ++value)
		{
			if (!present[value])
				continue;
			auto cloud = std::make_unique<PointCloud>(0, 0, std::string());
			// The source image information is copied so that each cloud carries it.
			if (imageInfo)
				cloud->components().add(std::make_unique<ImageInfoDataComponent>(*imageInfo));
			auto* structure = cloud->components().getOrCreate<Dicom::RTStructureDataComponent>();
			// Black unless a label configuration exists for this value, which then also supplies
			// the cloud's name.
			structure->color = Vector3d::Zero();
			if (labelComponent)
			{
				if (auto config = labelComponent->labelConfig(value))
				{
					structure->color = config->color.head<3>();
					cloud->setName(config->name);
				}
			}
			structure->referencedFrameOfReferenceUID.clear();

			// One slice of the mask at a time, framed by a row and column of zeros on every side,
			// so that a region touching the slice border is traced around its border pixels too
			// and every contour closes. The offset maps the padded grid back onto the slice.
			std::vector<unsigned char> mask(paddedSize);
			// Holds the points of every slice's contours for this value; each contour records its
			// start index and length within this single array.
			std::vector<Vector3d> points;
			for (int z = 0; z < descriptor.slices; ++z)
			{
				// The label image is read as it lies in memory; with several channels only the first
				// width x height values of each slice offset are looked at, like a one-channel slice.
				unsigned char const* slice = voxels + z * sliceSize;
				// Only interior cells are written, and the mask is reused across slices, so the
				// one-cell frame stays zero from its initialisation.
				for (int y = 0; y < descriptor.height; ++y)
					for (int x = 0; x < descriptor.width; ++x)
						mask[static_cast<std::size_t>(y + 1) * paddedWidth + x + 1] =
						    slice[static_cast<std::size_t>(y) * descriptor.width + x] == value ? 1 : 0;
				std::vector<MarchingSquares::Polyline> polylines;
				// The offset (-1, -1) with unit scale maps padded cell (1, 1) back to pixel (0,
				// 0). The threshold 0.5 lies between the mask values 0 and 1.
				MarchingSquares::run<unsigned char>(mask.data(), paddedWidth, paddedHeight, 0.5, polylines, Vector2d(-1.0, -1.0),
				                                    Vector2d::Ones());
				for (auto const& polyline : polylines)
				{
					Dicom::RTStructureDataComponent::Contour contour;
					// Taken before this polyline's points are appended, so it indexes the
					// contour's first point.
					contour.startIndex = points.size();
					contour.length = polyline.size();
					contour.type = Dicom::RTStructureDataComponent::Contour::CLOSED_PLANAR;
					for (Vector2d const& p : polyline)
						points.push_back(image->pixelToWorld(Vector3d(p.x(), p.y(), z)));
					structure->contours.push_back(contour);
				}
			}
			cloud->setPoints(std::move(points));
			m_output.push_back(std::move(cloud));
		}
		setStatus(0);
	}

	OwningDataList LabelMapToRTStructure::takeOutput()
	{
		// m_output is emptied, so a second call returns nothing until compute runs again.
		OwningDataList output;
		for (auto& cloud : m_output)
			output.add(std::move(cloud));
		m_output.clear();
		return output;
	}
}
