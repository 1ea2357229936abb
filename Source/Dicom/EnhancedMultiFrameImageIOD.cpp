#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Dicom/DicomGeometry.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPixelConversion.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/VolumeReconstruction.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* segmentationStorageUid = UID_SegmentationStorage;

		bool isMultiFrameSecondaryCapture(std::string const& uid)
		{
			return uid == "1.2.840.10008.5.1.4.1.1.7.2" || uid == "1.2.840.10008.5.1.4.1.1.7.3" ||
			       uid == "1.2.840.10008.5.1.4.1.1.7.4";
		}

		// A UID needs no character-set conversion; reading it as text would convert the whole
		// dataset to UTF-8 just because a functional-group item was wrapped.
		bool isSegmentationDataset(DcmItem const& item)
		{
			DcmDataset* dataset = getDataset(item);
			OFString uid;
			if (!dataset || dataset->findAndGetOFString(DCM_SOPClassUID, uid).bad())
				return false;
			return uid == segmentationStorageUid;
		}

		// Items of the Dimension Index Sequence at the top level of the dataset holding `item`.
		std::size_t dimensionCount(DcmItem const& item)
		{
			DcmDataset* dataset = getDataset(item);
			DcmSequenceOfItems* sequence = nullptr;
			if (!dataset || dataset->findAndGetSequence(DCM_DimensionIndexSequence, sequence).bad() || !sequence)
				return 0;
			return sequence->card();
		}

		std::string describe(DcmTagKey const& key)
		{
			DcmTag tag(key);
			char const* name = tag.getTagName();
			return std::string(key.toString().c_str()) + " " + (name ? name : "");
		}

		// Deletes the sub-sequence from the functional-group item and sends the module's writes
		// back to that item, so no element keeps pointing at the deleted sequence item.
		void removeSubSequence(DcmItem& item, DcmTagKey const& sequence, ElementList& elements)
		{
			item.findAndDeleteElement(sequence);
			for (ElementBase* element : elements.elements())
				element->setTargetSequence(nullptr);
		}

		void removeSubSequence(DcmItem& item, DcmTagKey const& sequence, ElementBase& element)
		{
			item.findAndDeleteElement(sequence);
			element.setTargetSequence(nullptr);
		}

		// The plane's Slice Thickness writes into Pixel Measures too.
		void removePixelMeasures(EnhancedMultiFrameImageIOD::FunctionalGroupMacro& macro)
		{
			removeSubSequence(macro.dataset(), DCM_PixelMeasuresSequence, macro.pixelMeasures);
			macro.plane.SliceThickness.setTargetSequence(nullptr);
		}

		// Exact comparisons: any difference could survive the 16-character decimal strings, and
		// only then is the read-back guaranteed to equal what the images hold.
		bool sameSpacing(ImageDescriptor const& a, ImageDescriptor const& b)
		{
			if (a.isMetric() != b.isMetric())
				return false;
			// Spacing that is not metric is never written, so its values do not matter.
			return !a.isMetric() || (a.spacing().x() == b.spacing().x() && a.spacing().y() == b.spacing().y());
		}

		bool sameRescale(ImageDescriptor const& a, ImageDescriptor const& b) { return a.shift == b.shift && a.scale == b.scale; }

		struct PerFrameMacros
		{
			bool measures = false;   ///< Pixel Measures: spacing or thickness
			bool rescale = false;
		};

		/// Whether some value differs from the first.
		bool anyDiffers(std::vector<double> const& values)
		{
			return std::any_of(values.begin(), values.end(), [&](double value) { return value != values.front(); });
		}

		// Which macros cannot be shared because some image of the set differs from image 0, or
		// some frame's thickness or slice spacing from the first frame's.
		PerFrameMacros perFrameMacros(SharedImageSet const& set, std::vector<double> const& frameThicknesses,
		                              std::vector<double> const& frameSpacings)
		{
			PerFrameMacros result;
			MemImage const* first = set.mem(0);
			if (!first)
				return result;
			for (int i = 1; i < set.size(); ++i)
			{
				MemImage const* other = set.mem(i);
				if (!other)
					continue;
				result.measures = result.measures || !sameSpacing(first->descriptor(), other->descriptor());
				result.rescale = result.rescale || !sameRescale(first->descriptor(), other->descriptor());
			}
			result.measures = result.measures || anyDiffers(frameThicknesses) || anyDiffers(frameSpacings);
			return result;
		}

		/// The pixel memory of every image of the set, in order (null entries for images without).
		std::vector<std::shared_ptr<MemImage const>> memories(SharedImageSet const& set)
		{
			std::vector<std::shared_ptr<MemImage const>> memories;
			for (int image = 0; image < set.size(); ++image)
				memories.push_back(set.get(image) ? set.get(image)->sharedMem() : nullptr);
			return memories;
		}

		int slicesBefore(SharedImageSet const& set, int imageIndex)
		{
			int count = 0;
			for (int i = 0; i < imageIndex && i < set.size(); ++i)
				count += set.get(i)->descriptor().slices;
			return count;
		}

		/// Each written frame's Slice Thickness (mm), image by image, slice by slice: its own
		/// source's, else the one all sources agree on, else its image's slice spacing (volumes of
		/// metric spacing); 0 where nothing tells it.
		std::vector<double> frameThicknesses(SharedImageSet const& set)
		{
			WriterDefaults::SourceFacts const facts = WriterDefaults::sourceFacts(set);
			bool const own = facts.entryThicknesses.size() == static_cast<std::size_t>(slicesBefore(set, set.size()));
			std::vector<double> thicknesses;
			for (int image = 0; image < set.size(); ++image)
			{
				ImageDescriptor const descriptor = set.get(image)->descriptor();
				double const spacing = descriptor.slices >= 2 && descriptor.isMetric() ? descriptor.spacing().z() : 0.0;
				double const fallback = facts.sliceThickness > 0.0 ? facts.sliceThickness : spacing;
				for (int slice = 0; slice < descriptor.slices; ++slice)
				{
					double const thickness = own ? facts.entryThicknesses[thicknesses.size()] : 0.0;
					thicknesses.push_back(thickness > 0.0 ? thickness : fallback);
				}
			}
			return thicknesses;
		}

		/// The time of each written frame (s) when every image of the set is one slice with its
		/// own time stamp, a cine of 2D images; empty otherwise.
		std::vector<double> frameTimes(SharedImageSet const& set)
		{
			std::vector<double> times;
			for (int image = 0; image < set.size(); ++image)
			{
				if (set.get(image)->descriptor().slices != 1 || !set.hasTimestamp(image))
					return {};
				times.push_back(set.timestamp(image));
			}
			return times;
		}

		/// Writes `thickness` (when known) into the macro's Pixel Measures, and with it the
		/// `spacing` between slices when the frames have one (a reader that finds only the
		/// thickness takes it for the spacing).
		void putThickness(EnhancedMultiFrameImageIOD::FunctionalGroupMacro& macro, double thickness, double spacing)
		{
			if (!(thickness > 0.0))
				return;
			macro.pixelMeasures.SliceThickness.setValue(thickness);
			if (spacing > 0.0)
				macro.pixelMeasures.SpacingBetweenSlices.setValue(spacing);
		}

		/// The matrix of image `image` mapping its image coordinates to patient coordinates.
		Matrix4d imageToWorld(SharedImageSet const& set, int image)
		{
			Matrix4d matrix = set.matrix(image);
			if (!set.matricesMapImageToWorld())
				matrix = matrix.inverse().eval();
			return matrix;
		}

		/// The distance (mm) between neighbouring frames' centres along the normal, over the frames
		/// of the given images of the set, when every one of them lies in the first one's
		/// orientation (VolumeReconstruction's orientationPrecision) and their distinct positions
		/// along its normal follow each other at one step: every step within the loader's
		/// tolerance, relativeSpacingTolerance x (pixel spacing x + y), of their mean, which is
		/// returned. Positions closer than that are one (the time points of a 4D set). 0 for
		/// unevenly spaced frames, fewer than two positions, spacing that is not metric, or a set
		/// without patient geometry.
		double evenSliceSpacing(SharedImageSet const& set, std::vector<int> const& images)
		{
			if (images.empty() || !WriterDefaults::hasPatientGeometry(set))
				return 0.0;
			ImageDescriptor const first = set.get(images.front())->descriptor();
			double const tolerance =
			    VolumeReconstruction::relativeSpacingTolerance * (first.spacing().x() + first.spacing().y()) +
			    VolumeReconstruction::thresholdAddend;
			Matrix3d const orientation = imageToWorld(set, images.front()).block<3, 3>(0, 0);
			Vector3d normal = orientation.col(2);
			if (!(normal.norm() > 0.0))
				return 0.0;
			normal /= normal.norm();

			std::vector<double> along;
			for (int image : images)
			{
				ImageDescriptor const descriptor = set.get(image)->descriptor();
				Matrix4d const matrix = imageToWorld(set, image);
				Matrix3d const rotation = matrix.block<3, 3>(0, 0);
				if (!descriptor.isMetric() || !matrix.allFinite() ||
				    (rotation - orientation).squaredNorm() >
				        VolumeReconstruction::orientationPrecision * VolumeReconstruction::orientationPrecision *
				            std::min(rotation.squaredNorm(), orientation.squaredNorm()))
					return 0.0;
				for (int slice = 0; slice < descriptor.slices; ++slice)
				{
					// The slice's centre, as the plane written for it places it.
					Vector3d const centre = matrix.block<3, 1>(0, 3) +
					                        descriptor.spacing().z() * (slice - (descriptor.slices - 1) / 2.0) * matrix.block<3, 1>(0, 2);
					along.push_back(normal.dot(centre));
				}
			}
			std::sort(along.begin(), along.end());
			std::vector<double> steps;
			for (std::size_t k = 1; k < along.size(); ++k)
				if (along[k] - along[k - 1] > tolerance)
					steps.push_back(along[k] - along[k - 1]);
			if (steps.empty())
				return 0.0;
			double mean = 0.0;
			for (double step : steps)
				mean += step / static_cast<double>(steps.size());
			bool const even = std::all_of(steps.begin(), steps.end(), [&](double step) { return std::abs(step - mean) <= tolerance; });
			return even ? mean : 0.0;
		}

		/// Each written frame's Spacing Between Slices (mm), image by image, slice by slice: the
		/// evenSliceSpacing of its volume, 0 where that volume's frames are not evenly spaced. An
		/// image of several slices is a volume of its own (the gap between the volumes of a set is
		/// no step within one); the images of one slice are together one volume (slices loaded
		/// one by one, or the time points of such slices).
		std::vector<double> frameSpacings(SharedImageSet const& set)
		{
			std::vector<int> singleSlices;
			for (int image = 0; image < set.size(); ++image)
				if (set.get(image)->descriptor().slices == 1)
					singleSlices.push_back(image);
			double const singleSliceSpacing = evenSliceSpacing(set, singleSlices);
			std::vector<double> spacings;
			for (int image = 0; image < set.size(); ++image)
			{
				int const slices = set.get(image)->descriptor().slices;
				double const spacing = slices == 1 ? singleSliceSpacing : evenSliceSpacing(set, {image});
				spacings.insert(spacings.end(), static_cast<std::size_t>(std::max(slices, 0)), spacing);
			}
			return spacings;
		}

		/// "1 and 3" for images of one and of three slices, "1, 1 and 2" for three images.
		std::string sliceCounts(std::vector<std::size_t> counts)
		{
			std::string text;
			for (std::size_t i = 0; i < counts.size(); ++i)
				text += (i == 0 ? "" : i + 1 == counts.size() ? " and " : ", ") + std::to_string(counts[i]);
			return text;
		}
	}

	// ---------------------------------------------------------------------------------------------
	// Items

	EnhancedMultiFrameImageIOD::FunctionalGroupMacro::SegmentIdentificationSequenceItem::SegmentIdentificationSequenceItem(
	    DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	EnhancedMultiFrameImageIOD::FunctionalGroupMacro::SegmentIdentificationSequenceItem::~SegmentIdentificationSequenceItem() =
	    default;

	EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FrameContentSequenceItem::FrameContentSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
		// Looked up at every call: the dataset's Dimension Index Sequence may change after the
		// item was wrapped.
		DcmItem* bound = &item;
		DimensionIndexValues.setCondition([bound] { return dimensionCount(*bound) > 0; });
		DimensionIndexValues.setValidator([bound](std::vector<int> const& values) { return values.size() == dimensionCount(*bound); });
	}

	EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FrameContentSequenceItem::~FrameContentSequenceItem() = default;

	EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FunctionalGroupMacro(DcmItem& item, bool create)
		: SequenceItem(item, create)
		, m_isSegmentation(isSegmentationDataset(item))
	{
		bool const segmentation = m_isSegmentation;
		SegmentIdentificationSequence.setCondition([segmentation] { return segmentation; });
		FrameContentSequence.setCondition([segmentation] { return segmentation; });

		if (!create)
			return;
		Utils::assignToSequence(item, pixelMeasures, DCM_PixelMeasuresSequence, this);
		Utils::assignToSequence(item, pixelValueTransformation, DCM_PixelValueTransformationSequence, this);
		// A functional group holds a frame's thickness in its Pixel Measures, never bare.
		DcmItem* measures = nullptr;
		if (item.findAndGetSequenceItem(DCM_PixelMeasuresSequence, measures, 0).good() && measures)
			plane.SliceThickness.setTargetSequence(measures);
		DcmItem* position = nullptr;
		if (item.findOrCreateSequenceItem(DCM_PlanePositionSequence, position, 0).good() && position)
			plane.ImagePositionPatient.setTargetSequence(position);
		DcmItem* orientation = nullptr;
		if (item.findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0).good() && orientation)
			plane.ImageOrientationPatient.setTargetSequence(orientation);
	}

	EnhancedMultiFrameImageIOD::FunctionalGroupMacro::~FunctionalGroupMacro() = default;

	DcmItem& EnhancedMultiFrameImageIOD::FunctionalGroupMacro::dataset() const { return SequenceItem::dataset(); }

	EnhancedMultiFrameImageIOD::DimensionIndexSequenceItem::DimensionIndexSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	EnhancedMultiFrameImageIOD::DimensionIndexSequenceItem::~DimensionIndexSequenceItem() = default;

	// ---------------------------------------------------------------------------------------------
	// IOD

	EnhancedMultiFrameImageIOD::EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
		: IOD(dataset, sopClassUid)
		, SharedFunctionalGroupsSequence(static_cast<ElementList&>(*this), DCM_SharedFunctionalGroupsSequence,
		                                 isMultiFrameSecondaryCapture(sopClassUid) ? ElementBase::Conditional
		                                                                           : ElementBase::Mandatory)
	{
		NumberOfFrames.setCondition([] { return true; });
		SharedFunctionalGroupsSequence.forwardErrors(this);
		PerFrameFunctionalGroupsSequence.forwardErrors(this);
		DimensionIndexSequence.forwardErrors(this);
	}

	EnhancedMultiFrameImageIOD::~EnhancedMultiFrameImageIOD() = default;

	DcmDataset* EnhancedMultiFrameImageIOD::dataset() { return IOD::dataset(); }

	void EnhancedMultiFrameImageIOD::checkErrors() const
	{
		if (SharedFunctionalGroupsSequence.isMandatory() && SharedFunctionalGroupsSequence.size() != 1)
			registerError(Error::MissingElement, Error::Warning,
			              fmt::format("The shared functional group sequence must have a single item  ({} found): {}",
			                          SharedFunctionalGroupsSequence.size(), describe(DCM_SharedFunctionalGroupsSequence)),
			              DCM_SharedFunctionalGroupsSequence);
		IOD::checkErrors();
	}

	std::vector<FrameDescriptor> EnhancedMultiFrameImageIOD::loadFrames()
	{
		checkErrors();
		std::vector<FrameDescriptor> result;
		if (!NumberOfFrames.isValid())
			return result;

		ImageDescriptor base = imagePixel.loadDescriptor();
		int const frameCount = NumberOfFrames.value();
		int const perFrameCount = static_cast<int>(PerFrameFunctionalGroupsSequence.size());
		bool const hasShared = !SharedFunctionalGroupsSequence.empty();

		if (perFrameCount >= 1 && perFrameCount < frameCount)
		{
			registerError(Error::InvalidValue, Error::Failure,
			              fmt::format("the per-frame functional group sequence does not contain enough items  ({} found {} "
			                          "required): {}",
			                          perFrameCount, frameCount, describe(DCM_PerFrameFunctionalGroupsSequence)),
			              DCM_PerFrameFunctionalGroupsSequence);
			return result;
		}

		// The declared count (all there is without per-frame items) is bounded by what Pixel Data
		// holds before anything is reserved.
		if (!imagePixel.checkFrameCount(frameCount, sourcePath))
			return result;
		reportUnreadableFrameCount(frameCount);

		double sliceThickness = 0.0;
		if (hasShared)
		{
			FunctionalGroupMacro const& shared = SharedFunctionalGroupsSequence[0];
			shared.pixelMeasures.load(base);
			shared.pixelValueTransformation.load(base);
			sliceThickness = shared.plane.SliceThickness.value(0.0);
		}
		else
		{
			bool const spacingApplied = pixelSpacingCalibration.load(base);
			bool const rescaleApplied = modalityLUT.load(base);
			if (spacingApplied || rescaleApplied)
				registerError(Error::NonStandardData, Error::Minor,
				              "SharedFunctionalGroup is missing, using non-standard top-level items instead.");
			sliceThickness = SliceThickness.value(0.0);
		}

		std::vector<std::vector<int>> dimensionValues;
		result.reserve(static_cast<std::size_t>(frameCount));
		for (int i = 0; i < frameCount; ++i)
		{
			ImageDescriptor descriptor = base;
			Matrix4d matrix = Matrix4d::Identity();
			bool hasTransformation = false;

			if (i < perFrameCount)
			{
				FunctionalGroupMacro const& perFrame = PerFrameFunctionalGroupsSequence[static_cast<std::size_t>(i)];
				Element<std::vector<double>> const* position = &perFrame.plane.ImagePositionPatient;
				Element<std::vector<double>> const* orientation = &perFrame.plane.ImageOrientationPatient;
				if (hasShared)
				{
					FunctionalGroupMacro const& shared = SharedFunctionalGroupsSequence[0];
					if (!position->exists())
						position = &shared.plane.ImagePositionPatient;
					if (!orientation->exists())
						orientation = &shared.plane.ImageOrientationPatient;
				}
				perFrame.pixelMeasures.load(descriptor);
				perFrame.pixelValueTransformation.load(descriptor);
				hasTransformation = Utils::computeTransformation(*position, *orientation, descriptor, matrix, this);

				if (!perFrame.FrameContentSequence.empty())
				{
					auto const& content = perFrame.FrameContentSequence[0];
					if (content.DimensionIndexValues.isValid())
						dimensionValues.push_back(content.DimensionIndexValues.value());
				}
			}

			if (!hasTransformation && sliceThickness > 0.0)
			{
				if (i == 0)
					registerError(Error::NonStandardData, Error::Minor,
					              "The dataset does not provide plane information but only 'Slice Thickness'. Spacing in "
					              "z-direction might be incorrect.",
					              DCM_SliceThickness);
				matrix = Matrix4d::Identity();
				matrix(2, 3) = sliceThickness * i;
				hasTransformation = true;
			}

			FrameDescriptor frame;
			frame.iod = this;
			frame.frameIndex = i;
			frame.descriptor = descriptor;
			frame.transformation = matrix;
			frame.hasTransformation = hasTransformation;
			frame.imageIndex = -1;
			frame.sliceIndex = -1;
			result.push_back(frame);
		}

		sortByDimensionValues(result, dimensionValues);
		return result;
	}

	void EnhancedMultiFrameImageIOD::sortByDimensionValues(std::vector<FrameDescriptor>& frames,
	                                                       std::vector<std::vector<int>>& dimensionValues) const
	{
		if (dimensionValues.empty())
			return;
		std::string const source = sourcePath.empty() ? std::string() : sourcePath + ": ";
		std::size_t const dimensions = dimensionValues.front().size();
		for (auto const& values : dimensionValues)
			if (values.size() != dimensions)
			{
				registerError(Error::InvalidValue, Error::Warning,
				              source + "the frames' Dimension Index Values differ in count; the frames keep their stored order",
				              DCM_DimensionIndexValues);
				return;
			}
		if (frames.size() != dimensionValues.size())
		{
			registerError(Error::InvalidValue, Error::Warning,
			              source + "not every frame has Dimension Index Values; the frames keep their stored order",
			              DCM_DimensionIndexValues);
			return;
		}

		for (std::size_t j = 0; j < dimensionValues.size(); ++j)
			dimensionValues[j].push_back(static_cast<int>(j));

		// One stable pass per dimension, last dimension first, leaves the first dimension the most
		// significant key; the appended position is never a key.
		for (std::size_t k = dimensions; k-- > 0;)
			std::stable_sort(dimensionValues.begin(), dimensionValues.end(),
			                 [k](std::vector<int> const& a, std::vector<int> const& b) { return a[k] < b[k]; });

		std::vector<FrameDescriptor> sorted;
		sorted.reserve(frames.size());
		for (auto const& values : dimensionValues)
			sorted.push_back(frames[static_cast<std::size_t>(values.back())]);
		frames = std::move(sorted);
	}

	std::vector<std::vector<FrameDescriptor>> EnhancedMultiFrameImageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
	{
		return VolumeReconstruction::groupVolumes(frames, this);
	}

	FrameDataResult EnhancedMultiFrameImageIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
	{
		if (!imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, frame.openFile, frame.decoded))
			return FrameDataResult::Failed;
		return FrameDataResult::Copied;
	}

	void EnhancedMultiFrameImageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
	{
		IOD::loadFrameProperties(frame, set);
		if (frame.imageIndex == 0 && frame.sliceIndex == 0)
			rescaleTypeModule(frame.frameIndex).loadRescaleType(set);
		loadFrameTime(frame, set);
	}

	ModalityLUT const& EnhancedMultiFrameImageIOD::rescaleTypeModule(int frameIndex) const
	{
		// The functional groups hold the rescale of an enhanced object; the top level is only
		// where objects without a shared item put it.
		if (frameIndex >= 0 && static_cast<std::size_t>(frameIndex) < PerFrameFunctionalGroupsSequence.size())
			if (ModalityLUT const& perFrame = PerFrameFunctionalGroupsSequence[static_cast<std::size_t>(frameIndex)].pixelValueTransformation;
			    perFrame.RescaleType.isValid())
				return perFrame;
		if (!SharedFunctionalGroupsSequence.empty())
			if (ModalityLUT const& shared = SharedFunctionalGroupsSequence[0].pixelValueTransformation; shared.RescaleType.isValid())
				return shared;
		return modalityLUT;
	}

	MemImage* EnhancedMultiFrameImageIOD::memoryOf(SharedImageSet& set, int imageIndex) const
	{
		SharedImage* image = set.get(imageIndex);
		MemImage* memory = image ? image->mem() : nullptr;
		if (!memory)
			registerError(Error::Unexpected, Error::Failure, "Failed to retrieve MemImage");
		return memory;
	}

	void EnhancedMultiFrameImageIOD::save(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		MemImage* memory = memoryOf(set, imageIndex);
		if (!memory)
			return;
		ImageDescriptor const& descriptor = memory->descriptor();
		if (!writesFunctionalGroups())
		{
			saveWithoutFunctionalGroups(set, imageIndex, sliceIndex);
			return;
		}
		if (imageIndex == 0 && sliceIndex == 0)
		{
			m_frameThicknesses = frameThicknesses(set);
			m_frameSpacings = frameSpacings(set);
		}
		PerFrameMacros const perFrame = perFrameMacros(set, m_frameThicknesses, m_frameSpacings);
		int const frame = slicesBefore(set, imageIndex) + sliceIndex;
		auto const ofFrame = [frame](std::vector<double> const& values) {
			return frame >= 0 && static_cast<std::size_t>(frame) < values.size() ? values[static_cast<std::size_t>(frame)] : 0.0;
		};
		double const thickness = ofFrame(m_frameThicknesses);
		double const spacing = ofFrame(m_frameSpacings);

		if (imageIndex == 0 && sliceIndex == 0)
		{
			IOD::save(set, 0, 0);
			NumberOfFrames.setValue(slicesBefore(set, set.size()));

			FunctionalGroupMacro& shared = SharedFunctionalGroupsSequence.insertItem();
			DcmItem& item = shared.dataset();
			if (perFrame.rescale)
				removeSubSequence(item, DCM_PixelValueTransformationSequence, shared.pixelValueTransformation);
			else
			{
				shared.pixelValueTransformation.save(descriptor);
				shared.pixelValueTransformation.saveRescaleType(set);
			}
			if (perFrame.measures)
				removePixelMeasures(shared);
			else
			{
				// Every frame has this one's thickness and spacing.
				shared.pixelMeasures.save(descriptor, std::string());
				putThickness(shared, thickness, spacing);
			}
			removeSubSequence(item, DCM_PlanePositionSequence, shared.plane.ImagePositionPatient);
			removeSubSequence(item, DCM_PlaneOrientationSequence, shared.plane.ImageOrientationPatient);
		}

		try
		{
			FunctionalGroupMacro& macro = PerFrameFunctionalGroupsSequence.insertItem();
			DcmItem& item = macro.dataset();
			if (WriterDefaults::hasPatientGeometry(set))
			{
				macro.plane.saveTransformation(descriptor, imageToWorld(set, imageIndex), sliceIndex);
			}
			else
			{
				// A place the images never had would be made up.
				removeSubSequence(item, DCM_PlanePositionSequence, macro.plane.ImagePositionPatient);
				removeSubSequence(item, DCM_PlaneOrientationSequence, macro.plane.ImageOrientationPatient);
			}

			// Spacing that is not metric writes nothing; an empty Pixel Measures item would only
			// tell readers that the frame has spacing.
			if (perFrame.measures && (descriptor.isMetric() || thickness > 0.0))
			{
				macro.pixelMeasures.save(descriptor, std::string());
				putThickness(macro, thickness, spacing);
			}
			else
				removePixelMeasures(macro);
			if (perFrame.rescale)
			{
				macro.pixelValueTransformation.save(descriptor);
				macro.pixelValueTransformation.saveRescaleType(set);
			}
			else
				removeSubSequence(item, DCM_PixelValueTransformationSequence, macro.pixelValueTransformation);
		}
		catch (value_error const&)
		{
			registerError(Error::OperationFailed, Error::Failure,
			              fmt::format("Could not create perFrameSequence item for SharedImage {} and slice {}", imageIndex,
			                          sliceIndex),
			              DCM_PerFrameFunctionalGroupsSequence);
			return;
		}

		// The class's remaining modules need every frame's item, so they follow the last slice.
		if (imageIndex == set.size() - 1 && sliceIndex == descriptor.slices - 1)
			completeAfterLastSlice(set);
	}

	bool EnhancedMultiFrameImageIOD::writesFunctionalGroups() const { return !isMultiFrameSecondaryCapture(m_sopClassUid); }

	void EnhancedMultiFrameImageIOD::saveWithoutFunctionalGroups(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		ImageDescriptor const descriptor = set.get(imageIndex)->descriptor();
		if (imageIndex == 0 && sliceIndex == 0)
		{
			IOD::save(set, 0, 0);
			NumberOfFrames.setValue(slicesBefore(set, set.size()));
			pixelSpacingCalibration.save(descriptor, std::string());
			// Colour values are what they are: no reader applies a rescale to them.
			if (descriptor.channels == 1)
			{
				modalityLUT.save(descriptor);
				modalityLUT.saveRescaleType(set);
			}
		}
		if (imageIndex == set.size() - 1 && sliceIndex == descriptor.slices - 1)
			completeAfterLastSlice(set);
	}

	void EnhancedMultiFrameImageIOD::completeAfterLastSlice(SharedImageSet& set)
	{
		std::vector<int> slicesPerImage;
		for (int image = 0; image < set.size(); ++image)
			slicesPerImage.push_back(slicesBefore(set, image + 1) - slicesBefore(set, image));
		ImageDescriptor const first = set.get(0)->descriptor();
		// Single slices, whose pixel measures hold their sources' thickness, stay sampled frames
		// rather than a volume.
		double const thickness = first.slices > 1 && first.isMetric() ? first.spacing().z() : 0.0;
		WriterDefaults::SourceFacts const facts = WriterDefaults::sourceFacts(set);
		WriterDefaults::putSourceFacts(*m_dataset, facts);
		// Hiding burned-in text from de-identification would be worse than an invalid value.
		bool const enhancedCt = m_sopClassUid == UID_EnhancedCTImageStorage;
		if (facts.burnedInAnnotation == "YES" && (enhancedCt || m_sopClassUid == UID_EnhancedMRImageStorage))
			registerError(Error::UnsupportedExport, Error::Warning,
			              fmt::format("The sources say Burned In Annotation YES, which an {} image cannot say (its class "
			                          "allows only NO): the file says YES all the same, so validators report the value. "
			                          "Saved into a folder, the slices are written in a class that allows YES.",
			                          enhancedCt ? "Enhanced CT" : "Enhanced MR"),
			              DCM_BurnedInAnnotation);
		// Units made HU would read as Hounsfield units what the source says are none or others.
		if (RealWorldMappingDataComponent const* mapping = set.components().get<RealWorldMappingDataComponent>();
		    enhancedCt && mapping && !mapping->rescaleType().empty() && mapping->rescaleType() != "HU")
			registerError(Error::UnsupportedExport, Error::Warning,
			              fmt::format("The sources say Rescale Type {0}, which an Enhanced CT image cannot say (its class "
			                          "allows only HU): the file says {0} all the same, so validators report the value. "
			                          "Saved into a folder, the slices are written as CT images, which allow it.",
			                          mapping->rescaleType()),
			              DCM_RescaleType);
		WriterDefaults::completeEnhancedImage(*m_dataset, m_sopClassUid, slicesPerImage, thickness, frameTimes(set));
	}

	std::string EnhancedMultiFrameImageIOD::imagesNotKept(SharedImageSet const& set)
	{
		if (!WriterDefaults::hasPatientGeometry(set))
			return std::string();
		// Each frame as the loader reads it from what was written: its plane and its image's layout.
		std::vector<FrameDescriptor> frames;
		std::vector<std::vector<int>> images;
		for (int image = 0; image < set.size(); ++image)
		{
			ImageDescriptor const descriptor = set.get(image)->descriptor();
			images.emplace_back();
			for (int slice = 0; slice < descriptor.slices; ++slice)
			{
				int const index = static_cast<int>(frames.size());
				if (static_cast<std::size_t>(index) >= PerFrameFunctionalGroupsSequence.size())
					return std::string();
				FunctionalGroupMacro const& item = PerFrameFunctionalGroupsSequence[static_cast<std::size_t>(index)];
				FrameDescriptor frame;
				frame.iod = this;
				frame.frameIndex = index;
				frame.descriptor = descriptor;
				frame.hasTransformation = Utils::computeTransformation(item.plane.ImagePositionPatient,
				                                                       item.plane.ImageOrientationPatient, descriptor, frame.transformation);
				if (!frame.hasTransformation)
					return std::string();
				frames.push_back(frame);
				images.back().push_back(index);
			}
		}

		// The loader's grouping of this class, without a recorder: what it finds in the frames is
		// the loader's to report.
		std::vector<std::vector<int>> loaded;
		for (std::vector<FrameDescriptor> const& volume : VolumeReconstruction::groupVolumes(frames))
		{
			loaded.emplace_back();
			for (FrameDescriptor const& frame : volume)
				loaded.back().push_back(frame.frameIndex);
		}
		auto const inOrder = [](std::vector<std::vector<int>> groups) {
			for (std::vector<int>& group : groups)
				std::sort(group.begin(), group.end());
			std::sort(groups.begin(), groups.end());
			return groups;
		};
		if (inOrder(loaded) == inOrder(images))
			return std::string();
		auto const counts = [](std::vector<std::vector<int>> const& groups) {
			std::vector<std::size_t> sizes;
			for (std::vector<int> const& group : groups)
				sizes.push_back(group.size());
			return sizes;
		};
		return fmt::format("its {} frames form {} image{} (of {} slices), not the image set's {} image{} (of {} slices)",
		                   frames.size(), loaded.size(), loaded.size() == 1 ? "" : "s", sliceCounts(counts(loaded)), images.size(),
		                   images.size() == 1 ? "" : "s", sliceCounts(counts(images)));
	}

	bool EnhancedMultiFrameImageIOD::savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		MemImage* memory = memoryOf(set, imageIndex);
		if (!memory)
			return false;

		bool bitplane = false;
		set.properties()->param("interpretAsBitplane", bitplane);

		// The first slice lends every frame at once, or makes the value the slices are copied into.
		if (imageIndex == 0 && sliceIndex == 0)
		{
			m_framesLent = !bitplane && imagePixel.lendsSlices() && imagePixel.lendFrames(memories(set));
			if (m_framesLent)
				return true;
			ImageDescriptor const& source = memory->descriptor();
			ImageDescriptor frame(source.pixelType, source.width, source.height, 1, source.channels);
			frame.setSpacing(Vector3d::Ones(), false);
			frame.shift = 0.0;
			frame.scale = 1.0;
			if (!imagePixel.createPixelData(frame, slicesBefore(set, set.size()), bitplane))
			{
				registerError(Error::OperationFailed, Error::Failure,
				              fmt::format("Failed to create pixel data for SharedImage {} and slice {}", imageIndex, sliceIndex));
				return false;
			}
		}
		if (m_framesLent)
			return true;
		return imagePixel.convertAndStorePixelData(*memory, sliceIndex, sliceIndex + slicesBefore(set, imageIndex), bitplane);
	}
}
