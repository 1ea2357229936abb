// The strict profile over every DICOM file pydicom ships (test_files and charset_files): nothing
// the profile removes, empties or replaces keeps its original value anywhere in the dataset, no
// such value of 6 or more characters turns up in any text element, and every result still
// serialises and parses.

#include <Dicom/DicomAnonymization.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
namespace fs = std::filesystem;

namespace
{
	// This is a fixed install location of pydicom's data; when neither folder exists the test
	// fails instead of being skipped.
	fs::path const pydicomData = "/usr/lib/python3/dist-packages/pydicom/data";

	bool isPrivateOrCurve(Uint16 group)
	{
		// Odd groups are private except 0001, 0003, 0005, 0007 and FFFF. Groups 50xx are curve
		// data: 0x5002 >> 8 is 0x50, so it counts, while 0x0009 counts as private and 0x0007 does
		// not.
		bool const isPrivate = (group & 1) != 0 && group != 0x0001 && group != 0x0003 && group != 0x0005 &&
		                       group != 0x0007 && group != 0xFFFF;
		return isPrivate || (group >> 8) == 0x50;
	}

	// Only these VRs are scanned for copied originals; binary and numeric VRs can hold no readable
	// fragment.
	bool isTextVr(DcmEVR vr)
	{
		switch (vr)
		{
			case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
			case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC:
			case EVR_UI: case EVR_UR: case EVR_UT:
				return true;
			default:
				return false;
		}
	}

	// The walk is depth first, and each element is visited before the items of a sequence are
	// entered, so the visitor sees a sequence before its contents.
	void forEachElement(DcmItem& item, std::function<void(DcmElement&)> const& visit)
	{
		for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object))
		{
			auto* element = dynamic_cast<DcmElement*>(object);
			if (!element)
				continue;
			visit(*element);
			if (element->ident() != EVR_SQ)
				continue;
			auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
			for (DcmObject* child = sequence.nextInContainer(nullptr); child; child = sequence.nextInContainer(child))
				if (auto* childItem = dynamic_cast<DcmItem*>(child))
					forEachElement(*childItem, visit);
		}
	}

	// The stored bytes of a text element, padding included.
	std::string rawText(DcmElement& element)
	{
		char* value = nullptr;
		if (element.getString(value).bad() || !value)
			return {};
		// The length comes from getLength, so padding and embedded zero bytes are kept instead of
		// the text ending at the first NUL.
		return std::string(value, element.getLength());
	}

	std::string valueText(DcmElement& element)
	{
		OFString value;
		// With normalisation on, all values are joined by backslashes, so a multi-valued element
		// is compared as one whole text.
		element.getOFStringArray(value, OFTrue);
		return value.c_str();
	}

	std::string trimmed(std::string text)
	{
		// Trailing spaces and NULs are removed because they are DICOM padding; leading spaces are
		// removed because a value can start with them.
		while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
			text.pop_back();
		while (!text.empty() && text.front() == ' ')
			text.erase(0, 1);
		return text;
	}

	std::vector<std::string> split(std::string const& text)
	{
		std::vector<std::string> parts;
		std::size_t begin = 0;
		for (;;)
		{
			std::size_t const end = text.find('\\', begin);
			// Each backslash-delimited value is trimmed: "A \B" gives {"A", "B"}, and a trailing
			// backslash gives a final empty part.
			parts.push_back(trimmed(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin)));
			if (end == std::string::npos)
				return parts;
			begin = end + 1;
		}
	}

	// Texts the profile itself writes; an original that is part of one of them is no leak.
	bool isPartOfAReplacement(std::string const& fragment)
	{
		// For example, an original date of "20000101" is a substring of the profile's own date
		// dummy, so it is not reported as left over.
		static char const* const replacements[] = {"000Y", "20000101", "20121212121212.000000", "010101.000000",
		                                           "<anonymised>^^^^", "Patient "};
		for (char const* replacement : replacements)
			if (std::string(replacement).find(fragment) != std::string::npos)
				return true;
		return false;
	}

	bool isReplacementValue(DcmElement& element, std::string const& value)
	{
		// A number here means digits without a leading zero, which is the form the profile's
		// patient numbers take: "12" passes, while "012" and "" do not.
		auto const isNumber = [](std::string const& digits) {
			return !digits.empty() && digits[0] != '0' &&
			       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
		};
		std::string const prefix = "Patient ";
		std::string const suffix = "^^^^";
		DcmTagKey const key = element.getTag().getXTag();
		if (key == DCM_PatientID && isNumber(value))
			return true;
		// The length test requires at least one character between "Patient " and "^^^^": "Patient
		// 7^^^^" is accepted, "Patient ^^^^" is not.
		if (key == DCM_PatientName && value.size() > prefix.size() + suffix.size() && value.rfind(prefix, 0) == 0 &&
		    value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0 &&
		    isNumber(value.substr(prefix.size(), value.size() - prefix.size() - suffix.size())))
			return true;
		if (key == DCM_PatientSex && value == "O")
			return true;
		static std::set<std::string> const dummies = {"000Y", "20000101", "20121212121212.000000", "010101.000000",
		                                              "<anonymised>^^^^", "<anonymised>", "0", "00", "0000"};
		// The dummy values the profile writes by VR may equal an original, for example Patient Sex
		// "O" or Patient Age "000Y", without that being a leak.
		return dummies.count(value) > 0;
	}

	// Actions "X", "X/Z" and "X/Z/U*" all start with X and so count as removals.
	bool isRemoval(std::string const& action) { return action.rfind("X", 0) == 0; }

	std::vector<fs::path> pydicomFiles()
	{
		std::vector<fs::path> files;
		for (char const* folder : {"test_files", "charset_files"})
		{
			fs::path const root = pydicomData / folder;
			if (!fs::is_directory(root))
				continue;
			for (auto const& entry : fs::recursive_directory_iterator(root))
				if (entry.is_regular_file())
					files.push_back(entry.path());
		}
		// Sorting fixes the processing order, so the numbered output files match the same inputs
		// on every run.
		std::sort(files.begin(), files.end());
		return files;
	}
}

TEST(AnonymizationFiles, StrictProfileLeavesNoOriginalValueInPydicomFiles)
{
	std::vector<fs::path> const files = pydicomFiles();
	if (files.empty())
		GTEST_FAIL() << "pydicom's data files are not installed (scripts/install-deps.sh installs them)";
	auto const& profile = tagDeidentificationActionBasicProfile();
	fs::path const output = fs::path(testing::TempDir()) / "anonymized-pydicom";
	fs::create_directories(output);

	int processed = 0;
	for (fs::path const& file : files)
	{
		DcmFileFormat fileFormat;
		if (fileFormat.loadFile(file.c_str()).bad())
			continue;  // not DICOM, or broken beyond what DCMTK reads
		++processed;
		SCOPED_TRACE(file.string());
		DcmDataset& dataset = *fileFormat.getDataset();

		// What the profile treats, per tag, and the text the profile keeps, per tag.
		std::map<TagProxy, std::set<std::string>> originals;
		// These are the parts of at least 6 characters from every treated text element; after
		// anonymisation no text element at any depth may contain one of them.
		std::set<std::string> fragments;
		// This records the raw texts of untreated text elements as they were before the profile
		// ran, for the check that excuses an attribute repeating its own kept value.
		std::map<TagProxy, std::set<std::string>> keptTexts;
		forEachElement(dataset, [&](DcmElement& element) {
			auto const action = profile.find(element.getTag());
			if (action == profile.end())
			{
				if (isTextVr(element.getVR()))
					keptTexts[element.getTag()].insert(rawText(element));
				return;
			}
			// Sequences are skipped here because their items are walked separately. Kept ("K")
			// values may stay as they are, so they are recorded nowhere.
			if (element.ident() == EVR_SQ || action->second == "K")
				return;
			std::string const value = valueText(element);
			if (!value.empty())
				originals[element.getTag()].insert(value);
			if (isTextVr(element.getVR()))
				for (std::string const& part : split(rawText(element)))
					if (part.size() >= 6 && !isPartOfAReplacement(part))
						fragments.insert(part);
		});

		// The last argument is false, and the check below expects every private and curve element
		// to be gone at any depth.
		Utils::anonymize(dataset, AnonymizationProfile::Strict, false);

		forEachElement(dataset, [&](DcmElement& element) {
			DcmTag const& tag = element.getTag();
			std::string const where = tag.toString().c_str();
			EXPECT_FALSE(isPrivateOrCurve(tag.getGroup())) << "private or curve element left: " << where;
			auto const action = profile.find(tag);
			if (action != profile.end())
			{
				EXPECT_FALSE(isRemoval(action->second)) << "removed attribute left: " << where;
				if (element.ident() != EVR_SQ)
				{
					std::string const value = valueText(element);
					// An original that the profile would also write itself, such as a numeric
					// Patient ID equal to its pseudonym, is not a failure.
					if (!value.empty() && originals[tag].count(value) && !isReplacementValue(element, value))
						ADD_FAILURE() << where << " still holds its original value " << value;
				}
			}
			// Without any fragments there is nothing to look for in the text elements.
			if (!isTextVr(element.getVR()) || fragments.empty())
				return;
			std::string const raw = rawText(element);
			// A kept attribute that held this very text before is not a copy of a treated one
			// (Manufacturer equal to Institution Name, Instance Creation Date equal to Study Date).
			bool const keptItself = action == profile.end() && keptTexts[tag].count(raw) > 0;
			for (std::string const& fragment : fragments)
				if (raw.find(fragment) != std::string::npos && !keptItself)
					ADD_FAILURE() << "original value " << fragment << " found in " << where << ": " << raw;
		});

		// Files are named by their processing count (1.dcm, 2.dcm, …), which stays stable because
		// the input list is sorted.
		fs::path const written = output / (std::to_string(processed) + ".dcm");
		ASSERT_TRUE(fileFormat.saveFile(written.c_str()).good());
		DcmFileFormat reread;
		ASSERT_TRUE(reread.loadFile(written.c_str()).good());
		// Only the top-level element count is compared, and a lost nested element would not show
		// up here.
		EXPECT_EQ(reread.getDataset()->card(), dataset.card());
	}
	// Requiring 150 loaded files keeps a partial data install from passing with only a few files
	// checked.
	EXPECT_GE(processed, 150);
	// This line is reached only when no ASSERT aborted the test, so an aborted run leaves its
	// written files in the temporary folder.
	fs::remove_all(output);
}
