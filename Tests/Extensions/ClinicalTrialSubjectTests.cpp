// The clinical trial subject component and extension: reading and writing the module with its
// write policies and protocol-ID sequence, persistence, copies, and which frames load and save.

#include "MetadataTestSupport.h"

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/ClinicalTrialSubjectExtension.h>

#include <Host/Core/Properties.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::MetadataTest;
using Dicom::ClinicalTrialSubjectDataComponent;
using Dicom::ClinicalTrialSubjectExtension;
using OtherProtocolID = ClinicalTrialSubjectDataComponent::OtherProtocolID;

namespace
{
	using Strings = std::vector<std::string>;

	// Raw group/element keys for attributes the tests address without a named constant. Wherever
	// the tests insert one, they wrap it in a DcmTag with an explicit VR.
	DcmTagKey const issuerOfProtocolID(0x0012, 0x0022);
	DcmTagKey const otherProtocolIDsSequence(0x0012, 0x0023);
	DcmTagKey const issuerOfSiteID(0x0012, 0x0032);
	DcmTagKey const issuerOfSubjectID(0x0012, 0x0041);
	DcmTagKey const issuerOfSubjectReadingID(0x0012, 0x0043);

	// Compared element by element with configuration()'s parameter names, so both the spelling and
	// the order count. Index i also matches parametersOf()[i], which filled() and the equality
	// test rely on.
	Strings const keys = {"sponsorName", "protocolID", "protocolName", "issuerOfProtocolID", "siteID", "siteName",
	                      "issuerOfSiteID", "subjectID", "issuerOfSubjectID", "subjectReadingID", "issuerOfSubjectReadingID",
	                      "protocolEthicsCommitteeName", "protocolEthicsCommitteeApprovalNumber"};

	/// The thirteen parameters in key order.
	std::vector<Dicom::DicomParameter<std::string>*> parametersOf(ClinicalTrialSubjectDataComponent& c)
	{
		// The pointers refer into c and are valid only while c lives; filled() and the equality
		// test write through them by index.
		return {&c.sponsorName, &c.protocolID, &c.protocolName, &c.issuerOfProtocolID, &c.siteID,
		        &c.siteName, &c.issuerOfSiteID, &c.subjectID, &c.issuerOfSubjectID, &c.subjectReadingID,
		        &c.issuerOfSubjectReadingID, &c.protocolEthicsCommitteeName, &c.protocolEthicsCommitteeApprovalNumber};
	}

	OtherProtocolID otherID(std::string const& id, std::string const& issuer)
	{
		// Builds one entry of otherProtocolIDs from its two texts.
		OtherProtocolID entry;
		entry.protocolID = id;
		entry.issuerOfProtocolID = issuer;
		return entry;
	}

	/// Every text distinct ("value-<key>"), and two other protocol IDs.
	ClinicalTrialSubjectDataComponent filled()
	{
		// Each call builds a fresh component with the same contents, so tests use filled() as a
		// reference value to compare against.
		ClinicalTrialSubjectDataComponent c;
		auto params = parametersOf(c);
		// keys[i] and params[i] line up; for example, i = 0 sets sponsorName to
		// "value-sponsorName".
		for (std::size_t i = 0; i < params.size(); ++i)
			*params[i] = "value-" + keys[i];
		c.otherProtocolIDs = {otherID("P-1", "Issuer A"), otherID("P-2", "Issuer B")};
		return c;
	}

	/// A new last item of the protocol-ID sequence; the tag needs its VR, which the dictionary lacks.
	DcmItem& appendProtocolItem(DcmItem& parent)
	{
		DcmItem* item = nullptr;
		// Item index -2 makes DCMTK create a new item and append it, creating the sequence if
		// needed. EXPECT is used because ASSERT cannot appear in a function that returns a value.
		EXPECT_TRUE(parent.findOrCreateSequenceItem(DcmTag(otherProtocolIDsSequence, EVR_SQ), item, -2).good());
		return *item;
	}

	void putText(DcmItem& item, DcmTag const& tag, std::string const& value)
	{
		// This ASSERT only leaves the helper, not the calling test; the failure is still recorded.
		ASSERT_TRUE(item.putAndInsertString(tag, value.c_str()).good());
	}

	/// Sponsor name and two Other Clinical Trial Protocol IDs items, written as a reader finds them.
	void addSponsorAndTwoProtocols(DcmItem& item)
	{
		putText(item, DCM_ClinicalTrialSponsorName, "Sponsor Inc");
		// Each pass appends a new item, so the items keep the order OTHER-1, OTHER-2 that the load
		// tests check by index.
		for (auto const& [id, issuer] : {std::pair{"OTHER-1", "Registry One"}, std::pair{"OTHER-2", "Registry Two"}})
		{
			DcmItem& entry = appendProtocolItem(item);
			putText(entry, DCM_ClinicalTrialProtocolID, id);
			putText(entry, DcmTag(issuerOfProtocolID, EVR_LO), issuer);
		}
	}

	std::size_t itemCount(DcmItem& item, DcmTagKey const& sequenceTag)
	{
		DcmSequenceOfItems* sequence = nullptr;
		// Zero when the sequence is absent or the lookup fails, so tests can assert on a count
		// without a separate existence check.
		return item.findAndGetSequence(sequenceTag, sequence).good() && sequence ? sequence->card() : 0;
	}

	TEST(ClinicalTrialSubjectComponent, ConfigurationUsesTheExactKeysAndRestoresValuesAndEntries)
	{
		ClinicalTrialSubjectDataComponent const original = filled();
		Properties properties;
		original.configuration(&properties);
		EXPECT_EQ(properties.paramNames(), keys);
		EXPECT_EQ(properties.paramText("issuerOfProtocolID"), "value-issuerOfProtocolID");

		// One sub-block per entry, all under the same name. subProperties() also counting 2 shows
		// that no other sub-blocks are written.
		std::vector<Properties*> blocks = properties.subPropertiesAll("otherProtocolIDs");
		ASSERT_EQ(blocks.size(), 2u);
		EXPECT_EQ(properties.subProperties().size(), 2u);
		// Entry blocks use their own key spelling, which is checked exactly as it stands.
		EXPECT_EQ(blocks[1]->paramNames(), (Strings{"protocolID", "issuerOfprotocolID"}));
		EXPECT_EQ(blocks[1]->paramText("issuerOfprotocolID"), "Issuer B");

		ClinicalTrialSubjectDataComponent restored;
		// A stale entry shows that configure replaces the list instead of appending to it: the
		// size afterwards is 2, not 3.
		restored.otherProtocolIDs = {otherID("stale", "stale")};
		restored.configure(&properties);
		// Equality ignores the entry list (see EqualityLooksAtTheThirteenTextsOnly), so the
		// entries are checked one by one below.
		EXPECT_EQ(restored, original);
		ASSERT_EQ(restored.otherProtocolIDs.size(), 2u);
		EXPECT_EQ(restored.otherProtocolIDs[0].protocolID.value(), "P-1");
		EXPECT_EQ(restored.otherProtocolIDs[1].issuerOfProtocolID.value(), "Issuer B");
		EXPECT_EQ(restored.id(), "Dicom::ClinicalTrialSubjectDataComponent");
	}

	TEST(ClinicalTrialSubjectComponent, ConfigureKeepsAbsentKeysAndNullChangesNothing)
	{
		ClinicalTrialSubjectDataComponent c = filled();
		// A null Properties leaves every text and both entries as they were.
		c.configure(nullptr);
		EXPECT_EQ(c, filled());
		EXPECT_EQ(c.otherProtocolIDs.size(), 2u);

		Properties partial;
		partial.setParam("siteName", std::string("Site North"));
		// Only siteName is present; keys missing from the block leave their parameters untouched.
		c.configure(&partial);
		EXPECT_EQ(c.siteName.value(), "Site North");
		EXPECT_EQ(c.sponsorName.value(), "value-sponsorName");
		EXPECT_TRUE(c.otherProtocolIDs.empty());  // a block without sub-blocks holds no entries
	}

	TEST(ClinicalTrialSubjectComponent, EqualityLooksAtTheThirteenTextsOnly)
	{
		ClinicalTrialSubjectDataComponent const reference = filled();
		// Changing each of the thirteen texts in turn must make both operator!= and equals()
		// report a difference.
		for (std::size_t i = 0; i < keys.size(); ++i)
		{
			ClinicalTrialSubjectDataComponent changed = filled();
			*parametersOf(changed)[i] = "other";
			EXPECT_NE(changed, reference) << keys[i];
			EXPECT_FALSE(changed.equals(reference)) << keys[i];
		}
		// Going from 2 entries to 0 still compares equal, so the entry list takes no part in
		// equality.
		ClinicalTrialSubjectDataComponent otherList = filled();
		otherList.otherProtocolIDs.clear();
		EXPECT_EQ(otherList, reference);
	}

	TEST(ClinicalTrialSubjectComponent, CopiesOwnTheirParameters)
	{
		ClinicalTrialSubjectDataComponent const original = filled();
		std::unique_ptr<DataComponentBase> clone = original.clone();
		// clone() returns the base type; the cast checks that the concrete type survives.
		auto* copy = dynamic_cast<ClinicalTrialSubjectDataComponent*>(clone.get());
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(*copy, original);
		ASSERT_EQ(copy->otherProtocolIDs.size(), 2u);

		// The copy persists its own values, not those of the object it was copied from.
		copy->siteID = "copied site";
		// The change reaches into an entry too, and must show in the copy's persisted sub-block.
		copy->otherProtocolIDs[0].protocolID = "copied protocol";
		Properties properties;
		copy->configuration(&properties);
		EXPECT_EQ(properties.paramText("siteID"), "copied site");
		EXPECT_EQ(properties.subPropertiesAll("otherProtocolIDs")[0]->paramText("protocolID"), "copied protocol");
		// The original keeps its filled() value after the copy changed.
		EXPECT_EQ(original.siteID.value(), "value-siteID");
		// The count equals the number of texts in keys.
		EXPECT_EQ(copy->parameters().size(), 13u);

		ClinicalTrialSubjectDataComponent assigned;
		// assign() from a component of the same type reports success and brings over both texts
		// and entries. issuerOfSiteID keeps the SkipEmpty policy afterwards.
		EXPECT_TRUE(assigned.assign(original));
		EXPECT_EQ(assigned, original);
		EXPECT_EQ(assigned.otherProtocolIDs.size(), 2u);
		EXPECT_EQ(assigned.issuerOfSiteID.policy(), Dicom::WritePolicy::SkipEmpty);
	}

	TEST(ClinicalTrialSubjectComponent, LoadsTextsAndTheProtocolIdSequence)
	{
		DcmDataset dataset;
		addSponsorAndTwoProtocols(dataset);
		putText(dataset, DcmTag(issuerOfSiteID, EVR_LO), "Site Registry");
		putText(dataset, DCM_ClinicalTrialProtocolEthicsCommitteeApprovalNumber, "EC-77");

		// Loading over filled() shows, for each parameter, whether a value was replaced or
		// cleared.
		ClinicalTrialSubjectDataComponent c = filled();
		c.loadFromDicom(dataset);
		EXPECT_EQ(c.sponsorName.value(), "Sponsor Inc");
		EXPECT_EQ(c.issuerOfSiteID.value(), "Site Registry");
		EXPECT_EQ(c.protocolEthicsCommitteeApprovalNumber.value(), "EC-77");
		EXPECT_EQ(c.siteName.value(), "");  // absent attributes return to empty
		EXPECT_EQ(c.protocolID.value(), "");  // the items' protocol IDs are not the module's
		ASSERT_EQ(c.otherProtocolIDs.size(), 2u);
		EXPECT_EQ(c.otherProtocolIDs[0].protocolID.value(), "OTHER-1");
		EXPECT_EQ(c.otherProtocolIDs[0].issuerOfProtocolID.value(), "Registry One");
		EXPECT_EQ(c.otherProtocolIDs[1].protocolID.value(), "OTHER-2");
		EXPECT_EQ(c.otherProtocolIDs[1].issuerOfProtocolID.value(), "Registry Two");
	}

	TEST(ClinicalTrialSubjectComponent, SavesByWritePolicyWithTheSequence)
	{
		DcmDataset source;
		addSponsorAndTwoProtocols(source);
		ClinicalTrialSubjectDataComponent c;
		// Only sponsorName and the two entries hold values after this load.
		c.loadFromDicom(source);

		DcmDataset target;
		c.saveToDicom(target);
		EXPECT_EQ(textOf(target, DCM_ClinicalTrialSponsorName), "Sponsor Inc");
		// Always: empty attributes; SkipEmpty: none.
		for (DcmTagKey const& tag : {DCM_ClinicalTrialProtocolID, DCM_ClinicalTrialProtocolName, DCM_ClinicalTrialSiteID,
		                             DCM_ClinicalTrialSiteName, DCM_ClinicalTrialSubjectID})
			EXPECT_EQ(textOf(target, tag), "") << DcmTag(tag).getTagName();
		// This loop checks for no value at all, against the empty string the loop above expects;
		// textOf tells absent and present-but-empty apart this way.
		for (DcmTagKey const& tag : {issuerOfProtocolID, issuerOfSiteID, issuerOfSubjectID, DCM_ClinicalTrialSubjectReadingID,
		                             issuerOfSubjectReadingID, DCM_ClinicalTrialProtocolEthicsCommitteeName,
		                             DCM_ClinicalTrialProtocolEthicsCommitteeApprovalNumber})
			EXPECT_FALSE(textOf(target, tag).has_value()) << tag.toString();

		ASSERT_EQ(itemCount(target, otherProtocolIDsSequence), 2u);
		DcmItem* second = nullptr;
		// Index 1 is the second item; its issuer must keep the LO VR on output.
		ASSERT_TRUE(target.findAndGetSequenceItem(otherProtocolIDsSequence, second, 1).good());
		EXPECT_EQ(textOf(*second, DCM_ClinicalTrialProtocolID), "OTHER-2");
		EXPECT_EQ(textOf(*second, issuerOfProtocolID), "Registry Two");
		DcmElement* issuer = nullptr;
		ASSERT_TRUE(second->findAndGetElement(issuerOfProtocolID, issuer).good());
		EXPECT_EQ(issuer->getVR(), EVR_LO);

		// What was written reads back into an equal component with the same entries.
		ClinicalTrialSubjectDataComponent readBack;
		readBack.loadFromDicom(target);
		// Round trip: equality covers the texts, and the entry checks cover the sequence.
		EXPECT_EQ(readBack, c);
		ASSERT_EQ(readBack.otherProtocolIDs.size(), 2u);
		EXPECT_EQ(readBack.otherProtocolIDs[1].issuerOfProtocolID.value(), "Registry Two");
	}

	TEST(ClinicalTrialSubjectComponent, EmptyValuesWriteNothingEvenWithEntries)
	{
		ClinicalTrialSubjectDataComponent c;
		c.otherProtocolIDs = {otherID("P-1", "Issuer")};
		DcmDataset target;
		c.saveToDicom(target);
		// With every text empty, neither the Always-policy texts nor the one entry write anything;
		// card() of 0 means no element was added.
		EXPECT_EQ(target.card(), 0u);
	}

	TEST(ClinicalTrialSubjectComponent, SavingReplacesRemovesAndKeepsSurplusItems)
	{
		DcmDataset target;
		// The target starts with a stale SkipEmpty attribute, a stale Always attribute and three
		// sequence items.
		putText(target, DcmTag(issuerOfSiteID, EVR_LO), "stale issuer");
		putText(target, DCM_ClinicalTrialSiteName, "stale site");
		// Three items, more than the single entry saved below.
		for (int i = 0; i < 3; ++i)
			putText(appendProtocolItem(target), DCM_ClinicalTrialProtocolID,
			        "stale-" + std::to_string(i));

		ClinicalTrialSubjectDataComponent c;
		c.subjectID = "S-1";
		c.otherProtocolIDs = {otherID("P-1", "")};
		c.saveToDicom(target);

		// The empty SkipEmpty attribute is removed rather than left with its stale value.
		EXPECT_FALSE(textOf(target, issuerOfSiteID).has_value());
		// The Always attribute is overwritten with an empty value.
		EXPECT_EQ(textOf(target, DCM_ClinicalTrialSiteName), "");
		EXPECT_EQ(textOf(target, DCM_ClinicalTrialSubjectID), "S-1");
		// Item 0 is rewritten from the entry, while items 1 and 2, beyond the entry count, stay,
		// so the sequence keeps 3 items.
		ASSERT_EQ(itemCount(target, otherProtocolIDsSequence), 3u);
		DcmItem* item = nullptr;
		ASSERT_TRUE(target.findAndGetSequenceItem(otherProtocolIDsSequence, item, 0).good());
		EXPECT_EQ(textOf(*item, DCM_ClinicalTrialProtocolID), "P-1");
		EXPECT_EQ(textOf(*item, issuerOfProtocolID), "");  // Always, also inside the items
		ASSERT_TRUE(target.findAndGetSequenceItem(otherProtocolIDsSequence, item, 2).good());
		// The last surplus item still carries its stale ID.
		EXPECT_EQ(textOf(*item, DCM_ClinicalTrialProtocolID), "stale-2");
	}

	TEST(ClinicalTrialSubjectComponent, LatinOneTextIsReadAsUtf8)
	{
		DcmDataset dataset;
		// Declares Latin-1 for the dataset, so the single byte 0xFC below must come out as the
		// two-byte UTF-8 sequence 0xC3 0xBC.
		putText(dataset, DCM_SpecificCharacterSet, "ISO_IR 100");
		putText(dataset, DCM_ClinicalTrialSponsorName, "M\xFCller Pharma");
		ClinicalTrialSubjectDataComponent c;
		c.loadFromDicom(dataset);
		EXPECT_EQ(c.sponsorName.value(), "M\xC3\xBCller Pharma");
	}

	TEST(ClinicalTrialSubjectComponent, WrittenFileReadsBackWithPydicom)
	{
		TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
		TestSupport::TempFolder folder("clinicaltrial");
		TestSupport::SeriesSpec const spec = TestSupport::SeriesSpec::ct(4, 4, 1);
		// A minimal CT slice gives the file a valid base, to which the module is added before
		// writing.
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
		ClinicalTrialSubjectDataComponent c = filled();
		c.saveToDicom(*dataset);
		std::filesystem::path const file = folder / "trial.dcm";
		TestSupport::writeDataset(*dataset, file);

		// pydicom prints the sponsor, the VR and value of the site issuer and the subject-reading
		// issuer, then each item's ID and issuer. The expected output pins both the values and the
		// item order.
		TestSupport::ToolResult const result = TestSupport::runPython(
		    "import sys, pydicom\n"
		    "d = pydicom.dcmread(sys.argv[1])\n"
		    "print(d.ClinicalTrialSponsorName, d[0x00120032].VR, d[0x00120032].value, d[0x00120043].value)\n"
		    "for item in d[0x00120023].value:\n"
		    "    print(item.ClinicalTrialProtocolID, item[0x00120022].value)\n",
		    {file.string()});
		ASSERT_EQ(result.exitCode, 0) << result.combined();
		// Python's print joins its arguments with single spaces and ends each call with a newline.
		EXPECT_EQ(result.output, "value-sponsorName LO value-issuerOfSiteID value-issuerOfSubjectReadingID\n"
		                         "P-1 Issuer A\nP-2 Issuer B\n");
	}

	TEST(ClinicalTrialSubjectExtension, NameAndCloneKeepingTheFlagAndChannel)
	{
		ClinicalTrialSubjectExtension extension;
		EXPECT_EQ(extension.name(), "Clinical Trial Subject");
		EXPECT_TRUE(extension.showInWriterUI());
		extension.enabled = false;
		// Buffers one error, so the clone's error count shows that the channel was copied.
		extension.registerError(Dicom::Error::InvalidValue, Dicom::Error::Minor, "buffered");

		std::unique_ptr<Dicom::Extension> clone = extension.clone();
		ASSERT_NE(dynamic_cast<ClinicalTrialSubjectExtension*>(clone.get()), nullptr);
		EXPECT_FALSE(clone->enabled);
		EXPECT_EQ(clone->bufferedErrors().size(), 1u);
	}

	TEST(ClinicalTrialSubjectExtension, AttachesAComponentOnlyForModuleTexts)
	{
		struct Case
		{
			char const* what;
			std::function<void(DcmDataset&)> fill;
			bool attached;
		};
		// A component attaches only when at least one module text is present. The protocol
		// sequence alone does not count, but a lone issuer does.
		std::vector<Case> const cases = {
		    {"no module attribute", [](DcmDataset&) {}, false},
		    {"only the protocol-ID sequence",
		     [](DcmDataset& d) { putText(appendProtocolItem(d), DCM_ClinicalTrialProtocolID, "P"); },
		     false},
		    {"sponsor and sequence", [](DcmDataset& d) { addSponsorAndTwoProtocols(d); }, true},
		    {"only an issuer", [](DcmDataset& d) { putText(d, DcmTag(issuerOfSubjectID, EVR_LO), "Issuer"); }, true},
		};
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 2);
		spec.seedUids(401);
		for (Case const& c : cases)
		{
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			for (int k = 0; k < 2; ++k)
			{
				datasets.push_back(TestSupport::makeSliceDataset(spec, k));
				c.fill(*datasets.back());
			}
			// Both slices come from one spec, and the load must group them into exactly one set.
			auto sets = load(datasets, registryWith<ClinicalTrialSubjectExtension>());
			ASSERT_EQ(sets.size(), 1u) << c.what;
			auto const all = sets[0]->components().getAll<ClinicalTrialSubjectDataComponent>();
			ASSERT_EQ(all.size(), c.attached ? 1u : 0u) << c.what;
		}
	}

	TEST(ClinicalTrialSubjectExtension, FirstFrameOnlyAndAnExistingComponentTakesTheNewValues)
	{
		DcmDataset first;
		addSponsorAndTwoProtocols(first);
		// Two IODs over separate datasets: the first carries the sponsor and the sequence, the
		// later one only a different sponsor.
		Dicom::VolumetricImageIOD firstIod(first, ctImageStorage);
		DcmDataset later;
		putText(later, DCM_ClinicalTrialSponsorName, "Later Sponsor");
		Dicom::VolumetricImageIOD laterIod(later, ctImageStorage);

		auto set = imagesOf(2, 2);
		// A component already in the set, holding filled() values. Its address is kept to show
		// that loading updates it in place rather than adding a second one.
		auto held = std::make_unique<ClinicalTrialSubjectDataComponent>(filled());
		ClinicalTrialSubjectDataComponent const* heldPointer = held.get();
		set->components().add(std::move(held));

		ClinicalTrialSubjectExtension const extension;
		for (auto [image, slice] : {std::pair{0, 1}, std::pair{1, 0}})
			EXPECT_TRUE(extension.load(frameAt(laterIod, image, slice), *set).empty());
		EXPECT_EQ(*heldPointer, filled());

		// Image 0, slice 0 loads into the held component; siteID, absent from the dataset, is
		// cleared to empty.
		extension.load(frameAt(firstIod, 0, 0), *set);
		auto const all = set->components().getAll<ClinicalTrialSubjectDataComponent>();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0], heldPointer);
		EXPECT_EQ(all[0]->sponsorName.value(), "Sponsor Inc");
		EXPECT_EQ(all[0]->siteID.value(), "");
		ASSERT_EQ(all[0]->otherProtocolIDs.size(), 2u);
		EXPECT_EQ(all[0]->otherProtocolIDs[0].protocolID.value(), "OTHER-1");
	}

	TEST(ClinicalTrialSubjectExtension, SavesEverySingleFrameDatasetButTheEnhancedOneOnce)
	{
		auto set = imagesOf(2, 2);
		ClinicalTrialSubjectExtension const extension;
		{
			WriterTarget<> target;
			extension.save(frameAt(*target.iod, 0, 0), *set);
			// With no component in the set, save adds nothing beyond a fresh target's own
			// elements.
			EXPECT_EQ(target.dataset->card(), WriterTarget<>().dataset->card());  // no component, nothing
		}
		set->components().add(std::make_unique<ClinicalTrialSubjectDataComponent>(filled()));

		for (int image = 0; image < 2; ++image)
			for (int slice = 0; slice < 2; ++slice)
			{
				WriterTarget<> single;
				extension.save(frameAt(*single.iod, image, slice), *set);
				// Every single-frame dataset receives the module, whatever its image and slice.
				EXPECT_EQ(textOf(*single.dataset, DCM_ClinicalTrialSponsorName), "value-sponsorName") << image << slice;

				WriterTarget<Dicom::EnhancedMultiFrameImageIOD> enhanced(enhancedCtImageStorage);
				// The extra argument, image * 2 + slice, numbers the four frames 0 to 3. Only
				// frame 0 writes, and the other three fresh enhanced targets stay without sponsor
				// and sequence.
				extension.save(frameAt(*enhanced.iod, image, slice, image * 2 + slice), *set);
				bool const first = image == 0 && slice == 0;
				EXPECT_EQ(textOf(*enhanced.dataset, DCM_ClinicalTrialSponsorName).has_value(), first) << image << slice;
				EXPECT_EQ(itemCount(*enhanced.dataset, otherProtocolIDsSequence), first ? 2u : 0u);
			}
	}
}
