#include <Dicom/DicomExportDetail.h>

#include <Dicom/DicomUtils.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <date/date.h>

#include <chrono>
#include <cmath>
#include <string>

namespace Tessaron::Dicom::ExportDetail
{
	namespace
	{
		/// The acquisition attributes of a class that its IOD requires (Type 1, 2 or a condition the
		/// source's own values satisfy) and that an image set cannot give.
		std::vector<DcmTagKey> carriedAttributes(std::string const& sopClassUid)
		{
			if (sopClassUid == UID_CTImageStorage)
				return {DCM_KVP, DCM_AcquisitionNumber, DCM_SliceThickness};
			if (sopClassUid == UID_MRImageStorage)
				return {DCM_ScanningSequence, DCM_SequenceVariant, DCM_ScanOptions,   DCM_MRAcquisitionType,
				        DCM_RepetitionTime,   DCM_EchoTime,        DCM_InversionTime, DCM_EchoTrainLength,
				        DCM_TriggerTime,      DCM_SliceThickness};
			if (sopClassUid == UID_ComputedRadiographyImageStorage)
				return {DCM_ViewPosition};
			return {};
		}

		bool isClassicSingleFrame(std::string const& sopClassUid)
		{
			return sopClassUid == UID_CTImageStorage || sopClassUid == UID_MRImageStorage ||
			       sopClassUid == UID_SecondaryCaptureImageStorage || sopClassUid == UID_UltrasoundImageStorage ||
			       sopClassUid == UID_ComputedRadiographyImageStorage;
		}

		std::string textOf(DcmItem& item, DcmTagKey const& tag)
		{
			OFString value;
			if (item.findAndGetOFStringArray(tag, value, OFFalse).bad())
				return std::string();
			return std::string(value.c_str(), value.length());
		}

		/// Present with a value (an element of length 0 counts as absent).
		DcmElement* valueOf(DcmItem& item, DcmTagKey const& tag)
		{
			DcmElement* element = nullptr;
			if (item.findAndGetElement(tag, element, OFFalse).bad() || !element || element->getLength() == 0)
				return nullptr;
			return element;
		}
	}

	SourceAttributes::SourceAttributes(SharedImageSet const& set)
	{
		TagStoreDataComponent const* store = set.components().get<TagStoreDataComponent>();
		if (!store)
			return;
		TagStoreDataComponent::FrameDatasets frames = store->extractFrameDatasets();
		m_sources = std::move(frames.datasets);
		m_sliceSources = std::move(frames.frames);
		if (m_sources.empty())
			return;

		std::size_t slices = 0;
		for (int image = 0; image < set.size(); ++image)
			slices += static_cast<std::size_t>(set.get(image)->descriptor().slices);
		m_onePerSlice = m_sliceSources.size() == slices;

		// Time stamps count from the first source image; its date and time make them absolute.
		DcmDataset& first = *m_sources.front();
		auto const [day, dayError] = Utils::parseDICOMDate(textOf(first, DCM_AcquisitionDate));
		auto const [time, timeError] = Utils::parseDICOMTime(textOf(first, DCM_AcquisitionTime));
		if (day && time)
		{
			m_hasStart = true;
			m_startMicroseconds = (std::chrono::duration_cast<std::chrono::microseconds>(date::sys_days(*day).time_since_epoch()) + *time).count();
		}
		else if (auto const [instant, error] = Utils::parseDICOMDateTime(textOf(first, DCM_AcquisitionDateTime)); instant)
		{
			m_hasStart = true;
			m_startMicroseconds = instant->time_since_epoch().count();
		}
	}

	SourceAttributes::~SourceAttributes() = default;

	void SourceAttributes::completeSlice(DcmDataset& dataset, SharedImageSet const& set, int imageIndex, int frame) const
	{
		std::string const sopClassUid = textOf(dataset, DCM_SOPClassUID);
		if (!isClassicSingleFrame(sopClassUid))
			return;

		DcmDataset* source = nullptr;
		if (m_onePerSlice && frame >= 0 && static_cast<std::size_t>(frame) < m_sliceSources.size())
			source = m_sliceSources[static_cast<std::size_t>(frame)];
		if (!source && !m_sources.empty())
			source = m_sources.front().get();
		if (source)
			for (DcmTagKey const& tag : carriedAttributes(sopClassUid))
			{
				DcmElement const* value = valueOf(*source, tag);
				if (!value || valueOf(dataset, tag))
					continue;
				if (auto* copy = dynamic_cast<DcmElement*>(value->clone()))
					if (dataset.insert(copy, OFTrue).bad())
						delete copy;
			}

		if (m_hasStart)
		{
			auto const offset = std::chrono::microseconds(std::llround(set.timestamp(imageIndex) * 1e6));
			Utils::DateTime const instant{std::chrono::microseconds(m_startMicroseconds) + offset};
			date::sys_days const day = date::floor<date::days>(instant);
			dataset.putAndInsertString(DCM_AcquisitionDate, Utils::formatDICOMDate(date::year_month_day(day)).c_str());
			dataset.putAndInsertString(DCM_AcquisitionTime,
			                           Utils::formatDICOMTime(std::chrono::duration_cast<std::chrono::microseconds>(instant - day)).c_str());
		}

		// Only the MR image module knows the temporal position among the classic classes.
		if (sopClassUid == UID_MRImageStorage && set.size() >= 2)
		{
			dataset.putAndInsertString(DCM_TemporalPositionIdentifier, std::to_string(imageIndex + 1).c_str());
			dataset.putAndInsertString(DCM_NumberOfTemporalPositions, std::to_string(set.size()).c_str());
		}
	}
}
