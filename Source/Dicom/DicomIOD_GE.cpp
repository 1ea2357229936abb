/*
 * Recognises a GE Signa Excite series by its model name and private trigger index, then splits its
 * frames into one image per trigger index and gives each image its Trigger Time. The registry
 * calls canLoad as a content test. sortAndGroupFrames reads each frame's index through
 * triggerIndexOf, which also reads frames of other IOD classes from their raw dataset. It then
 * hands each group to VolumeReconstruction to be put in order by position. loadFrameProperties
 * adds the timestamp after the base multi-frame properties.
 */
#include <Dicom/DicomIOD_GE.h>

#include <Dicom/VolumeReconstruction.h>

#include <Host/Core/String.h>
#include <Host/Lib/SharedImageSet.h>

#include <map>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* signaExciteModel = "signa excite";

		/// The frame's trigger index; throws value_error when it is unreadable.
		int triggerIndexOf(FrameDescriptor const& frame)
		{
			if (!frame.iod)
				throw value_error(DicomGeSignaExciteIOD::triggerIndexTag(), "frame without IOD");
			// A frame of this class already holds the parsed element, so its value is read without
			// going back to the dataset.
			if (auto const* ge = dynamic_cast<DicomGeSignaExciteIOD const*>(frame.iod))
				return ge->TriggerIndex.value();
			// Frames of another class still carry the attribute in their dataset.
			Element<int> const index(*frame.iod->dataset(), DicomGeSignaExciteIOD::triggerIndexTag());
			return index.value();
		}
	}

	DicomGeSignaExciteIOD::DicomGeSignaExciteIOD(DcmDataset& dataset, std::string const& sopClassUid)
		: VolumetricImageIOD(dataset, sopClassUid)
	{
	}

	DicomGeSignaExciteIOD::~DicomGeSignaExciteIOD() = default;

	std::unique_ptr<IOD> DicomGeSignaExciteIOD::canLoad(DcmDataset& dataset, std::string const& sopClassUid)
	{
		Element<std::string> const model(dataset, DCM_ManufacturerModelName);
		if (!model.exists() || !model.isValid())
			return nullptr;
		// The match is exact after lower-casing, so "SIGNA EXCITE" is taken but a longer model
		// name that only contains these words is not.
		if (String::toLowerCopy(model.value()) != signaExciteModel)
			return nullptr;

		Element<int> const triggerIndex(dataset, triggerIndexTag());
		// Declining here leaves the dataset to the factories registered before this one, which are
		// asked next.
		if (!triggerIndex.exists() || !triggerIndex.isValid())
			return nullptr;
		return std::make_unique<DicomGeSignaExciteIOD>(dataset, sopClassUid);
	}

	DcmDataset* DicomGeSignaExciteIOD::dataset() { return IOD::dataset(); }

	std::vector<std::vector<FrameDescriptor>> DicomGeSignaExciteIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
	{
		// Equal keys keep their insertion order in a multimap, so every group starts in input order.
		std::multimap<int, FrameDescriptor const*> byIndex;
		for (FrameDescriptor const& frame : frames)
			byIndex.emplace(triggerIndexOf(frame), &frame);

		std::vector<std::vector<FrameDescriptor>> groups;
		// Needed because current starts at 0, which may be a real trigger index; without it, a
		// first key of 0 would find no group to append to.
		bool first = true;
		int current = 0;
		for (auto const& [key, frame] : byIndex)
		{
			// For example, indices 3, 1, 3, 2 come out of the multimap as 1, 2, 3, 3 and give the
			// groups [1], [2], [3, 3].
			if (first || key != current)
				groups.emplace_back();
			first = false;
			current = key;
			groups.back().push_back(*frame);
		}
		for (std::vector<FrameDescriptor>& group : groups)
			VolumeReconstruction::sortFramesByPosition(group);
		return groups;
	}

	void DicomGeSignaExciteIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
	{
		MultiFrameImageIOD::loadFrameProperties(frame, set);
		// Trigger Time is stored in milliseconds; image times are in seconds.
		if (frame.sliceIndex == 0 && TriggerTime.isValid())
			set.setTimestamp(frame.imageIndex, TriggerTime.value() / 1000.0);
	}
}
