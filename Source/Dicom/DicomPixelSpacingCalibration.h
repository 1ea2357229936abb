#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomModule.h>

#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <string>

namespace Tessaron::Dicom
{
	/// The in-plane spacing attributes, moved between a dataset and the host image descriptor.
	///
	/// Every element is Conditional without a condition (never reported missing) and searches
	/// nested items when the module was built with `searchIntoSub`. Imager Pixel Spacing is only
	/// carried here; the multi-frame IOD turns it into the property "imagerSpacing". Errors go to
	/// the module's channel, untagged. Not thread-safe.
	class PixelSpacingCalibration : public Module
	{
	public:
		/// Pixel Spacing accepts two values that are both >= 0 (NaN refused).
		PixelSpacingCalibration(ModuleList& list, Module::Type type, bool searchIntoSub = false);
		~PixelSpacingCalibration() override;

		/// Sets the spacing to (column spacing, row spacing, 1) as metric when Pixel Spacing is valid
		/// and both values are non-zero; a zero value gives (1, 1, 1), not metric, and an
		/// InvalidValue Warning. Returns false, the descriptor unchanged, when Pixel Spacing is not
		/// valid (absent, not two values, negative) or reading throws (OperationFailed Warning).
		bool load(ImageDescriptor& descriptor) const;

		/// For a metric spacing: Pixel Spacing = (spacing y, spacing x); with the Segmentation
		/// Storage class also Slice Thickness and Spacing Between Slices = spacing z. For a spacing
		/// that is not metric only the Segmentation Storage class gets one: Slice Thickness =
		/// spacing z (its pixel measures require it).
		void save(ImageDescriptor const& descriptor, std::string const& sopClassUid);

		Element<Eigen::Vector2d> PixelSpacing;
		Element<Eigen::Vector2d> ImagerPixelSpacing;
		Element<double> SliceThickness;
		Element<double> SpacingBetweenSlices;
	};
}
