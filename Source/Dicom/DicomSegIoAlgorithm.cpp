/*
 * Turns one DICOM Segmentation Storage dataset of type BINARY into an 8-bit label volume inside a
 * SharedImageSet, and lets compute() do this for every such dataset at the algorithm's location.
 * loadFromDataset first checks the pixel format. It then runs the free steps in a fixed order:
 * loadMetaData, the IOD's loadFrames, sortFramesBySegment, createOutputVolume and
 * prepareLabelDataComponent, and finally unpacks the one-bit frames into the volume. The groups
 * built by sortFramesBySegment feed both the slice regularity check and the unpacking, and z0 from
 * createOutputVolume maps each frame's position to its slice. Refusals go through report or
 * reportQuietly, to an ErrorRecorder when one is given.
 */
#include <Dicom/DicomSegIoAlgorithm.h>

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomLog.h>
#include <Dicom/ReferencedInstancesExtension.h>
#include <Dicom/TagStoreDataComponent.h>
#include <Dicom/VolumeReconstruction.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>

namespace Tessaron::Dicom
{
	namespace
	{
		/// A refusal goes either to the caller's recorder or, without one, to the log at Error.
		void report(ErrorRecorder const* recorder, std::string const& category, Error::Code code, std::string const& message,
		            TagProxy tag = TagProxy())
		{
			// Exactly one of the two paths runs, so a caller with a recorder sees no log line for
			// the refusal.
			if (recorder)
				recorder->registerError(code, Error::Failure, message, tag);
			else
				logMessage(4, category, message);
		}

		/// Reasons the log path stays silent about; a recorder still learns why nothing came back.
		void reportQuietly(ErrorRecorder const* recorder, Error::Code code, std::string const& message, TagProxy tag = TagProxy())
		{
			// Without a recorder the message is dropped entirely.
			if (recorder)
				recorder->registerError(code, Error::Failure, message, tag);
		}

		// The third column of the frame matrix is taken as the slice direction and normalised so
		// that dot products give distances. A zero column comes back unchanged, which puts every
		// frame at position 0.
		Eigen::Vector3d sliceNormal(FrameDescriptor const& frame)
		{
			Eigen::Vector3d n = frame.transformation.block<3, 1>(0, 2);
			if (n.norm() > 0.0)
				n.normalize();
			return n;
		}

		// The fourth column of the frame matrix, i.e. the frame's position in space.
		Eigen::Vector3d translation(FrameDescriptor const& frame) { return frame.transformation.block<3, 1>(0, 3); }
	}

	// ---- Steps of the reader ----

	bool loadMetaData(SegmentationStorageIOD const& iod, SharedImageSet& imageSet)
	{
		// The common module is loaded before the block is looked up, so the set keeps that
		// information even when false is returned.
		iod.commonModule.load(imageSet);
		Properties* properties = imageSet.properties();
		Properties* block = properties ? properties->subProperties(SegmentationStorageIOD::metadataBlockName, true) : nullptr;
		// Null when the set has no Properties or the sub-block cannot be had; the caller turns
		// false into a refusal.
		if (!block)
			return false;
		iod.writeMetadata(*block);
		return true;
	}

	bool sortFramesBySegment(std::vector<FrameDescriptor> const& frames, SegmentationStorageIOD const& iod,
	                         SegmentFrameGroups& groups, ErrorRecorder const* recorder)
	{
		// Without a Segmentation Type the object is not a segmentation at all: value_error.
		(void)iod.SegmentationType.value();
		// An empty frame list succeeds with empty groups before the label values are looked at;
		// the caller learns of the missing frames only when createOutputVolume fails.
		if (frames.empty())
			return true;
		std::optional<std::vector<int>> const values = iod.labelMapValues();
		// No value list means the segments cannot all be given a label value; the message text
		// comes from the IOD.
		if (!values)
		{
			report(recorder, "Dicom", Error::UnsupportedValue, iod.tooManySegmentsMessage(), DCM_SegmentSequence);
			return false;
		}

		auto const& perFrame = iod.PerFrameFunctionalGroupsSequence;
		// Frames may come sorted by dimension index values: each frame's own per-frame item is
		// the one at its frameIndex, not at its place in the list.
		auto perFrameItem = [&](FrameDescriptor const& frame) -> EnhancedMultiFrameImageIOD::FunctionalGroupMacro const* {
			// An out-of-range frameIndex counts as unidentified instead of indexing past the
			// sequence.
			if (frame.frameIndex < 0 || static_cast<std::size_t>(frame.frameIndex) >= perFrame.size())
				return nullptr;
			return &perFrame[static_cast<std::size_t>(frame.frameIndex)];
		};
		// Every frame needs exactly one Segment Identification item; a single frame without it
		// sends the whole list to the single-segment fallback or to refusal.
		bool const identified = std::all_of(frames.begin(), frames.end(), [&](FrameDescriptor const& frame) {
			auto const* item = perFrameItem(frame);
			return item && item->SegmentIdentificationSequence.size() == 1;
		});

		if (!identified)
		{
			if (iod.SegmentSequence.size() == 1)
			{
				// The frames take the one segment's own label value, so that voxels and
				// configuration agree whatever its number.
				groups[values->front()] = frames;
				return true;
			}
			report(recorder, "Dicom", Error::MissingElement,
			       "referencedSegmentNumber tag is missing, file is invalid and cannot be restored", DCM_ReferencedSegmentNumber);
			return false;
		}

		for (FrameDescriptor const& frame : frames)
		{
			int const referenced = perFrameItem(frame)->SegmentIdentificationSequence[0].ReferencedSegmentNumber.value();
			std::size_t match = 0;
			// Linear search by Segment Number. The index found also picks the label value, since
			// the value list is read by the same position as SegmentSequence. E.g. segments
			// numbered 3 and 7 with values {3, 7}: a frame referencing 7 stops at match 1 and
			// joins group 7.
			while (match < iod.SegmentSequence.size() && iod.SegmentSequence[match].SegmentNumber.value() != referenced)
				++match;
			if (match == iod.SegmentSequence.size())
			{
				report(recorder, "Dicom", Error::InvalidValue, "ReferencedSegmentNumber does not match any SegmentationItem",
				       DCM_ReferencedSegmentNumber);
				return false;
			}
			// operator[] creates the group on first use, and frames keep their given order within
			// it.
			groups[(*values)[match]].push_back(frame);
		}
		return true;
	}

	bool createOutputVolume(std::vector<FrameDescriptor> const& frames, SegmentFrameGroups const& groups,
	                        SegmentationStorageIOD const& iod, SharedImageSet& imageSet, double& z0, ErrorRecorder const* recorder)
	{
		if (frames.empty())
			return false;
		FrameDescriptor const& first = frames.front();
		// The first frame's normal serves for every frame; the orientation check below is what
		// makes that valid.
		Eigen::Vector3d const n = sliceNormal(first);

		Eigen::Matrix3d const r0 = first.transformation.block<3, 3>(0, 0);
		for (FrameDescriptor const& frame : frames)
		{
			Eigen::Matrix3d const r = frame.transformation.block<3, 3>(0, 0);
			// Compares squared Frobenius norms, so 1e-10 on the squares is the documented 1e-5
			// relative tolerance on the rotation. Scaling by the smaller norm keeps the test
			// symmetric in the two frames.
			if ((r - r0).squaredNorm() > 1.0000000000000002e-10 * std::min(r.squaredNorm(), r0.squaredNorm()))
			{
				report(recorder, "", Error::UnsupportedValue, "Frames with different orientation are not supported");
				return false;
			}
		}

		// Checked after orientation, so when both problems apply, the differing orientation is the
		// reason reported.
		for (FrameDescriptor const& frame : frames)
			if (!frame.hasTransformation)
			{
				report(recorder, "Dicom", Error::MissingElement, "DicomSeg requires each input frame to have a matrix");
				return false;
			}

		// Positions closer than t are one position, so a tiny distance never becomes the step.
		double const t = VolumeReconstruction::sliceVarianceThreshold(frames);
		auto position = [&n](FrameDescriptor const& frame) { return n.dot(translation(frame)); };
		std::vector<double> positions;
		positions.reserve(frames.size());
		for (FrameDescriptor const& frame : frames)
		{
			positions.push_back(position(frame));
			// A NaN or infinite position is refused before sorting, where it would break the
			// ordering.
			if (!std::isfinite(positions.back()))
			{
				report(recorder, "", Error::UnsupportedValue, "Slices don't form a regular stack");
				return false;
			}
		}
		std::sort(positions.begin(), positions.end());
		double const zmin = positions.front();
		double const zmax = positions.back();
		double smallest = 0.0;
		// `distinct` marks the first position of the current cluster; a position more than t
		// beyond it starts the next cluster and yields a candidate step. E.g. with t = 0.01 and
		// positions 0, 0.004, 2.5, 5: 0.004 joins the first cluster, then the steps are 2.5 and
		// 2.5, so smallest is 2.5.
		for (std::size_t i = 1, distinct = 0; i < positions.size(); ++i)
			if (positions[i] - positions[distinct] > t)
			{
				double const d = positions[i] - positions[distinct];
				smallest = smallest == 0.0 ? d : std::min(smallest, d);
				distinct = i;
			}

		// The step: the declared Spacing Between Slices of the shared Pixel Measures, else the
		// smallest distance between frames. Slices without frames (sparse objects) stay empty.
		double declared = 0.0;
		if (!iod.SharedFunctionalGroupsSequence.empty())
			declared = iod.SharedFunctionalGroupsSequence[0].pixelMeasures.SpacingBetweenSlices.value(0.0);
		// When all positions fall into one cluster, smallest stays 0 and 1.0 is used, which gives
		// a one-slice volume.
		double const measured = smallest > 0.0 ? smallest : 1.0;

		auto sliceOf = [&](FrameDescriptor const& frame, double step) { return std::round((position(frame) - zmin) / step); };
		// A step fits when every frame lies within t of a grid point. E.g. step 2.5 with positions
		// 0, 2.5, 10 fits (slices 0, 1, 4); step 3 does not, because 10 is 1 away from slice 3.
		auto fits = [&](double step) {
			for (FrameDescriptor const& frame : frames)
				if (std::abs(position(frame) - zmin - sliceOf(frame, step) * step) > t)
					return false;
			return true;
		};
		// A declared spacing no larger than t (an absent one reads as 0) is treated as missing.
		double spacing = declared > t ? declared : measured;
		// The declared spacing is replaced only when the measured step rescues the fit. If neither
		// fits, the declared one stays and the stack is refused below.
		if (!fits(spacing) && spacing != measured && fits(measured))
		{
			// A declared spacing the frames contradict is a writer's slip; the frames are the data.
			std::string const message = fmt::format(
			    "Spacing Between Slices {} does not match the frame positions; their distance {} is used", declared, measured);
			if (recorder)
				recorder->registerError(Error::InconsistentInput, Error::Warning, message, DCM_SpacingBetweenSlices);
			else
				logMessage(3, "Dicom", message);
			spacing = measured;
		}
		bool regular = fits(spacing);
		// One segment with two frames on one slice would merge them (a time series, say).
		for (auto const& [label, group] : groups)
		{
			// Sorted slice indices of one segment; any repeat means two of its frames land on the
			// same slice.
			std::vector<double> slices;
			for (FrameDescriptor const& frame : group)
				slices.push_back(sliceOf(frame, spacing));
			std::sort(slices.begin(), slices.end());
			regular = regular && std::adjacent_find(slices.begin(), slices.end()) == slices.end();
		}
		if (!regular)
		{
			report(recorder, "", Error::UnsupportedValue, "Slices don't form a regular stack");
			return false;
		}

		// Bounded before anything is allocated: positions far apart must not claim the memory.
		double const depthValue = 1.0 + std::round((zmax - zmin) / spacing);
		if (std::optional<std::string> const problem =
		        SegmentationStorageIOD::labelVolumeSizeProblem(first.descriptor.width, first.descriptor.height, depthValue))
		{
			report(recorder, "Dicom", Error::UnsupportedValue, *problem);
			return false;
		}
		int const depth = static_cast<int>(depthValue);

		// The first frame's in-plane size and spacing are kept; only the slice count and the z
		// spacing change.
		ImageDescriptor descriptor = first.descriptor;
		descriptor.slices = depth;
		descriptor.setSpacing(Vector3d(descriptor.spacing()[0], descriptor.spacing()[1], spacing), descriptor.isMetric());
		try
		{
			// Any exception from allocating or adding the image becomes an OperationFailed refusal
			// rather than escaping.
			imageSet.add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(descriptor)));
			Matrix4d matrix = first.transformation;
			Eigen::Vector3d const p0 = translation(first);
			// The translation is moved along n to the middle of the stack. For zmin 0, zmax 10 and
			// a first frame at position 0, it ends up 5 along n from that frame.
			matrix.block<3, 1>(0, 3) = p0 + n * ((zmin + zmax) / 2.0 - n.dot(p0));
			imageSet.setMatrix(matrix);
		}
		catch (...)
		{
			std::ostringstream size;
			size << Eigen::Vector3i(descriptor.width, descriptor.height, depth).transpose();
			report(recorder, "Dicom", Error::OperationFailed, "Allocation of label map with size " + size.str() + " failed");
			return false;
		}
		// z0 is set only on success; the unpacking subtracts it from each frame position and
		// divides by the spacing to find the slice.
		z0 = zmin;
		return true;
	}

	LabelDataComponent* prepareLabelDataComponent(SegmentationStorageIOD const& iod, bool fractional, SharedImageSet& imageSet)
	{
		// An existing component is reused rather than replaced.
		auto* labels = imageSet.components().getOrCreate<LabelDataComponent>();
		// loadFromDataset always passes false, so the encoder it reads back afterwards is not
		// null.
		if (!fractional)
			labels->setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
		// Running out of label values was refused while grouping the frames.
		iod.fillLabelConfigs(*labels, true);
		return labels;
	}

	// ---- DicomSegIoAlgorithm ----

	DicomSegIoAlgorithm::DicomSegIoAlgorithm()
		: IoAlgorithm(IoAlgorithm::Read, 1)
	{
	}

	DicomSegIoAlgorithm::~DicomSegIoAlgorithm() = default;

	// Only an empty input list is accepted, since the algorithm reads from its location and takes
	// no data.
	bool DicomSegIoAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
	{
		if (!data.empty())
			return false;
		if (algorithm)
			*algorithm = new DicomSegIoAlgorithm();
		return true;
	}

	OwningDataList DicomSegIoAlgorithm::takeOutput()
	{
		// m_output is reset after the move so that it is empty in a known state for the next call.
		OwningDataList output = std::move(m_output);
		m_output = OwningDataList();
		return output;
	}

	void DicomSegIoAlgorithm::compute()
	{
		// Status is 1 until something is loaded; write mode ends at once with 2.
		setStatus(1);
		m_output = OwningDataList();
		if (mode() == IoAlgorithm::Write)
		{
			setStatus(2);
			return;
		}
		DatasetCache cache(2048);
		for (std::shared_ptr<DcmDataset> const& dataset : cache.load(Filesystem::Url::fromLocalFile(location()), nullptr, nullptr, DatasetCache::ValuesRead::AllButPixels))
		{
			// Null entries from the cache are skipped.
			if (!dataset)
				continue;
			Element<std::string> sopClass(static_cast<DcmItem&>(*dataset), DCM_SOPClassUID);
			// A missing SOP Class UID reads as empty and counts as not a segmentation.
			if (sopClass.value(std::string()) == SegmentationStorageIOD::sopClassUidValue)
			{
				// A missing attribute the reader needs ends this object, never the algorithm.
				try
				{
					// No recorder is passed, so refusals go to the log; a null result is simply
					// not added. Only value_error is caught here.
					if (std::unique_ptr<SharedImageSet> labelMap = loadFromDataset(*dataset, nullptr))
						m_output.add(std::move(labelMap));
				}
				catch (value_error const& e)
				{
					logMessage(4, "DICOM", std::string("Could not read DICOM Segmentation: ") + e.what());
				}
			}
			else
				logMessage(4, "DICOM", "Not a SegmentationStorage: " + location());
		}
		// Status is 0 when at least one label map was loaded, even if other datasets failed.
		setStatus(m_output.empty() ? 1 : 0);
	}

	std::unique_ptr<SharedImageSet> DicomSegIoAlgorithm::loadFromDataset(DcmDataset& dataset, Progress* /*progress*/,
	                                                                     ErrorRecorder const* recorder)
	{
		SegmentationStorageIOD iod(dataset, SegmentationStorageIOD::sopClassUidValue);
		// An absent Segmentation Type reads as empty and passes this test; the value() call below
		// throws for it.
		if (iod.SegmentationType.value(std::string()) == "FRACTIONAL")
		{
			report(recorder, "Dicom", Error::UnsupportedValue, "DicomSeg with segmentation type FRACTIONAL is not supported",
			       DCM_SegmentationType);
			return nullptr;
		}

		// The frames are unpacked as one bit per pixel and sample. An object without Segmentation
		// Type is no segmentation at all: value_error, before its pixel attributes are judged.
		(void)iod.SegmentationType.value();
		// Absent Samples per Pixel and Bits Allocated default to 1, so they pass.
		int const samples = iod.imagePixel.SamplesPerPixel.value(1);
		if (samples != 1)
		{
			report(recorder, "Dicom", Error::InvalidValue,
			       fmt::format("Samples per Pixel of a segmentation must be 1, not {}; not loaded", samples), DCM_SamplesPerPixel);
			return nullptr;
		}
		int const bitsAllocated = iod.imagePixel.BitsAllocated.value(1);
		if (bitsAllocated != 1)
		{
			report(recorder, "Dicom", Error::InvalidValue,
			       fmt::format("Bits Allocated of a BINARY segmentation must be 1, not {}; not loaded", bitsAllocated),
			       DCM_BitsAllocated);
			return nullptr;
		}

		auto imageSet = std::make_unique<SharedImageSet>();
		if (!loadMetaData(iod, *imageSet))
		{
			reportQuietly(recorder, Error::OperationFailed, "Could not create the segmentation metadata block");
			return nullptr;
		}

		// A frame listing the IOD refuses (a declared count or size that Pixel Data cannot hold)
		// is reported with the IOD's own reason.
		std::vector<Error> refusals;
		// Keeps only Failures about the frame count, Pixel Data or samples raised while loadFrames
		// runs. The handler holds the local vector by reference, so it is unregistered right after
		// the call.
		void* const listening = iod.registerErrorHandler([&refusals](Error const& e) {
			if (e.type == Error::Failure &&
			    (e.tag == TagProxy(DCM_NumberOfFrames) || e.tag == TagProxy(DCM_PixelData) ||
			     e.tag == TagProxy(DCM_SamplesPerPixel)))
				refusals.push_back(e);
		});
		std::vector<FrameDescriptor> const frames = iod.loadFrames();
		iod.unregisterErrorHandler(listening);
		// These refusals are passed on only when no frames came back; otherwise the frames are
		// used and the collected errors are dropped.
		if (frames.empty() && !refusals.empty())
		{
			for (Error const& e : refusals)
				reportQuietly(recorder, e.code, e.message, e.tag);
			return nullptr;
		}
		// Every frame must share the first frame's descriptor, so one width and height describe
		// every frame in the bit stream.
		for (FrameDescriptor const& frame : frames)
			if (frame.descriptor != frames.front().descriptor)
			{
				report(recorder, "Dicom", Error::InvalidValue, "Slice sizes do not match");
				return nullptr;
			}
		// The counts must agree because sortFramesBySegment finds each frame's per-frame item by
		// frameIndex.
		if (frames.size() != iod.PerFrameFunctionalGroupsSequence.size())
		{
			reportQuietly(recorder, Error::InvalidValue,
			              fmt::format("Number of segmentation frames ({}) does not match the Per-frame Functional Groups Sequence "
			                          "({} items); the segmentation is not loaded",
			                          iod.NumberOfFrames.value(1), iod.PerFrameFunctionalGroupsSequence.size()),
			              DCM_PerFrameFunctionalGroupsSequence);
			return nullptr;
		}

		SegmentFrameGroups groups;
		if (!sortFramesBySegment(frames, iod, groups, recorder))
			return nullptr;
		double z0 = 0.0;
		if (!createOutputVolume(frames, groups, iod, *imageSet, z0, recorder))
		{
			// createOutputVolume is silent for an empty frame list, so the reason is given here.
			if (frames.empty())
				reportQuietly(recorder, Error::MissingElement, "DICOM Segmentation without frames", DCM_NumberOfFrames);
			return nullptr;
		}

		auto* pixelData = dynamic_cast<DcmPixelData*>(iod.imagePixel.PixelData.value());
		if (!pixelData)
		{
			reportQuietly(recorder, Error::InvalidValue, "Pixel Data of the segmentation cannot be read", DCM_PixelData);
			return nullptr;
		}
		std::size_t const length = pixelData->getLength();
		Uint8* bytes = nullptr;
		OFCondition const condition = pixelData->getUint8Array(bytes);
		// A bad condition, or a null array with a non-zero length, is refused; an empty array is
		// judged by the length check below.
		if (condition.bad() || (!bytes && length > 0))
		{
			report(recorder, "Dicom", Error::OperationFailed,
			       fmt::format("Could not retrieve pixel data array: {}", condition.bad() ? condition.text() : "no data"), DCM_PixelData);
			return nullptr;
		}

		LabelDataComponent* labels = prepareLabelDataComponent(iod, false, *imageSet);
		LabelOverlapEncoder* encoder = labels->overlapEncoder();

		auto* volume = dynamic_cast<TypedImage<unsigned char>*>(imageSet->mem(-1));
		// Null when the image is not unsigned 8-bit, which ends the load without a report.
		if (!volume)
			return nullptr;
		std::size_t const width = static_cast<std::size_t>(volume->descriptor().width);
		std::size_t const height = static_cast<std::size_t>(volume->descriptor().height);
		std::size_t const frameSize = width * height;
		std::size_t const slices = static_cast<std::size_t>(volume->descriptor().slices);
		// Bits are counted over all frames and rounded up to whole bytes: 3 frames of 10 x 10 need
		// 300 bits, so 38 bytes.
		if (length < (frames.size() * frameSize + 7) / 8)
		{
			reportQuietly(recorder, Error::InvalidValue, "Pixel Data is shorter than the segmentation frames need", DCM_PixelData);
			return nullptr;
		}

		Eigen::Vector3d const n = sliceNormal(frames.front());
		double const spacing = volume->descriptor().spacing()[2];
		unsigned char* voxels = volume->pointer();
		for (auto const& [label, group] : groups)
		{
			int const code = label;    // 1..255: see SegmentationStorageIOD::labelMapValues
			for (FrameDescriptor const& frame : group)
			{
				// Uses the same projection, z0 and spacing as createOutputVolume, so rounding
				// lands on the slice its grid check accepted.
				long const z = std::lround((n.dot(translation(frame)) - z0) / spacing);
				if (z < 0 || static_cast<std::size_t>(z) >= slices)
					continue;    // cannot happen: the volume spans every frame
				// Frames are packed back to back in frameIndex order, least significant bit first
				// within each byte. For 64 x 64 frames, pixel 5 of frame 2 is bit 8197, i.e. bit 5
				// of byte 1024.
				std::size_t const firstBit = static_cast<std::size_t>(frame.frameIndex) * frameSize;
				unsigned char* slice = voxels + static_cast<std::size_t>(z) * frameSize;
				for (std::size_t k = 0; k < frameSize; ++k)
				{
					std::size_t const bit = firstBit + k;
					if (!((bytes[bit / 8] >> (bit % 8)) & 1))
						continue;
					// The encoder merges the voxel's current value with this segment's value; 0
					// means the combination cannot be represented, which ends the load.
					int const combined = encoder->addLabel(slice[k], code);
					if (combined == 0)
					{
						reportQuietly(recorder, Error::UnsupportedValue, "Segment values cannot be combined in an 8-bit label map");
						return nullptr;
					}
					slice[k] = static_cast<unsigned char>(combined);
				}
			}
		}
		// Without overlaps the voxels hold plain segment values, and the encoder is dropped from
		// the component.
		if (!encoder->containsOverlaps())
			labels->setOverlapEncoder(nullptr);

		imageSet->setModality(Data::LABEL);

		ReferencedInstancesExtension references;
		references.enabled = true;
		// A failure on one frame becomes a warning, and the remaining frames are still tried.
		for (FrameDescriptor const& frame : frames)
		{
			try
			{
				references.load(frame, *imageSet);
			}
			catch (std::exception const& e)
			{
				std::string const message = std::string("Could not load referenced datasets into data component: ") + e.what();
				if (recorder)
					recorder->registerError(Error::LoadFailed, Error::Warning, message);
				else
					logMessage(4, "", message);
			}
		}

		std::vector<DcmDataset*> sources{&dataset};
		imageSet->components().getOrCreate<TagStoreDataComponent>(sources);
		return imageSet;
	}
}
