/*
 * Loads real world value mappings of DICOM images into a RealWorldMappingDataComponent on the
 * image set. For the first frame of an enhanced multi-frame image, load reads the
 * RealWorldValueMappingSequence from the shared functional group, or from the first per-frame
 * group when that gave none. For PET SOP classes it finds a RadiopharmaceuticalInformationSequence
 * and adds one standardized uptake mapping per valid item, from patient weight, half-life, total
 * dose and the time from the injection start to the decay reference. decayReference picks that
 * reference from the decay correction attributes, and instantsOf gives dates to bare times. Later
 * frames only pass through moveToEarlierAcquisition, which can shift the recorded uptake time
 * differences to an earlier acquisition. save writes nothing.
 */
#include <Dicom/RealWorldValueMappingExtension.h>

#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLog.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Core/Properties.h>
#include <Host/Core/String.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		char const* const petImageStorage = "1.2.840.10008.5.1.4.1.1.128";
		char const* const enhancedPetImageStorage = "1.2.840.10008.5.1.4.1.1.130";

		std::string const refusedMessage =
		    "Real World Value Mapping is not supported on images with different rescale slope/intercept per frame";

		DcmItem& frameDataset(FrameDescriptor const& frame)
		{
			// Throws std::invalid_argument when the frame has no IOD or the IOD has no dataset.
			if (!frame.iod || !frame.iod->dataset())
				throw std::invalid_argument("frame without dataset");
			return *frame.iod->dataset();
		}

		// DCMTK looks the name up through a non-const call, hence the copy.
		std::string dictionaryName(DcmTag tag)
		{
			char const* name = tag.getTagName();
			return name ? name : "";
		}

		using MappingSequence = Sequence<RealWorldValueMappingExtension::RealWorldValueMappingMacro>;
		using RadiopharmaceuticalSequence = Sequence<RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence>;
		using DecayReference = RealWorldValueMappingExtension::DecayReference;

		std::string const noTimesMessage =
		    "Could not determine a start and end time for the RadiopharmaceuticalInformationSequence. No value mapping will be loaded.";

		std::string text(DcmItem& dataset, DcmTagKey const& tag)
		{
			return Element<std::string>(dataset, tag).value(std::string());
		}

		std::optional<date::year_month_day> dateOf(DcmItem& dataset, DcmTagKey const& tag)
		{
			return std::get<0>(Utils::parseDICOMDate(text(dataset, tag)));
		}

		std::optional<std::chrono::microseconds> timeOf(DcmItem& dataset, DcmTagKey const& tag)
		{
			return std::get<0>(Utils::parseDICOMTime(text(dataset, tag)));
		}

		std::optional<Utils::DateTime> dateTimeOf(DcmItem& dataset, DcmTagKey const& tag)
		{
			return std::get<0>(Utils::parseDICOMDateTime(text(dataset, tag)));
		}

		Utils::DateTime at(date::sys_days day, std::chrono::microseconds timeOfDay)
		{
			// The day's start plus the time of day, e.g. the epoch day plus 3600 s is 01:00 on
			// that day.
			return Utils::DateTime(std::chrono::duration_cast<std::chrono::microseconds>(day.time_since_epoch())) + timeOfDay;
		}

		date::sys_days dayOf(Utils::DateTime instant) { return date::floor<date::days>(instant); }

		/// Series start and acquisition of a dataset. A time without its date takes the series',
		/// the acquisition's or the study's date, in this order.
		struct Instants
		{
			std::optional<Utils::DateTime> series;
			std::optional<Utils::DateTime> acquisition;
		};

		Instants instantsOf(DcmItem& dataset)
		{
			std::optional<Utils::DateTime> const acquisitionDateTime = dateTimeOf(dataset, DCM_AcquisitionDateTime);
			std::optional<std::chrono::microseconds> const acquisitionTime = timeOf(dataset, DCM_AcquisitionTime);
			std::optional<std::chrono::microseconds> const seriesTime = timeOf(dataset, DCM_SeriesTime);
			std::optional<date::sys_days> seriesDay, acquisitionDay, day;
			if (auto const d = dateOf(dataset, DCM_SeriesDate))
				seriesDay = date::sys_days(*d);
			if (auto const d = dateOf(dataset, DCM_AcquisitionDate))
				acquisitionDay = date::sys_days(*d);
			// Between the acquisition date and the study date, the day of an AcquisitionDateTime
			// is tried.
			if (seriesDay)
				day = seriesDay;
			else if (acquisitionDay)
				day = acquisitionDay;
			else if (acquisitionDateTime)
				day = dayOf(*acquisitionDateTime);
			else if (auto const d = dateOf(dataset, DCM_StudyDate))
				day = date::sys_days(*d);
			else
				day = date::sys_days();    // times of day alone: any common day serves

			Instants instants;
			if (acquisitionDateTime)
				instants.acquisition = acquisitionDateTime;
			else if (acquisitionTime)
				instants.acquisition = at(acquisitionDay ? *acquisitionDay : *day, *acquisitionTime);
			if (seriesTime)
				instants.series = at(*day, *seriesTime);
			return instants;
		}

		/// The time a series decay-corrected to its start runs to: the series start, or an earlier
		/// acquisition (a series made after the acquisition, e.g. by post-processing).
		std::optional<Utils::DateTime> seriesStart(Instants const& instants)
		{
			// For example, series 10:30 and acquisition 10:00 give 10:00.
			if (instants.series && instants.acquisition)
				return std::min(*instants.series, *instants.acquisition);
			return instants.series ? instants.series : instants.acquisition;
		}

		std::string trimmedUpper(std::string value)
		{
			String::trim(value);
			return String::toUpperCopy(value);
		}

		bool isPet(std::string const& sopClassUid)
		{
			return sopClassUid == petImageStorage || sopClassUid == enhancedPetImageStorage;
		}
	}

	RealWorldValueMappingExtension::RealWorldValueMappingMacro::RealWorldValueMappingMacro(DcmItem& item, bool create)
	    : SequenceItem(item, create)
	{
	}

	RealWorldValueMappingExtension::RealWorldValueMappingMacro::~RealWorldValueMappingMacro() = default;

	RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence::RadiopharmaceuticalInformationSequence(DcmItem& item,
	                                                                                                                bool create)
	    : SequenceItem(item, create)
	{
	}

	RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence::~RadiopharmaceuticalInformationSequence() = default;

	RealWorldValueMappingExtension::RealWorldValueMappingExtension() = default;

	RealWorldValueMappingExtension::RealWorldValueMappingExtension(RealWorldValueMappingExtension const& other) = default;

	RealWorldValueMappingExtension::~RealWorldValueMappingExtension() = default;

	std::unique_ptr<Extension> RealWorldValueMappingExtension::clone() const
	{
		return std::make_unique<RealWorldValueMappingExtension>(*this);
	}

	std::string RealWorldValueMappingExtension::name() const { return "Real World Value Mapping"; }

	void RealWorldValueMappingExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}

	bool RealWorldValueMappingExtension::showInWriterUI() const { return false; }

	std::vector<std::unique_ptr<Data>> RealWorldValueMappingExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// The mappings hold for the whole series; the first frame stands for all, but a later
		// frame may know an earlier acquisition to decay-correct to.
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
		{
			moveToEarlierAcquisition(frame, set);
			return {};
		}

		DcmItem& dataset = frameDataset(frame);
		auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(frame.iod);
		if (enhanced)
		{
			// An enhanced image without shared functional groups gets no mappings at all, PET ones
			// included.
			if (enhanced->SharedFunctionalGroupsSequence.empty())
				return {};
			// Temporary sequences bound to the items directly: they must leave no trace in the
			// IOD's element lists.
			MappingSequence shared(enhanced->SharedFunctionalGroupsSequence.m_items.front()->dataset(),
			                       DCM_RealWorldValueMappingSequence);
			bool loaded = load(shared, set);
			// The per-frame group is read only when the shared one yielded no mapping, and only
			// for frame index 0.
			if (!loaded && frame.frameIndex == 0)
			{
				MappingSequence perFrame(enhanced->PerFrameFunctionalGroupsSequence.m_items.at(0)->dataset(),
				                         DCM_RealWorldValueMappingSequence);
				load(perFrame, set);
			}
		}

		std::string const sopClassUid = frame.iod->commonModule.SOPClassUID.value(std::string());
		if (!isPet(sopClassUid))
			return {};

		// Searched in this order: the frame's dataset, the shared group, then the first per-frame
		// group. The first non-empty sequence wins.
		std::vector<DcmItem*> candidates{&dataset};
		if (enhanced)
		{
			candidates.push_back(&enhanced->SharedFunctionalGroupsSequence.m_items.front()->dataset());
			if (frame.frameIndex == 0 && !enhanced->PerFrameFunctionalGroupsSequence.empty())
				candidates.push_back(&enhanced->PerFrameFunctionalGroupsSequence.m_items.front()->dataset());
		}
		std::unique_ptr<RadiopharmaceuticalSequence> radiopharmaceuticals;
		for (DcmItem* candidate : candidates)
		{
			auto sequence = std::make_unique<RadiopharmaceuticalSequence>(*candidate, DCM_RadiopharmaceuticalInformationSequence);
			if (!sequence->empty())
			{
				radiopharmaceuticals = std::move(sequence);
				break;
			}
		}
		if (!radiopharmaceuticals)
			return {};

		double const weight = Element<double>(dataset, DCM_PatientWeight).value(0.0);
		// A missing weight reads as 0.0 and stops all uptake mappings with a minor error.
		if (weight == 0.0)
		{
			registerError(Error::InvalidValue, Error::Minor,
			              "RadiopharmaceuticalInformationSequence is not loaded because PatientWeight is missing.",
			              DCM_PatientWeight);
			return {};
		}

		DecayReference const reference = decayReference(dataset, sopClassUid);
		if (reference.basis == DecayReference::Acquisition)
		{
			// The warning names DecayCorrected only for enhanced PET that carries it, since only
			// then did decayReference read that tag.
			bool const enhancedPet = sopClassUid == enhancedPetImageStorage && dataset.tagExists(DCM_DecayCorrected);
			registerError(Error::PartiallySupported, Error::Warning,
			              "The PET values are not decay-corrected: standardized uptake values use the decay to the "
			              "acquisition of the first image for all images; the decay of each image is not represented.",
			              enhancedPet ? DCM_DecayCorrected : DCM_DecayCorrection);
		}
		load(weight, reference, *radiopharmaceuticals, set);
		return {};
	}

	void RealWorldValueMappingExtension::moveToEarlierAcquisition(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// Only a series decay-corrected to its start, made after this frame's acquisition, can
		// run to an earlier time than its first frame's.
		if (!frame.iod || !frame.iod->dataset())
			return;
		std::string const sopClassUid = frame.iod->commonModule.SOPClassUID.value(std::string());
		if (!isPet(sopClassUid))
			return;
		auto* component = set.components().get<RealWorldMappingDataComponent>();
		if (!component)
			return;
		DcmItem& dataset = *frame.iod->dataset();
		Instants const instants = instantsOf(dataset);
		if (!instants.series || !instants.acquisition || *instants.acquisition >= *instants.series)
			return;
		DecayReference const reference = decayReference(dataset, sopClassUid);
		if (reference.basis != DecayReference::SeriesStart)
			return;

		RadiopharmaceuticalSequence const radiopharmaceuticals(dataset, DCM_RadiopharmaceuticalInformationSequence);
		std::vector<std::chrono::seconds> differences;
		// Items are filtered as the uptake load filters them, so the k-th difference belongs to
		// the k-th uptake mapping. Any item without a computable time stops the whole update.
		for (auto const& item : radiopharmaceuticals)
			if (item->RadionuclideHalfLife.value(0.0) > 0.0 && item->RadionuclideTotalDose.value(0.0) > 0.0)
			{
				std::optional<std::chrono::seconds> const difference = decayTime(*item, reference);
				if (!difference)
					return;
				differences.push_back(*difference);
			}

		std::vector<RealWorldMappingDataComponent::Mapping const*> recorded;
		for (auto const& mapping : component->mappings())
			if (mapping.type == RealWorldMappingDataComponent::Mapping::StandardizedUptake)
				recorded.push_back(&mapping);
		// Only the first differences are compared. A smaller one means this frame's reference is
		// earlier: recorded 3600 s against 3000 s here leads to replacement.
		if (recorded.empty() || recorded.size() != differences.size() || differences.front() >= recorded.front()->timeDifference)
			return;

		// The component offers no way to change a mapping but its configuration.
		Properties configuration;
		// The configuration round trip rewrites only the timeDifference of uptake blocks, in block
		// order, and leaves other mappings as they were.
		component->configuration(&configuration);
		std::size_t k = 0;
		for (Properties* block : configuration.subPropertiesAll("mapping"))
		{
			int type = 0;
			block->param("type", type);
			if (type == RealWorldMappingDataComponent::Mapping::StandardizedUptake && k < differences.size())
				block->setParam("timeDifference", static_cast<std::int64_t>(differences[k++].count()));
		}
		component->configure(&configuration);
	}

	RealWorldValueMappingExtension::DecayReference RealWorldValueMappingExtension::decayReference(DcmItem& dataset,
	                                                                                              std::string const& sopClassUid)
	{
		Instants const instants = instantsOf(dataset);
		DecayReference reference;
		// Enhanced PET with DecayCorrected uses that attribute alone: YES gives the correction
		// date and time, anything else the acquisition.
		if (sopClassUid == enhancedPetImageStorage && dataset.tagExists(DCM_DecayCorrected))
		{
			if (trimmedUpper(text(dataset, DCM_DecayCorrected)) == "YES")
			{
				reference.basis = DecayReference::CorrectionDateTime;
				reference.time = dateTimeOf(dataset, DCM_DecayCorrectionDateTime);
			}
			else
			{
				reference.basis = DecayReference::Acquisition;
				reference.time = instants.acquisition;
			}
			return reference;
		}

		std::string const correction = trimmedUpper(text(dataset, DCM_DecayCorrection));
		// Otherwise DecayCorrection decides: ADMIN needs no time, NONE uses the acquisition, and
		// any other text, empty included, means the series start.
		if (correction == "ADMIN")
			reference.basis = DecayReference::Administration;
		else if (correction == "NONE")
		{
			reference.basis = DecayReference::Acquisition;
			reference.time = instants.acquisition;
		}
		else
		{
			reference.basis = DecayReference::SeriesStart;
			reference.time = seriesStart(instants);
		}
		return reference;
	}

	std::optional<std::chrono::seconds> RealWorldValueMappingExtension::decayTime(RadiopharmaceuticalInformationSequence const& item,
	                                                                             DecayReference const& reference)
	{
		using std::chrono::duration_cast;
		using std::chrono::hours;
		using std::chrono::seconds;

		// Values corrected to the administration have no decay time, so this returns 0 even
		// without a reference time.
		if (reference.basis == DecayReference::Administration)
			return seconds(0);
		if (!reference.time)
			return std::nullopt;

		std::optional<Utils::DateTime> start =
		    std::get<0>(Utils::parseDICOMDateTime(item.RadiopharmaceuticalStartDateTime.value(std::string())));
		if (!start)
		{
			auto const startTime = std::get<0>(Utils::parseDICOMTime(item.RadiopharmaceuticalStartTime.value(std::string())));
			if (!startTime)
				return std::nullopt;
			// On the reference's day; a start later in the day than the reference was the day before.
			date::sys_days const day = dayOf(*reference.time);
			start = at(day, *startTime);
			// Compares the start time with the reference's time of day. For example, reference
			// 00:30 and start 23:50 move the start to the previous day, giving 2400 s.
			if (*startTime > *reference.time - at(day, std::chrono::microseconds(0)))
				*start -= hours(24);
		}
		// Truncated to whole seconds. It is negative when a full start date and time lies after
		// the reference.
		return duration_cast<seconds>(*reference.time - *start);
	}

	bool RealWorldValueMappingExtension::load(Sequence<RealWorldValueMappingMacro> const& sequence, SharedImageSet& set) const
	{
		static std::set<std::string> const supportedCodingSchemes{"UCUM"};

		bool loaded = false;
		for (auto const& item : sequence)
		{
			std::string unit;
			// The unit is taken from the first valid code value, in the order long, short, URN.
			if (item->LongCodeValue.isValid())
				unit = item->LongCodeValue.value(std::string());
			else if (item->CodeValue.isValid())
				unit = item->CodeValue.value(std::string());
			else if (item->URNCodeValue.isValid())
				unit = item->URNCodeValue.value(std::string());

			std::string const scheme = item->CodingSchemeDesignator.value(std::string());
			// Only a warning: a mapping with another coding scheme is still loaded.
			if (supportedCodingSchemes.count(scheme) == 0)
				registerError(Error::UnsupportedValue, Error::Warning, "Unsupported Coding Scheme Designator: '" + scheme + "'",
				              DCM_CodingSchemeDesignator);

			// Items need a unit and both slope and intercept. The fallback values below then apply
			// only when the present elements fail to read.
			if (unit.empty() || !item->RealWorldValueIntercept.exists() || !item->RealWorldValueSlope.exists())
				continue;
			// UCUM's unity: the values carry no unit.
			if (unit == "1")
				unit.clear();

			auto* component = set.components().getOrCreate<RealWorldMappingDataComponent>();
			double const slope = item->RealWorldValueSlope.value(1.0);
			double const intercept = item->RealWorldValueIntercept.value(0.0);
			// On refusal, the component keeps its mappings, and the error message names differing
			// rescale values per frame.
			if (component->addRealWorldValueMapping(set, unit, intercept, slope))
				loaded = true;
			else
				registerError(Error::UnsupportedValue, Error::Warning, refusedMessage, DCM_RealWorldValueMappingSequence);
		}
		// True when at least one mapping was added. The caller uses this to decide whether to read
		// the per-frame group.
		return loaded;
	}

	void RealWorldValueMappingExtension::load(double patientWeight, DecayReference const& reference,
	                                          Sequence<RadiopharmaceuticalInformationSequence> const& sequence,
	                                          SharedImageSet& set) const
	{
		// Each failing element registers one minor error naming its dictionary entry and returns
		// nothing.
		auto const positive = [this](Element<double> const& element) -> std::optional<double> {
			double const value = element.value(0.0);
			if (value > 0.0)    // false for NaN as well
				return value;
			DcmTag const tag = element.tag();
			registerError(Error::InvalidValue, Error::Minor,
			              fmt::format("{} is invalid or missing. No value mapping will be loaded.", dictionaryName(tag)), tag);
			return std::nullopt;
		};

		for (auto const& item : sequence)
		{
			std::optional<double> const halfLife = positive(item->RadionuclideHalfLife);
			if (!halfLife)
				continue;
			// The dose is checked only when the half-life passed, so an item gives at most one of
			// these errors.
			std::optional<double> const totalDose = positive(item->RadionuclideTotalDose);
			if (!totalDose)
				continue;

			std::optional<std::chrono::seconds> const difference = decayTime(*item, reference);
			if (!difference)
			{
				registerError(Error::InvalidValue, Error::Minor, noTimesMessage, DCM_RadiopharmaceuticalInformationSequence);
				continue;
			}
			// Values corrected to the administration have no decay; elsewhere 0 is suspicious.
			if (difference->count() == 0 && reference.basis != DecayReference::Administration)
				registerError(Error::InvalidValue, Error::Minor,
				              "The time difference in the RadiopharmaceuticalInformationSequence is 0. "
				              "The value mapping is probably incorrect.",
				              DCM_RadiopharmaceuticalInformationSequence);

			auto* component = set.components().getOrCreate<RealWorldMappingDataComponent>();
			// Each valid item adds its own mapping, in sequence order, which
			// moveToEarlierAcquisition relies on.
			if (!component->addStandardizedUptakeValueMapping(set, patientWeight, *halfLife, *totalDose, *difference))
				registerError(Error::UnsupportedValue, Error::Warning, refusedMessage, DCM_RealWorldValueMappingSequence);
		}
	}
}
