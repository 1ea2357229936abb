/*
 * Moves spacing between this module's elements and an image descriptor: load reads Pixel Spacing
 * into the descriptor, and save writes the descriptor's spacing back, adding slice values only for
 * the Segmentation Storage class. Pixel Spacing holds the row spacing first and the descriptor
 * holds the column step first, so both directions swap the two values.
 */
#include <Dicom/DicomPixelSpacingCalibration.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <exception>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* segmentationStorageUid = UID_SegmentationStorage;
	}

	PixelSpacingCalibration::PixelSpacingCalibration(ModuleList& list, Module::Type type, bool searchIntoSub)
		: Module(list, type)
		, PixelSpacing(*this, DCM_PixelSpacing, ElementBase::Conditional, searchIntoSub)
		, ImagerPixelSpacing(*this, DCM_ImagerPixelSpacing, ElementBase::Conditional, searchIntoSub)
		, SliceThickness(*this, DCM_SliceThickness, ElementBase::Conditional, searchIntoSub)
		, SpacingBetweenSlices(*this, DCM_SpacingBetweenSlices, ElementBase::Conditional, searchIntoSub)
	{
		// Negative values fail isValid, so load returns false for them; zero passes here and load
		// replaces it.
		PixelSpacing.setValidator([](Eigen::Vector2d const& v) { return v.x() >= 0.0 && v.y() >= 0.0; });
	}

	PixelSpacingCalibration::~PixelSpacingCalibration() = default;

	bool PixelSpacingCalibration::load(ImageDescriptor& descriptor) const
	{
		try
		{
			if (!PixelSpacing.isValid())
				return false;
			Eigen::Vector2d const spacing = PixelSpacing.value();
			double const rowSpacing = spacing.x();
			double const columnSpacing = spacing.y();
			// Example: Pixel Spacing (0.5, 0.8) gives descriptor spacing (0.8, 0.5, 1) as metric;
			// a zero in either value gives (1, 1, 1), not metric.
			if (rowSpacing != 0.0 && columnSpacing != 0.0)
			{
				// The first descriptor axis runs along a row, so its step is the column spacing.
				descriptor.setSpacing(Vector3d(columnSpacing, rowSpacing, 1.0), true);
				return true;
			}
			registerError(Error::InvalidValue, Error::Warning,
			              "Invalid pixel spacing value of 0 found. Defaulting to pixel spacing of (1.0, 1.0).");
			descriptor.setSpacing(Vector3d(1.0, 1.0, 1.0), false);
			return true;
		}
		catch (std::exception const& e)
		{
			registerError(Error::OperationFailed, Error::Warning, std::string("Failed to loading spacing: ") + e.what());
			return false;
		}
	}

	void PixelSpacingCalibration::save(ImageDescriptor const& descriptor, std::string const& sopClassUid)
	{
		Vector3d const& spacing = descriptor.spacing();
		// An exact string comparison, so a padded UID does not count as segmentation.
		bool const segmentation = sopClassUid == segmentationStorageUid;
		if (!descriptor.isMetric())
		{
			// A segmentation's pixel measures need a thickness (Type 1C) even where the grid's
			// spacing is not known in millimetres: its slices' own spacing is all there is.
			if (segmentation && spacing.z() > 0.0)
				SliceThickness.setValue(spacing.z());
			return;
		}
		// Descriptor spacing (0.8, 0.5, z) is written as Pixel Spacing (0.5, 0.8), the order load
		// reads.
		PixelSpacing.setValue(Eigen::Vector2d(spacing.y(), spacing.x()));
		if (segmentation)
		{
			SliceThickness.setValue(spacing.z());
			SpacingBetweenSlices.setValue(spacing.z());
		}
	}
}
