#include <Dicom/DicomExportDetail.h>

#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tessaron::Dicom::ExportDetail
{
	namespace
	{
		/// What the Patient Study and General Series modules, which every written class holds, say
		/// of the patient at the time of the study and of the protocol and the people who ran it.
		/// Plain values only: nothing that names a source instance.
		std::vector<DcmTagKey> const& patientAndSeriesAttributes()
		{
			static std::vector<DcmTagKey> const tags{
			    DCM_AdmittingDiagnosesDescription, DCM_PatientAge, DCM_PatientSize, DCM_PatientWeight,
			    DCM_PatientBodyMassIndex, DCM_MeasuredAPDimension, DCM_MeasuredLateralDimension, DCM_Occupation,
			    DCM_AdditionalPatientHistory, DCM_SmokingStatus, DCM_PregnancyStatus, DCM_LastMenstrualDate,
			    DCM_ProtocolName, DCM_OperatorsName, DCM_PerformingPhysicianName, DCM_PerformedProcedureStepID,
			    DCM_PerformedProcedureStepStartDate, DCM_PerformedProcedureStepStartTime,
			    DCM_PerformedProcedureStepDescription};
			return tags;
		}

		/// What a written slice of the class repeats of its source slice: the patient, protocol and
		/// operator attributes, and the acquisition its image module describes (those the IOD
		/// requires and an image set cannot give among them).
		std::vector<DcmTagKey> carriedAttributes(std::string const& sopClassUid)
		{
			std::vector<DcmTagKey> tags = patientAndSeriesAttributes();
			// When the slice's values were made, as its General Image module says: a copy changes
			// the encoding, not the data.
			tags.insert(tags.end(), {DCM_ContentDate, DCM_ContentTime});
			auto const add = [&tags](std::initializer_list<DcmTagKey> more) { tags.insert(tags.end(), more); };
			if (sopClassUid == UID_CTImageStorage)
				add({DCM_KVP, DCM_AcquisitionNumber, DCM_ScanOptions, DCM_DataCollectionDiameter, DCM_DataCollectionCenterPatient,
				     DCM_ReconstructionDiameter, DCM_ReconstructionTargetCenterPatient, DCM_DistanceSourceToDetector,
				     DCM_DistanceSourceToPatient, DCM_GantryDetectorTilt, DCM_TableHeight, DCM_RotationDirection,
				     DCM_ExposureTime, DCM_XRayTubeCurrent, DCM_Exposure, DCM_ExposureInuAs, DCM_FilterType, DCM_GeneratorPower,
				     DCM_FocalSpots, DCM_ConvolutionKernel, DCM_RevolutionTime, DCM_SingleCollimationWidth,
				     DCM_TotalCollimationWidth, DCM_TableSpeed, DCM_TableFeedPerRotation, DCM_SpiralPitchFactor,
				     DCM_ExposureModulationType, DCM_CTDIvol});
			else if (sopClassUid == UID_MRImageStorage)
				add({DCM_ScanningSequence, DCM_SequenceVariant, DCM_ScanOptions, DCM_MRAcquisitionType, DCM_SequenceName,
				     DCM_AngioFlag, DCM_RepetitionTime, DCM_EchoTime, DCM_InversionTime, DCM_EchoTrainLength, DCM_TriggerTime,
				     DCM_AcquisitionNumber, DCM_NumberOfAverages, DCM_ImagingFrequency, DCM_ImagedNucleus, DCM_EchoNumbers,
				     DCM_MagneticFieldStrength, DCM_NumberOfPhaseEncodingSteps, DCM_PercentSampling, DCM_PercentPhaseFieldOfView,
				     DCM_PixelBandwidth, DCM_ReceiveCoilName, DCM_TransmitCoilName, DCM_AcquisitionMatrix,
				     DCM_InPlanePhaseEncodingDirection, DCM_FlipAngle, DCM_VariableFlipAngleFlag, DCM_SAR, DCM_dBdt});
			else if (sopClassUid == UID_ComputedRadiographyImageStorage)
				add({DCM_ViewPosition});
			return tags;
		}

		/// The classes whose image plane holds a Slice Thickness, Type 2: present, empty when unknown.
		bool holdsSliceThickness(std::string const& sopClassUid)
		{
			return sopClassUid == UID_CTImageStorage || sopClassUid == UID_MRImageStorage;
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

		/// Present with a value (an element of length 0 counts as absent); `nested` also searches
		/// the item's sequences.
		DcmElement* valueOf(DcmItem& item, DcmTagKey const& tag, bool nested = false)
		{
			DcmElement* element = nullptr;
			if (item.findAndGetElement(tag, element, nested ? OFTrue : OFFalse).bad() || !element || element->getLength() == 0)
				return nullptr;
			return element;
		}

		DcmItem* groupItem(DcmItem& source, DcmTagKey const& groups, unsigned long index)
		{
			DcmItem* item = nullptr;
			if (source.findAndGetSequenceItem(groups, item, static_cast<int>(index)).bad())
				return nullptr;
			return item;
		}

		/// The value of `tag` for one frame of a source: at the top level, else, for an enhanced
		/// source, in the frame's per-frame functional group or the shared one (and their macros).
		DcmElement* frameValueOf(DcmItem& source, unsigned long frame, DcmTagKey const& tag)
		{
			if (DcmElement* value = valueOf(source, tag))
				return value;
			for (DcmItem* group : {groupItem(source, DCM_PerFrameFunctionalGroupsSequence, frame),
			                       groupItem(source, DCM_SharedFunctionalGroupsSequence, 0)})
				if (DcmElement* value = group ? valueOf(*group, tag, true) : nullptr)
					return value;
			return nullptr;
		}

		std::string frameTextOf(DcmItem& source, unsigned long frame, DcmTagKey const& tag)
		{
			OFString value;
			DcmElement* element = frameValueOf(source, frame, tag);
			if (!element || element->getOFStringArray(value).bad())
				return std::string();
			return std::string(value.c_str(), value.length());
		}

		/// The classic MR's Scanning Sequence and Sequence Variant, told by an enhanced MR source
		/// through its pulse sequence attributes and MR Modifier items; empty where the source
		/// tells nothing (they are not made up).
		std::pair<std::string, std::string> classicMrSequence(DcmItem& source, unsigned long frame)
		{
			auto const text = [&](DcmTagKey const& tag) { return frameTextOf(source, frame, tag); };
			std::string scanning;
			auto const add = [](std::string& list, char const* term) { list += (list.empty() ? "" : "\\") + std::string(term); };
			std::string const echo = text(DCM_EchoPulseSequence);
			if (echo == "SPIN" || echo == "BOTH")
				add(scanning, "SE");
			if (text(DCM_InversionRecovery) == "YES")
				add(scanning, "IR");
			if (echo == "GRADIENT" || echo == "BOTH")
				add(scanning, "GR");
			if (text(DCM_EchoPlanarPulseSequence) == "YES")
				add(scanning, "EP");

			// Each attribute that is present says whether its variant applies.
			std::string variant;
			bool told = false;
			auto const variantIf = [&](DcmTagKey const& tag, auto const& applies, char const* term) {
				std::string const value = text(tag);
				if (value.empty())
					return;
				told = true;
				if (applies(value))
					add(variant, term);
			};
			auto const notNone = [](std::string const& v) { return v != "NONE" && v != "NO"; };
			variantIf(DCM_SegmentedKSpaceTraversal, [](std::string const& v) { return v != "SINGLE"; }, "SK");
			variantIf(DCM_MagnetizationTransfer, notNone, "MTC");
			variantIf(DCM_SteadyStatePulseSequence, [](std::string const& v) { return v != "NONE" && v != "TIME_REVERSED"; }, "SS");
			variantIf(DCM_SteadyStatePulseSequence, [](std::string const& v) { return v == "TIME_REVERSED"; }, "TRSS");
			variantIf(DCM_Spoiling, notNone, "SP");
			variantIf(DCM_T2Preparation, [](std::string const& v) { return v == "YES"; }, "MP");
			variantIf(DCM_OversamplingPhase, notNone, "OSP");
			if (told && variant.empty())
				variant = "NONE";
			return {scanning, variant};
		}

		/// Classic MR attributes an enhanced MR source holds under another tag.
		void putClassicMrFromEnhanced(DcmDataset& dataset, DcmItem& source, unsigned long frame)
		{
			auto const [scanning, variant] = classicMrSequence(source, frame);
			for (auto const& [tag, value] : {std::pair<DcmTagKey, std::string>{DCM_ScanningSequence, scanning},
			                                 {DCM_SequenceVariant, variant},
			                                 {DCM_EchoTime, frameTextOf(source, frame, DCM_EffectiveEchoTime)}})
				if (!value.empty() && !valueOf(dataset, tag))
					dataset.putAndInsertString(tag, value.c_str());
		}

		/// Copies what the class carries from `source`, as read for its frame `sourceFrame`.
		void carryFromSource(DcmDataset& dataset, DcmDataset& source, unsigned long sourceFrame, std::string const& sopClassUid)
		{
			for (DcmTagKey const& tag : carriedAttributes(sopClassUid))
			{
				DcmElement const* value = frameValueOf(source, sourceFrame, tag);
				if (!value || valueOf(dataset, tag))
					continue;
				if (auto* copy = dynamic_cast<DcmElement*>(value->clone()))
					if (dataset.insert(copy, OFTrue).bad())
						delete copy;
			}
			// An enhanced source numbers the acquisition of each frame.
			if ((sopClassUid == UID_CTImageStorage || sopClassUid == UID_MRImageStorage) && !valueOf(dataset, DCM_AcquisitionNumber))
				if (std::string const number = frameTextOf(source, sourceFrame, DCM_FrameAcquisitionNumber); !number.empty())
					dataset.putAndInsertString(DCM_AcquisitionNumber, number.c_str());
			if (sopClassUid == UID_MRImageStorage)
				putClassicMrFromEnhanced(dataset, source, sourceFrame);
		}

		/// The slice's own Slice Thickness (that of its source, `source` null: none) wins over the
		/// writer's, which is the slice spacing; without one, the thickness all sources agree on.
		/// The classes of a Type 2 thickness keep it, empty when nothing tells it.
		void putSliceThickness(DcmDataset& dataset, DcmDataset* source, unsigned long sourceFrame, double agreed,
		                       std::string const& sopClassUid)
		{
			if (!holdsSliceThickness(sopClassUid))
				return;
			std::string const own = source ? frameTextOf(*source, sourceFrame, DCM_SliceThickness) : std::string();
			if (!own.empty())
				dataset.putAndInsertString(DCM_SliceThickness, own.c_str());
			else if (agreed > 0.0)
				dataset.putAndInsertFloat64(DCM_SliceThickness, agreed);
			else if (!dataset.tagExists(DCM_SliceThickness))
				dataset.insertEmptyElement(DCM_SliceThickness);
		}

		/// A date and a time text as the written classes hold them (YYYYMMDD, HHMMSS.FFFFFF); each
		/// empty where it does not read.
		std::pair<std::string, std::string> normalised(std::string const& dateText, std::string const& timeText)
		{
			auto const [day, dayError] = Utils::parseDICOMDate(dateText);
			auto const [time, timeError] = Utils::parseDICOMTime(timeText);
			return {day ? Utils::formatDICOMDate(*day) : std::string(), time ? Utils::formatDICOMTime(*time) : std::string()};
		}

		/// When a source was acquired, as date and time texts (either may be empty): the frame's
		/// Frame Acquisition DateTime, else Acquisition Date and Time, else Acquisition DateTime,
		/// else the Acquisition Date alone. Both empty when it does not tell.
		std::pair<std::string, std::string> acquiredAt(DcmItem& source, unsigned long frame)
		{
			std::string dateTime = frameTextOf(source, frame, DCM_FrameAcquisitionDateTime);
			if (dateTime.empty())
			{
				std::string const time = textOf(source, DCM_AcquisitionTime);
				if (!time.empty())
					return normalised(textOf(source, DCM_AcquisitionDate), time);
				dateTime = textOf(source, DCM_AcquisitionDateTime);
				if (dateTime.empty())
					return {normalised(textOf(source, DCM_AcquisitionDate), std::string()).first, std::string()};
			}
			// The offset from UTC has no place in a time of day; the clock reading stays as it was.
			std::size_t const offset = dateTime.find_first_of("+-", 8);
			if (offset != std::string::npos)
				dateTime.erase(offset);
			if (dateTime.size() <= 8)
				return {};
			auto acquired = normalised(dateTime.substr(0, 8), dateTime.substr(8));
			if (acquired.first.empty())
				return {};
			return acquired;
		}

		/// What one enhanced file repeats at its top level when every slice's source gives the same
		/// value: the patient, protocol and operator attributes, and the acquisition attributes its
		/// enhanced image module holds there.
		std::vector<DcmTagKey> agreedAttributes(std::string const& sopClassUid)
		{
			std::vector<DcmTagKey> tags = patientAndSeriesAttributes();
			if (sopClassUid == UID_EnhancedCTImageStorage || sopClassUid == UID_EnhancedMRImageStorage)
				tags.push_back(DCM_AcquisitionNumber);
			if (sopClassUid == UID_EnhancedMRImageStorage)
				tags.push_back(DCM_MagneticFieldStrength);
			return tags;
		}

		/// An acquisition attribute of the classic class and where the enhanced class holds it: an
		/// attribute of an item of a functional group. A group is written only when every frame
		/// tells each of its `required` attributes (those its macro requires once present).
		struct GroupedAttribute
		{
			DcmTagKey group;
			DcmTagKey classic;
			DcmTagKey enhanced;
			bool required = false;
		};

		/// The acquisition attributes an enhanced CT or MR file takes from its slices' sources, in
		/// their functional groups (an enhanced source tells them under the enhanced tag).
		std::vector<GroupedAttribute> groupedAttributes(std::string const& sopClassUid)
		{
			if (sopClassUid == UID_EnhancedCTImageStorage)
				return {{DCM_CTXRayDetailsSequence, DCM_KVP, DCM_KVP, true},
				        {DCM_CTXRayDetailsSequence, DCM_FocalSpots, DCM_FocalSpots, true},
				        {DCM_CTXRayDetailsSequence, DCM_FilterType, DCM_FilterType, true},
				        {DCM_CTXRayDetailsSequence, DCM_FilterMaterial, DCM_FilterMaterial, true},
				        {DCM_CTExposureSequence, DCM_ExposureTime, DCM_ExposureTimeInms, true},
				        {DCM_CTExposureSequence, DCM_XRayTubeCurrent, DCM_XRayTubeCurrentInmA, true},
				        {DCM_CTExposureSequence, DCM_Exposure, DCM_ExposureInmAs, true},
				        {DCM_CTExposureSequence, DCM_ExposureModulationType, DCM_ExposureModulationType, true},
				        {DCM_CTExposureSequence, DCM_CTDIvol, DCM_CTDIvol},
				        {DCM_CTAcquisitionDetailsSequence, DCM_RotationDirection, DCM_RotationDirection, true},
				        {DCM_CTAcquisitionDetailsSequence, DCM_RevolutionTime, DCM_RevolutionTime, true},
				        {DCM_CTAcquisitionDetailsSequence, DCM_SingleCollimationWidth, DCM_SingleCollimationWidth, true},
				        {DCM_CTAcquisitionDetailsSequence, DCM_TotalCollimationWidth, DCM_TotalCollimationWidth, true},
				        {DCM_CTAcquisitionDetailsSequence, DCM_TableHeight, DCM_TableHeight, true},
				        {DCM_CTAcquisitionDetailsSequence, DCM_GantryDetectorTilt, DCM_GantryDetectorTilt, true},
				        {DCM_CTAcquisitionDetailsSequence, DCM_DataCollectionDiameter, DCM_DataCollectionDiameter, true}};
			if (sopClassUid == UID_EnhancedMRImageStorage)
				// MR Timing and Related Parameters needs what classic sources do not tell (echo train
				// lengths, the SAR sequence), so it is left out.
				return {{DCM_MREchoSequence, DCM_EchoTime, DCM_EffectiveEchoTime, true}};
			return {};
		}

		/// The text of one attribute per frame; empty where a frame's source does not tell it.
		using FrameTexts = std::vector<std::string>;

		/// Told by every frame, the same for all.
		bool agreed(FrameTexts const& texts)
		{
			return !texts.empty() && !texts.front().empty() && std::all_of(texts.begin(), texts.end(), [&](std::string const& t) {
				return t == texts.front();
			});
		}

		bool toldByEveryFrame(FrameTexts const& texts)
		{
			return !texts.empty() && std::none_of(texts.begin(), texts.end(), [](std::string const& t) { return t.empty(); });
		}

		/// Puts the grouped attributes every frame tells into their functional groups: into the
		/// shared group when the frames agree on all of a group's values, else into every frame's
		/// own. A group the writer already made is left alone.
		void putGroupedAttributes(DcmDataset& dataset, std::vector<GroupedAttribute> const& attributes,
		                          std::vector<FrameTexts> const& told)
		{
			DcmItem* shared = groupItem(dataset, DCM_SharedFunctionalGroupsSequence, 0);
			DcmSequenceOfItems* perFrame = nullptr;
			if (!shared || dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).bad() || !perFrame)
				return;
			DcmItem* firstFrame = groupItem(dataset, DCM_PerFrameFunctionalGroupsSequence, 0);
			for (std::size_t i = 0; i < attributes.size(); ++i)
			{
				DcmTagKey const group = attributes[i].group;
				bool const firstOfGroup = std::none_of(attributes.begin(), attributes.begin() + static_cast<std::ptrdiff_t>(i),
				                                       [&](GroupedAttribute const& a) { return a.group == group; });
				if (!firstOfGroup || shared->tagExists(group) || (firstFrame && firstFrame->tagExists(group)))
					continue;
				std::vector<std::size_t> members;
				bool constant = true, complete = true;
				for (std::size_t j = i; j < attributes.size(); ++j)
					if (attributes[j].group == group && toldByEveryFrame(told[j]))
					{
						members.push_back(j);
						constant = constant && agreed(told[j]);
					}
					else if (attributes[j].group == group && attributes[j].required)
						complete = false;
				if (members.empty() || !complete)
					continue;
				if (constant)
				{
					DcmItem* item = nullptr;
					if (shared->findOrCreateSequenceItem(group, item, 0).good() && item)
						for (std::size_t j : members)
							item->putAndInsertString(attributes[j].enhanced, told[j].front().c_str());
					continue;
				}
				std::size_t frame = 0;
				for (DcmObject* next = perFrame->nextInContainer(nullptr); next; next = perFrame->nextInContainer(next), ++frame)
				{
					auto* frameGroup = dynamic_cast<DcmItem*>(next);
					DcmItem* item = nullptr;
					if (!frameGroup || frameGroup->findOrCreateSequenceItem(group, item, 0).bad() || !item)
						continue;
					for (std::size_t j : members)
						if (frame < told[j].size())
							item->putAndInsertString(attributes[j].enhanced, told[j][frame].c_str());
				}
			}
		}
	}

	SourceAttributes::SourceAttributes(SharedImageSet const& set)
	{
		TagStoreDataComponent const* store = set.components().get<TagStoreDataComponent>();
		if (!store)
			return;
		m_hasStore = true;
		m_stored = store->storedDatasets();
		m_sliceSources = store->entryDatasets(m_stored);
		for (std::size_t i = 0; i < m_stored.size() && !m_first; ++i)
			if (std::unique_ptr<DcmDataset> dataset = m_stored.read(i))
				m_first = (m_held[i] = std::move(dataset)).get();
		if (!m_first)
		{
			m_stored = TagStoreDataComponent::StoredDatasets();
			m_sliceSources.clear();
			return;
		}
		// The k-th slice taken from a multi-frame source is its k-th frame.
		std::unordered_map<std::uint64_t, unsigned long> taken;
		for (std::uint64_t const source : m_sliceSources)
			m_sourceFrames.push_back(taken[source]++);
		// A source several slices take is read once rather than once per slice.
		for (auto const& [source, slices] : taken)
			if (slices > 1 && source != TagStoreDataComponent::noDataset && m_held.count(source) == 0)
				m_held[source] = m_stored.read(static_cast<std::size_t>(source));

		std::size_t slices = 0;
		for (int image = 0; image < set.size(); ++image)
			slices += static_cast<std::size_t>(set.get(image)->descriptor().slices);
		m_onePerSlice = m_sliceSources.size() == slices;
		m_agreedThickness = WriterDefaults::sourceFacts(set).sliceThickness;

		// Time stamps count from the first source image; its date and time make them absolute.
		DcmDataset& first = *m_first;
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
		else if (time)
		{
			// Acquisition Date is optional in the classic classes: the time alone still counts.
			m_hasStart = true;
			m_startHasDate = false;
			m_startMicroseconds = time->count();
		}
	}

	SourceAttributes::~SourceAttributes() = default;

	void SourceAttributes::completeSlice(DcmDataset& dataset, SharedImageSet const& set, int imageIndex, int frame) const
	{
		std::string const sopClassUid = textOf(dataset, DCM_SOPClassUID);
		if (!isClassicSingleFrame(sopClassUid))
			return;

		auto const [source, sourceFrame] = sliceSource(frame);
		auto const held = m_held.find(source);
		// Read here, this slice's own: several writer threads complete their slices at once.
		std::unique_ptr<DcmDataset> const own =
		    held == m_held.end() && source != TagStoreDataComponent::noDataset ? m_stored.read(static_cast<std::size_t>(source)) : nullptr;
		std::pair<std::string, std::string> acquired;
		if (own)
		{
			carryFromSource(dataset, *own, sourceFrame, sopClassUid);
			// The slice's own source tells whether its values were lossy-compressed.
			WriterDefaults::replaceLossyMarks(dataset, WriterDefaults::lossyMarksOf(*own));
			putSliceThickness(dataset, own.get(), sourceFrame, m_agreedThickness, sopClassUid);
			acquired = sliceAcquired(own.get(), sourceFrame, set, imageIndex);
		}
		else if (m_first)
		{
			std::lock_guard<std::mutex> const lock(m_heldMutex);
			DcmDataset* const ownHeld = held != m_held.end() && held->second ? held->second.get() : nullptr;
			carryFromSource(dataset, ownHeld ? *ownHeld : *m_first, sourceFrame, sopClassUid);
			if (ownHeld)
				WriterDefaults::replaceLossyMarks(dataset, WriterDefaults::lossyMarksOf(*ownHeld));
			putSliceThickness(dataset, ownHeld, sourceFrame, m_agreedThickness, sopClassUid);
			acquired = sliceAcquired(ownHeld, sourceFrame, set, imageIndex);
		}
		else
			putSliceThickness(dataset, nullptr, 0, m_agreedThickness, sopClassUid);

		for (auto const& [tag, text] : {std::pair<DcmTagKey, std::string const&>{DCM_AcquisitionDate, acquired.first},
		                                {DCM_AcquisitionTime, acquired.second}})
			if (!text.empty())
				dataset.putAndInsertString(tag, text.c_str());

		// Only the MR image module knows the temporal position among the classic classes.
		if (sopClassUid == UID_MRImageStorage && set.size() >= 2)
		{
			dataset.putAndInsertString(DCM_TemporalPositionIdentifier, std::to_string(imageIndex + 1).c_str());
			dataset.putAndInsertString(DCM_NumberOfTemporalPositions, std::to_string(set.size()).c_str());
		}
	}

	std::pair<std::uint64_t, unsigned long> SourceAttributes::sliceSource(int frame) const
	{
		if (m_onePerSlice && frame >= 0 && static_cast<std::size_t>(frame) < m_sliceSources.size())
			return {m_sliceSources[static_cast<std::size_t>(frame)], m_sourceFrames[static_cast<std::size_t>(frame)]};
		return {TagStoreDataComponent::noDataset, 0};
	}

	std::pair<std::string, std::string> SourceAttributes::sliceAcquired(DcmItem* ownSource, unsigned long sourceFrame,
	                                                                    SharedImageSet const& set, int imageIndex) const
	{
		// The slice's own source tells when it was acquired, as far as it does (a date without a
		// time too); else the set's time stamps do.
		if (ownSource)
			if (std::pair<std::string, std::string> acquired = acquiredAt(*ownSource, sourceFrame);
			    !acquired.first.empty() || !acquired.second.empty())
				return acquired;
		return acquiredBy(set, imageIndex);
	}

	std::pair<std::string, std::string> SourceAttributes::acquiredBy(SharedImageSet const& set, int imageIndex) const
	{
		if (!m_hasStart)
			return {};
		auto const offset = std::chrono::microseconds(std::llround(set.timestamp(imageIndex) * 1e6));
		Utils::DateTime const instant{std::chrono::microseconds(m_startMicroseconds) + offset};
		date::sys_days const day = date::floor<date::days>(instant);
		return {m_startHasDate ? Utils::formatDICOMDate(date::year_month_day(day)) : std::string(),
		        Utils::formatDICOMTime(std::chrono::duration_cast<std::chrono::microseconds>(instant - day))};
	}

	void SourceAttributes::completeFrames(DcmDataset& dataset, SharedImageSet const& set, ErrorRecorder const& recorder) const
	{
		std::string const sopClassUid = textOf(dataset, DCM_SOPClassUID);
		bool const enhanced = sopClassUid == UID_EnhancedCTImageStorage || sopClassUid == UID_EnhancedMRImageStorage;
		DcmSequenceOfItems* perFrame = nullptr;
		if (!enhanced || dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).bad())
			perFrame = nullptr;
		std::vector<DcmTagKey> const agreedTags = agreedAttributes(sopClassUid);
		std::vector<GroupedAttribute> const grouped = enhanced ? groupedAttributes(sopClassUid) : std::vector<GroupedAttribute>();
		std::vector<FrameTexts> agreedTold(agreedTags.size()), groupedTold(grouped.size());
		int timesWithoutDate = 0;

		DcmObject* next = nullptr;
		int frame = 0;
		for (int image = 0; image < set.size(); ++image)
			for (int slice = 0; slice < set.get(image)->descriptor().slices; ++slice, ++frame)
			{
				DcmItem* content = nullptr;
				if (perFrame)
				{
					next = perFrame->nextInContainer(next);
					auto* group = dynamic_cast<DcmItem*>(next);
					if (!group || group->findOrCreateSequenceItem(DCM_FrameContentSequence, content, 0).bad())
						content = nullptr;
				}
				// What this frame's source tells (the first source's when the slices do not have
				// one each); only its own source tells when it was acquired.
				std::pair<std::string, std::string> acquired;
				std::string acquisitionNumber;
				auto const read = [&](DcmItem& source, unsigned long sourceFrame, bool own) {
					acquired = sliceAcquired(own ? &source : nullptr, sourceFrame, set, image);
					for (std::size_t i = 0; i < agreedTags.size(); ++i)
						agreedTold[i].push_back(frameTextOf(source, sourceFrame, agreedTags[i]));
					for (std::size_t i = 0; i < grouped.size(); ++i)
					{
						std::string text = frameTextOf(source, sourceFrame, grouped[i].classic);
						if (text.empty() && grouped[i].enhanced != grouped[i].classic)
							text = frameTextOf(source, sourceFrame, grouped[i].enhanced);
						groupedTold[i].push_back(text);
					}
					acquisitionNumber = frameTextOf(source, sourceFrame, DCM_FrameAcquisitionNumber);
					if (acquisitionNumber.empty())
						acquisitionNumber = frameTextOf(source, sourceFrame, DCM_AcquisitionNumber);
				};
				auto const [source, sourceFrame] = sliceSource(frame);
				auto const held = m_held.find(source);
				std::unique_ptr<DcmDataset> const own =
				    held == m_held.end() && source != TagStoreDataComponent::noDataset ? m_stored.read(static_cast<std::size_t>(source)) : nullptr;
				if (own)
					read(*own, sourceFrame, true);
				else if (m_first)
				{
					std::lock_guard<std::mutex> const lock(m_heldMutex);
					DcmDataset* const ownHeld = held != m_held.end() && held->second ? held->second.get() : nullptr;
					read(ownHeld ? *ownHeld : *m_first, ownHeld ? sourceFrame : 0, ownHeld != nullptr);
				}
				else
				{
					for (FrameTexts& texts : agreedTold)
						texts.emplace_back();
					for (FrameTexts& texts : groupedTold)
						texts.emplace_back();
				}
				if (!content)
					continue;
				// A date, with its time when known, makes the frame's instant; a time of day alone
				// does not.
				if (!acquired.first.empty())
					content->putAndInsertString(DCM_FrameAcquisitionDateTime, (acquired.first + acquired.second).c_str());
				else if (!acquired.second.empty())
					++timesWithoutDate;
				if (!acquisitionNumber.empty() && !valueOf(*content, DCM_FrameAcquisitionNumber))
					content->putAndInsertString(DCM_FrameAcquisitionNumber, acquisitionNumber.c_str());
				if (set.size() >= 2)
					content->putAndInsertUint32(DCM_TemporalPositionIndex, static_cast<Uint32>(image + 1));
			}

		for (std::size_t i = 0; i < agreedTags.size(); ++i)
			if (agreed(agreedTold[i]) && !valueOf(dataset, agreedTags[i]))
				dataset.putAndInsertString(agreedTags[i], agreedTold[i].front().c_str());
		putGroupedAttributes(dataset, grouped, groupedTold);
		if (timesWithoutDate > 0)
			recorder.registerError(Error::UnsupportedExport, Error::Warning,
			                       sourcePrefix(set) + std::to_string(timesWithoutDate) + " of the " + std::to_string(frame) +
			                           " slices tell an Acquisition Time but no Acquisition Date: one enhanced file holds when a "
			                           "frame was acquired only as a date and time (Frame Acquisition DateTime), so their "
			                           "acquisition times are not kept. A folder save (--folder) keeps them as Acquisition Time.",
			                       DCM_AcquisitionTime);
	}

	void SourceAttributes::reportSlicesWithoutAttributes(SharedImageSet const& set, ErrorRecorder const& recorder) const
	{
		if (!m_hasStore)
			return;
		std::vector<std::string> missing;
		int slices = 0;
		int frame = 0;
		for (int image = 0; image < set.size(); ++image)
		{
			DataComponentList const* components = set.elementwiseComponents().components(image);
			SourceInfoComponent const* info = components ? components->get<SourceInfoComponent>() : nullptr;
			for (int slice = 0; slice < set.get(image)->descriptor().slices; ++slice, ++frame)
			{
				// Without a first source nothing of any slice is held; slices listed without one
				// each take the first source by design, which is not a loss.
				bool const lacking = !m_first || (m_onePerSlice && sliceSource(frame).first == TagStoreDataComponent::noDataset);
				if (!lacking)
					continue;
				++slices;
				std::string const file = info && static_cast<std::size_t>(slice) < info->sourceUris.size()
				                             ? info->sourceUris[static_cast<std::size_t>(slice)]
				                             : std::string();
				std::string const name =
				    file.empty() ? "image " + std::to_string(image) + ", slice " + std::to_string(slice) : "'" + file + "'";
				if (std::find(missing.begin(), missing.end(), name) == missing.end())
					missing.push_back(name);
			}
		}
		if (missing.empty())
			return;
		// A set that kept nothing would list every file: the first few name it.
		constexpr std::size_t namesShown = 10;
		std::string listed;
		for (std::size_t i = 0; i < missing.size() && i < namesShown; ++i)
			listed += (listed.empty() ? "" : ", ") + missing[i];
		if (missing.size() > namesShown)
			listed += " and " + std::to_string(missing.size() - namesShown) + " more";
		bool const one = slices == 1;
		std::string const own = one ? "its" : "their";
		recorder.registerError(Error::InconsistentInput, Error::Warning,
		                       sourcePrefix(set) + "The attributes of " + std::to_string(slices) +
		                           (one ? " slice were not kept when it was loaded (" : " slices were not kept when they were loaded (") +
		                           listed + "): " + (one ? "its copy carries " : "their copies carry ") +
		                           (m_first ? "the patient, protocol and acquisition attributes of the first slice whose attributes were "
		                                      "kept, in place of " + own + " own."
		                                    : "none of " + own + " patient, protocol and acquisition attributes."));
	}

	void reportWhatTheCopyDoesNotCarry(SharedImageSet const& set, ErrorRecorder const& recorder)
	{
		WriterDefaults::SourceFacts const facts = WriterDefaults::sourceFacts(set);
		if (facts.identityRemoved && facts.burnedInAnnotation == "YES")
			recorder.registerError(Error::UnsupportedExport, Error::Warning,
			                       "The source images say that text is burned into their pixels (Burned In Annotation YES): "
			                       "de-identification does not remove it, so the written images still show it.",
			                       DCM_BurnedInAnnotation);
		if (set.modality() == Data::NM)
			recorder.registerError(Error::UnsupportedExport, Error::Warning,
			                       sourcePrefix(set) +
			                           "A PET or NM image set is written as Secondary Capture, a class that holds neither the "
			                           "place of its slices in the patient (Image Position and Orientation), nor its Units, "
			                           "Decay Correction and Radiopharmaceutical Information: readers may stack the slices "
			                           "anywhere, and no SUV can be computed from the copy.");
	}
}
