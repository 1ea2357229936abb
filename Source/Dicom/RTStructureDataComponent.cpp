/*
 * Records which runs of a point cloud's points form the contours of one RT structure, together
 * with its colour, frame of reference UID and ROI identity. All of it round-trips through
 * Properties: configure and configuration mirror each other. Contours go to numbered sub-blocks of
 * "contours" and the other fields to top-level keys, and the optional fields are written only when
 * known. extractPoints is the only place a contour is checked against its cloud; a failed check is
 * logged rather than thrown.
 */
#include <Dicom/RTStructureDataComponent.h>

#include <Dicom/DicomLog.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/PointCloud.h>

namespace Tessaron::Dicom
{
	std::vector<Vector3d> RTStructureDataComponent::Contour::extractPoints(PointCloud const& pointCloud) const
	{
		std::vector<Vector3d> const& points = pointCloud.points();
		// The size is held as uint64 so it compares with the unsigned 64-bit indices without sign
		// conversion.
		std::uint64_t const count = points.size();
		if (startIndex >= count)
		{
			logFormat(Log::Error, "DICOM",
			          "The Contours startIndex ({}) is not a valid index for given PointCloud (size: {}). If the PointCloud "
			          "changed, this DataComponent became invalid",
			          startIndex, count);
			return {};
		}
		// An end that wraps around 64 bits lies beyond any cloud as well.
		std::uint64_t const end = startIndex + length;
		// Example: with startIndex 10, length 5 and a cloud of 12 points, the end is 15, which is
		// above 12, so the run is rejected. With length 2 the run gives points 10 and 11.
		if (end < startIndex || end > count)
		{
			logFormat(Log::Error, "DICOM",
			          "The Contours endIndex ({}) is not a valid index for given PointCloud (size: {}). If the PointCloud "
			          "changed, this DataComponent became invalid",
			          end, count);
			return {};
		}
		// Both offsets are at most count, so they fit the iterator's difference type.
		return std::vector<Vector3d>(points.begin() + static_cast<std::ptrdiff_t>(startIndex),
		                             points.begin() + static_cast<std::ptrdiff_t>(end));
	}

	bool RTStructureDataComponent::Contour::operator==(Contour const& other) const
	{
		// Only the run and the type are compared, never the points they refer to.
		return startIndex == other.startIndex && length == other.length && type == other.type;
	}

	RTStructureDataComponent::RTStructureDataComponent() = default;

	RTStructureDataComponent::RTStructureDataComponent(RTStructureDataComponent const& other) = default;

	RTStructureDataComponent& RTStructureDataComponent::operator=(RTStructureDataComponent const& other) = default;

	RTStructureDataComponent::~RTStructureDataComponent() = default;

	std::string RTStructureDataComponent::id() const
	{
		return "RTStructureDataComponent";
	}

	void RTStructureDataComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		// The list is cleared before the block lookup, so properties without "contours" leave no
		// contours and every other field as it was.
		contours.clear();
		Properties const* block = properties->subProperties("contours");
		if (!block)
			return;
		for (Properties const* entry : block->subProperties())
		{
			Contour contour;
			entry->param("startIndex", contour.startIndex);
			entry->param("length", contour.length);
			std::int32_t type = 0;
			entry->param("type", type);
			// The type is read as int32 and cast, so values outside the four enumerators, such as
			// 7, are kept unchanged.
			contour.type = static_cast<Contour::GeometricType>(type);
			contours.push_back(contour);
		}
		properties->param("color", color);
		properties->param("referencedFrameOfReferenceUID", referencedFrameOfReferenceUID);
		properties->param("generationAlgorithm", generationAlgorithm);
		std::int32_t number = 0;
		// roiNumber is assigned only when the key exists; otherwise the value already held by this
		// component stays.
		if (properties->param("roiNumber", number))
			roiNumber = number;
		properties->param("interpretedType", interpretedType);
		properties->param("observationLabel", observationLabel);
	}

	void RTStructureDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// Writing into a block that holds an earlier configuration replaces its contours.
		Properties* block = properties->subProperties("contours", true);
		block->clear();
		// Sub-block names are the indices, but configure ignores names and relies on stored order.
		for (std::size_t i = 0; i < contours.size(); ++i)
		{
			Properties* entry = block->addSubProperties(std::to_string(i));
			entry->setParam("startIndex", contours[i].startIndex);
			entry->setParam("length", contours[i].length);
			entry->setParam("type", static_cast<std::int32_t>(contours[i].type));
		}
		properties->setParam("color", color);
		properties->setParam("referencedFrameOfReferenceUID", referencedFrameOfReferenceUID);
		properties->setParam("generationAlgorithm", generationAlgorithm);
		// Only what is known, so that a structure without a read identity is stored as before.
		if (roiNumber)
			properties->setParam("roiNumber", *roiNumber);
		if (!interpretedType.empty())
			properties->setParam("interpretedType", interpretedType);
		if (!observationLabel.empty())
			properties->setParam("observationLabel", observationLabel);
	}

	bool RTStructureDataComponent::operator==(RTStructureDataComponent const& other) const
	{
		return contours == other.contours && referencedFrameOfReferenceUID == other.referencedFrameOfReferenceUID &&
		       color[0] == other.color[0] && color[1] == other.color[1] && color[2] == other.color[2] &&
		       generationAlgorithm == other.generationAlgorithm && roiNumber == other.roiNumber &&
		       interpretedType == other.interpretedType && observationLabel == other.observationLabel;
	}
}
