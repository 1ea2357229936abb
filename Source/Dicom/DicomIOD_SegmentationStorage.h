#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomSequence.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Core/Types.h>
#include <Host/Lib/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron
{
	class LabelDataComponent;
	class SharedImage;
}

class DcmDataDictionary;

namespace Tessaron::Dicom
{
	/// Label-map pixel value of a segment: private element (1723,1000) "SegmentPixelValue", VR US,
	/// in private block 0x10 of group 1723 reserved by the creator "Tessaron".
	constexpr Uint16 segmentPixelValueGroup = 0x1723;
	constexpr Uint16 segmentPixelValueElement = 0x1000;
	constexpr char const* segmentPixelValueCreator = "Tessaron";

	/// Adds (1723,1000) "SegmentPixelValue" (US, VM 1, creator "Tessaron") to DCMTK's global data
	/// dictionary unless it is there already, so implicit-VR files read it as US. Idempotent;
	/// takes the dictionary's write lock, so it may be called from any thread.
	void addSegmentPixelValueDictionaryEntry();
	/// The same, into `dictionary`, whose write lock the caller holds.
	void addSegmentPixelValueDictionaryEntry(DcmDataDictionary& dictionary);

	/// One item of the Segment Sequence (0062,0002): numbering, label, algorithm, display colour,
	/// tracking and the two property code sequences, plus the private "SegmentPixelValue".
	///
	/// Wrapping an item (for reading or writing) WRITES the private creator (1723,0010) "Tessaron"
	/// into it, replacing any other creator there. The item is not owned and must outlive the
	/// object. Not thread-safe.
	class SegmentItem : public ConfigurableSequenceItem
	{
	public:
		/// One item of a Segmented Property Category or Type Code Sequence; all three texts optional.
		class SegmentedPropertyCode : public SequenceItem
		{
		public:
			explicit SegmentedPropertyCode(DcmItem& item, bool create = false);
			~SegmentedPropertyCode() override;

			Element<std::string> CodeValue{*this, DCM_CodeValue, ElementBase::Conditional};
			Element<std::string> CodeMeaning{*this, DCM_CodeMeaning, ElementBase::Conditional};
			Element<std::string> CodingSchemeDesignator{*this, DCM_CodingSchemeDesignator, ElementBase::Conditional};
		};

		/// The flag has no effect: reading and creating wrap the item the same way.
		explicit SegmentItem(DcmItem& item, bool create = false);
		~SegmentItem() override;

		/// Null does nothing; each present key of the item's block sets its element, the others
		/// stay. Never touches "SegmentPixelValue" or the code sequences.
		void configure(Properties const* properties) override;
		/// Null does nothing. Writes "segmentLabel", "segmentAlgorithmType" and
		/// "segmentAlgorithmName" always (defaults "Unknown", "SEMIAUTOMATIC", "TESSARON" when not
		/// valid) and "segmentNumber", "recommendedDisplayCIELabValue", "trackingID",
		/// "trackingUID" only when valid.
		void configuration(Properties* properties) const override;

		/// RGBA (alpha 1) from RecommendedDisplayCIELabValue through the host's Lab conversion.
		/// Throws value_error when the element is absent or unreadable: test isValid() first.
		Vector4d color() const;
		/// Stores the RGB part (alpha ignored) as RecommendedDisplayCIELabValue, rounded to the
		/// nearest integers (halves away from zero), not clamped.
		void setColor(Vector4d const& color);

		/// "SegmentPixelValue" when valid, else SegmentNumber (value_error when that is absent).
		int labelValue() const;

		Sequence<SegmentedPropertyCode> SegmentedPropertyCategoryCodeSequence{
		    static_cast<ElementList&>(*this), DCM_SegmentedPropertyCategoryCodeSequence, ElementBase::Mandatory};
		Sequence<SegmentedPropertyCode> SegmentedPropertyTypeCodeSequence{
		    static_cast<ElementList&>(*this), DCM_SegmentedPropertyTypeCodeSequence, ElementBase::Mandatory};
		Element<int> SegmentNumber{*this, DCM_SegmentNumber, ElementBase::Mandatory};
		/// Private, optional; the tag carries VR US and the creator "Tessaron".
		Element<int> SegmentPixelValue;
		Element<std::string> SegmentLabel{*this, DCM_SegmentLabel, ElementBase::Mandatory};
		/// Valid only as "AUTOMATIC", "SEMIAUTOMATIC" or "MANUAL".
		Element<std::string> SegmentAlgorithmType{*this, DCM_SegmentAlgorithmType, ElementBase::Mandatory};
		/// Mandatory unless the algorithm type is "MANUAL"; evaluating that condition throws
		/// value_error when SegmentAlgorithmType is absent.
		Element<std::string> SegmentAlgorithmName{*this, DCM_SegmentAlgorithmName, ElementBase::Conditional};
		/// Valid only with exactly three values.
		Element<std::vector<int>> RecommendedDisplayCIELabValue{*this, DCM_RecommendedDisplayCIELabValue,
		                                                         ElementBase::Conditional};
		/// Each of the two tracking elements is mandatory when the other one is present.
		Element<std::string> TrackingID{*this, DCM_TrackingID, ElementBase::Conditional};
		Element<std::string> TrackingUID{*this, DCM_TrackingUID, ElementBase::Conditional};
	};

	/// The Segmentation Storage information object ("1.2.840.10008.5.1.4.1.1.66.4"): the enhanced
	/// multi-frame IOD plus the Segmentation Image module and the Segment Sequence. It is not in
	/// the IOD registry; the segmentation reader builds it directly for each dataset.
	///
	/// Building it CHANGES THE DATASET: the base adds empty functional-group sub-sequences and
	/// every Segment Sequence item gets the private creator "Tessaron". The Segment Sequence and the
	/// module elements below are bound to the dataset but are not part of the IOD's element list,
	/// so checkErrors() does not cover them; the sequence's errors reach this IOD's channel.
	/// Ownership, lifetime and threading as the IOD base.
	class SegmentationStorageIOD : public EnhancedMultiFrameImageIOD
	{
	public:
		static constexpr char const* sopClassUidValue = UID_SegmentationStorage;
		/// Name of the sub-block of the image set's Properties holding the segmentation metadata.
		static constexpr char const* metadataBlockName = "DicomSegmentationStorage";

		/// The SOP Class UID argument is ignored: the base always gets Segmentation Storage.
		SegmentationStorageIOD(DcmDataset& dataset, std::string const& sopClassUid = sopClassUidValue);
		~SegmentationStorageIOD() override;

		/// One label of a label image as a 0/1 mask, placed in the world by `matrix` (image to world).
		struct Segment
		{
			unsigned char label = 0;
			std::shared_ptr<TypedImage<unsigned char>> mask;
			Matrix4d matrix = Matrix4d::Identity();
		};

		/// One group per frame, in the given order; no sorting.
		std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;
		/// The pixel module's copy of frame `frame.frameIndex` into slice `slice` (1-bit unpacked).
		FrameDataResult loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override;

		/// For the first frame of a set only (image 0, slice 0): the base's properties, the metadata
		/// block (value_error when Segmentation Type or Content Label is absent), then the frames
		/// combined into one label volume of modality LABEL. Throws std::runtime_error "Unable to
		/// combine segmentation bitfields" when the combination fails.
		void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

		/// Replaces the one-frame 2D images of the set (one per frame, in per-frame item order) by
		/// one unsigned 8-bit label volume with a LabelDataComponent (an overlap encoder only when
		/// segments overlap; fractional objects keep their probabilities under label 0). Images must
		/// agree in size, spacing (relative 1e-12), orientation and in-plane position (relative
		/// 1e-9). Segments take their labelMapValues(); the volume is refused above the label map
		/// limits before it is allocated. False after recording a Failure on this IOD (or, when the
		/// encoder runs out of codes, without one); the images then stay, the label component may
		/// have changed.
		bool combineSegmentsAndSlices(SharedImageSet& set);

		/// One 0/1 mask per label of an unsigned 8-bit label image, in label order (the encoder's
		/// labels when `labels` has one, else the values 1..255 that occur); labels without a
		/// configuration get an "Unknown <n>" one. While cropsSegments(), a mask holds only the
		/// slices from the first to the last that contain its label, its matrix keeping every
		/// voxel in place. Empty for other pixel types or images without memory. The masks are
		/// built on OpenMP threads, one label each; `labels` is changed only before that.
		std::vector<Segment> splitIntoSegments(SharedImage const& labelImage, LabelDataComponent& labels) const;

		/// Largest label value of an 8-bit label map.
		static constexpr int maxLabelValue = 255;
		/// Limits of a label volume built from the frames, checked before it is allocated.
		static constexpr int maxLabelMapSlices = 8192;
		static constexpr std::uint64_t maxLabelMapVoxels = std::uint64_t(1) << 31;

		/// Why a label volume of width x height x depth cannot be built (more than
		/// maxLabelMapSlices slices, more than maxLabelMapVoxels voxels, or a depth that is not a
		/// number), or none. The product is formed in 64 bits.
		static std::optional<std::string> labelVolumeSizeProblem(int width, int height, double depth);

		/// The value each Segment Sequence item takes in an 8-bit label map, in item order: its own
		/// labelValue() when that lies in 1..255 and no earlier item holds it; otherwise (0, above
		/// 255, as Segment Numbers may be, or a pixel value an earlier segment has) the lowest value
		/// in 1..255 that no other item uses, handed out in item order, so that no two segments
		/// ever share a value. None when no value is left (more
		/// than 255 segments). Throws value_error as labelValue().
		std::optional<std::vector<int>> labelMapValues() const;
		/// The refusal when labelMapValues() gives none; it names the segment count.
		std::string tooManySegmentsMessage() const;

		/// Replaces labels 0..255 of the component: label 0 the host's background, then one
		/// configuration per segment item under its labelMapValues() value (name, CIELab colour or
		/// the next generated one, algorithm type and name, the Segment Number and, when both are
		/// valid, Tracking ID and UID; with `withCodes` the SNOMED CT ("SCT") category and type
		/// codes, SNOMED's "Unknown" 261665006 left out). Registers each value with the
		/// component's encoder when it has one. False, the component unchanged, when
		/// labelMapValues() gives none. Throws value_error when an item lacks Segment Number (and
		/// "SegmentPixelValue") or Segment Label.
		bool fillLabelConfigs(LabelDataComponent& labels, bool withCodes) const;

		/// Writes "segmentSequence", "segmentationType", "contentLabel" (empty texts when absent)
		/// and, when valid, "segmentationFractionalType" and "maximumFractionalValue" into `block`.
		void writeMetadata(Properties& block) const;

		/// True when SegmentationType was valid and "FRACTIONAL" at construction.
		bool isFractional() const { return m_fractional; }
		/// Whether segment splitting crops to the slices holding a segment; always true here.
		bool cropsSegments() const { return m_crop; }

		ConfigurableSequence<SegmentItem> SegmentSequence;
		/// Valid only as "BINARY" or "FRACTIONAL".
		Element<std::string> SegmentationType;
		/// Mandatory when SegmentationType is "FRACTIONAL" (the condition throws value_error when
		/// SegmentationType is absent), as is MaximumFractionalValue.
		Element<std::string> SegmentationFractionalType;
		Element<std::string> SegmentsOverlap;
		Element<std::string> ContentLabel;
		Element<int> MaximumFractionalValue;

	private:
		bool m_fractional = false;
		bool m_crop = true;
	};
}
