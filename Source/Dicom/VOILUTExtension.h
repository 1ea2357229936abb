#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomSequence.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	class ImagePixel;

	/// Turns the VOI LUT module (window centre/width pairs with their explanations, the VOI LUT
	/// Function, a VOI LUT Sequence) and MONOCHROME1 into the image set's 2D display options:
	/// window, level, inversion, presets and the transfer function's lookup table. Writes the
	/// current window and level back as one "LINEAR_EXACT" pair in modality values, only for a
	/// monochrome image whose window was loaded or set (never the display default or the range
	/// of the stored bits), and MONOCHROME1 for an inverted monochrome image. Name "VOI LUT".
	///
	/// Loading reads a plain series' module from the middle slice of image 0 (slice count / 2) and
	/// an enhanced object's from its first shared functional group (frame 0) and from the
	/// per-frame group of the middle frame; the first frame also gets a window over the stored
	/// bits when Bits Stored < Bits Allocated (shown only, not written back). Only the first item
	/// of a VOI LUT Sequence is used; a table of more than 8192 entries is resampled to 8192 once
	/// (warning "Accuracy loss from LUT downsampling" when an entry moves by more than 1).
	/// Windows narrower than 1 are clamped to 1.
	/// Presets are not written back; Segmentation Storage datasets get nothing.
	/// clone() gives a fresh extension (enabled, no handlers, nothing buffered). Problems are
	/// recorded on the extension. Keeps nothing between calls; not thread-safe (see Extension).
	class VOILUTExtension : public Extension
	{
	public:
		/// The module's accessors over one item, built for one call. `searchIntoSub` is handed to
		/// every element (so that functional-group items are searched through their macros); the
		/// sequence is always looked for in the item itself. Not registered anywhere; the item is
		/// not owned and must outlive the object.
		class VOILUT
		{
		public:
			/// One item of the VOI LUT Sequence. LUT Descriptor needs exactly 3 values; LUT Data is
			/// valid when its count equals the descriptor's entry count, or that count is 0 and there
			/// are 65536 values (an unreadable or empty descriptor makes the data invalid).
			class LutItem : public SequenceItem
			{
			public:
				explicit LutItem(DcmItem& item, bool create = false);
				~LutItem() override;

				Element<std::vector<int>> LUTDescriptor{*this, DCM_LUTDescriptor, ElementBase::Mandatory};
				Element<std::vector<unsigned short>> LUTData{*this, DCM_LUTData, ElementBase::Mandatory};
			};

			VOILUT(DcmItem& item, bool searchIntoSub);
			VOILUT(VOILUT const&) = delete;
			VOILUT& operator=(VOILUT const&) = delete;
			~VOILUT();

			Element<std::vector<double>> WindowCenter;
			Element<std::vector<double>> WindowWidth;
			Element<std::vector<std::string>> WindowCenterWidthExplanation;
			Element<std::string> VOILUTFunction;
			Element<double> RescaleIntercept;
			Element<double> RescaleSlope;
			Sequence<LutItem> VOILUTSequence;
		};

		/// The lookup tables handed to the display never have more entries than this.
		static constexpr int maxLutEntries = 8192;

		VOILUTExtension();
		VOILUTExtension(VOILUTExtension const& other);
		~VOILUTExtension() override;

		/// A newly constructed extension, whatever this one's flag and error channel.
		std::unique_ptr<Extension> clone() const override;
		/// "VOI LUT".
		std::string name() const override;

		/// Picks the frames to act on (see the class comment) and applies their module. Returns no
		/// data. A VOI LUT Sequence item without LUT Descriptor or LUT Data throws value_error.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Applies one module to the set's display options (created when missing), with the image
		/// pixel module of the frame's IOD; true when a lookup table or window pairs were applied.
		/// A set without images is left alone (false).
		bool load(VOILUT const& module, SharedImageSet& set, ImagePixel const& pixel) const;

		/// Enhanced multi-frame writers: the first frame writes into item 0 of the Frame VOI LUT
		/// Sequence of the first shared functional group (throws std::out_of_range when the dataset
		/// has no shared item); as these classes require a window for monochrome frames, one
		/// spanning the set's lowest to highest value (width at least 1) stands in for a window
		/// nobody chose. Other writers: every slice writes into the dataset.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
		/// Writes the set's current window and level when the display options say it was chosen
		/// and the image is monochrome (one channel, MONOCHROME1/2 in `pixel`); nothing when the
		/// set's last image has no pixel memory.
		void save(VOILUT& module, SharedImageSet const& set, ImagePixel& pixel) const;
	};
}
