// References between datasets: frame of reference, Referenced Series Sequence without duplicates,
// clinical trial data, and the warnings of each form; results are checked on files read back
// with DCMTK.

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExport.h>

#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace Tessaron;
using TestSupport::RecordedErrors;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;
using Tessaron::TestSupport::firstText;

namespace
{
	// Both modules as one flag set, so a single call of the dataset or image-set form adds the
	// frame of reference, the series reference and the clinical trial data.
	auto const both = Dicom::ReferenceModules::FrameOfReferenceAndSeries | Dicom::ReferenceModules::ClinicalTrialSubject;

	/// Referenced Series Sequence as series UID → list of (class, instance) in item order;
	/// `items` counts the series items (to see duplicates of a series).
	struct SeriesReferences
	{
		// The map is keyed by Series Instance UID, so two items of one series merge into one entry
		// here and only `items` shows the repeat. Each vector keeps the Referenced Instance
		// Sequence order, so comparisons also check order.
		std::map<std::string, std::vector<std::pair<std::string, std::string>>> series;
		int items = 0;
	};

	/// Saves the dataset and reads the file back with DCMTK, so what is checked is what a reader sees.
	struct WrittenFile
	{
		// gtest's fatal assertions cannot be used in a constructor, so a failed save or load is
		// only recorded. `file` then stays empty, and the checks that follow fail on it.
		WrittenFile(DcmDataset& dataset, TempFolder const& folder, std::string const& name)
		{
			std::filesystem::path const path = folder / name;
			DcmFileFormat out(&dataset);
			// The file is written as explicit VR little endian, whatever syntax the dataset came
			// with.
			EXPECT_TRUE(out.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
			EXPECT_TRUE(file.loadFile(path.c_str()).good());
		}

		// Valid only after the constructor has loaded the file; both accessors read this loaded
		// copy.
		DcmDataset& dataset() { return *file.getDataset(); }

		// Items are read by index until the lookup reports a non-good status. That happens past
		// the last item, or at once when the sequence is absent, which gives an empty result with
		// items 0.
		SeriesReferences references()
		{
			SeriesReferences result;
			DcmItem* seriesItem = nullptr;
			for (unsigned long i = 0; dataset().findAndGetSequenceItem(DCM_ReferencedSeriesSequence, seriesItem, static_cast<int>(i)).good();
			     ++i)
			{
				++result.items;
				auto& instances = result.series[firstText(*seriesItem, DCM_SeriesInstanceUID)];
				DcmItem* instanceItem = nullptr;
				for (unsigned long j = 0;
				     seriesItem->findAndGetSequenceItem(DCM_ReferencedInstanceSequence, instanceItem, static_cast<int>(j)).good(); ++j)
					instances.emplace_back(firstText(*instanceItem, DCM_ReferencedSOPClassUID), firstText(*instanceItem, DCM_ReferencedSOPInstanceUID));
			}
			return result;
		}

		// Holds what was read back; dataset() and references() both work on it.
		DcmFileFormat file;
	};

	/// Three CT slices of one series; the first carries clinical trial data when asked.
	std::vector<std::unique_ptr<DcmDataset>> sourceSlices(SeriesSpec const& spec, bool clinicalTrial)
	{
		std::vector<std::unique_ptr<DcmDataset>> slices;
		// One dataset per slice, from the shared fixture, in slice order.
		for (int k = 0; k < spec.numSlices(); ++k)
			slices.push_back(TestSupport::makeSliceDataset(spec, k));
		// Only the first slice gets trial attributes. Targets are expected to receive them anyway,
		// so they are read from the first reference.
		if (clinicalTrial)
		{
			slices.front()->putAndInsertString(DCM_ClinicalTrialSponsorName, "Sponsor Inc");
			slices.front()->putAndInsertString(DCM_ClinicalTrialProtocolID, "PROT-7");
		}
		return slices;
	}

	// Non-owning pointers for addReference; the unique_ptrs must outlive every use of them.
	std::vector<DcmDataset*> raw(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
	{
		std::vector<DcmDataset*> pointers;
		for (auto const& d : datasets)
			pointers.push_back(d.get());
		return pointers;
	}

	// The expected Referenced Instance Sequence content: (SOP Class UID, SOP Instance UID) of each
	// slice, in slice order.
	std::vector<std::pair<std::string, std::string>> instancesOf(std::vector<std::unique_ptr<DcmDataset>> const& slices)
	{
		std::vector<std::pair<std::string, std::string>> pairs;
		for (auto const& s : slices)
			pairs.emplace_back(firstText(*s, DCM_SOPClassUID), firstText(*s, DCM_SOPInstanceUID));
		return pairs;
	}
}

TEST(AddReference, DatasetsGetFrameSeriesAndTrialOnceEvenWhenAddedTwice)
{
	SeriesSpec const spec = SeriesSpec::ct(2, 2, 3).seedUids(41);
	auto const sources = sourceSlices(spec, true);
	std::vector<std::unique_ptr<DcmDataset>> targets;
	targets.push_back(std::make_unique<DcmDataset>());
	targets.push_back(std::make_unique<DcmDataset>());

	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	// A null target at position 1 gives {t0, nullptr, t1}. The calls must pass over it without
	// recording an error.
	std::vector<DcmDataset*> withNull = raw(targets);
	withNull.insert(withNull.begin() + 1, nullptr);
	Dicom::addReference(both, withNull, raw(sources), recorder);
	// The repeated call must add nothing. A second series item or a repeated instance would make
	// items exceed 1 or the instance list longer.
	Dicom::addReference(both, withNull, raw(sources), recorder);
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();

	TempFolder folder("tessaron-reference");
	for (std::size_t i = 0; i < targets.size(); ++i)
	{
		WrittenFile written(*targets[i], folder, "target" + std::to_string(i));
		EXPECT_EQ(firstText(written.dataset(), DCM_FrameOfReferenceUID), spec.frameOfReferenceUid);
		EXPECT_EQ(firstText(written.dataset(), DCM_ClinicalTrialSponsorName), "Sponsor Inc");
		EXPECT_EQ(firstText(written.dataset(), DCM_ClinicalTrialProtocolID), "PROT-7");
		SeriesReferences const refs = written.references();
		// items 1 proves that the second call reused the series item made by the first.
		EXPECT_EQ(refs.items, 1);
		ASSERT_EQ(refs.series.count(spec.seriesInstanceUid), 1u);
		EXPECT_EQ(refs.series.at(spec.seriesInstanceUid), instancesOf(sources));
	}
}

TEST(AddReference, ExistingSeriesItemGetsOnlyMissingInstancesAndOtherSeriesStay)
{
	DcmDataset target;
	DcmItem* other = nullptr;
	// Index -2 makes findOrCreateSequenceItem append a new item, so the target starts with two
	// series items.
	ASSERT_TRUE(target.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, other, -2).good());
	other->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.9");
	DcmItem* mine = nullptr;
	ASSERT_TRUE(target.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, mine, -2).good());
	mine->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4");
	// This existing instance equals the first argument instance, so it must not be added a second
	// time.
	DcmItem* known = nullptr;
	ASSERT_TRUE(mine->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, known, -2).good());
	known->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
	known->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.4.1");

	Dicom::AddReferenceArgs args;
	args.modules = Dicom::ReferenceModules::FrameOfReferenceAndSeries;
	args.frameOfReferenceUID = "1.2.3.100";
	args.seriesInstanceUID = "1.2.3.4";
	// The consecutive duplicate and the one already present must not appear twice.
	args.instances = {{"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.1"},
	                  {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.2"},
	                  {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.2"}};
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	Dicom::addReference({&target}, args, recorder);
	args.seriesInstanceUID = "1.2.3.5";
	// A new series UID creates a third item, holding the same instances with their duplicates
	// dropped.
	Dicom::addReference({&target}, args, recorder);
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();

	TempFolder folder("tessaron-reference");
	WrittenFile written(target, folder, "target");
	SeriesReferences const refs = written.references();
	EXPECT_EQ(refs.items, 3);
	// at() throws if the series is missing. Empty shows that the other series item gained no
	// instances.
	EXPECT_TRUE(refs.series.at("1.2.3.9").empty());
	std::vector<std::pair<std::string, std::string>> const expected = {{"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.1"},
	                                                                   {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.2"}};
	EXPECT_EQ(refs.series.at("1.2.3.4"), expected);
	EXPECT_EQ(refs.series.at("1.2.3.5"), expected);
	EXPECT_EQ(firstText(written.dataset(), DCM_FrameOfReferenceUID), "1.2.3.100");
}

// The frame-of-reference rules of the explicit form, one row per situation.
TEST(AddReference, FrameOfReferenceIsSharedKeptOrWarnedAbout)
{
	struct Case
	{
		char const* what;
		std::string given;          // the arguments' frame of reference
		std::string own;            // the second target's own frame ("" none)
		std::size_t code3, code17;  // warnings expected
		bool ownKept;
	};
	Case const cases[] = {
	    {"generated, target with its own frame keeps it silently", "", "1.2.3.77", 1, 0, true},
	    {"given equal to the target's", "1.2.3.77", "1.2.3.77", 0, 0, true},
	    {"given differs from the target's", "1.2.3.88", "1.2.3.77", 0, 1, true},
	    {"generated, targets without frames", "", "", 1, 0, false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Only `second` ever has a frame of its own; `first` and `third` always receive the shared
		// one.
		DcmDataset first, second, third;
		if (!c.own.empty())
			second.putAndInsertString(DCM_FrameOfReferenceUID, c.own.c_str());
		Dicom::AddReferenceArgs args;
		args.modules = Dicom::ReferenceModules::FrameOfReferenceAndSeries;
		args.frameOfReferenceUID = c.given;
		args.seriesInstanceUID = "1.2.3.4";
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::addReference({&first, &second, &third}, args, recorder);

		EXPECT_EQ(errors.count(Dicom::Error::UnsupportedValue, Dicom::Error::Warning), c.code3);
		EXPECT_EQ(errors.count(Dicom::Error::InconsistentInput, Dicom::Error::Warning), c.code17);
		// Every expected warning must carry the Frame of Reference UID tag, no other.
		EXPECT_EQ(errors.withTag(DCM_FrameOfReferenceUID).size(), c.code3 + c.code17);
		std::string const frame = firstText(first, DCM_FrameOfReferenceUID);
		EXPECT_FALSE(frame.empty());
		if (!c.given.empty())
			EXPECT_EQ(frame, c.given);
		else
			EXPECT_EQ(frame.rfind("1.2.276.0.7230010.3.1.4.", 0), 0u) << frame;
		EXPECT_EQ(firstText(third, DCM_FrameOfReferenceUID), frame);
		// In the last row own is empty and ownKept is false, so `second` must hold the shared
		// frame too.
		EXPECT_EQ(firstText(second, DCM_FrameOfReferenceUID), c.ownKept ? c.own : frame);
		// The series reference is added even where the frame of reference stays.
		DcmItem* seriesItem = nullptr;
		ASSERT_TRUE(second.findAndGetSequenceItem(DCM_ReferencedSeriesSequence, seriesItem, 0).good());
		EXPECT_EQ(firstText(*seriesItem, DCM_SeriesInstanceUID), "1.2.3.4");
	}
}

// The dataset form's checks on the references, one row per fault.
TEST(AddReference, InconsistentReferenceDatasetsAreWarnedAbout)
{
	struct Case
	{
		char const* what;
		std::function<void(std::vector<std::unique_ptr<DcmDataset>>&)> spoil;
		DcmTagKey tag;
		// Whether the frame and series reference are still written despite the warning. A
		// differing frame only warns; a differing series or a missing SOP UID blocks both.
		bool seriesAdded;
	};
	Case const cases[] = {
	    {"second of another frame", [](auto& s) { s[1]->putAndInsertString(DCM_FrameOfReferenceUID, "1.2.3.66"); },
	     DCM_FrameOfReferenceUID, true},
	    {"second of another series", [](auto& s) { s[1]->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.67"); },
	     DCM_SeriesInstanceUID, false},
	    {"third without SOP class", [](auto& s) { delete s[2]->remove(DCM_SOPClassUID); }, DCM_SOPClassUID, false},
	    {"third without SOP instance", [](auto& s) { delete s[2]->remove(DCM_SOPInstanceUID); }, DCM_SOPInstanceUID, false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		SeriesSpec const spec = SeriesSpec::ct(2, 2, 3).seedUids(42);
		auto sources = sourceSlices(spec, true);
		// Captured before spoil runs, so the expected instances are those of the unspoiled slices.
		auto const expectedInstances = instancesOf(sources);
		c.spoil(sources);
		DcmDataset target;
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::addReference(both, {&target}, raw(sources), recorder);

		// Each row must produce exactly one warning, tagged with the attribute that was spoiled.
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].code, Dicom::Error::InconsistentInput);
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
		EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(c.tag));
		// Clinical trial data come from the first reference whatever happened to the series.
		EXPECT_EQ(firstText(target, DCM_ClinicalTrialSponsorName), "Sponsor Inc");
		if (c.seriesAdded)
		{
			EXPECT_EQ(firstText(target, DCM_FrameOfReferenceUID), spec.frameOfReferenceUid);
			TempFolder folder("tessaron-reference");
			WrittenFile written(target, folder, "target");
			// A differing frame on the second slice does not change which instances are listed.
			EXPECT_EQ(written.references().series.at(spec.seriesInstanceUid), expectedInstances);
		}
		else
		{
			// A refused reference writes neither the frame nor the series sequence, but the trial
			// data checked above are still written.
			EXPECT_FALSE(target.tagExists(DCM_FrameOfReferenceUID));
			EXPECT_FALSE(target.tagExists(DCM_ReferencedSeriesSequence));
		}
	}
}

TEST(AddReference, ImageSetGivesItsSeriesAndTheInstancesOfItsSourceComponents)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < 3; ++i)
		set->add(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::Short, 2, 2, 2)));
	auto* info = set->components().getOrCreate<ImageInfoDataComponent>();
	info->seriesInstanceUid = "1.2.3.4";
	info->frameOfReferenceUid = "1.2.3.5";
	auto* trial = set->components().getOrCreate<Dicom::ClinicalTrialSubjectDataComponent>();
	trial->sponsorName.setValue("Sponsor Inc");
	// Image 1 has no source information; image 2 one empty UID at index 1.
	auto* source0 = set->elementwiseComponents().mutableComponents(0).getOrCreate<Dicom::SourceInfoComponent>();
	source0->sopClassUIDs = {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"};
	source0->sopInstanceUIDs = {"1.2.3.4.1", "1.2.3.4.2"};
	auto* source2 = set->elementwiseComponents().mutableComponents(2).getOrCreate<Dicom::SourceInfoComponent>();
	source2->sopClassUIDs = {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"};
	// The empty instance UID at index 1 is skipped. Expected is therefore image 0's two instances,
	// then image 2's one, in image order.
	source2->sopInstanceUIDs = {"1.2.3.4.5", ""};

	DcmDataset target;
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	Dicom::addReference(both, {&target}, *set, recorder);
	// The only message comes from image 1 lacking a SourceInfoComponent.
	EXPECT_EQ(errors.withMessage("The referenced dataset does not contain one Dicom::SourceInfoComponent per image. "
	                             "References might be incomplete."),
	          1u)
	    << errors.describe();
	// A total of one error shows that the skipped empty UID produced no error of its own.
	EXPECT_EQ(errors.errors.size(), 1u) << errors.describe();

	TempFolder folder("tessaron-reference");
	WrittenFile written(target, folder, "target");
	EXPECT_EQ(firstText(written.dataset(), DCM_FrameOfReferenceUID), "1.2.3.5");
	EXPECT_EQ(firstText(written.dataset(), DCM_ClinicalTrialSponsorName), "Sponsor Inc");
	std::vector<std::pair<std::string, std::string>> const expected = {{"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.1"},
	                                                                   {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.2"},
	                                                                   {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.5"}};
	// The series key comes from the set's ImageInfoDataComponent, not from the source components.
	EXPECT_EQ(written.references().series.at("1.2.3.4"), expected);
}

TEST(AddReference, ImageSetWithoutUsableInformationAddsNothing)
{
	struct Case
	{
		char const* what;
		bool info, source;
		Flags<Dicom::ReferenceModules> modules;
		std::size_t warnings;
	};
	// Missing image info or missing source info each give one InconsistentInput warning, and both
	// give two. A module selection that needs nothing present, or none at all, gives no warning.
	Case const cases[] = {
	    {"no image information", false, true, both, 1},
	    {"no source information", true, false, both, 1},
	    {"neither", false, false, both, 2},
	    {"clinical trial only, none present", true, true, Dicom::ReferenceModules::ClinicalTrialSubject, 0},
	    {"no module", true, true, {}, 0},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A single 2x2x1 image, so one SourceInfoComponent at index 0 covers the whole set.
		SharedImageSet set(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::Short, 2, 2, 1)));
		if (c.info)
		{
			auto* info = set.components().getOrCreate<ImageInfoDataComponent>();
			info->seriesInstanceUid = "1.2.3.4";
			info->frameOfReferenceUid = "1.2.3.5";
		}
		if (c.source)
		{
			auto* source = set.elementwiseComponents().mutableComponents(0).getOrCreate<Dicom::SourceInfoComponent>();
			source->sopClassUIDs = {"1.2.840.10008.5.1.4.1.1.2"};
			source->sopInstanceUIDs = {"1.2.3.4.1"};
		}
		DcmDataset target;
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::addReference(c.modules, {&target}, set, recorder);
		EXPECT_EQ(errors.count(Dicom::Error::InconsistentInput, Dicom::Error::Warning), c.warnings) << errors.describe();
		EXPECT_EQ(errors.errors.size(), c.warnings);
		// card() 0: in every row the target receives no element at all. So one missing piece keeps
		// the frame out as well, and not only the series reference.
		EXPECT_EQ(target.card(), 0u);
	}
}
