#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomImagePlane.h>
#include <Dicom/DicomModalityLUT.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomPixelSpacingCalibration.h>
#include <Dicom/DicomSequence.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <array>
#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// Multi-frame images whose geometry and pixel attributes travel in functional groups: Enhanced
	/// CT, MR and PET, X-Ray 3D angiographic and craniofacial, and the three multi-frame secondary
	/// capture classes; also the writer "Enhanced Multi-Frame", which puts a whole image set into one
	/// dataset. The segmentation IOD derives from it and reuses its frame loading and items.
	///
	/// Building the IOD reads both functional-group sequences at once and CHANGES THE DATASET: every
	/// functional-group item that lacks a Pixel Measures, Pixel Value Transformation, Plane Position
	/// or Plane Orientation Sequence gets one with an empty item (later code writes into them).
	/// Per-frame values beat shared ones; the dataset's top-level spacing and rescale are used only
	/// when there is no shared item. A Modality LUT Sequence is never applied.
	/// Ownership, lifetime and threading as the IOD base. All problems go to the IOD's channel.
	class EnhancedMultiFrameImageIOD : public IOD
	{
	public:
		/// One item of the shared or the per-frame functional groups: the pixel measures, pixel value
		/// transformation and plane modules, all found anywhere inside the item, and the frame's
		/// temporal position, segment and frame content.
		///
		/// Built with `create` (always, when read through the functional-group sequences), the
		/// modules' writes go into the first items of the Pixel Measures (the plane's Slice
		/// Thickness too), Pixel Value Transformation, Plane Position (position only) and Plane
		/// Orientation (orientation only) Sequences, which are created in the item when missing;
		/// other plane attributes land in the functional-group item itself. A pixel measures or rescale sub-sequence that cannot be made
		/// records an OperationFailed Warning; the module then writes into the item itself.
		/// The item must live in a dataset (its parent chain) for the segmentation and frame-content
		/// conditions; without one they count as "not a segmentation, no dimensions".
		class FunctionalGroupMacro : public SequenceItem, public ModuleList
		{
		public:
			/// One Segment Identification Sequence item: Referenced Segment Number (mandatory).
			class SegmentIdentificationSequenceItem : public SequenceItem
			{
			public:
				explicit SegmentIdentificationSequenceItem(DcmItem& item, bool create = false);
				~SegmentIdentificationSequenceItem() override;

				Element<int> ReferencedSegmentNumber{*this, DCM_ReferencedSegmentNumber, ElementBase::Mandatory};
			};

			/// One Frame Content Sequence item. Dimension Index Values is valid only with exactly one
			/// value per item of the dataset's Dimension Index Sequence (only an empty value without
			/// that sequence) and mandatory when that sequence has items; (0062,000B) is carried only.
			class FrameContentSequenceItem : public SequenceItem
			{
			public:
				explicit FrameContentSequenceItem(DcmItem& item, bool create = false);
				~FrameContentSequenceItem() override;

				Element<std::string> ReferencedSegmentNumber{*this, DCM_ReferencedSegmentNumber, ElementBase::Conditional};
				Element<std::vector<int>> DimensionIndexValues{*this, DCM_DimensionIndexValues, ElementBase::Conditional};
			};

			/// The flag defaults to true so that wrapping existing items also creates the sub-sequences.
			explicit FunctionalGroupMacro(DcmItem& item, bool create = true);
			~FunctionalGroupMacro() override;

			/// The functional-group item, for the element list and the module list alike.
			DcmItem& dataset() const override;

			/// True when the dataset holding the item was Segmentation Storage when the macro was built.
			bool isSegmentation() const { return m_isSegmentation; }

		private:
			bool m_isSegmentation;

		public:
			PixelSpacingCalibration pixelMeasures{*this, Module::Mandatory, true};
			ModalityLUT pixelValueTransformation{*this, Module::Conditional, true};
			ImagePlane plane{*this, Module::Mandatory, true};
			Element<int> TemporalPositionIndex{static_cast<ElementList&>(*this), DCM_TemporalPositionIndex,
			                                   ElementBase::Conditional, true};
			/// Mandatory exactly in Segmentation Storage datasets.
			Sequence<SegmentIdentificationSequenceItem> SegmentIdentificationSequence{
			    static_cast<ElementList&>(*this), DCM_SegmentIdentificationSequence, ElementBase::Conditional};
			/// Mandatory exactly in Segmentation Storage datasets.
			Sequence<FrameContentSequenceItem> FrameContentSequence{static_cast<ElementList&>(*this),
			                                                        DCM_FrameContentSequence, ElementBase::Conditional};
		};

		/// One Dimension Index Sequence item. Read when the IOD is built; nothing uses its values,
		/// only the item count enters the validity of Dimension Index Values.
		class DimensionIndexSequenceItem : public SequenceItem
		{
		public:
			explicit DimensionIndexSequenceItem(DcmItem& item, bool create = false);
			~DimensionIndexSequenceItem() override;

			Element<std::string> DimensionOrganizationUID{*this, DCM_DimensionOrganizationUID, ElementBase::Mandatory};
			Element<std::vector<int>> DimensionIndexPointer{*this, DCM_DimensionIndexPointer, ElementBase::Mandatory};
			Element<std::vector<int>> FunctionalGroupPointer{*this, DCM_FunctionalGroupPointer, ElementBase::Conditional};
			Element<std::string> DimensionDescriptionLabel{*this, DCM_DimensionDescriptionLabel, ElementBase::Conditional};
		};

		/// Name of the writer row that writes through this IOD (its selector is the registry's
		/// DefaultWriterSelectors::enhancedMultiFrame).
		static constexpr char const* writerName = "Enhanced Multi-Frame";
		/// The SOP classes the default registry loads through this IOD, in registration order:
		/// Enhanced CT, Enhanced MR, Enhanced PET, X-Ray 3D Craniofacial, X-Ray 3D Angiographic,
		/// Multi-frame Grayscale Byte, Grayscale Word and True Color Secondary Capture.
		static constexpr std::array<char const*, 8> loaderSopClassUids{
		    {"1.2.840.10008.5.1.4.1.1.2.1", "1.2.840.10008.5.1.4.1.1.4.1", "1.2.840.10008.5.1.4.1.1.130",
		     "1.2.840.10008.5.1.4.1.1.13.1.2", "1.2.840.10008.5.1.4.1.1.13.1.1", "1.2.840.10008.5.1.4.1.1.7.2",
		     "1.2.840.10008.5.1.4.1.1.7.3", "1.2.840.10008.5.1.4.1.1.7.4"}};

		/// The shared groups are mandatory except for the three multi-frame secondary capture classes;
		/// Number of Frames is always mandatory here.
		EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
		~EnhancedMultiFrameImageIOD() override;

		using IOD::dataset;
		DcmDataset* dataset() override;

		/// Runs checkErrors(), then one frame per Number of Frames (none when it is not valid, and
		/// none, with an InvalidValue Failure, when there are per-frame items but fewer than frames),
		/// ordered by Dimension Index Values (sortByDimensionValues). Spacing and rescale: the first
		/// shared item (or, without one, the top level with a Minor notice), then the per-frame item.
		/// Position and orientation: the per-frame item, each missing one from the first shared item.
		/// Frames without plane data are stacked along z at the Slice Thickness when it is positive
		/// (one NonStandardData notice tagged (0018,0050)). value_error of the pixel module passes.
		std::vector<FrameDescriptor> loadFrames() override;

		/// The volume reconstruction's groupVolumes, reporting into this IOD.
		std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;

		/// Copies frame `frame.frameIndex` into slice `slice`; no lookup table is applied.
		FrameDataResult loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override;

		/// The base's common attributes; for the frame at image 0, slice 0 the Rescale Type of its
		/// pixel value transformation (rescaleTypeModule); a cine frame's time (loadFrameTime).
		void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

		/// Where frame `frameIndex` (as stored) states its Rescale Type: its per-frame Pixel Value
		/// Transformation, else the first shared item's, else the dataset's top level (objects
		/// without functional groups), which is returned also when none states one.
		ModalityLUT const& rescaleTypeModule(int frameIndex) const;

		/// Writes one slice of one image. Must be called for every image and slice in order, each
		/// followed by savePixelData, starting with image 0, slice 0, which writes the common and
		/// pixel attributes, Number of Frames (all slices of all images) and the one shared item.
		/// Every call appends one per-frame item with that slice's position and orientation, unless
		/// the set has no patient geometry (WriterDefaults::hasPatientGeometry): then no plane is
		/// written. Each frame's Slice Thickness is its own source's (WriterDefaults::SourceFacts),
		/// else the one all sources agree on, else its image's slice spacing (metric volumes); each
		/// Pixel Measures item with a thickness also states the Spacing Between Slices of its frame's
		/// volume (an image of several slices; the images of one slice are together one) when that
		/// volume's frames are evenly spaced along their normal (one step between neighbouring
		/// positions, within the loader's tolerance; time points share positions), none otherwise.
		/// Spacing with thickness (Pixel Measures) and rescale go into the shared item while every
		/// image of the set has image 0's (and every frame the first frame's thickness and Spacing
		/// Between Slices); as soon as
		/// one differs, that macro is written into every per-frame item with its own values instead
		/// (never in both). The Rescale Type is the set's (its source's), HU for CT and US otherwise
		/// when it has none. The Enhanced CT and MR classes allow Burned In Annotation NO only, and
		/// Enhanced CT Rescale Type HU only: a YES, or another type, of the sources is written all the
		/// same, with one UnsupportedExport Warning each.
		/// No Dimension Index, Frame Content or Segment Identification is written.
		/// Without pixel memory: "Failed to retrieve MemImage" (Unexpected Failure), nothing written.
		/// value_error from appending the shared item passes to the caller; a failed per-frame item
		/// records an OperationFailed Failure tagged (5200,9230). Classes without functional groups:
		/// see writesFunctionalGroups().
		void save(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		/// False for the multi-frame secondary capture classes, whose objects hold no Shared or
		/// Per-frame Functional Groups Sequence: `save` then writes spacing (image 0's, metric
		/// only) and, for monochrome images, rescale (image 0's) at the top level, once, and no
		/// plane. Callers that need one rescale per frame must choose another class.
		bool writesFunctionalGroups() const;

		/// Stores the slice as frame (sliceIndex + slices of the images before imageIndex); the call
		/// for image 0, slice 0 first creates Pixel Data for every slice of the set. When that
		/// fails (pixel type that cannot be stored) an OperationFailed Failure is recorded and later
		/// calls throw value_error, since Pixel Data is then absent.
		bool savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		/// A MissingElement Warning when the shared groups are mandatory and do not hold exactly one
		/// item; then every module as the base does. The functional-group items are not validated.
		void checkErrors() const override;

		/// Once every slice of `set` is saved: how the frames as written (their planes, read back as
		/// the loader reads them) would load when that is not as the set's images ("its 4 frames
		/// form 2 images (of 1 and 3 slices), not the image set's 4 images (of 1, 1, 1 and 1
		/// slices)"), empty when they load as its images or the set has no patient geometry. The
		/// loader groups the frames of this class by position alone (VolumeReconstruction::
		/// groupVolumes), so unevenly spaced slices that their sources set apart by other attributes
		/// come back grouped anew.
		std::string imagesNotKept(SharedImageSet const& set);

		/// Reorders `frames` by `dimensionValues` (one list per frame, in frame order): first
		/// dimension first, ties kept in their order; each frame keeps its frameIndex. Nothing
		/// happens without values; lists of unequal length, or fewer lists than frames, change
		/// nothing and are recorded (InvalidValue Warning naming sourcePath, tag Dimension Index
		/// Values). `dimensionValues` is left sorted, each list with its frame's former position
		/// appended.
		void sortByDimensionValues(std::vector<FrameDescriptor>& frames, std::vector<std::vector<int>>& dimensionValues) const;

		Sequence<FunctionalGroupMacro> SharedFunctionalGroupsSequence;
		/// Item i describes frame i.
		Sequence<FunctionalGroupMacro> PerFrameFunctionalGroupsSequence{static_cast<ElementList&>(*this),
		                                                                DCM_PerFrameFunctionalGroupsSequence,
		                                                                ElementBase::Conditional};
		Sequence<DimensionIndexSequenceItem> DimensionIndexSequence{static_cast<ElementList&>(*this),
		                                                            DCM_DimensionIndexSequence, ElementBase::Conditional};
		/// Top-level attributes only; used when there is no shared item.
		PixelSpacingCalibration pixelSpacingCalibration{*this, Module::Optional, false};
		ModalityLUT modalityLUT{*this, Module::Optional, false};
		/// Searched through the whole dataset.
		Element<double> SliceThickness{static_cast<ElementList&>(*this), DCM_SliceThickness, ElementBase::Conditional, true};
		Element<double> SpacingBetweenSlices{static_cast<ElementList&>(*this), DCM_SpacingBetweenSlices,
		                                     ElementBase::Conditional, true};

	protected:
		/// The pixel memory of image `imageIndex`, or null with "Failed to retrieve MemImage" recorded.
		MemImage* memoryOf(SharedImageSet& set, int imageIndex) const;

	private:
		void saveWithoutFunctionalGroups(SharedImageSet& set, int imageIndex, int sliceIndex);
		/// The class's remaining modules, once the last slice is written.
		void completeAfterLastSlice(SharedImageSet& set);

		/// Pixel Data refers to the images' memory (ImagePixel::lendFrames): the slices need no copy.
		bool m_framesLent = false;
		/// Each frame's Slice Thickness (0: unknown), found when image 0, slice 0 is saved.
		std::vector<double> m_frameThicknesses;
		/// Each frame's Spacing Between Slices, stated with its thickness: its volume's (0: the frames
		/// of its volume are not evenly spaced), found then too.
		std::vector<double> m_frameSpacings;
	};
}
