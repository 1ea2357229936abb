#include "ExtensionTestFrames.h"

#include <Dicom/RealWorldValueMappingExtension.h>

#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::ExtensionTest;
using Dicom::RealWorldValueMappingExtension;
using Mapping = RealWorldMappingDataComponent::Mapping;

namespace
{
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

	std::vector<Mapping> mappingsOf(SharedImageSet const& set)
	{
		auto const* component = set.components().get<RealWorldMappingDataComponent>();
		return component ? component->mappings() : std::vector<Mapping>();
	}

	std::unique_ptr<SharedImageSet> oneImage(int slices = 1)
	{
		return imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4, slices));
	}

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
	extension.load(frameAt(*classic.iod, 0, 0), *classicSet);
	EXPECT_EQ(classicSet->components().get<RealWorldMappingDataComponent>(), nullptr);

	// The shared group's mapping counts, on the first frame only.
	TestSupport::MultiFrameSpec enhanced = TestSupport::MultiFrameSpec::enhancedMR(4, 4, 3);
	enhanced.sharedExtra = [](DcmItem& group) { addMapping(group, {"1", {}, {}, "UCUM", 2.0, -5.0}); };
	IodOver shared(TestSupport::makeMultiFrameDataset(enhanced));
	auto sharedSet = oneImage(3);
	extension.load(frameAt(*shared.iod, 0, 1, 1), *sharedSet);
	extension.load(frameAt(*shared.iod, 1, 0, 0), *sharedSet);
	EXPECT_TRUE(mappingsOf(*sharedSet).empty());
	extension.load(frameAt(*shared.iod, 0, 0, 0), *sharedSet);
	EXPECT_EQ(mappingsOf(*sharedSet), std::vector<Mapping>{linear("", -5.0, 2.0)});

	// Without a shared mapping, frame 0 looks into the first per-frame group.
	enhanced.sharedExtra = nullptr;
	enhanced.perFrameExtra = [](DcmItem& group, int frame) {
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
	EXPECT_NO_THROW(extension.load(frameAt(*noShared.iod, 0, 0, 0), *set));

	// A shared group without mapping and no per-frame group: the range-tested access throws.
	spec.perFrameItemCount = 0;
	IodOver noPerFrame(TestSupport::makeMultiFrameDataset(spec));
	ASSERT_NE(noPerFrame.iod, nullptr);
	EXPECT_THROW(extension.load(frameAt(*noPerFrame.iod, 0, 0, 0), *set), std::out_of_range);
	EXPECT_TRUE(mappingsOf(*set).empty());
}

TEST(RealWorldValueMappingExtension, PetGivesStandardizedUptakeMappings)
{
	struct Radiopharmaceutical
	{
		char const* halfLife = "6586.2";
		char const* totalDose = "3.7e8";
		char const* startTime = nullptr;
		char const* stopTime = nullptr;
		char const* startDateTime = nullptr;
		char const* stopDateTime = nullptr;
	};
	struct Case
	{
		char const* name;
		char const* weight;                          // null: not written
		char const* acquisitionDateTime;             // null: not written
		char const* acquisitionTime;                 // null: removed
		std::vector<Radiopharmaceutical> items;
		std::vector<Mapping> mappings;
		std::vector<std::pair<std::string, Dicom::TagProxy>> errors;
		bool usesAcquisition = false;
		char const* sopClassUid = nullptr;          // null: PET Image Storage
	};
	auto item = [](char const* startTime, char const* stopTime, char const* startDateTime, char const* stopDateTime) {
		Radiopharmaceutical r;
		r.startTime = startTime;
		r.stopTime = stopTime;
		r.startDateTime = startDateTime;
		r.stopDateTime = stopDateTime;
		return r;
	};
	Radiopharmaceutical noHalfLife = item(nullptr, nullptr, "20240102090000", "20240102100000");
	noHalfLife.halfLife = nullptr;
	Radiopharmaceutical negativeDose = item(nullptr, nullptr, "20240102090000", "20240102100000");
	negativeDose.totalDose = "-1";
	std::string const noTimes =
	    "Could not determine a start and end time for the RadiopharmaceuticalInformationSequence. No value mapping will be loaded.";
	std::string const zero = "The time difference in the RadiopharmaceuticalInformationSequence is 0. The value mapping is probably incorrect.";
	Dicom::TagProxy const sequenceTag(DCM_RadiopharmaceuticalInformationSequence);

	std::vector<Case> const cases{
	    {"date-times", "70", nullptr, "101500", {item(nullptr, nullptr, "20240102090000", "20240102100000")},
	     {suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"date-times cut to milliseconds", "70", nullptr, "101500",
	     {item(nullptr, nullptr, "20240102090000", "20240102090000.0005")}, {suv(70, 6586.2, 3.7e8, 0)},
	     {{zero, sequenceTag}}},
	    {"times", "70", nullptr, "101500", {item("100000", "103015.5", nullptr, nullptr)}, {suv(70, 6586.2, 3.7e8, 1815)}, {}},
	    {"stop from acquisition date-time", "70", "20240102093000", "101500",
	     {item(nullptr, nullptr, "20240102090000", nullptr)}, {suv(70, 6586.2, 3.7e8, 1800)}, {}, true},
	    {"stop from acquisition time", "70", nullptr, "101500", {item("100000", nullptr, nullptr, nullptr)},
	     {suv(70, 6586.2, 3.7e8, 900)}, {}, true},
	    {"negative weight goes on", "-70", nullptr, "101500", {item("100000", "103000", nullptr, nullptr)},
	     {suv(-70, 6586.2, 3.7e8, 1800)}, {}},
	    {"two items", "70", nullptr, "101500",
	     {item("100000", "103000", nullptr, nullptr), item("100000", "110000", nullptr, nullptr)},
	     {suv(70, 6586.2, 3.7e8, 1800), suv(70, 6586.2, 3.7e8, 3600)}, {}},
	    {"no weight", nullptr, nullptr, "101500", {item("100000", "103000", nullptr, nullptr)}, {},
	     {{"RadiopharmaceuticalInformationSequence is not loaded because PatientWeight is missing.", DCM_PatientWeight}}},
	    {"zero weight", "0", nullptr, "101500", {item("100000", "103000", nullptr, nullptr)}, {},
	     {{"RadiopharmaceuticalInformationSequence is not loaded because PatientWeight is missing.", DCM_PatientWeight}}},
	    {"no half life", "70", nullptr, "101500", {noHalfLife, item("100000", "103000", nullptr, nullptr)},
	     {suv(70, 6586.2, 3.7e8, 1800)},
	     {{"RadionuclideHalfLife is invalid or missing. No value mapping will be loaded.", DCM_RadionuclideHalfLife}}},
	    {"negative dose", "70", nullptr, "101500", {negativeDose}, {},
	     {{"RadionuclideTotalDose is invalid or missing. No value mapping will be loaded.", DCM_RadionuclideTotalDose}}},
	    {"no times", "70", nullptr, nullptr, {item("100000", nullptr, nullptr, nullptr)}, {}, {{noTimes, sequenceTag}}},
	    {"zero difference", "70", nullptr, "101500", {item("100000", "100000", nullptr, nullptr)},
	     {suv(70, 6586.2, 3.7e8, 0)}, {{zero, sequenceTag}}},
	    {"not PET", "70", nullptr, "101500", {item("100000", "103000", nullptr, nullptr)}, {}, {}, false,
	     "1.2.840.10008.5.1.4.1.1.2"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::pt(4, 4, 1);
		if (c.sopClassUid)
			spec.sopClassUid = c.sopClassUid;
		spec.acquisitionTimes = {c.acquisitionTime ? c.acquisitionTime : "101500"};
		spec.extra = [&](DcmDataset& d, int) {
			if (!c.acquisitionTime)
				d.findAndDeleteElement(DCM_AcquisitionTime);
			if (c.weight)
				d.putAndInsertString(DCM_PatientWeight, c.weight);
			if (c.acquisitionDateTime)
				d.putAndInsertString(DCM_AcquisitionDateTime, c.acquisitionDateTime);
			for (Radiopharmaceutical const& r : c.items)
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
		};
		IodOver target(TestSupport::makeSliceDataset(spec, 0));
		auto set = oneImage();
		RealWorldValueMappingExtension extension;
		Errors errors(extension);
		CapturingLogSink log;

		extension.load(frameAt(*target.iod, 0, 1), *set);
		EXPECT_TRUE(mappingsOf(*set).empty());
		extension.load(frameAt(*target.iod, 0, 0), *set);

		EXPECT_EQ(mappingsOf(*set), c.mappings);
		ASSERT_EQ(errors.errors.size(), c.errors.size()) << errors.describe();
		for (std::size_t i = 0; i < c.errors.size(); ++i)
		{
			EXPECT_EQ(errors.errors[i].message, c.errors[i].first);
			EXPECT_EQ(errors.errors[i].tag, c.errors[i].second);
			EXPECT_EQ(errors.errors[i].code, Dicom::Error::InvalidValue);
			EXPECT_EQ(errors.errors[i].type, Dicom::Error::Minor);
		}
		EXPECT_EQ(log.contains(Log::Debug, "DICOM", "Using AcquisitionTime because RadiopharmaceuticalStopTime was empty"),
		          c.usesAcquisition);
	}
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
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].message, refused);
	EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(DCM_RealWorldValueMappingSequence));
}

TEST(RealWorldValueMappingExtension, LoadsOnlyAndClonesAsACopy)
{
	RealWorldValueMappingExtension extension;
	extension.enabled = false;
	extension.registerError(Dicom::Error::InvalidValue, Dicom::Error::Minor, "buffered");
	std::unique_ptr<Dicom::Extension> copy = extension.clone();
	EXPECT_EQ(copy->name(), "Real World Value Mapping");
	EXPECT_FALSE(copy->showInWriterUI());
	EXPECT_FALSE(copy->enabled);
	EXPECT_EQ(copy->bufferedErrors().size(), 1u);
}
