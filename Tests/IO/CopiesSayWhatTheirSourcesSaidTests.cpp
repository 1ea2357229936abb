// A written copy says what its sources said: de-identification, burned-in text, slice thickness
// and spacing, acquisition and content times, acquisition numbers, rescale type, frame times, and
// the images it loads as. Sources made here, loaded and saved through the
// writing algorithm to a folder, one file and a PACS (C-STORE to a dcmqrscp), and every written
// file read with pydicom and with our loader.

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace WrittenFiles;
using TestSupport::MultiFrameSpec;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;

namespace
{
	/// The attributes of one written file as pydicom reads them, by keyword; "-" for an absent one.
	/// SliceThickness and RescaleType are looked up at the top level, else in the shared (then
	/// the first per-frame) functional group; FrameTimes and TemporalPositions list every
	/// frame's Frame Content values, comma-separated.
	using Attributes = std::map<std::string, std::string>;

	char const* const readerScript = R"(
import sys, pydicom
def text(item, keyword):
    if item is None or keyword not in item:
        return '-'
    value = item[keyword].value
    if value is None or value == '':
        return ''
    if item[keyword].VR == 'DS':
        values = value if isinstance(value, pydicom.multival.MultiValue) else [value]
        return '\\'.join(repr(float(v)) for v in values)
    if isinstance(value, pydicom.multival.MultiValue):
        return '\\'.join(str(v) for v in value)
    return str(value)
def grouped(ds, sequence, keyword):
    found = text(ds, keyword)
    if found != '-':
        return found
    for groups in ('SharedFunctionalGroupsSequence', 'PerFrameFunctionalGroupsSequence'):
        if groups in ds and len(ds[groups].value) > 0 and sequence in ds[groups].value[0]:
            found = text(ds[groups].value[0][sequence].value[0], keyword)
            if found != '-':
                return found
    return '-'
def nested(item, keyword):
    if keyword in item:
        return text(item, keyword)
    for element in item:
        if element.VR == 'SQ':
            for sub in element.value:
                found = nested(sub, keyword)
                if found != '-':
                    return found
    return '-'
names = sys.argv[1:]
keywords = []
if names and names[0].startswith('--keywords='):
    keywords = [k for k in names[0][len('--keywords='):].split(',') if k]
    names = names[1:]
for name in names:
    ds = pydicom.dcmread(name)
    ds.pixel_array
    fields = {k: text(ds, k) for k in ('SOPClassUID', 'InstanceNumber', 'PatientIdentityRemoved', 'DeidentificationMethod',
                                       'BurnedInAnnotation', 'AcquisitionDate', 'AcquisitionTime', 'AcquisitionNumber',
                                       'FlipAngle', 'MagneticFieldStrength', 'RescaleIntercept', 'RescaleSlope',
                                       'StudyTime', 'SeriesTime', 'ContentDate', 'ContentTime')}
    shared = ds.SharedFunctionalGroupsSequence[0] if 'SharedFunctionalGroupsSequence' in ds else None
    for k in keywords:
        fields[k] = text(ds, k)
        fields['shared.' + k] = nested(shared, k) if shared is not None else '-'
        fields['frames.' + k] = ','.join(nested(f, k) for f in ds.get('PerFrameFunctionalGroupsSequence', [])) or '-'
    if keywords:
        uids = set()
        for element in ds.iterall():
            if element.VR == 'UI' and element.value:
                values = element.value if isinstance(element.value, pydicom.multival.MultiValue) else [element.value]
                uids.update(str(v) for v in values)
        fields['uids'] = ' '.join(sorted(uids))
    fields['SliceThickness'] = grouped(ds, 'PixelMeasuresSequence', 'SliceThickness')
    fields['RescaleType'] = grouped(ds, 'PixelValueTransformationSequence', 'RescaleType')
    times, positions = [], []
    for frame in ds.get('PerFrameFunctionalGroupsSequence', []):
        content = frame.FrameContentSequence[0] if 'FrameContentSequence' in frame else None
        times.append(text(content, 'FrameAcquisitionDateTime'))
        positions.append(text(content, 'TemporalPositionIndex'))
    fields['FrameTimes'] = ','.join(times) or '-'
    fields['TemporalPositions'] = ','.join(positions) or '-'
    print('|'.join(k + '=' + v for k, v in fields.items()))
)";

	/// Every file under `location` (a file, or a folder searched through), sorted; dcmqrscp's
	/// index is not one.
	std::vector<std::filesystem::path> writtenFiles(std::filesystem::path const& location)
	{
		if (std::filesystem::is_regular_file(location))
			return {location};
		std::vector<std::filesystem::path> files;
		for (auto const& entry : std::filesystem::recursive_directory_iterator(location))
			if (entry.is_regular_file() && entry.path().filename() != "index.dat")
				files.push_back(entry.path());
		std::sort(files.begin(), files.end());
		return files;
	}

	/// The attributes of every file, ordered by Instance Number; empty with `failure` set when
	/// pydicom cannot read one. For each of `keywords` also "shared.K" and "frames.K" (its value in
	/// the shared functional group and in every frame's, comma-separated, found in nested items
	/// too), and "uids": every UID the file holds, anywhere, space-separated.
	std::vector<Attributes> readWithPydicom(std::vector<std::filesystem::path> const& files, std::string& failure,
	                                        std::vector<std::string> const& keywords = {})
	{
		std::vector<std::string> args;
		if (!keywords.empty())
		{
			std::string list;
			for (std::string const& keyword : keywords)
				list += keyword + ",";
			args.push_back("--keywords=" + list);
		}
		for (auto const& file : files)
			args.push_back(file.string());
		TestSupport::ToolResult const result = TestSupport::runPython(readerScript, args);
		if (result.exitCode != 0)
		{
			failure = result.combined();
			return {};
		}
		std::vector<Attributes> read;
		std::istringstream lines(result.output);
		for (std::string line; std::getline(lines, line);)
		{
			Attributes attributes;
			std::istringstream fields(line);
			for (std::string field; std::getline(fields, field, '|');)
				attributes[field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
			read.push_back(std::move(attributes));
		}
		std::stable_sort(read.begin(), read.end(),
		                 [](Attributes const& a, Attributes const& b) { return std::stoi(a.at("InstanceNumber")) < std::stoi(b.at("InstanceNumber")); });
		return read;
	}

	enum class Road
	{
		Folder,
		OneFile,
		Store
	};

	char const* nameOf(Road road) { return road == Road::Folder ? "folder" : road == Road::OneFile ? "one file" : "C-STORE"; }

	/// What one written file (`index` in Instance Number order, of `count`) must say; keys absent
	/// from it are not checked.
	using Expectation = std::function<Attributes(Road road, std::size_t index, std::size_t count)>;

	struct Case
	{
		char const* name;
		std::function<void(std::filesystem::path const& folder)> writeSource;
		bool strict = false;
		std::size_t slices = 0;
		Expectation expected;
		std::size_t burnedInWarnings = 0;
		/// Warnings that the one enhanced file says Burned In Annotation YES, which its class cannot.
		std::size_t enhancedBurnedInWarnings = 0;
	};

	std::string joined(std::vector<std::string> const& values)
	{
		std::string text;
		for (std::string const& value : values)
			text += (text.empty() ? "" : ",") + value;
		return text;
	}

	/// When the values of the CT's slice `k` were made: a minute after their acquisition.
	std::string ctContentTime(int k) { return "1016" + std::string(k < 10 ? "0" : "") + std::to_string(k); }

	/// A CT whose slices are 5 mm thick at 2.5 mm spacing, with text burned into its pixels.
	SeriesSpec thickCt()
	{
		SeriesSpec spec = SeriesSpec::ct(8, 6, 4);
		spec.seedUids(381);
		for (int k = 0; k < 4; ++k)
			spec.contentTimes.push_back(ctContentTime(k));
		spec.sliceThickness = 5.0;
		spec.spacingBetweenSlices = 2.5;
		spec.rescaleType = "HU";
		spec.extra = [](DcmDataset& dataset, int) { dataset.putAndInsertString(DCM_BurnedInAnnotation, "YES"); };
		return spec;
	}

	constexpr int timePoints = 3;
	constexpr int slicesPerTime = 4;

	/// Every slice of a 4D MR its own Acquisition Time, each time point its own Acquisition Number.
	std::string fourDimensionalTime(int t, int k)
	{
		int const second = 10 * t + k;
		return "1007" + std::string(second < 10 ? "0" : "") + std::to_string(second);
	}

	SeriesSpec fourDimensionalMr()
	{
		SeriesSpec spec = SeriesSpec::mr(6, 5, slicesPerTime);
		spec.seedUids(382);
		spec.sliceThickness = 3.0;
		spec.spacingBetweenSlices = 2.0;
		for (int t = 0; t < timePoints; ++t)
			for (int k = 0; k < slicesPerTime; ++k)
			{
				spec.positions.push_back(Eigen::Vector3d(-4.0, -4.0, 10.0 + 2.0 * k));
				spec.instanceNumbers.push_back(t * slicesPerTime + k + 1);
				spec.acquisitionTimes.push_back(fourDimensionalTime(t, k));
			}
		spec.extra = [](DcmDataset& dataset, int slice) {
			dataset.putAndInsertString(DCM_AcquisitionNumber, std::to_string(slice / slicesPerTime + 1).c_str());
			dataset.putAndInsertString(DCM_FlipAngle, "15");
			dataset.putAndInsertString(DCM_MagneticFieldStrength, "3");
		};
		return spec;
	}

	/// An enhanced MR whose five frames were acquired a second apart.
	MultiFrameSpec enhancedMr()
	{
		MultiFrameSpec spec = MultiFrameSpec::enhancedMR(6, 5, 5);
		spec.image.seedUids(383);
		spec.image.studyTime = "100700";
		spec.image.extra = [](DcmDataset& dataset, int) { dataset.putAndInsertString(DCM_MagneticFieldStrength, "1.5"); };
		spec.sharedExtra = [](DcmItem& shared) {
			TestSupport::appendItem(shared, DCM_MRTimingAndRelatedParametersSequence).putAndInsertString(DCM_FlipAngle, "12");
		};
		return spec;
	}

	int saveThroughTheAlgorithm(SharedImageSet& set, std::string const& target, bool folder, std::vector<Dicom::Error>& errors)
	{
		DicomIoAlgorithm writer(&set, IoAlgorithm::Write, folder);
		writer.setLocation(target);
		writer.compute();
		errors = writer.caughtErrors();
		return writer.status();
	}
}

// Each source saved on each road: every written file, read by pydicom and by our loader, says
// what the source said, and a de-identified source with burned-in text is warned of once a save;
// so is burned-in text in one enhanced file, whose class cannot say it (slice files can: dciodvfy
// finds no error in their Burned In Annotation).
TEST(CopiesSayWhatTheirSourcesSaid, OnTheFolderOneFileAndStoreRoads)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	ScopedSettingsStore settings;
	SeriesSpec const ct = thickCt();
	SeriesSpec const mr = fourDimensionalMr();
	MultiFrameSpec const enhanced = enhancedMr();
	std::string const strictMethod = "Basic Application Level Confidentiality Profile";

	// The CT on every road: its thickness, burned-in text and rescale type; the enhanced file
	// also each frame's acquisition date-time from its slice.
	auto const ctExpectation = [ct](bool strict) -> Expectation {
		return [ct, strict](Road road, std::size_t index, std::size_t) {
			Attributes a{{"SliceThickness", "5.0"}, {"BurnedInAnnotation", "YES"}, {"RescaleType", "HU"},
			             {"PatientIdentityRemoved", strict ? "YES" : "-"},
			             {"DeidentificationMethod", strict ? "Basic Application Level Confidentiality Profile" : "-"}};
			if (road == Road::OneFile && !strict)
			{
				std::vector<std::string> times;
				for (int k = 0; k < ct.numSlices(); ++k)
					times.push_back(ct.studyDate + ct.acquisitionTime(k));
				a["FrameTimes"] = joined(times);
			}
			else if (!strict)
			{
				a["AcquisitionTime"] = ct.acquisitionTime(static_cast<int>(index));
				a["ContentDate"] = ct.studyDate;
				a["ContentTime"] = ctContentTime(static_cast<int>(index));
			}
			else if (road != Road::OneFile)
			{
				// As the profile left them in the loaded sources: never the sources' own.
				a["ContentDate"] = "20000101";
				a["ContentTime"] = "010101.000000";
			}
			return a;
		};
	};
	std::vector<Case> const cases{
	    {"CT", [&](auto const& folder) { TestSupport::writeSeries(ct, folder); }, false, 4, ctExpectation(false), 0, 1},
	    {"CT de-identified", [&](auto const& folder) { TestSupport::writeSeries(ct, folder); }, true, 4, ctExpectation(true), 1, 1},
	    {"4D MR", [&](auto const& folder) { TestSupport::writeSeries(mr, folder); }, false, timePoints * slicesPerTime,
	     [mr](Road road, std::size_t index, std::size_t) {
		     Attributes a{{"SliceThickness", "3.0"}};
		     if (road == Road::OneFile)
		     {
			     std::vector<std::string> times, positions;
			     for (int t = 0; t < timePoints; ++t)
				     for (int k = 0; k < slicesPerTime; ++k)
				     {
					     times.push_back(mr.studyDate + fourDimensionalTime(t, k));
					     positions.push_back(std::to_string(t + 1));
				     }
			     a["FrameTimes"] = joined(times);
			     a["TemporalPositions"] = joined(positions);
		     }
		     else
		     {
			     int const t = static_cast<int>(index) / slicesPerTime, k = static_cast<int>(index) % slicesPerTime;
			     a["AcquisitionTime"] = fourDimensionalTime(t, k);
			     a["ContentDate"] = mr.studyDate;
			     a["ContentTime"] = mr.contentTime(static_cast<int>(index));
			     a["AcquisitionNumber"] = std::to_string(t + 1);
			     a["FlipAngle"] = "15.0";
			     a["MagneticFieldStrength"] = "3.0";
		     }
		     return a;
	     }},
	    {"enhanced MR", [&](auto const& folder) { TestSupport::writeMultiFrame(enhanced, folder / "enhanced.dcm"); }, false, 5,
	     [enhanced](Road road, std::size_t index, std::size_t) {
		     SeriesSpec const& image = enhanced.image;
		     Attributes a{{"SliceThickness", "2.0"}};
		     if (road == Road::OneFile)
		     {
			     std::vector<std::string> times;
			     for (int f = 0; f < enhanced.numFrames(); ++f)
				     times.push_back(image.studyDate + image.acquisitionTime(f));
			     a["FrameTimes"] = joined(times);
		     }
		     else
		     {
			     a["AcquisitionDate"] = image.studyDate;
			     a["AcquisitionTime"] = image.acquisitionTime(static_cast<int>(index));
			     // The enhanced source tells it once, for all its frames.
			     a["ContentDate"] = image.studyDate;
			     a["ContentTime"] = image.contentTime(0);
			     a["FlipAngle"] = "12.0";
			     a["MagneticFieldStrength"] = "1.5";
		     }
		     return a;
	     }},
	};

	for (Case const& c : cases)
		for (Road const road : {Road::Folder, Road::OneFile, Road::Store})
		{
			SCOPED_TRACE(std::string(c.name) + " on the " + nameOf(road) + " road");
			settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "anonymisePatients",
			                  static_cast<int>(c.strict ? Dicom::AnonymizationProfile::Strict : Dicom::AnonymizationProfile::None));
			TempFolder folder("tessaron-copies");
			std::filesystem::create_directories(folder / "source");
			c.writeSource(folder / "source");
			std::unique_ptr<SharedImageSet> source = readImageSet(folder / "source");
			ASSERT_TRUE(source);

			PacsTest::DcmqrscpPeer peer;
			std::string target = (folder / (road == Road::OneFile ? "written.dcm" : "written")).string();
			if (road == Road::Store)
			{
				std::string const why = peer.start();
				ASSERT_EQ(why, "");
				target = "pacs://127.0.0.1:" + std::to_string(peer.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle;
			}
			std::vector<Dicom::Error> errors;
			ASSERT_EQ(saveThroughTheAlgorithm(*source, target, road != Road::OneFile, errors), 0);
			std::size_t burnedIn = 0, enhancedBurnedIn = 0;
			for (Dicom::Error const& e : errors)
			{
				burnedIn += e.message.find("burned into their pixels") != std::string::npos ? 1 : 0;
				enhancedBurnedIn += e.type == Dicom::Error::Warning && e.message.find("Burned In Annotation YES, which an Enhanced") !=
				                                                            std::string::npos ? 1 : 0;
			}
			EXPECT_EQ(burnedIn, c.burnedInWarnings);
			EXPECT_EQ(enhancedBurnedIn, road == Road::OneFile ? c.enhancedBurnedInWarnings : 0u);

			std::filesystem::path const written = road == Road::Store ? peer.folder() / "storage" : std::filesystem::path(target);
			std::vector<std::filesystem::path> const files = writtenFiles(written);
			ASSERT_EQ(files.size(), road == Road::OneFile ? 1u : c.slices);
			std::string failure;
			std::vector<Attributes> const read = readWithPydicom(files, failure);
			ASSERT_EQ(read.size(), files.size()) << failure;
			for (std::size_t i = 0; i < read.size(); ++i)
				for (auto const& [keyword, value] : c.expected(road, i, read.size()))
					EXPECT_EQ(read[i].at(keyword), value) << "file " << i << ", " << keyword;
			// The slice classes allow what the sources say of burned-in text.
			if (road == Road::Folder)
			{
				for (std::filesystem::path const& file : files)
					for (std::string const& error : TestSupport::dciodvfyErrors(file))
						EXPECT_EQ(error.find("BurnedInAnnotation"), std::string::npos) << file << ": " << error;
			}

			// Our loader reads the copy back whole, with the rescale type of its source.
			std::unique_ptr<SharedImageSet> const readBack =
			    road == Road::Store ? readImageSet(peer.folder() / "storage") : readImageSet(written);
			ASSERT_TRUE(readBack);
			int slices = 0;
			for (int image = 0; image < readBack->size(); ++image)
				slices += readBack->get(image)->descriptor().slices;
			EXPECT_EQ(static_cast<std::size_t>(slices), c.slices);
		}
}

// The written Rescale Type is the source's whatever the transfer syntax, lossless or lossy, in a
// folder of slices and in one file: a CT's HU, and a PET's BQML (one file of it is a multi-frame
// secondary capture, which holds one rescale for all frames).
TEST(CopiesSayWhatTheirSourcesSaid, RescaleTypeWhateverTheTransferSyntax)
{
	ScopedSettingsStore settings;
	TempFolder folder("tessaron-rescale-type");
	SeriesSpec ct = SeriesSpec::ct(8, 6, 3);
	ct.seedUids(384);
	ct.rescaleType = "HU";
	ct.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 20 * x - 10 * y + 50 * slice - 200; };
	SeriesSpec pet = SeriesSpec::pt(8, 6, 3);
	pet.seedUids(386);
	pet.rescaleType = "BQML";
	pet.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 20 * x + 10 * y + 50 * slice; };
	for (SeriesSpec const* spec : {&ct, &pet})
	{
		SCOPED_TRACE(spec->rescaleType);
		TestSupport::writeSeries(*spec, folder / spec->rescaleType / "source");
		std::unique_ptr<SharedImageSet> source = readImageSet(folder / spec->rescaleType / "source");
		ASSERT_TRUE(source);
		for (Dicom::Compression const compression :
		     {Dicom::Compression::LittleEndianImplicit, Dicom::Compression::LittleEndianExplicit, Dicom::Compression::JpegLossless,
		      Dicom::Compression::JpegLossy, Dicom::Compression::JpegLsLossless, Dicom::Compression::Jpeg2000Lossless,
		      Dicom::Compression::Jpeg2000})
			for (bool const intoFolder : {true, false})
			{
				SCOPED_TRACE(std::to_string(static_cast<int>(compression)) + (intoFolder ? " folder" : " file"));
				std::filesystem::path const target = folder / spec->rescaleType /
				                                     ("written-" + std::to_string(static_cast<int>(compression)) + (intoFolder ? "" : ".dcm"));
				ASSERT_EQ(saveWith(*source, target, intoFolder, compression), 0);
				std::vector<std::filesystem::path> const files = writtenFiles(target);
				ASSERT_EQ(files.size(), intoFolder ? 3u : 1u);
				std::string failure;
				std::vector<Attributes> const read = readWithPydicom(files, failure);
				ASSERT_EQ(read.size(), files.size()) << failure;
				for (Attributes const& attributes : read)
					EXPECT_EQ(attributes.at("RescaleType"), spec->rescaleType);
			}
	}
}

// A positioned PET series has no class of its own among the writers: saved, it becomes secondary
// capture, and the save says once what that class cannot hold.
TEST(CopiesSayWhatTheirSourcesSaid, APetSeriesSavedAsSecondaryCaptureIsWarnedOfOnce)
{
	ScopedSettingsStore settings;
	TempFolder folder("tessaron-pet");
	SeriesSpec spec = SeriesSpec::pt(8, 6, 3);
	spec.seedUids(385);
	TestSupport::writeSeries(spec, folder / "source");
	std::unique_ptr<SharedImageSet> source = readImageSet(folder / "source");
	ASSERT_TRUE(source);
	for (bool const intoFolder : {true, false})
	{
		SCOPED_TRACE(intoFolder ? "folder" : "file");
		std::vector<Dicom::Error> errors;
		ASSERT_EQ(saveThroughTheAlgorithm(*source, (folder / (intoFolder ? "written" : "written.dcm")).string(), intoFolder, errors), 0);
		std::vector<std::string> warnings;
		for (Dicom::Error const& e : errors)
			if (e.type == Dicom::Error::Warning && e.message.find("Secondary Capture") != std::string::npos)
				warnings.push_back(e.message);
		ASSERT_EQ(warnings.size(), 1u);
		for (char const* held : {"Image Position and Orientation", "Units", "Decay Correction", "Radiopharmaceutical Information", "SUV"})
			EXPECT_NE(warnings.front().find(held), std::string::npos) << held;
	}
}

// A real MR slice with an empty Slice Thickness (Type 2 in its class): the copies keep it present
// and empty, and dciodvfy finds no error in their thickness or acquisition time, in one file and
// in a folder.
TEST(CopiesSayWhatTheirSourcesSaid, AnEmptySliceThicknessStaysPresentAndEmpty)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	std::filesystem::path const sourceFile = TestSupport::nibabelDataDir() / "slicethickness_empty_string.dcm";
	TESSARON_REQUIRE_FILE(sourceFile);
	ScopedSettingsStore settings;
	TempFolder folder("tessaron-empty-thickness");
	std::unique_ptr<SharedImageSet> source = readImageSet(sourceFile);
	ASSERT_TRUE(source);
	for (bool const intoFolder : {false, true})
	{
		SCOPED_TRACE(intoFolder ? "folder" : "file");
		std::filesystem::path const target = folder / (intoFolder ? "written" : "written.dcm");
		ASSERT_EQ(saveWith(*source, target, intoFolder, Dicom::Compression::LittleEndianExplicit), 0);
		std::vector<std::filesystem::path> const files = writtenFiles(target);
		ASSERT_EQ(files.size(), 1u);
		std::string failure;
		std::vector<Attributes> const read = readWithPydicom(files, failure);
		ASSERT_EQ(read.size(), 1u) << failure;
		EXPECT_EQ(read.front().at("SOPClassUID"), "1.2.840.10008.5.1.4.1.1.4");
		EXPECT_EQ(read.front().at("SliceThickness"), "");
		EXPECT_EQ(read.front().at("AcquisitionTime"), "111111.111000");
		for (std::string const& error : TestSupport::dciodvfyErrors(files.front()))
		{
			EXPECT_EQ(error.find("Slice Thickness"), std::string::npos) << error;
			EXPECT_EQ(error.find("Acquisition Time"), std::string::npos) << error;
		}
	}
}

namespace
{
	/// For one enhanced file: the shared item's Pixel Measures thickness, then per frame its Pixel
	/// Measures thickness and Pixel Spacing, and whether a Slice Thickness stands bare in the
	/// functional-group item ('bare'); '-' for what is absent.
	char const* const frameThicknessScript = R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
def measures(group):
    if 'PixelMeasuresSequence' not in group:
        return '-', '-'
    item = group.PixelMeasuresSequence[0]
    thickness = repr(float(item.SliceThickness)) if 'SliceThickness' in item else '-'
    spacing = '\\'.join(repr(float(v)) for v in item.PixelSpacing) if 'PixelSpacing' in item else '-'
    return thickness, spacing
fields = ['shared=' + measures(ds.SharedFunctionalGroupsSequence[0])[0]]
for group in ds.PerFrameFunctionalGroupsSequence:
    thickness, spacing = measures(group)
    fields.append(thickness + '/' + spacing + ('/bare' if 'SliceThickness' in group else ''))
print(' '.join(fields))
)";
}

// One enhanced file gives each frame the thickness of its own source slice, in Pixel Measures: in
// the shared item when every frame has the same, otherwise in every per-frame item (with the Pixel
// Spacing) and none shared; never a bare Slice Thickness in a functional-group item. Our loader
// reads the file back with its spacing, and a folder save of what it read gives each slice its
// thickness again.
TEST(CopiesSayWhatTheirSourcesSaid, OneFileGivesEachFrameItsOwnSliceThickness)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	struct ThicknessCase
	{
		char const* name;
		std::vector<double> thicknesses;
		char const* expected;   ///< what frameThicknessScript prints
	};
	std::vector<ThicknessCase> const cases{
	    {"all 2 mm", {2.0, 2.0, 2.0, 2.0}, "shared=2.0 -/- -/- -/- -/-"},
	    {"1, 1, 2, 2 mm", {1.0, 1.0, 2.0, 2.0}, "shared=- 1.0/0.5\\0.5 1.0/0.5\\0.5 2.0/0.5\\0.5 2.0/0.5\\0.5"},
	};
	ScopedSettingsStore settings;
	std::uint64_t seed = 386;
	for (ThicknessCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempFolder folder("tessaron-frame-thickness");
		SeriesSpec spec = SeriesSpec::ct(8, 6, 4);
		spec.seedUids(seed++);
		spec.spacingBetweenSlices = 2.5;
		std::vector<double> const thicknesses = c.thicknesses;
		spec.extra = [thicknesses](DcmDataset& dataset, int slice) {
			dataset.putAndInsertString(DCM_SliceThickness, std::to_string(thicknesses.at(static_cast<std::size_t>(slice))).c_str());
		};
		TestSupport::writeSeries(spec, folder / "source");
		std::unique_ptr<SharedImageSet> source = readImageSet(folder / "source");
		ASSERT_TRUE(source);

		std::filesystem::path const written = folder / "written.dcm";
		ASSERT_EQ(saveWith(*source, written, false, Dicom::Compression::LittleEndianExplicit), 0);
		TestSupport::ToolResult const read = TestSupport::runPython(frameThicknessScript, {written.string()});
		ASSERT_EQ(read.exitCode, 0) << read.combined();
		EXPECT_EQ(read.output, std::string(c.expected) + "\n");
		TestSupport::ToolResult const validated = TestSupport::runTool({"dciodvfy", written.string()});
		EXPECT_TRUE(validated.linesContaining("SliceThickness").empty()) << validated.combined();

		std::unique_ptr<SharedImageSet> const back = readImageSet(written);
		ASSERT_TRUE(back);
		ASSERT_EQ(back->size(), 1);
		EXPECT_NEAR(back->get(0)->descriptor().spacing().x(), 0.5, 1e-9);
		EXPECT_NEAR(back->get(0)->descriptor().spacing().y(), 0.5, 1e-9);
		EXPECT_NEAR(back->get(0)->descriptor().spacing().z(), 2.5, 1e-6);
		ASSERT_EQ(saveWith(*back, folder / "slices", true, Dicom::Compression::LittleEndianExplicit), 0);
		std::string failure;
		std::vector<Attributes> const slices = readWithPydicom(writtenFiles(folder / "slices"), failure);
		ASSERT_EQ(slices.size(), thicknesses.size()) << failure;
		for (std::size_t k = 0; k < slices.size(); ++k)
			EXPECT_EQ(slices[k].at("SliceThickness"), std::to_string(thicknesses[k]).substr(0, 3)) << "slice " << k;
	}
}

namespace
{
	/// A grayscale ultrasound cine of five 8-bit frames written into `folder`, timed by `timing`
	/// (Frame Time or Frame Time Vector, also its Frame Increment Pointer) with `value`; untimed
	/// when `value` is empty.
	std::filesystem::path ultrasoundCine(std::filesystem::path const& folder, std::uint64_t seed, DcmTagKey const& timing,
	                                     std::string const& value)
	{
		SeriesSpec image = SeriesSpec::ct(8, 6, 5);
		image.seedUids(seed);
		image.modalityText = "US";
		image.sopClassUid = UID_UltrasoundMultiframeImageStorage;
		image.bitsAllocated = 8;
		image.bitsStored = 8;
		image.isSigned = false;
		image.writeRescale = false;
		image.rescaleType.clear();
		image.extra = [timing, value](DcmDataset& dataset, int) {
			if (value.empty())
				return;
			dataset.putAndInsertString(timing, value.c_str());
			dataset.putAndInsertTagKey(DCM_FrameIncrementPointer, timing);
		};
		return TestSupport::writeMultiFrame(MultiFrameSpec::classic(image), folder / "cine.dcm");
	}

	/// The frame timing of one written file as pydicom reads it; '-' for what is absent.
	char const* const frameTimingScript = R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
ds.pixel_array
pointer = ds.get('FrameIncrementPointer')
name = pydicom.datadict.keyword_for_tag(pointer) if pointer is not None else '-'
def values(keyword):
    if keyword not in ds:
        return '-'
    value = ds[keyword].value
    return '\\'.join(repr(float(v)) for v in (value if isinstance(value, pydicom.multival.MultiValue) else [value]))
print(ds.SOPClassUID, name, values('FrameTime'), values('FrameTimeVector'), 'pages' if 'PageNumberVector' in ds else '-')
)";

	std::vector<double> timestampsOf(SharedImageSet const& set)
	{
		std::vector<double> times;
		for (int image = 0; image < set.size(); ++image)
			times.push_back(set.hasTimestamp(image) ? set.timestamp(image) : -1.0);
		return times;
	}
}

// A cine's frames saved into one file keep their times: Frame Time when they follow each other at
// one interval, Frame Time Vector when the intervals differ, Page Number Vector (their order) when
// no time is known. pydicom reads the timing, dciodvfy finds no error in the grayscale capture,
// and our loader reads the same frame times back as from the source.
TEST(CopiesSayWhatTheirSourcesSaid, CineFramesKeepTheirTimes)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	struct CineCase
	{
		char const* name;
		std::function<std::filesystem::path(std::filesystem::path const& folder)> source;
		double secondFrameTime;   ///< s after the first frame as our loader reads the source; -1: no time
		char const* expected;     ///< what frameTimingScript prints
		bool validates;           ///< dciodvfy finds no error in the written file
	};
	std::vector<CineCase> const cases{
	    {"US cine of 40 ms frames", [](auto const& folder) { return ultrasoundCine(folder, 391, DCM_FrameTime, "40"); }, 0.04,
	     "1.2.840.10008.5.1.4.1.1.7.2 FrameTime 40.0 - -", true},
	    {"US cine of varying intervals",
	     [](auto const& folder) { return ultrasoundCine(folder, 392, DCM_FrameTimeVector, "0\\40\\40\\80\\20.5"); }, 0.04,
	     "1.2.840.10008.5.1.4.1.1.7.2 FrameTimeVector - 0.0\\40.0\\40.0\\80.0\\20.5 -", true},
	    {"US frames without times", [](auto const& folder) { return ultrasoundCine(folder, 393, DCM_FrameTime, ""); }, -1.0,
	     "1.2.840.10008.5.1.4.1.1.7.2 PageNumberVector - - pages", true},
	    {"real palette US of 76 ms frames", [](auto const&) { return TestSupport::octaveDicomFile("US-PAL-8-10x-echo.dcm"); },
	     0.076, "1.2.840.10008.5.1.4.1.1.7.4 FrameTime 76.0 - -", false},
	    {"real XA of 83 ms frames", [](auto const&) { return TestSupport::gdcmExampleFile(); },
	     0.083, "1.2.840.10008.5.1.4.1.1.7.2 FrameTime 83.0 - -", false},
	};
	ScopedSettingsStore settings;
	for (CineCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempFolder folder("tessaron-cine");
		std::filesystem::path const sourceFile = c.source(folder.path());
		TESSARON_REQUIRE_FILE(sourceFile);
		std::unique_ptr<SharedImageSet> source = readImageSet(sourceFile);
		ASSERT_TRUE(source);
		ASSERT_GE(source->size(), 4);

		std::filesystem::path const written = folder / "written.dcm";
		ASSERT_EQ(saveWith(*source, written, false, Dicom::Compression::LittleEndianExplicit), 0);
		TestSupport::ToolResult const read = TestSupport::runPython(frameTimingScript, {written.string()});
		ASSERT_EQ(read.exitCode, 0) << read.combined();
		EXPECT_EQ(read.output, std::string(c.expected) + "\n");
		if (c.validates)
		{
			std::vector<std::string> const errors = TestSupport::dciodvfyErrors(written);
			EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
		}

		std::unique_ptr<SharedImageSet> const back = readImageSet(written);
		ASSERT_TRUE(back);
		std::vector<double> const expected = timestampsOf(*source), readBack = timestampsOf(*back);
		EXPECT_NEAR(expected[1], c.secondFrameTime, 1e-9);
		ASSERT_EQ(readBack.size(), expected.size());
		for (std::size_t f = 0; f < expected.size(); ++f)
			EXPECT_NEAR(readBack[f], expected[f], 1e-9) << "frame " << f;
	}
}

namespace
{
	/// What a source says of the patient at the study, of the protocol and who ran it, and of its
	/// acquisition; some values differ from slice to slice. Each slice also names two other
	/// source instances (Referenced and Source Image Sequences).
	void describeAcquisition(SeriesSpec& spec, bool ct)
	{
		spec.acquisitionNumber = 3;
		spec.extra = [spec, ct](DcmDataset& dataset, int slice) {
			for (auto const& [tag, value] : std::vector<std::pair<DcmTagKey, std::string>>{
			         {DCM_PatientAge, "042Y"}, {DCM_PatientSize, "1.8"}, {DCM_PatientWeight, "75"},
			         {DCM_AdditionalPatientHistory, "Nothing of note"}, {DCM_ProtocolName, "Routine"},
			         {DCM_OperatorsName, "Operator^One"}, {DCM_PerformingPhysicianName, "Physician^Two"}})
				dataset.putAndInsertString(tag, value.c_str());
			std::vector<std::pair<DcmTagKey, std::string>> const acquisition =
			    ct ? std::vector<std::pair<DcmTagKey, std::string>>{{DCM_KVP, "120"},
			                                                         {DCM_ExposureTime, std::to_string(500 + slice)},
			                                                         {DCM_XRayTubeCurrent, "200"},
			                                                         {DCM_Exposure, std::to_string(100 + slice)},
			                                                         {DCM_GantryDetectorTilt, "0"},
			                                                         {DCM_ReconstructionDiameter, "350"},
			                                                         {DCM_DataCollectionDiameter, "500"},
			                                                         {DCM_ConvolutionKernel, "B30f"},
			                                                         {DCM_ExposureModulationType, "NONE"},
			                                                         {DCM_RotationDirection, "CW"},
			                                                         {DCM_RevolutionTime, "0.5"},
			                                                         {DCM_SingleCollimationWidth, "0.6"},
			                                                         {DCM_TotalCollimationWidth, "38.4"},
			                                                         {DCM_TableHeight, "150"},
			                                                         {DCM_FocalSpots, "0.7"},
			                                                         {DCM_FilterType, "FLAT"},
			                                                         {DCM_FilterMaterial, "ALUMINUM"}}
			       : std::vector<std::pair<DcmTagKey, std::string>>{{DCM_SequenceName, "tfl3d"},
			                                                         {DCM_NumberOfAverages, "2"},
			                                                         {DCM_ImagedNucleus, "1H"},
			                                                         {DCM_ReceiveCoilName, "Head"},
			                                                         {DCM_RepetitionTime, "2000"},
			                                                         {DCM_EchoTime, std::to_string(10 + slice)},
			                                                         {DCM_FlipAngle, "9"},
			                                                         {DCM_MagneticFieldStrength, "3"}};
			for (auto const& [tag, value] : acquisition)
				dataset.putAndInsertString(tag, value.c_str());
			int const slices = spec.numSlices();
			for (auto const& [sequence, other] : {std::pair<DcmTagKey, int>{DCM_ReferencedImageSequence, (slice + 1) % slices},
			                                      std::pair<DcmTagKey, int>{DCM_SourceImageSequence, (slice + 2) % slices}})
			{
				DcmItem& item = TestSupport::appendItem(dataset, sequence);
				item.putAndInsertString(DCM_ReferencedSOPClassUID, spec.effectiveSopClassUid().c_str());
				item.putAndInsertString(DCM_ReferencedSOPInstanceUID, spec.sopInstanceUid(other).c_str());
			}
		};
	}

	/// The dciodvfy errors of every file, each once.
	std::set<std::string> validatorErrors(std::vector<std::filesystem::path> const& files)
	{
		std::set<std::string> errors;
		for (auto const& file : files)
			for (std::string const& error : TestSupport::dciodvfyErrors(file))
				errors.insert(error);
		return errors;
	}
}

// A CT and an MR series saved to a folder and to one file. Each slice file repeats its source
// slice's patient, protocol, operator and acquisition attributes (those that differ per slice
// its own); one enhanced file repeats those all sources agree on at its top level and the
// acquisition in the functional groups its class holds it in: in the shared group where the
// frames agree, else in every frame's. No written file names a source instance. Read with
// pydicom; dciodvfy finds no error in the copies that it does not find in copies of the same
// series without these attributes.
TEST(CopiesSayWhatTheirSourcesSaid, PatientProtocolOperatorAndAcquisitionAttributes)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	ScopedSettingsStore settings;
	constexpr int slices = 4;
	std::vector<std::string> const told{"PatientAge", "PatientSize", "PatientWeight", "AdditionalPatientHistory", "ProtocolName",
	                                    "OperatorsName", "PerformingPhysicianName"};
	auto const perSlice = [](int first) {
		std::vector<std::string> values;
		for (int k = 0; k < slices; ++k)
			values.push_back(std::to_string(first + k));
		return values;
	};
	auto const everySlice = [](char const* value) { return std::vector<std::string>(slices, value); };
	auto const asFloats = [](std::vector<std::string> values) {
		for (std::string& value : values)
			value += ".0";
		return values;
	};
	struct Case
	{
		char const* name;
		bool ct;
		/// Per keyword the value of each slice file, in slice order.
		std::map<std::string, std::vector<std::string>> slicesSay;
		/// Per "keyword", "shared.keyword" or "frames.keyword" what the one file says.
		std::map<std::string, std::string> fileSays;
	};
	std::vector<Case> const cases{
	    {"CT",
	     true,
	     {{"KVP", everySlice("120.0")},
	      {"AcquisitionNumber", everySlice("3")},
	      {"ExposureTime", perSlice(500)},
	      {"XRayTubeCurrent", everySlice("200")},
	      {"Exposure", perSlice(100)},
	      {"GantryDetectorTilt", everySlice("0.0")},
	      {"ReconstructionDiameter", everySlice("350.0")},
	      {"DataCollectionDiameter", everySlice("500.0")},
	      {"ConvolutionKernel", everySlice("B30f")}},
	     {{"AcquisitionNumber", "3"},
	      {"frames.FrameAcquisitionNumber", "3,3,3,3"},
	      {"shared.KVP", "120.0"},
	      {"frames.ExposureTimeInms", joined(asFloats(perSlice(500)))},
	      {"frames.XRayTubeCurrentInmA", "200.0,200.0,200.0,200.0"},
	      {"frames.ExposureInmAs", joined(asFloats(perSlice(100)))},
	      {"shared.ExposureTimeInms", "-"},
	      {"shared.ConvolutionKernel", "-"},
	      {"shared.ReconstructionDiameter", "-"},
	      {"shared.GantryDetectorTilt", "0.0"},
	      {"shared.DataCollectionDiameter", "500.0"},
	      {"shared.TableHeight", "150.0"}}},
	    {"MR",
	     false,
	     {{"SequenceName", everySlice("tfl3d")},
	      {"NumberOfAverages", everySlice("2.0")},
	      {"ImagedNucleus", everySlice("1H")},
	      {"ReceiveCoilName", everySlice("Head")},
	      {"RepetitionTime", everySlice("2000.0")},
	      {"EchoTime", asFloats(perSlice(10))},
	      {"FlipAngle", everySlice("9.0")},
	      {"MagneticFieldStrength", everySlice("3.0")},
	      {"AcquisitionNumber", everySlice("3")}},
	     {{"AcquisitionNumber", "3"},
	      {"MagneticFieldStrength", "3.0"},
	      {"frames.FrameAcquisitionNumber", "3,3,3,3"},
	      {"shared.RepetitionTime", "-"},
	      {"shared.FlipAngle", "-"},
	      {"frames.EffectiveEchoTime", joined(asFloats(perSlice(10)))},
	      {"shared.EffectiveEchoTime", "-"}}},
	};

	for (Case const& c : cases)
	{
		SeriesSpec plain = c.ct ? SeriesSpec::ct(8, 6, slices) : SeriesSpec::mr(8, 6, slices);
		plain.seedUids(c.ct ? 387 : 388);
		SeriesSpec described = plain;
		describeAcquisition(described, c.ct);
		std::vector<std::string> keywords = told;
		for (auto const& [keyword, values] : c.slicesSay)
			keywords.push_back(keyword);
		for (auto const& [key, value] : c.fileSays)
			keywords.push_back(key.substr(key.find('.') == std::string::npos ? 0 : key.find('.') + 1));
		for (bool const intoFolder : {true, false})
		{
			SCOPED_TRACE(std::string(c.name) + (intoFolder ? " in a folder" : " in one file"));
			TempFolder folder("tessaron-acquisition");
			std::set<std::string> plainErrors;
			std::vector<Attributes> read;
			for (SeriesSpec const* spec : {&plain, &described})
			{
				std::filesystem::path const sourceFolder = folder / (spec == &plain ? "plain" : "described");
				TestSupport::writeSeries(*spec, sourceFolder);
				std::unique_ptr<SharedImageSet> source = readImageSet(sourceFolder);
				ASSERT_TRUE(source);
				std::filesystem::path const target = sourceFolder.string() + (intoFolder ? "-written" : "-written.dcm");
				ASSERT_EQ(saveWith(*source, target, intoFolder, Dicom::Compression::LittleEndianExplicit), 0);
				std::vector<std::filesystem::path> const files = writtenFiles(target);
				ASSERT_EQ(files.size(), intoFolder ? static_cast<std::size_t>(slices) : 1u);
				if (spec == &plain)
				{
					plainErrors = validatorErrors(files);
					continue;
				}
				for (std::string const& error : validatorErrors(files))
					EXPECT_EQ(plainErrors.count(error), 1u) << "new: " << error;
				std::string failure;
				read = readWithPydicom(files, failure, keywords);
				ASSERT_EQ(read.size(), files.size()) << failure;
			}

			for (std::size_t i = 0; i < read.size(); ++i)
			{
				Attributes const& file = read[i];
				EXPECT_EQ(file.at("PatientAge"), "042Y");
				EXPECT_EQ(file.at("PatientSize"), "1.8");
				EXPECT_EQ(file.at("PatientWeight"), "75.0");
				EXPECT_EQ(file.at("AdditionalPatientHistory"), "Nothing of note");
				EXPECT_EQ(file.at("ProtocolName"), "Routine");
				EXPECT_EQ(file.at("OperatorsName"), "Operator^One");
				EXPECT_EQ(file.at("PerformingPhysicianName"), "Physician^Two");
				if (intoFolder)
					for (auto const& [keyword, values] : c.slicesSay)
						EXPECT_EQ(file.at(keyword), values.at(i)) << "slice " << i << ", " << keyword;
				else
					for (auto const& [key, value] : c.fileSays)
						EXPECT_EQ(file.at(key), value) << key;
				for (int k = 0; k < slices; ++k)
					EXPECT_EQ(file.at("uids").find(described.sopInstanceUid(k)), std::string::npos) << "source instance " << k;
			}
		}
	}
}

// Smaller things a copy lost or added, each saved and read back with pydicom: an MR slice,
// uncompressed or coded as lossy JPEG, gets no rescale (its class has none); a source that says it was de-identified
// without naming a method gets a method that says so, never an empty one; a source its maker
// de-identified, de-identified again on loading, keeps the maker's method before ours; Study and
// Series Time keep their fraction of a second.
TEST(CopiesSayWhatTheirSourcesSaid, SmallerLossesAndAdditions)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	ScopedSettingsStore settings;
	auto const seriesOf = [](SeriesSpec spec, std::uint64_t seed, std::function<void(DcmDataset&, int)> extra) {
		spec.seedUids(seed);
		spec.extra = std::move(extra);
		return spec;
	};
	auto const deidentifiedBy = [](char const* method) {
		return [method](DcmDataset& dataset, int) {
			dataset.putAndInsertString(DCM_PatientIdentityRemoved, "YES");
			if (method)
				dataset.putAndInsertString(DCM_DeidentificationMethod, method);
		};
	};
	auto const fractionalTimes = [](DcmDataset& dataset, int) {
		dataset.putAndInsertString(DCM_StudyTime, "101500.25");
		dataset.putAndInsertString(DCM_SeriesTime, "101501.125");
	};
	SeriesSpec mr = SeriesSpec::mr(8, 6, 3);
	mr.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 30 * x + 20 * y + 10 * slice; };
	struct Case
	{
		char const* name;
		SeriesSpec source;
		bool strict;
		bool intoFolder;
		Dicom::Compression compression;
		Attributes expected;
	};
	std::vector<Case> const cases{
	    {"MR slices in lossy JPEG", seriesOf(mr, 389, nullptr), false, true, Dicom::Compression::JpegLossy,
	     {{"RescaleIntercept", "-"}, {"RescaleSlope", "-"}, {"RescaleType", "-"}}},
	    {"MR slices uncompressed", seriesOf(mr, 395, nullptr), false, true, Dicom::Compression::LittleEndianExplicit,
	     {{"RescaleIntercept", "-"}, {"RescaleSlope", "-"}, {"RescaleType", "-"}}},
	    {"de-identified without a method, in a folder", seriesOf(SeriesSpec::ct(8, 6, 3), 390, deidentifiedBy(nullptr)), false, true,
	     Dicom::Compression::LittleEndianExplicit,
	     {{"PatientIdentityRemoved", "YES"}, {"DeidentificationMethod", "De-identified by its source, which names no method"}}},
	    {"de-identified without a method, in one file", seriesOf(SeriesSpec::ct(8, 6, 3), 391, deidentifiedBy(nullptr)), false, false,
	     Dicom::Compression::LittleEndianExplicit,
	     {{"PatientIdentityRemoved", "YES"}, {"DeidentificationMethod", "De-identified by its source, which names no method"}}},
	    {"de-identified by its maker and again", seriesOf(SeriesSpec::ct(8, 6, 3), 392, deidentifiedBy("Maker's own method")), true,
	     true, Dicom::Compression::LittleEndianExplicit,
	     {{"PatientIdentityRemoved", "YES"},
	      {"DeidentificationMethod", "Maker's own method\\Basic Application Level Confidentiality Profile"}}},
	    {"study and series time with a fraction, in a folder",
	     seriesOf(SeriesSpec::ct(8, 6, 3), 393, fractionalTimes),
	     false, true, Dicom::Compression::LittleEndianExplicit, {{"StudyTime", "101500.250000"}, {"SeriesTime", "101501.125000"}}},
	    {"study and series time with a fraction, in one file",
	     seriesOf(SeriesSpec::ct(8, 6, 3), 394, fractionalTimes),
	     false, false, Dicom::Compression::LittleEndianExplicit, {{"StudyTime", "101500.250000"}, {"SeriesTime", "101501.125000"}}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "anonymisePatients",
		                  static_cast<int>(c.strict ? Dicom::AnonymizationProfile::Strict : Dicom::AnonymizationProfile::None));
		TempFolder folder("tessaron-smaller");
		TestSupport::writeSeries(c.source, folder / "source");
		std::unique_ptr<SharedImageSet> source = readImageSet(folder / "source");
		ASSERT_TRUE(source);
		std::filesystem::path const target = folder / (c.intoFolder ? "written" : "written.dcm");
		ASSERT_EQ(saveWith(*source, target, c.intoFolder, c.compression), 0);
		std::vector<std::filesystem::path> const files = writtenFiles(target);
		ASSERT_EQ(files.size(), c.intoFolder ? 3u : 1u);
		std::string failure;
		std::vector<Attributes> const read = readWithPydicom(files, failure);
		ASSERT_EQ(read.size(), files.size()) << failure;
		for (std::size_t i = 0; i < read.size(); ++i)
			for (auto const& [keyword, value] : c.expected)
				EXPECT_EQ(read[i].at(keyword), value) << "file " << i << ", " << keyword;
	}
}

namespace
{
	/// The Rescale Type our loader gives the set (its real-world mapping's); "-" without one.
	std::string loadedRescaleType(SharedImageSet const& set)
	{
		RealWorldMappingDataComponent const* mapping = set.components().get<RealWorldMappingDataComponent>();
		return mapping && !mapping->rescaleType().empty() ? mapping->rescaleType() : "-";
	}

	/// Warnings among `errors` whose message holds `text`.
	std::size_t warningsWith(std::vector<Dicom::Error> const& errors, std::string const& text)
	{
		return static_cast<std::size_t>(std::count_if(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
			return e.type == Dicom::Error::Warning && e.message.find(text) != std::string::npos;
		}));
	}
}

// An enhanced CT whose Pixel Value Transformation (shared, or each frame's) says the values are
// not Hounsfield units gives its type to the loaded set and to every copy: the CT slice files of a
// folder save write it (their class requires it when it is not HU), and one enhanced file writes
// it as the source gave it with a Warning that its class expects HU, as dciodvfy then reports;
// HU itself draws neither. A classic CT's HU_MOD stays too. Read back by pydicom, dciodvfy and
// our loader.
TEST(CopiesSayWhatTheirSourcesSaid, AnEnhancedSourcesRescaleTypeReachesEveryCopy)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	ScopedSettingsStore settings;
	struct TypeCase
	{
		char const* name;
		std::function<void(std::filesystem::path const& folder)> writeSource;
		std::string type;
	};
	auto const enhancedCt = [](std::uint64_t seed, std::string const& type, TestSupport::GroupPlacement where) {
		return [=](std::filesystem::path const& folder) {
			MultiFrameSpec spec = MultiFrameSpec::enhancedCT(8, 6, 4);
			spec.image.seedUids(seed);
			spec.image.rescaleType = type;
			spec.image.rescaleIntercept = -1024.0;
			spec.pixelValueTransformation = where;
			TestSupport::writeMultiFrame(spec, folder / "enhanced.dcm");
		};
	};
	std::vector<TypeCase> const cases{
	    {"enhanced CT, shared US", enhancedCt(401, "US", TestSupport::GroupPlacement::Shared), "US"},
	    {"enhanced CT, shared HU_MOD", enhancedCt(402, "HU_MOD", TestSupport::GroupPlacement::Shared), "HU_MOD"},
	    {"enhanced CT, per-frame HU_MOD", enhancedCt(403, "HU_MOD", TestSupport::GroupPlacement::PerFrame), "HU_MOD"},
	    {"enhanced CT, shared HU", enhancedCt(404, "HU", TestSupport::GroupPlacement::Shared), "HU"},
	    {"classic CT, HU_MOD",
	     [](std::filesystem::path const& folder) {
		     SeriesSpec spec = SeriesSpec::ct(8, 6, 4);
		     spec.seedUids(405);
		     spec.rescaleType = "HU_MOD";
		     TestSupport::writeSeries(spec, folder);
	     },
	     "HU_MOD"},
	};
	for (TypeCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempFolder folder("tessaron-enhanced-rescale-type");
		c.writeSource(folder / "source");
		std::unique_ptr<SharedImageSet> source = readImageSet(folder / "source");
		ASSERT_TRUE(source);
		EXPECT_EQ(loadedRescaleType(*source), c.type);
		for (bool const intoFolder : {true, false})
		{
			SCOPED_TRACE(intoFolder ? "folder" : "one file");
			std::filesystem::path const target = folder / (intoFolder ? "written" : "written.dcm");
			std::vector<Dicom::Error> errors;
			ASSERT_EQ(saveThroughTheAlgorithm(*source, target.string(), intoFolder, errors), 0);
			// One file of CT slices is an enhanced CT too.
			bool const warned = !intoFolder && c.type != "HU";
			EXPECT_EQ(warningsWith(errors, "Rescale Type " + c.type + ", which an Enhanced CT image cannot say"), warned ? 1u : 0u);

			std::vector<std::filesystem::path> const files = writtenFiles(target);
			ASSERT_EQ(files.size(), intoFolder ? 4u : 1u);
			std::string failure;
			std::vector<Attributes> const read = readWithPydicom(files, failure);
			ASSERT_EQ(read.size(), files.size()) << failure;
			for (Attributes const& file : read)
				EXPECT_EQ(file.at("RescaleType"), c.type);
			// The validator reports the type exactly where the save warned of it.
			std::size_t reported = 0;
			for (std::string const& error : validatorErrors(files))
				reported += error.find("Rescale Type") != std::string::npos ? 1 : 0;
			EXPECT_EQ(reported, warned ? 1u : 0u);

			std::unique_ptr<SharedImageSet> const back = readImageSet(target);
			ASSERT_TRUE(back);
			EXPECT_EQ(loadedRescaleType(*back), c.type);
		}
	}
}

namespace
{
	/// For one enhanced file: "thickness/spacing" of the shared Pixel Measures, then of every
	/// frame's ('-' for what is absent, "none" without Pixel Measures), and the Image Position
	/// (Patient) z of every frame.
	char const* const pixelMeasuresScript = R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
ds.pixel_array
def measures(group):
    if 'PixelMeasuresSequence' not in group:
        return 'none'
    item = group.PixelMeasuresSequence[0]
    value = lambda k: repr(float(item[k].value)) if k in item else '-'
    return value('SliceThickness') + '/' + value('SpacingBetweenSlices')
frames = ds.PerFrameFunctionalGroupsSequence
print('shared=' + measures(ds.SharedFunctionalGroupsSequence[0]), 'frames=' + ','.join(measures(f) for f in frames),
      'z=' + ','.join(repr(float(f.PlanePositionSequence[0].ImagePositionPatient[2])) for f in frames))
)";

	/// The slice spacing dcm2niix gives the volume it makes of `file`, as the NIfTI header holds it
	/// (read by nibabel); empty with the tools' output when it makes none.
	std::string dcm2niixSliceSpacing(std::filesystem::path const& file, std::filesystem::path const& scratch)
	{
		std::filesystem::create_directories(scratch / "in");
		std::filesystem::create_directories(scratch / "out");
		std::filesystem::copy_file(file, scratch / "in" / file.filename(), std::filesystem::copy_options::overwrite_existing);
		TestSupport::ToolResult const converted =
		    TestSupport::runTool({"dcm2niix", "-z", "n", "-f", "volume", "-o", (scratch / "out").string(), (scratch / "in").string()});
		TestSupport::ToolResult const read = TestSupport::runPython(
		    "import sys, nibabel\nprint(repr(float(nibabel.load(sys.argv[1]).header.get_zooms()[2])))",
		    {(scratch / "out" / "volume.nii").string()});
		if (converted.exitCode != 0 || read.exitCode != 0)
			return converted.combined() + read.combined();
		return read.output.substr(0, read.output.find('\n'));
	}
}

// One enhanced file tells other readers its slice spacing, not only its thickness: every Pixel
// Measures item that states a Slice Thickness (shared, or each frame's) also states Spacing
// Between Slices, the distance of neighbouring frames along the normal, also where time points
// repeat the positions, and each volume's own where a set holds several (a gap between them is no
// step of either). dcm2niix and our loader read that spacing (dcm2niix took the thickness for it),
// dciodvfy finds nothing about it, and the save gives no Warning that the frames load otherwise.
TEST(CopiesSayWhatTheirSourcesSaid, OneEnhancedFileStatesItsSliceSpacing)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_PYTHON_MODULE("nibabel");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TESSARON_REQUIRE_TOOL("dcm2niix");
	struct SpacingCase
	{
		char const* name;
		SeriesSpec source;
		std::string measures;   ///< the "shared=" and "frames=" fields pixelMeasuresScript prints
		char const* dcm2niix;   ///< the slice spacing dcm2niix reads; null: not asked (4D, volumes that differ)
		std::vector<double> loaded;   ///< each image's slice spacing as our loader reads the file
	};
	auto const ct = [](std::uint64_t seed, std::vector<double> thicknesses, double spacing) {
		SeriesSpec spec = SeriesSpec::ct(8, 6, static_cast<int>(thicknesses.size()));
		spec.seedUids(seed);
		spec.spacingBetweenSlices = spacing;
		spec.extra = [thicknesses](DcmDataset& dataset, int slice) {
			dataset.putAndInsertString(DCM_SliceThickness, std::to_string(thicknesses.at(static_cast<std::size_t>(slice))).c_str());
		};
		return spec;
	};
	// Two stacks of 5 slices 2 mm thick, z 0 to 10 and z 100 to 110 (or to 112 at 3 mm): a set of
	// two volumes, each evenly spaced, with a gap between them.
	auto const twoStacks = [&](std::uint64_t seed, double secondSpacing) {
		SeriesSpec spec = ct(seed, std::vector<double>(10, 2.0), 2.5);
		spec.origin.z() = 0.0;
		for (int slice = 0; slice < 5; ++slice)
			spec.sliceOffsets.push_back(2.5 * slice);
		for (int slice = 0; slice < 5; ++slice)
			spec.sliceOffsets.push_back(100.0 + secondSpacing * slice);
		return spec;
	};
	std::string const fiveNone = "none,none,none,none,none";
	std::vector<SpacingCase> const cases{
	    {"2 mm thick, 2.5 mm apart", ct(411, {2.0, 2.0, 2.0, 2.0}, 2.5), "shared=2.0/2.5 frames=none,none,none,none", "2.5", {2.5}},
	    {"5 mm thick, 2.5 mm apart", ct(412, {5.0, 5.0, 5.0, 5.0}, 2.5), "shared=5.0/2.5 frames=none,none,none,none", "2.5", {2.5}},
	    {"1, 1, 2, 2 mm thick, 2.5 mm apart", ct(413, {1.0, 1.0, 2.0, 2.0}, 2.5),
	     "shared=none frames=1.0/2.5,1.0/2.5,2.0/2.5,2.0/2.5", "2.5", {2.5}},
	    {"4D MR of 3 time points, 2 mm apart", fourDimensionalMr(),
	     "shared=3.0/2.0 frames=none,none,none,none,none,none,none,none,none,none,none,none", nullptr, {2.0, 2.0, 2.0}},
	    {"two volumes 2.5 mm apart within, 90 mm between them", twoStacks(414, 2.5), "shared=2.0/2.5 frames=" + fiveNone + "," + fiveNone,
	     "2.5", {2.5, 2.5}},
	    {"two volumes, 2.5 and 3 mm apart within", twoStacks(415, 3.0),
	     "shared=none frames=2.0/2.5,2.0/2.5,2.0/2.5,2.0/2.5,2.0/2.5,2.0/3.0,2.0/3.0,2.0/3.0,2.0/3.0,2.0/3.0", nullptr, {2.5, 3.0}},
	};
	ScopedSettingsStore settings;
	for (SpacingCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempFolder folder("tessaron-slice-spacing");
		TestSupport::writeSeries(c.source, folder / "source");
		std::unique_ptr<SharedImageSet> source = readImageSet(folder / "source");
		ASSERT_TRUE(source);
		std::filesystem::path const written = folder / "written.dcm";
		std::vector<Dicom::Error> errors;
		ASSERT_EQ(saveThroughTheAlgorithm(*source, written.string(), false, errors), 0);
		EXPECT_EQ(warningsWith(errors, "grouped by their positions"), 0u);

		TestSupport::ToolResult const read = TestSupport::runPython(pixelMeasuresScript, {written.string()});
		ASSERT_EQ(read.exitCode, 0) << read.combined();
		EXPECT_EQ(read.output.substr(0, read.output.find(" z=")), c.measures);
		for (std::string const& error : TestSupport::dciodvfyErrors(written))
			EXPECT_EQ(error.find("Spacing"), std::string::npos) << error;
		if (c.dcm2niix)
		{
			EXPECT_EQ(dcm2niixSliceSpacing(written, folder / "dcm2niix"), c.dcm2niix);
		}
		std::unique_ptr<SharedImageSet> const back = readImageSet(written);
		ASSERT_TRUE(back);
		std::vector<double> loaded;
		for (int image = 0; image < back->size(); ++image)
			loaded.push_back(back->get(image)->descriptor().spacing().z());
		EXPECT_EQ(loaded.size(), c.loaded.size()) << testing::PrintToString(loaded);
		for (std::size_t image = 0; image < loaded.size() && image < c.loaded.size(); ++image)
			EXPECT_NEAR(loaded[image], c.loaded[image], 1e-6) << "image " << image;
	}
}

namespace
{
	/// The slice counts of every image of every image set our loader reads from `location`, the
	/// images of one set joined by ",", the sets by "|".
	std::string loadedShape(std::filesystem::path const& location)
	{
		DicomIoAlgorithm reader;
		reader.setLocation(location.string());
		reader.compute();
		OwningDataList const output = reader.takeOutput();
		std::string shape;
		for (std::size_t i = 0; i < output.size(); ++i)
		{
			auto const* set = dynamic_cast<SharedImageSet const*>(output[i]);
			if (!set)
				continue;
			shape += shape.empty() ? "" : "|";
			for (int image = 0; image < set->size(); ++image)
				shape += (image == 0 ? "" : ",") + std::to_string(set->get(image)->descriptor().slices);
		}
		return shape;
	}
}

// pydicom's CT2: four slices at z -99.48, 103.02, 104.27 and 105.52 whose Acquisition Numbers (4,
// 44, 45, 45) set the stray slices apart: they load as one set of four single-slice images. One
// enhanced file groups its frames by position alone, so its copy would load as a slice and a
// volume of three: the save says so in one Warning, and writes the positions as they were,
// without a slice spacing (the frames are not evenly spaced). A folder save keeps the images.
// The copy is read by pydicom and dciodvfy.
TEST(CopiesSayWhatTheirSourcesSaid, OneFileThatCannotKeepTheImagesSaysSo)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	std::filesystem::path const sourceFolder = TestSupport::pydicomDicomdirTests() / "77654033" / "CT2";
	TESSARON_REQUIRE_FILE(sourceFolder);
	ScopedSettingsStore settings;
	TempFolder folder("tessaron-uneven");
	ASSERT_EQ(loadedShape(sourceFolder), "1,1,1,1");
	std::unique_ptr<SharedImageSet> source = readImageSet(sourceFolder);
	ASSERT_TRUE(source);

	std::filesystem::path const written = folder / "written.dcm";
	std::vector<Dicom::Error> errors;
	ASSERT_EQ(saveThroughTheAlgorithm(*source, written.string(), false, errors), 0);
	ASSERT_EQ(warningsWith(errors, "grouped by their positions alone"), 1u);
	// Like every Warning about one set's copy, it names the set (where it was read from, its files)
	// and the file written.
	auto const warned = std::find_if(errors.begin(), errors.end(),
	                                 [](Dicom::Error const& e) { return e.message.find("grouped by their positions alone") != std::string::npos; });
	EXPECT_EQ(warned->message.rfind("file://" + sourceFolder.string() + "?series=", 0), 0u) << warned->message;
	EXPECT_NE(warned->message.find(" (4 files: 17106 ... 17196): Loaded from " + written.string() +
	                               ", its 4 frames form 2 images (of 1 and 3 slices), not the image set's 4 images (of 1, 1, 1 "
	                               "and 1 slices)"),
	          std::string::npos)
	    << warned->message;
	EXPECT_EQ(loadedShape(written), "1|3");

	TestSupport::ToolResult const read = TestSupport::runPython(pixelMeasuresScript, {written.string()});
	ASSERT_EQ(read.exitCode, 0) << read.combined();
	EXPECT_EQ(read.output, "shared=1.25/- frames=none,none,none,none z=-99.480003,103.019997,104.269997,105.519997\n");
	for (std::string const& error : TestSupport::dciodvfyErrors(written))
	{
		EXPECT_EQ(error.find("Spacing"), std::string::npos) << error;
		EXPECT_EQ(error.find("Position"), std::string::npos) << error;
	}

	std::filesystem::path const slices = folder / "slices";
	errors.clear();
	ASSERT_EQ(saveThroughTheAlgorithm(*source, slices.string(), true, errors), 0);
	EXPECT_EQ(warningsWith(errors, "grouped by their positions"), 0u);
	EXPECT_EQ(loadedShape(slices), "1,1,1,1");
}
