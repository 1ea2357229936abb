#include <Dicom/RealWorldValueMappingExtension.h>

#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLog.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <fmt/format.h>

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
		// The mappings hold for the whole series; the first frame stands for all.
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return {};

		DcmItem& dataset = frameDataset(frame);
		auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(frame.iod);
		if (enhanced)
		{
			if (enhanced->SharedFunctionalGroupsSequence.empty())
				return {};
			// Temporary sequences bound to the items directly: they must leave no trace in the
			// IOD's element lists.
			MappingSequence shared(enhanced->SharedFunctionalGroupsSequence.m_items.front()->dataset(),
			                       DCM_RealWorldValueMappingSequence);
			bool loaded = load(shared, set);
			if (!loaded && frame.frameIndex == 0)
			{
				MappingSequence perFrame(enhanced->PerFrameFunctionalGroupsSequence.m_items.at(0)->dataset(),
				                         DCM_RealWorldValueMappingSequence);
				load(perFrame, set);
			}
		}

		std::string const sopClassUid = frame.iod->commonModule.SOPClassUID.value(std::string());
		if (sopClassUid != petImageStorage && sopClassUid != enhancedPetImageStorage)
			return {};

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
		// Unparsable acquisition values only cost the fall-back of the stop time; no report.
		auto const [acquisitionDateTime, dateTimeError] =
		    Utils::parseDICOMDateTime(Element<std::string>(dataset, DCM_AcquisitionDateTime).value(std::string()));
		auto const [acquisitionTime, timeError] =
		    Utils::parseDICOMTime(Element<std::string>(dataset, DCM_AcquisitionTime).value(std::string()));

		if (weight == 0.0)
		{
			registerError(Error::InvalidValue, Error::Minor,
			              "RadiopharmaceuticalInformationSequence is not loaded because PatientWeight is missing.",
			              DCM_PatientWeight);
			return {};
		}

		load(weight, acquisitionDateTime, acquisitionTime, *radiopharmaceuticals, set);
		return {};
	}

	bool RealWorldValueMappingExtension::load(Sequence<RealWorldValueMappingMacro> const& sequence, SharedImageSet& set) const
	{
		static std::set<std::string> const supportedCodingSchemes{"UCUM"};

		bool loaded = false;
		for (auto const& item : sequence)
		{
			std::string unit;
			if (item->LongCodeValue.isValid())
				unit = item->LongCodeValue.value(std::string());
			else if (item->CodeValue.isValid())
				unit = item->CodeValue.value(std::string());
			else if (item->URNCodeValue.isValid())
				unit = item->URNCodeValue.value(std::string());

			std::string const scheme = item->CodingSchemeDesignator.value(std::string());
			if (supportedCodingSchemes.count(scheme) == 0)
				registerError(Error::UnsupportedValue, Error::Warning, "Unsupported Coding Scheme Designator: '" + scheme + "'",
				              DCM_CodingSchemeDesignator);

			if (unit.empty() || !item->RealWorldValueIntercept.exists() || !item->RealWorldValueSlope.exists())
				continue;
			// UCUM's unity: the values carry no unit.
			if (unit == "1")
				unit.clear();

			auto* component = set.components().getOrCreate<RealWorldMappingDataComponent>();
			double const slope = item->RealWorldValueSlope.value(1.0);
			double const intercept = item->RealWorldValueIntercept.value(0.0);
			if (component->addRealWorldValueMapping(set, unit, intercept, slope))
				loaded = true;
			else
				registerError(Error::UnsupportedValue, Error::Warning, refusedMessage, DCM_RealWorldValueMappingSequence);
		}
		return loaded;
	}

	void RealWorldValueMappingExtension::load(double patientWeight, std::optional<Utils::DateTime> const& acquisitionDateTime,
	                                          std::optional<std::chrono::microseconds> const& acquisitionTime,
	                                          Sequence<RadiopharmaceuticalInformationSequence> const& sequence,
	                                          SharedImageSet& set) const
	{
		using std::chrono::duration_cast;
		using std::chrono::microseconds;
		using std::chrono::milliseconds;
		using std::chrono::seconds;

		auto const positive = [this](Element<double> const& element) -> std::optional<double> {
			double const value = element.value(0.0);
			if (value > 0.0)    // false for NaN as well
				return value;
			DcmTag const tag = element.tag();
			registerError(Error::InvalidValue, Error::Minor,
			              fmt::format("{} is invalid or missing. No value mapping will be loaded.", dictionaryName(tag)), tag);
			return std::nullopt;
		};
		auto const usingAcquisition = [] {
			logMessage(Log::Debug, "DICOM", "Using AcquisitionTime because RadiopharmaceuticalStopTime was empty");
		};

		for (auto const& item : sequence)
		{
			std::optional<double> const halfLife = positive(item->RadionuclideHalfLife);
			if (!halfLife)
				continue;
			std::optional<double> const totalDose = positive(item->RadionuclideTotalDose);
			if (!totalDose)
				continue;

			std::optional<microseconds> difference;
			auto const startDateTime = std::get<0>(Utils::parseDICOMDateTime(item->RadiopharmaceuticalStartDateTime.value(std::string())));
			auto stopDateTime = std::get<0>(Utils::parseDICOMDateTime(item->RadiopharmaceuticalStopDateTime.value(std::string())));
			if (!stopDateTime && acquisitionDateTime)
			{
				usingAcquisition();
				stopDateTime = acquisitionDateTime;
			}
			if (startDateTime && stopDateTime)
				difference = duration_cast<microseconds>(duration_cast<milliseconds>(*stopDateTime - *startDateTime));
			else
			{
				auto const startTime = std::get<0>(Utils::parseDICOMTime(item->RadiopharmaceuticalStartTime.value(std::string())));
				auto stopTime = std::get<0>(Utils::parseDICOMTime(item->RadiopharmaceuticalStopTime.value(std::string())));
				if (!stopTime && acquisitionTime)
				{
					usingAcquisition();
					stopTime = acquisitionTime;
				}
				if (!startTime || !stopTime)
				{
					registerError(Error::InvalidValue, Error::Minor,
					              "Could not determine a start and end time for the RadiopharmaceuticalInformationSequence. "
					              "No value mapping will be loaded.",
					              DCM_RadiopharmaceuticalInformationSequence);
					continue;
				}
				difference = *stopTime - *startTime;
			}

			if (difference->count() == 0)
				registerError(Error::InvalidValue, Error::Minor,
				              "The time difference in the RadiopharmaceuticalInformationSequence is 0. "
				              "The value mapping is probably incorrect.",
				              DCM_RadiopharmaceuticalInformationSequence);

			auto* component = set.components().getOrCreate<RealWorldMappingDataComponent>();
			if (!component->addStandardizedUptakeValueMapping(set, patientWeight, *halfLife, *totalDose,
			                                                  duration_cast<seconds>(*difference)))
				registerError(Error::UnsupportedValue, Error::Warning, refusedMessage, DCM_RealWorldValueMappingSequence);
		}
	}
}
