// DCMTK's data dictionary as the plug-in sets it up from the entries it was built with: the same
// entries, in the same order, as DCMTK reads from its default text files.

#include <Dicom/DicomDataDictionary.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dchashdi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
	std::string describe(DcmDictEntry const& entry)
	{
		char numbers[96];
		std::snprintf(numbers, sizeof numbers, "(%04x,%04x)-(%04x,%04x) ranges %d/%d VR %d VM %d-%d ", entry.getGroup(),
		              entry.getElement(), entry.getUpperGroup(), entry.getUpperElement(), int(entry.getGroupRangeRestriction()),
		              int(entry.getElementRangeRestriction()), int(entry.getEVR()), entry.getVMMin(), entry.getVMMax());
		auto text = [](char const* s) { return s ? std::string(s) : std::string("(null)"); };
		return numbers + text(entry.getTagName()) + " " + text(entry.getStandardVersion()) + " " + text(entry.getPrivateCreator());
	}

	std::vector<std::string> normalEntries(DcmDataDictionary& dictionary)
	{
		std::vector<std::string> entries;
		for (DcmHashDictIterator it = dictionary.normalBegin(); it != dictionary.normalEnd(); ++it)
			if (*it)
				entries.push_back(describe(**it));
		return entries;
	}

	std::vector<std::string> repeatingEntries(DcmDataDictionary& dictionary)
	{
		std::vector<std::string> entries;
		for (DcmDictEntryListIterator it = dictionary.repeatingBegin(); it != dictionary.repeatingEnd(); ++it)
			entries.push_back(describe(**it));
		return entries;
	}
}

TEST(DataDictionary, BuiltEntriesAreThoseDcmtkReadsFromItsDefaultFilesInItsOrder)
{
	ASSERT_EQ(std::getenv(DCM_DICT_ENVIRONMENT_VARIABLE), nullptr) << "the default files are compared";
	DcmDataDictionary read(OFFalse, OFTrue);
	ASSERT_TRUE(read.isDictionaryLoaded());
	DcmDataDictionary built(OFFalse, OFFalse);
	Tessaron::Dicom::addBuiltDictionaryEntries(built);

	EXPECT_GT(read.numberOfEntries(), 7000);
	EXPECT_EQ(built.numberOfEntries(), read.numberOfEntries());
	EXPECT_EQ(built.numberOfSkeletonEntries(), read.numberOfSkeletonEntries());
	EXPECT_EQ(normalEntries(built), normalEntries(read));
	EXPECT_EQ(repeatingEntries(built), repeatingEntries(read));

	// Lookups that depend on the private creator and on the ranges: a private tag of one creator's
	// spelling, an overlay group, an odd group that is no overlay's.
	for (DcmDataDictionary* dictionary : {&built, &read})
	{
		DcmDictEntry const* philips = dictionary->findEntry(DcmTagKey(0x2001, 0x1003), "Philips Imaging DD 001");
		ASSERT_NE(philips, nullptr);
		EXPECT_STREQ(philips->getTagName(), "DiffusionBFactor");
		DcmDictEntry const* overlay = dictionary->findEntry(DcmTagKey(0x6002, 0x3000), nullptr);
		ASSERT_NE(overlay, nullptr);
		EXPECT_STREQ(overlay->getTagName(), "OverlayData");
		EXPECT_EQ(dictionary->findEntry(DcmTagKey(0x6003, 0x3000), nullptr), nullptr);
	}
}

// The set-up's own entries go in on a thread of their own, which takes the dictionary's lock before
// the set-up returns: a reader right after it finds them, however long they take.
TEST(DataDictionary, WhoeverReadsAfterTheSetUpReturnsFindsItsOwnEntries)
{
	std::thread setUp = Tessaron::Dicom::setUpDataDictionary([](DcmDataDictionary& dictionary) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (!dictionary.findEntry("TessaronLateTestEntry"))
			dictionary.addEntry(new DcmDictEntry(0x4ffd, 0x0f10, EVR_LO, "TessaronLateTestEntry", 1, 1, "private", OFTrue, nullptr));
	});
	DcmDataDictionary const& dictionary = dcmDataDict.rdlock();
	bool const found = dictionary.findEntry("TessaronLateTestEntry") != nullptr;
	dcmDataDict.rdunlock();
	if (setUp.joinable())
		setUp.join();
	EXPECT_TRUE(found);
}
