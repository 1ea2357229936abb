/*
 * Implements the volumetric image IOD. The constructor tightens validity rules according to the
 * SOP class. loadFrames places the frames of one dataset in patient space. sortAndGroupFrames
 * turns the frames of a series into volumes through VolumeReconstruction, after sorting them by
 * Instance Number and, for CT and MR, splitting them by Acquisition Number or Echo Numbers.
 * Grouping relies on the transformations that loadFrames gives each frame. For CT, a trial
 * grouping records into a private recorder and forwards its records only when its result is kept.
 */
#include <Dicom/VolumetricImageIOD.h>

#include <Dicom/DicomLog.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/LoaderFile.h>
#include <Dicom/VolumeReconstruction.h>

#include <Host/Core/Log.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <algorithm>
#include <utility>

namespace Tessaron::Dicom
{
	namespace
	{
		// The SOP Class UIDs of CT, MR and PET Image Storage, compared with the class this IOD was
		// made for.
		constexpr char const* computedTomographyImageStorage = "1.2.840.10008.5.1.4.1.1.2";
		constexpr char const* magneticResonanceImageStorage = "1.2.840.10008.5.1.4.1.1.4";
		constexpr char const* positronEmissionTomographyImageStorage = "1.2.840.10008.5.1.4.1.1.128";

		/// The classes whose image module allows 16 bits per sample only; the classes that load
		/// through this object as a fall-back (RT Dose with 32, angiography with 8) allow others.
		bool sixteenBitsOnly(std::string const& sopClassUid)
		{
			return sopClassUid == computedTomographyImageStorage || sopClassUid == magneticResonanceImageStorage ||
			       sopClassUid == positronEmissionTomographyImageStorage;
		}

		using Frames = std::vector<FrameDescriptor>;
		using Volumes = std::vector<Frames>;

		/// The frames stably sorted by the Instance Number of their IODs (missing or unreadable: 0).
		Frames sortedByInstanceNumber(Frames const& frames)
		{
			// One number per IOD, read on several threads: a series of many small files has
			// thousands, each a search of its own dataset.
			std::vector<std::size_t> slots;
			// Several frames can share one IOD. distinctIods lists each IOD once and fills slots
			// so that slots[i] indexes frame i's IOD, so each Instance Number is read only once.
			std::vector<IOD*> const iods = distinctIods(frames, slots);
			std::vector<int> numbers(iods.size(), 0);
			// Each call writes only its own slot k, so the parallel reads never touch the same
			// element of `numbers`.
			forEachIodApart(iods, [&](std::size_t k) { numbers[k] = iods[k]->commonModule.InstanceNumber.value(0); });

			std::vector<std::pair<int, FrameDescriptor const*>> keyed;
			keyed.reserve(frames.size());
			for (std::size_t i = 0; i < frames.size(); ++i)
				keyed.emplace_back(frames[i].iod ? numbers[slots[i]] : 0, &frames[i]);
			// The sort is stable, so frames with equal numbers keep their input order. For
			// example, all frames of one multi-frame dataset keep their order.
			std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
			Frames sorted;
			sorted.reserve(keyed.size());
			for (auto const& entry : keyed)
				sorted.push_back(*entry.second);
			return sorted;
		}

		// This is true for no frames. The tag splits below use static_cast on every IOD and are
		// reached only when this holds.
		bool allVolumetric(Frames const& frames)
		{
			return std::all_of(frames.begin(), frames.end(),
			                   [](FrameDescriptor const& frame) { return dynamic_cast<VolumetricImageIOD*>(frame.iod) != nullptr; });
		}

		// The static_cast is valid only because sortAndGroupFrames has checked allVolumetric
		// first.
		Element<int> const& acquisitionNumberOf(IOD* iod) { return static_cast<VolumetricImageIOD*>(iod)->AcquisitionNumber; }

		Element<int> const& echoNumbersOf(IOD* iod) { return static_cast<VolumetricImageIOD*>(iod)->EchoNumbers; }

		void append(Volumes& target, Volumes&& source)
		{
			for (Frames& volume : source)
				target.push_back(std::move(volume));
		}
	}

	VolumetricImageIOD::VolumetricImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
		: MultiFrameImageIOD(dataset, sopClassUid)
	{
		imagePixel.SamplesPerPixel.setValidator([](int const& samples) { return samples == 1; });
		if (sixteenBitsOnly(sopClassUid))
			imagePixel.BitsAllocated.setValidator([](int const& bits) { return bits == 16; });
		// The Slice Vector needs one value per frame. Number of Frames defaults to 1 when absent,
		// so a dataset without it needs exactly one value. A negative count never matches a size.
		SliceVector.setValidator([this](std::vector<int> const& vector) {
			return static_cast<long long>(vector.size()) == static_cast<long long>(NumberOfFrames.value(1));
		});

		if (sopClassUid == computedTomographyImageStorage)
		{
			modalityLUT.setCondition([] { return true; });
			modalityLUT.RescaleIntercept.setCondition([] { return true; });
			modalityLUT.RescaleSlope.setCondition([] { return true; });
			modalityLUT.RescaleType.setCondition([] { return false; });
		}
	}

	VolumetricImageIOD::~VolumetricImageIOD() = default;

	std::vector<FrameDescriptor> VolumetricImageIOD::loadFrames()
	{
		std::vector<FrameDescriptor> frames = MultiFrameImageIOD::loadFrames();
		if (frames.empty())
			return frames;

		Matrix4d first = Matrix4d::Identity();
		bool const placed = imagePlane.computeTransformation(frames.front().descriptor, first);
		for (FrameDescriptor& frame : frames)
		{
			frame.transformation = first;
			frame.hasTransformation = placed;
		}

		// Number of Frames is 1 when absent. A single frame needs no stacking and keeps the shared
		// matrix.
		int const count = NumberOfFrames.value(1);
		if (count < 2)
			return frames;

		// When neither element is valid, spacing stays 0. Every frame then keeps frame 0's
		// position, and the grouping sees repeated positions.
		double spacing = 0.0;
		if (imagePlane.SpacingBetweenSlices.isValid())
			spacing = imagePlane.SpacingBetweenSlices.value();
		else if (imagePlane.SliceThickness.isValid())
		{
			spacing = imagePlane.SliceThickness.value();
			registerError(Error::NonStandardData, Error::Minor,
			              "The dataset does not provide plane information but only 'Slice Thickness'. Spacing in "
			              "z-direction might be incorrect.",
			              DCM_SliceThickness);
		}
		else
			registerError(Error::MissingElement, Error::Warning,
			              "The dataset has multiple frames but no explicit spacing between slices and cannot be loaded "
			              "as a volume.",
			              DCM_SpacingBetweenSlices);

		// Slice Vector wins over Angular View Vector. With neither, `positions` is empty and frame
		// k uses k.
		bool const useSliceVector = SliceVector.isValid();
		bool const useAngularViewVector = !useSliceVector && AngularViewVector.isValid();
		std::vector<int> const positions = useSliceVector         ? SliceVector.value(std::vector<int>())
		                                   : useAngularViewVector ? AngularViewVector.value(std::vector<int>())
		                                                          : std::vector<int>();

		// The direction is taken unnormalised from column 2 of frame 0's frame-to-world matrix, so
		// its length scales each offset.
		Vector3d const normal = first.block<3, 1>(0, 2);
		// Only the first Number of Frames frames are moved. Frame 0 is skipped even when the
		// vector's first value is not 1.
		std::size_t const last = std::min(frames.size(), static_cast<std::size_t>(count));
		for (std::size_t k = 1; k < last; ++k)
		{
			// Past the end of a short Angular View Vector the frame keeps its place in the stack.
			double const position = k < positions.size() ? positions[k] - 1.0 : static_cast<double>(k);
			frames[k].transformation.block<3, 1>(0, 3) += spacing * position * normal;
		}
		return frames;
	}

	std::vector<std::vector<FrameDescriptor>> VolumetricImageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
	{
		// Sorting first means every partition and grouping below sees Instance Number order. That
		// order decides the order of partitions and of frames at equal positions.
		Frames const sorted = sortedByInstanceNumber(frames);
		Data::Modality const modality = commonModule.Modality.value(Data::OTHER);
		// When Modality is absent it counts as OTHER and takes the single grouping.
		if ((modality != Data::CT && modality != Data::MR) || !allVolumetric(sorted))
			return VolumeReconstruction::groupVolumes(sorted, this);

		if (modality == Data::CT)
		{
			// A trial grouping on a private channel: its records only count when it is kept.
			ErrorRecorder trial;
			Volumes groups = VolumeReconstruction::groupVolumes(sorted, &trial);
			bool const hasSingle = std::any_of(groups.begin(), groups.end(), [](Frames const& g) { return g.size() == 1; });
			bool const hasOther = std::any_of(groups.begin(), groups.end(), [](Frames const& g) { return g.size() != 1; });
			// Example: 40 slices plus one localizer give groups of 40 and 1, so Acquisition Number
			// is tried. Groups that are all single, or one volume alone, keep the trial grouping.
			if (hasSingle && hasOther)
			{
				// A stray slice (a localizer, say) beside a volume: its own acquisition may set it apart.
				logMessage(Log::Debug, "", "Partitioning according to Acquisition Number");
				Volumes const partitions = VolumeReconstruction::partitionFramesByTag(acquisitionNumberOf, sorted);
				// One partition separates nothing, and as many partitions as frames gives every
				// frame its own number; both keep the trial. Otherwise each partition is grouped
				// again, recording straight to this IOD, and the trial's records are dropped.
				if (partitions.size() != 1 && partitions.size() != sorted.size())
				{
					Volumes result;
					for (Frames const& partition : partitions)
						append(result, VolumeReconstruction::groupVolumes(partition, this));
					return result;
				}
				logMessage(Log::Debug, "", "Ignoring Acquisition Number");
			}
			// This is also reached when no split was tried. Only now do the trial's records count.
			trial.forwardErrors(this);
			return groups;
		}

		Volumes result;
		// MR splits by echo first, then by acquisition within each echo. For example, two echoes
		// with two acquisitions each give four groupings. A tag that is invalid, or unique per
		// frame, yields one partition, so that level changes nothing.
		for (Frames const& echo : VolumeReconstruction::partitionFramesByTag(echoNumbersOf, sorted))
			for (Frames const& acquisition : VolumeReconstruction::partitionFramesByTag(acquisitionNumberOf, echo))
				append(result, VolumeReconstruction::groupVolumes(acquisition, this));
		return result;
	}

	void VolumetricImageIOD::save(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		// The base writes the multi-frame attributes first, and its records come before any
		// recorded here.
		MultiFrameImageIOD::save(set, imageIndex, sliceIndex);

		SharedImage* image = set.get(imageIndex);
		MemImage* memory = image ? image->mem() : nullptr;
		if (!memory)
		{
			registerError(Error::Unexpected, Error::Failure, "Failed to retrieve MemImage");
			return;
		}
		// Slices of a set without geometry are written as captures without a plane rather than
		// with a place they never had.
		if (!WriterDefaults::hasPatientGeometry(set))
			return;
		// The set may store world-to-image matrices. After this step, `matrix` maps image to world
		// before the plane is written.
		Matrix4d matrix = set.matrix(imageIndex);
		if (!set.matricesMapImageToWorld())
			matrix = matrix.inverse().eval();
		imagePlane.saveTransformation(memory->descriptor(), matrix, sliceIndex);
	}
}
