#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomSequence.h>

#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <string>
#include <vector>

namespace Tessaron
{
	class MemImage;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	/// The Modality LUT module: the linear rescale (carried as the descriptor's shift = -intercept
	/// and scale = 1 / slope, so that v / scale - shift = v * slope + intercept) or a lookup table
	/// that is burned into decoded pixels, and the Rescale Type for the real-world mapping.
	///
	/// Conditions: Rescale Intercept is mandatory without the sequence, the sequence without
	/// Rescale Intercept, Slope and Type when Rescale Intercept is present (presence is tested
	/// in the dataset when asked). Errors go to the module's channel. Not thread-safe.
	class ModalityLUT : public Module
	{
	public:
		/// One item of the Modality LUT Sequence. LUT Descriptor must hold exactly 3 values (entry
		/// count, first stored value mapped, bits per entry); LUT Data is valid when its count equals
		/// the descriptor's entry count, where a count of 0 also stands for 65536 entries.
		class LutItem : public SequenceItem
		{
		public:
			explicit LutItem(DcmItem& item, bool create = false);
			~LutItem() override;

			Element<std::vector<int>> LUTDescriptor{*this, DCM_LUTDescriptor, ElementBase::Mandatory};
			Element<std::vector<unsigned short>> LUTData{*this, DCM_LUTData, ElementBase::Mandatory};
		};

		/// `searchIntoSub` applies to Rescale Intercept, Slope and Type.
		ModalityLUT(ModuleList& list, Module::Type type, bool searchIntoSub = false);
		~ModalityLUT() override;

		/// Sets shift = -intercept and scale = 1 / slope when both are valid and returns true. A
		/// slope of 0 (or one that is not finite) keeps the scale at 1, applies the intercept and
		/// records an InvalidValue Warning tagged (0028,1053), so the scale is never infinite.
		/// Only one of the two valid: a MissingElement Warning naming the other, descriptor
		/// unchanged, false. Neither: false, no record. The lookup table is not looked at here.
		bool load(ImageDescriptor& descriptor) const;

		/// Writes Rescale Intercept = -shift and Rescale Slope = 1 / scale, always; a scale whose
		/// reciprocal is not finite writes a slope of 1 and records an InvalidValue Warning.
		/// Rescale Type and the sequence are not written.
		void save(ImageDescriptor const& descriptor);

		/// Passes a valid Rescale Type to the set's real-world mapping component (got or created).
		void loadRescaleType(SharedImageSet& set) const;
		/// Writes the Rescale Type the set's real-world mapping component holds (what its source
		/// said), so that every written copy repeats it whatever its transfer syntax; nothing when
		/// it holds none.
		void saveRescaleType(SharedImageSet const& set);

		/// Maps every value of slice `slice` of the image (width x height x channels values; a slice
		/// outside the image means slice 0) through the first item's table, once: entry k holds the
		/// value for stored value first + k, and k is clamped to the entries LUT Data really holds.
		/// When the table needs an offset to fit a signed image of its own width (o = -128 or
		/// -32768), the written values carry it, and the image's shift moves by o / scale only when
		/// `moveShift` is set: call with it set for exactly one slice per image, so that a volume
		/// whose slices are mapped one by one moves its shift once.
		/// Returns false with the image unchanged for empty LUT Data (Minor) or a pixel type
		/// narrower than the entries (Warning). Requires an item; reading errors of the item or of
		/// Pixel Representation escape as value_error.
		bool burnInLut(MemImage& image, int slice = 0, bool moveShift = true) const;

		Element<double> RescaleIntercept;
		Element<double> RescaleSlope;
		Element<std::string> RescaleType;
		Element<bool> PixelRepresentation;
		Sequence<LutItem> ModalityLUTSequence;
	};
}
