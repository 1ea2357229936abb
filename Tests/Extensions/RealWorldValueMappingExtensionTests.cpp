/*
 * Tests the extension that reads real world value mappings from DICOM data and stores them on a
 * SharedImageSet in a RealWorldMappingDataComponent. Linear mappings come from the Real World
 * Value Mapping Sequence: the unit comes from the item's Measurement Units Code Sequence, and
 * slope and intercept are both required. For PET, standardized uptake mappings are built from the
 * patient weight and each Radiopharmaceutical Information item. Their time difference runs from
 * the injection to a reference time chosen by Decay Correction, Decay Corrected or the acquisition
 * times. The tests build datasets with DCMTK and the fixture helpers, load one frame with
 * extension.load, and check both the stored mappings and the errors the extension reports.
 */
#include "ExtensionTestFrames.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/RealWorldValueMappingExtension.h>

#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::ExtensionTest;
using Dicom::RealWorldValueMappingExtension;
using Mapping = RealWorldMappingDataComponent::Mapping;

namespace Tessaron
{
	// Readable mappings in failure messages.
	void PrintTo(RealWorldMappingDataComponent::Mapping const& m, std::ostream* out)
	{
		// gtest looks up PrintTo in the type's namespace and uses it in failure messages. SUV
		// mappings print weight, half life, dose and seconds; every other type prints as linear.
		if (m.type == RealWorldMappingDataComponent::Mapping::StandardizedUptake)
			*out << "SUV(weight " << m.patientWeight << ", half life " << m.halfLife << ", dose " << m.totalDose << ", "
			     << m.timeDifference.count() << " s)";
		else
			*out << "linear('" << m.unit << "', intercept " << m.intercept << ", slope " << m.slope << ")";
	}
}

namespace
{
	// Each empty field is simply not written, so a case can leave out any single attribute.
	struct MappingItem
	{
		std::optional<std::string> codeValue;
		std::optional<std::string> longCodeValue;
		std::optional<std::string> urnCodeValue;
		std::optional<std::string> scheme;
		std::optional<double> slope;
		std::optional<double> intercept;
	};

	/// One Real World Value Mapping item whose unit sits in its Measurement Units Code Sequence.
	void addMapping(DcmItem& parent, MappingItem const& m)
	{
		// Each call appends a new mapping item, so two calls give a sequence of two mappings. The
		// unit code goes into the nested units item; slope and intercept go onto the mapping item
		// itself.
		DcmItem& item = TestSupport::appendItem(parent, DCM_RealWorldValueMappingSequence);
		DcmItem& unit = TestSupport::appendItem(item, DCM_MeasurementUnitsCodeSequence);
		if (m.codeValue)
			unit.putAndInsertString(DCM_CodeValue, m.codeValue->c_str());
		if (m.longCodeValue)
			unit.putAndInsertString(DCM_LongCodeValue, m.longCodeValue->c_str());
		if (m.urnCodeValue)
			unit.putAndInsertString(DCM_URNCodeValue, m.urnCodeValue->c_str());
		if (m.scheme)
			unit.putAndInsertString(DCM_CodingSchemeDesignator, m.scheme->c_str());
		if (m.slope)
			item.putAndInsertFloat64(DCM_RealWorldValueSlope, *m.slope);
		if (m.intercept)
			item.putAndInsertFloat64(DCM_RealWorldValueIntercept, *m.intercept);
	}

	Mapping linear(std::string unit, double intercept, double slope)
	{
		Mapping m;
		m.type = Mapping::RealWorld;
		m.unit = std::move(unit);
		m.intercept = intercept;
		m.slope = slope;
		return m;
	}

	Mapping suv(double weight, double halfLife, double dose, long long seconds)
	{
		Mapping m;
		m.type = Mapping::StandardizedUptake;
		m.patientWeight = weight;
		m.halfLife = halfLife;
		m.totalDose = dose;
		m.timeDifference = std::chrono::seconds(seconds);
		return m;
	}

	// With no component the result is an empty list, so "nothing loaded" compares equal to an
	// empty expectation.
	std::vector<Mapping> mappingsOf(SharedImageSet const& set)
	{
		auto const* component = set.components().get<RealWorldMappingDataComponent>();
		return component ? component->mappings() : std::vector<Mapping>();
	}

	// A 4 by 4 image of shorts with the given number of slices.
	std::unique_ptr<SharedImageSet> oneImage(int slices = 1)
	{
		return imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4, slices));
	}

	// Scoped so the refusal flag is cleared again even when an assertion ends the test early; it
	// must be created before load.
	struct RefuseMappings
	{
		RefuseMappings() { RealWorldMappingDataComponent::setRefuseMappingsForTesting(true); }
		~RefuseMappings() { RealWorldMappingDataComponent::setRefuseMappingsForTesting(false); }
	};

	std::string const refused =
	    "Real World Value Mapping is not supported on images with different rescale slope/intercept per frame";
}

TEST(RealWorldValueMappingExtension, ItemsGiveUnitSlopeAndIntercept)
{
	struct Case
	{
		char const* name;
		MappingItem item;
		std::optional<Mapping> mapping;
		std::optional<std::string> warning;
	};
	// Unit precedence is long code, then code, then URN. The UCUM code "1" yields an empty unit.
	// Any other scheme, or none, gives a warning but still keeps the code as the unit. A missing
	// slope or intercept drops the mapping silently. An item with no unit code but with a scheme
	// gives only the scheme warning.
	std::vector<Case> const cases{
	    {"UCUM unity has no unit", {"1", {}, {}, "UCUM", 2.0, -5.0}, linear("", -5.0, 2.0), {}},
	    {"long code wins", {"mg", "mg/ml", "urn:x", "UCUM", 1.5, 0.0}, linear("mg/ml", 0.0, 1.5), {}},
	    {"code before URN", {"Hz", {}, "urn:x", "UCUM", 1.0, 3.0}, linear("Hz", 3.0, 1.0), {}},
	    {"URN last", {{}, {}, "urn:x", "UCUM", 1.0, 3.0}, linear("urn:x", 3.0, 1.0), {}},
	    {"no scheme", {"Hz", {}, {}, {}, 1.0, 3.0}, linear("Hz", 3.0, 1.0), "Unsupported Coding Scheme Designator: ''"},
	    {"other scheme", {"Hz", {}, {}, "99X", 1.0, 3.0}, linear("Hz", 3.0, 1.0), "Unsupported Coding Scheme Designator: '99X'"},
	    {"no slope", {"Hz", {}, {}, "UCUM", {}, 3.0}, {}, {}},
	    {"no intercept", {"Hz", {}, {}, "UCUM", 2.0, {}}, {}, {}},
	    {"no unit", {{}, {}, {}, "99X", 1.0, 3.0}, {}, "Unsupported Coding Scheme Designator: '99X'"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmItem parent;
		addMapping(parent, c.item);
		auto set = oneImage();
		RealWorldValueMappingExtension extension;
		Errors errors(extension);

		bool const loaded =
		    extension.load(Dicom::Sequence<RealWorldValueMappingExtension::RealWorldValueMappingMacro>(parent, DCM_RealWorldValueMappingSequence),
		                   *set);

		// load reports whether a mapping was stored.
		EXPECT_EQ(loaded, c.mapping.has_value());
		EXPECT_EQ(mappingsOf(*set), c.mapping ? std::vector<Mapping>{*c.mapping} : std::vector<Mapping>());
		if (c.warning)
		{
			ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
			EXPECT_EQ(errors.errors[0].message, *c.warning);
			EXPECT_EQ(errors.errors[0].code, Dicom::Error::UnsupportedValue);
			EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
			EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(DCM_CodingSchemeDesignator));
		}
		else
			EXPECT_TRUE(errors.errors.empty()) << errors.describe();
	}
}

TEST(RealWorldValueMappingExtension, RefusedMappingIsReported)
{
	DcmItem parent;
	addMapping(parent, {"Hz", {}, {}, "UCUM", 1.0, 0.0});
	addMapping(parent, {"mm", {}, {}, "UCUM", 2.0, 0.0});
	auto set = oneImage();
	RealWorldValueMappingExtension extension;
	Errors errors(extension);
	RefuseMappings refuse;

	EXPECT_FALSE(extension.load(
	    Dicom::Sequence<RealWorldValueMappingExtension::RealWorldValueMappingMacro>(parent, DCM_RealWorldValueMappingSequence), *set));

	// One warning for each refused item, tagged with the sequence rather than a single attribute,
	// and load returns false.
	ASSERT_EQ(errors.errors.size(), 2u) << errors.describe();
	for (auto const& e : errors.errors)
	{
		EXPECT_EQ(e.message, refused);
		EXPECT_EQ(e.code, Dicom::Error::UnsupportedValue);
		EXPECT_EQ(e.type, Dicom::Error::Warning);
		EXPECT_EQ(e.tag, Dicom::TagProxy(DCM_RealWorldValueMappingSequence));
	}
}

TEST(RealWorldValueMappingExtension, OnlyEnhancedObjectsContributeTheirSequence)
{
	// A classic MR with the sequence at its top level: not read.
	TestSupport::SeriesSpec mr = TestSupport::SeriesSpec::mr(4, 4, 1);
	mr.extra = [](DcmDataset& d, int) { addMapping(d, {"Hz", {}, {}, "UCUM", 2.0, 1.0}); };
	IodOver classic(TestSupport::makeSliceDataset(mr, 0));
	auto classicSet = oneImage();
	RealWorldValueMappingExtension extension;
	Errors errors(extension);
	// A classic object's top-level sequence is ignored: no component is created at all.
	extension.load(frameAt(*classic.iod, 0, 0), *classicSet);
	EXPECT_EQ(classicSet->components().get<RealWorldMappingDataComponent>(), nullptr);

	// The shared group's mapping counts, on the first frame only.
	TestSupport::MultiFrameSpec enhanced = TestSupport::MultiFrameSpec::enhancedMR(4, 4, 3);
	enhanced.sharedExtra = [](DcmItem& group) { addMapping(group, {"1", {}, {}, "UCUM", 2.0, -5.0}); };
	IodOver shared(TestSupport::makeMultiFrameDataset(enhanced));
	auto sharedSet = oneImage(3);
	// Only the load at frame position 0,0,0 adds the shared mapping; the two loads before it leave
	// the set without one.
	extension.load(frameAt(*shared.iod, 0, 1, 1), *sharedSet);
	extension.load(frameAt(*shared.iod, 1, 0, 0), *sharedSet);
	EXPECT_TRUE(mappingsOf(*sharedSet).empty());
	extension.load(frameAt(*shared.iod, 0, 0, 0), *sharedSet);
	EXPECT_EQ(mappingsOf(*sharedSet), std::vector<Mapping>{linear("", -5.0, 2.0)});

	// Without a shared mapping, frame 0 looks into the first per-frame group.
	enhanced.sharedExtra = nullptr;
	enhanced.perFrameExtra = [](DcmItem& group, int frame) {
		// The intercept is the frame index, so a mapping taken from frame 0's group has intercept
		// 0.
		addMapping(group, {"Hz", {}, {}, "UCUM", 1.0, double(frame)});
	};
	IodOver perFrame(TestSupport::makeMultiFrameDataset(enhanced));
	auto perFrameSet = oneImage(3);
	extension.load(frameAt(*perFrame.iod, 0, 0, 0), *perFrameSet);
	EXPECT_EQ(mappingsOf(*perFrameSet), std::vector<Mapping>{linear("Hz", 0.0, 1.0)});
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
}

TEST(RealWorldValueMappingExtension, EnhancedObjectWithoutGroupsToReadFailsOrStops)
{
	// Nothing shared at all: not even the PET part is looked at.
	TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedMR(4, 4, 2);
	auto withoutShared = TestSupport::makeMultiFrameDataset(spec);
	withoutShared->findAndDeleteElement(DCM_SharedFunctionalGroupsSequence);
	IodOver noShared(std::move(withoutShared));
	ASSERT_NE(noShared.iod, nullptr);
	auto set = oneImage(2);
	RealWorldValueMappingExtension extension;
	// Without a shared functional group, load returns quietly and the PET part is never reached.
	EXPECT_NO_THROW(extension.load(frameAt(*noShared.iod, 0, 0, 0), *set));

	// A shared group without mapping and no per-frame group: the range-tested access throws.
	spec.perFrameItemCount = 0;
	IodOver noPerFrame(TestSupport::makeMultiFrameDataset(spec));
	ASSERT_NE(noPerFrame.iod, nullptr);
	// The throw leaves the set without any mapping.
	EXPECT_THROW(extension.load(frameAt(*noPerFrame.iod, 0, 0, 0), *set), std::out_of_range);
	EXPECT_TRUE(mappingsOf(*set).empty());
}

namespace
{
	// A null field is not written. The half life and the time difference are both in seconds, as
	// uptake() combines them.
	struct Radiopharmaceutical
	{
		char const* halfLife = "6586.2";    // F-18
		char const* totalDose = "3.7e8";
		char const* startTime = nullptr;
		char const* stopTime = nullptr;
		char const* startDateTime = nullptr;
		char const* stopDateTime = nullptr;
	};

	// The argument order is start time, start date-time, stop time, stop date-time, which differs
	// from the field order.
	Radiopharmaceutical startingAt(char const* startTime, char const* startDateTime, char const* stopTime = nullptr,
	                               char const* stopDateTime = nullptr)
	{
		Radiopharmaceutical r;
		r.startTime = startTime;
		r.startDateTime = startDateTime;
		r.stopTime = stopTime;
		r.stopDateTime = stopDateTime;
		return r;
	}

	void addRadiopharmaceuticals(DcmItem& d, std::vector<Radiopharmaceutical> const& items)
	{
		for (Radiopharmaceutical const& r : items)
		{
			DcmItem& i = TestSupport::appendItem(d, DCM_RadiopharmaceuticalInformationSequence);
			auto put = [&i](DcmTagKey const& tag, char const* value) {
				if (value)
					i.putAndInsertString(tag, value);
			};
			put(DCM_RadionuclideHalfLife, r.halfLife);
			put(DCM_RadionuclideTotalDose, r.totalDose);
			put(DCM_RadiopharmaceuticalStartTime, r.startTime);
			put(DCM_RadiopharmaceuticalStopTime, r.stopTime);
			put(DCM_RadiopharmaceuticalStartDateTime, r.startDateTime);
			put(DCM_RadiopharmaceuticalStopDateTime, r.stopDateTime);
		}
	}

	struct ExpectedError
	{
		std::string message;
		Dicom::TagProxy tag;
		Dicom::Error::Code code = Dicom::Error::InvalidValue;
		Dicom::Error::Type type = Dicom::Error::Minor;
	};

	void expectErrors(TestSupport::RecordedErrors const& errors, std::vector<ExpectedError> const& expected)
	{
		// ASSERT in a helper returns only from the helper. Errors are compared in the order they
		// were reported.
		ASSERT_EQ(errors.errors.size(), expected.size()) << errors.describe();
		for (std::size_t i = 0; i < expected.size(); ++i)
		{
			EXPECT_EQ(errors.errors[i].message, expected[i].message);
			EXPECT_EQ(errors.errors[i].tag, expected[i].tag);
			EXPECT_EQ(errors.errors[i].code, expected[i].code);
			EXPECT_EQ(errors.errors[i].type, expected[i].type);
		}
	}

	std::string const notCorrected = "The PET values are not decay-corrected: standardized uptake values use the decay to the "
	                                 "acquisition of the first image for all images; the decay of each image is not represented.";

	/// The SUV (body weight) of a stored value in Bq/ml as the stored mapping defines it: the
	/// value times the weight in grams over the dose decayed for the mapping's time difference.
	double uptake(Mapping const& m, double value)
	{
		double const decayedDose = m.totalDose * std::pow(2.0, -static_cast<double>(m.timeDifference.count()) / m.halfLife);
		// The factor 1000 turns the weight in kg into grams.
		return value * m.patientWeight * 1000.0 / decayedDose;
	}
}

TEST(RealWorldValueMappingExtension, PetDecayTimeRunsFromTheInjectionToTheDecayCorrectionTime)
{
	struct Case
	{
		char const* name;
		char const* weight;                 // null: not written
		char const* decayCorrection;        // null: the fixture's START; "": removed
		char const* seriesTime;             // also the study time
		char const* acquisitionTime;        // null: removed
		char const* acquisitionDateTime;    // null: not written
		std::vector<Radiopharmaceutical> items;
		std::vector<Mapping> mappings;
		std::vector<ExpectedError> errors;
		char const* sopClassUid = nullptr;  // null: PET Image Storage
	};
	std::string const noTimes =
	    "Could not determine a start and end time for the RadiopharmaceuticalInformationSequence. No value mapping will be loaded.";
	std::string const zero = "The time difference in the RadiopharmaceuticalInformationSequence is 0. The value mapping is probably incorrect.";
	std::string const noWeight = "RadiopharmaceuticalInformationSequence is not loaded because PatientWeight is missing.";
	Dicom::TagProxy const sequenceTag(DCM_RadiopharmaceuticalInformationSequence);
	Radiopharmaceutical noHalfLife = startingAt(nullptr, "20240102091500");
	noHalfLife.halfLife = nullptr;
	Radiopharmaceutical negativeDose = startingAt(nullptr, "20240102091500");
	negativeDose.totalDose = "-1";
	// Injected at 09:15 over one minute; series and acquisition at 10:15 on 2024-01-02.
	Radiopharmaceutical const injection = startingAt("091500", "20240102091500", "091600", "20240102091600");

	// Worked times with the injection at 09:15: series 10:15 gives 3600 s. A start at 23:30 after
	// a series at 00:30 is taken as the previous day, giving 3600 s. A start at 23:10:00.5 before
	// 00:05 gives 3299.5 s, cut to 3299. A series made after its acquisition runs to the
	// acquisition. An acquisition date-time at 10:30 gives 4500 s. ADMIN gives 0. NONE runs to the
	// acquisition: 10:30 gives 4500 s and 10:45 gives 5400 s. Two items each count from their own
	// start. A missing half life drops only that item. A zero difference keeps the mapping but
	// adds an error.
	std::vector<Case> const cases{
	    // START: the series start, not the stop of the injection.
	    {"START, start date-time", "70", "START", "101500", "101500", nullptr, {startingAt(nullptr, "20240102091500", nullptr, "20240102091600")},
	     {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"START, start time on the series date", "70", "START", "101500", "101500", nullptr, {startingAt("091500", nullptr, "091600")},
	     {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"START, start date-time wins over start time", "70", "START", "101500", "101500", nullptr, {startingAt("100000", "20240102091500")},
	     {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"START, start time later than the series time was the day before", "70", "START", "003000", "003000", nullptr,
	     {startingAt("233000", nullptr)}, {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"START, the day before, cut to whole seconds", "70", "START", "000500", "000500", nullptr,
	     {startingAt("231000.5", nullptr)}, {suv(70, 6586.2, 3.7e8, 3299)}, {}},
	    {"START, a series made after the acquisition runs to the acquisition", "70", "START", "120000", "101500", nullptr,
	     {startingAt("091500", nullptr)}, {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"START, the acquisition date-time stands for the acquisition", "70", "START", "120000", "110000", "20240102103000",
	     {startingAt(nullptr, "20240102091500")}, {suv(70, 6586.2, 3.7e8, 4500)}, {}},
	    {"no Decay Correction counts as START", "70", "", "101500", "101500", nullptr, {injection}, {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"ADMIN has no decay", "70", "ADMIN", "101500", "101500", nullptr, {injection}, {suv(70, 6586.2, 3.7e8, 0)}, {}},
	    {"NONE runs to the first image's acquisition", "70", "NONE", "090000", "103000", nullptr, {injection},
	     {suv(70, 6586.2, 3.7e8, 4500)}, {{notCorrected, DCM_DecayCorrection, Dicom::Error::PartiallySupported, Dicom::Error::Warning}}},
	    {"NONE takes the acquisition date-time first", "70", "NONE", "090000", "103000", "20240102104500", {injection},
	     {suv(70, 6586.2, 3.7e8, 5400)}, {{notCorrected, DCM_DecayCorrection, Dicom::Error::PartiallySupported, Dicom::Error::Warning}}},
	    {"two items, each from its own start", "70", "START", "101500", "101500", nullptr,
	     {startingAt("091500", nullptr), startingAt("094500", nullptr)}, {suv(70, 6586.2, 3.7e8, 3600), suv(70, 6586.2, 3.7e8, 1800)}, {}},
	    {"negative weight goes on", "-70", "START", "101500", "101500", nullptr, {injection}, {suv(-70, 6586.2, 3.7e8, 3600)}, {}},
	    {"no weight", nullptr, "START", "101500", "101500", nullptr, {injection}, {}, {{noWeight, DCM_PatientWeight}}},
	    {"zero weight", "0", "START", "101500", "101500", nullptr, {injection}, {}, {{noWeight, DCM_PatientWeight}}},
	    {"no half life", "70", "START", "101500", "101500", nullptr, {noHalfLife, injection}, {suv(70, 6586.2, 3.7e8, 3600)},
	     {{"RadionuclideHalfLife is invalid or missing. No value mapping will be loaded.", DCM_RadionuclideHalfLife}}},
	    {"negative dose", "70", "START", "101500", "101500", nullptr, {negativeDose}, {},
	     {{"RadionuclideTotalDose is invalid or missing. No value mapping will be loaded.", DCM_RadionuclideTotalDose}}},
	    {"no start", "70", "START", "101500", "101500", nullptr, {startingAt(nullptr, nullptr, "091600", "20240102091600")}, {},
	     {{noTimes, sequenceTag}}},
	    {"NONE without acquisition", "70", "NONE", "101500", nullptr, nullptr, {injection}, {},
	     {{notCorrected, DCM_DecayCorrection, Dicom::Error::PartiallySupported, Dicom::Error::Warning}, {noTimes, sequenceTag}}},
	    {"zero difference", "70", "START", "101500", "101500", nullptr, {startingAt("101500", nullptr)}, {suv(70, 6586.2, 3.7e8, 0)},
	     {{zero, sequenceTag}}},
	    {"not PET", "70", "START", "101500", "101500", nullptr, {injection}, {}, {}, "1.2.840.10008.5.1.4.1.1.2"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::pt(4, 4, 1);
		if (c.sopClassUid)
			spec.sopClassUid = c.sopClassUid;
		spec.studyTime = c.seriesTime;
		// The acquisition time falls back to the series time and is deleted below when the case
		// asks for none.
		spec.acquisitionTimes = {c.acquisitionTime ? c.acquisitionTime : c.seriesTime};
		// Captures c by reference; this is valid because the dataset is built within the same
		// iteration.
		spec.extra = [&](DcmDataset& d, int) {
			if (!c.acquisitionTime)
				d.findAndDeleteElement(DCM_AcquisitionTime);
			if (c.weight)
				d.putAndInsertString(DCM_PatientWeight, c.weight);
			if (c.acquisitionDateTime)
				d.putAndInsertString(DCM_AcquisitionDateTime, c.acquisitionDateTime);
			// An empty string deletes Decay Correction, any other text replaces it, and null keeps
			// the fixture's START.
			if (c.decayCorrection && !*c.decayCorrection)
				d.findAndDeleteElement(DCM_DecayCorrection);
			else if (c.decayCorrection)
				d.putAndInsertString(DCM_DecayCorrection, c.decayCorrection);
			addRadiopharmaceuticals(d, c.items);
		};
		IodOver target(TestSupport::makeSliceDataset(spec, 0));
		ASSERT_NE(target.iod, nullptr);
		auto set = oneImage();
		RealWorldValueMappingExtension extension;
		Errors errors(extension);

		extension.load(frameAt(*target.iod, 0, 0), *set);

		EXPECT_EQ(mappingsOf(*set), c.mappings);
		expectErrors(errors, c.errors);
	}
}

TEST(RealWorldValueMappingExtension, UptakeAnHourAfterInjectionUsesTheDecayOfThatHour)
{
	// F-18, 3.7e8 Bq injected at 09:15:00 over 60 s, series at 10:15:00, 70 kg, 5000 Bq/ml.
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::pt(4, 4, 1);
	spec.extra = [](DcmDataset& d, int) {
		d.putAndInsertString(DCM_PatientWeight, "70");
		// The stop time at 09:16 is not used: START runs from the 09:15 start to the 10:15 series,
		// which gives 3600 s.
		addRadiopharmaceuticals(d, {startingAt("091500", nullptr, "091600")});
	};
	IodOver target(TestSupport::makeSliceDataset(spec, 0));
	auto set = oneImage();
	RealWorldValueMappingExtension extension;
	extension.load(frameAt(*target.iod, 0, 0), *set);

	std::vector<Mapping> const mappings = mappingsOf(*set);
	ASSERT_EQ(mappings.size(), 1u);
	EXPECT_EQ(mappings[0].timeDifference, std::chrono::seconds(3600));
	// 2^(-3600 / 6586.2) = 0.68463; 5000 * 70000 / (3.7e8 * 0.68463) = 1.38168.
	EXPECT_NEAR(std::pow(2.0, -3600.0 / mappings[0].halfLife), 0.68463, 1e-5);
	EXPECT_NEAR(uptake(mappings[0], 5000.0), 1.38168, 1e-4);
}

TEST(RealWorldValueMappingExtension, EnhancedPetRunsToItsDecayCorrectionDateTime)
{
	struct Case
	{
		char const* name;
		char const* decayCorrected;               // null: not written
		char const* decayCorrectionDateTime;      // null: not written
		std::vector<Mapping> mappings;
		std::vector<ExpectedError> errors;
	};
	std::string const noTimes =
	    "Could not determine a start and end time for the RadiopharmaceuticalInformationSequence. No value mapping will be loaded.";
	// With the injection at 09:15: YES runs to the 10:45 correction date-time, 5400 s, and fails
	// without one. NO runs to the 10:30 acquisition, 4500 s, with a warning on Decay Corrected. An
	// absent Decay Corrected runs to the 10:15 series, 3600 s.
	std::vector<Case> const cases{
	    {"corrected to its date-time", "YES", "20240102104500", {suv(70, 6586.2, 3.7e8, 5400)}, {}},
	    {"corrected, date-time missing", "YES", nullptr, {}, {{noTimes, DCM_RadiopharmaceuticalInformationSequence}}},
	    {"not corrected: the acquisition", "NO", "20240102104500", {suv(70, 6586.2, 3.7e8, 4500)},
	     {{notCorrected, DCM_DecayCorrected, Dicom::Error::PartiallySupported, Dicom::Error::Warning}}},
	    {"not told: the series start", nullptr, "20240102104500", {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Series at 10:15, acquisition at 10:30, injection at 09:15.
		TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(4, 4, 2);
		spec.image.sopClassUid = "1.2.840.10008.5.1.4.1.1.130";
		spec.image.modalityText = "PT";
		spec.image.extra = [&](DcmDataset& d, int) {
			d.putAndInsertString(DCM_PatientWeight, "70");
			d.putAndInsertString(DCM_AcquisitionDateTime, "20240102103000");
			d.putAndInsertString(DCM_SeriesTime, "101500");
			// Removed so that only Decay Corrected and its date-time choose the reference time.
			d.findAndDeleteElement(DCM_DecayCorrection);
			if (c.decayCorrected)
				d.putAndInsertString(DCM_DecayCorrected, c.decayCorrected);
			if (c.decayCorrectionDateTime)
				d.putAndInsertString(DCM_DecayCorrectionDateTime, c.decayCorrectionDateTime);
			addRadiopharmaceuticals(d, {startingAt("091500", "20240102091500")});
		};
		IodOver target(TestSupport::makeMultiFrameDataset(spec));
		ASSERT_NE(target.iod, nullptr);
		auto set = oneImage(2);
		RealWorldValueMappingExtension extension;
		Errors errors(extension);

		extension.load(frameAt(*target.iod, 0, 0, 0), *set);

		EXPECT_EQ(mappingsOf(*set), c.mappings);
		expectErrors(errors, c.errors);
	}
}

TEST(RealWorldValueMappingExtension, PostProcessedSeriesRunsToItsEarliestAcquisition)
{
	// Made at 11:00 from slices acquired 10:00:10, 10:00:00 and 10:00:20; injected at 09:00.
	// The first slice by position is not the earliest acquisition.
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::pt(4, 4, 3);
	spec.studyTime = "110000";
	spec.acquisitionTimes = {"100010", "100000", "100020"};
	spec.extra = [](DcmDataset& d, int) {
		d.putAndInsertString(DCM_PatientWeight, "70");
		addRadiopharmaceuticals(d, {startingAt("090000", nullptr), startingAt("093000", nullptr)});
	};
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (int k = 0; k < spec.numSlices(); ++k)
		datasets.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k)));

	// The loader groups the three slices into one set. The reference time is the earliest
	// acquisition over all slices, 10:00:00, not the first slice's 10:00:10. With starts at 09:00
	// and 09:30 that gives 3600 s and 1800 s.
	DicomLoader loader(datasets, nullptr, {});
	std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(mappingsOf(*sets.front()), (std::vector<Mapping>{suv(70, 6586.2, 3.7e8, 3600), suv(70, 6586.2, 3.7e8, 1800)}));

	// The same series acquired before it was made: the series start counts, whatever the slices say.
	spec.studyTime = "095900";
	spec.acquisitionTimes = {"100010", "100000", "100020"};
	datasets.clear();
	for (int k = 0; k < spec.numSlices(); ++k)
		datasets.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k)));
	DicomLoader original(datasets, nullptr, {});
	sets = original.loadImages();
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(mappingsOf(*sets.front()), (std::vector<Mapping>{suv(70, 6586.2, 3.7e8, 3540), suv(70, 6586.2, 3.7e8, 1740)}));
}

TEST(RealWorldValueMappingExtension, RefusedStandardizedUptakeIsReported)
{
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::pt(4, 4, 1);
	spec.extra = [](DcmDataset& d, int) {
		d.putAndInsertString(DCM_PatientWeight, "70");
		DcmItem& i = TestSupport::appendItem(d, DCM_RadiopharmaceuticalInformationSequence);
		i.putAndInsertString(DCM_RadionuclideHalfLife, "6586.2");
		i.putAndInsertString(DCM_RadionuclideTotalDose, "3.7e8");
		i.putAndInsertString(DCM_RadiopharmaceuticalStartTime, "100000");
		i.putAndInsertString(DCM_RadiopharmaceuticalStopTime, "103000");
	};
	IodOver target(TestSupport::makeSliceDataset(spec, 0));
	auto set = oneImage();
	RealWorldValueMappingExtension extension;
	Errors errors(extension);
	RefuseMappings refuse;
	extension.load(frameAt(*target.iod, 0, 0), *set);
	// A refused uptake mapping reports the same message as a refused linear one, tagged with the
	// Real World Value Mapping Sequence.
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].message, refused);
	EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(DCM_RealWorldValueMappingSequence));
}

TEST(RealWorldValueMappingExtension, LoadsOnlyAndClonesAsACopy)
{
	RealWorldValueMappingExtension extension;
	extension.enabled = false;
	extension.registerError(Dicom::Error::InvalidValue, Dicom::Error::Minor, "buffered");
	// The clone copies the disabled flag and the buffered error. showInWriterUI is false because
	// the extension only loads.
	std::unique_ptr<Dicom::Extension> copy = extension.clone();
	EXPECT_EQ(copy->name(), "Real World Value Mapping");
	EXPECT_FALSE(copy->showInWriterUI());
	EXPECT_FALSE(copy->enabled);
	EXPECT_EQ(copy->bufferedErrors().size(), 1u);
}
