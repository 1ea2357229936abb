// What `tessaron load` says about odd files: one line per fact, in a category, naming the file,
// the attribute and what became of the data; never a second line for the same fact.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace Support = Tessaron::TestSupport;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	/// A file to load and the lines its load must print.
	struct Case
	{
		char const* what;
		/// Makes the file in the folder given and answers its path.
		std::function<fs::path(fs::path const&)> make;
		/// Whole lines, each printed exactly once; "{}" stands for the file's path.
		std::vector<std::string> lines;
		/// Texts no line may hold.
		std::vector<std::string> absent;
	};

	std::ostream& operator<<(std::ostream& os, Case const& c) { return os << c.what; }

	/// One 4 x 4 CT slice, changed by `change`, written as `name`.
	std::function<fs::path(fs::path const&)> slice(std::string const& name, std::function<void(DcmDataset&)> change)
	{
		return [name, change](fs::path const& folder) {
			std::unique_ptr<DcmDataset> dataset = Support::makeSliceDataset(Support::SeriesSpec::ct(4, 4, 1), 0);
			change(*dataset);
			fs::path const file = folder / name;
			Support::writeDataset(*dataset, file);
			return file;
		};
	}

	/// A separate 4 x 4 overlay in group 6000 over a 4 x 4 image; `words` of Overlay Data, none
	/// when empty.
	void addOverlay(DcmDataset& dataset, std::vector<Uint16> const& words)
	{
		ASSERT_TRUE(dataset.putAndInsertUint16(DcmTag(0x6000, 0x0010, EVR_US), 4).good());
		ASSERT_TRUE(dataset.putAndInsertUint16(DcmTag(0x6000, 0x0011, EVR_US), 4).good());
		ASSERT_TRUE(dataset.putAndInsertString(DcmTag(0x6000, 0x0040, EVR_CS), "G").good());
		Sint16 const origin[2] = {1, 1};
		ASSERT_TRUE(dataset.putAndInsertSint16Array(DcmTag(0x6000, 0x0050, EVR_SS), origin, 2).good());
		ASSERT_TRUE(dataset.putAndInsertUint16(DcmTag(0x6000, 0x0100, EVR_US), 1).good());
		ASSERT_TRUE(dataset.putAndInsertUint16(DcmTag(0x6000, 0x0102, EVR_US), 0).good());
		if (!words.empty())
		{
			ASSERT_TRUE(dataset.putAndInsertUint16Array(DcmTag(0x6000, 0x3000, EVR_OW), words.data(), words.size()).good());
		}
	}

	std::string replaced(std::string text, std::string const& path)
	{
		for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + path.size()))
			text.replace(at, 2, path);
		return text;
	}

	/// The lines of the output that equal `line` once leading blanks are dropped.
	std::size_t linesEqualTo(Support::ToolResult const& result, std::string const& line)
	{
		std::size_t count = 0;
		for (std::string const& candidate : result.linesContaining(line))
		{
			std::size_t const first = candidate.find_first_not_of(' ');
			count += first != std::string::npos && candidate.compare(first, std::string::npos, line) == 0;
		}
		return count;
	}

	class TessaronMessages : public testing::Test
	{
	protected:
		Support::ToolResult run(std::vector<std::string> const& arguments)
		{
			std::vector<std::string> argv = {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
			                                 dicomPlugin};
			argv.insert(argv.end(), arguments.begin(), arguments.end());
			return Support::runTool(argv, {"TCP_NODELAY=1"}, std::chrono::seconds(120));
		}

		Support::TempFolder folder{"tessaron-load-messages"};
	};

	class TessaronLoadMessages : public TessaronMessages, public testing::WithParamInterface<Case>
	{
	};

	TEST_P(TessaronLoadMessages, EachFactIsOneLineNamingTheFileInACategory)
	{
		Case const& c = GetParam();
		fs::path const file = c.make(folder.path());
		ASSERT_FALSE(file.empty());
		Support::ToolResult const result = run({"load", file.string()});
		EXPECT_NE(result.exitCode, 124) << result.combined();
		for (std::string const& line : c.lines)
			EXPECT_EQ(linesEqualTo(result, replaced(line, file.string())), 1u) << replaced(line, file.string()) << "\n" << result.combined();
		for (std::string const& text : c.absent)
			EXPECT_TRUE(result.linesContaining(text).empty()) << text << "\n" << result.combined();
		// Every message is in a category.
		EXPECT_TRUE(result.linesContaining("[]").empty()) << result.combined();
	}

	/// A file of the test material, by its path.
	std::function<fs::path(fs::path const&)> material(std::function<fs::path()> locate)
	{
		return [locate](fs::path const&) {
			fs::path const file = locate();
			EXPECT_TRUE(fs::exists(file)) << file << " is missing (scripts/install-deps.sh installs it)";
			return file;
		};
	}

	fs::path badVr(fs::path const&)
	{
		fs::path const file = Support::pydicomTestFile("badVR.dcm");
		EXPECT_FALSE(file.empty()) << "pydicom's test files are missing (scripts/install-deps.sh installs them)";
		return file;
	}

	INSTANTIATE_TEST_SUITE_P(
	    Files, TessaronLoadMessages,
	    testing::Values(
	        // An RT Dose whose Number of Frames reads "1A" over 15 frames of pixel data: DCMTK reads 1.
	        Case{"unreadable Number of Frames",
	             badVr,
	             {"WARN [DICOM] {}: Number of Frames \"1A\" is not a whole number above 0; 1 frame loaded of the 15 that "
	              "Pixel Data holds"},
	             {"Number of Frames is invalid"}},
	        Case{"Number of Frames 0",
	             slice("frames0.dcm", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "0"); }),
	             {"WARN [DICOM] {}: Number of Frames \"0\" is not a whole number above 0; 1 frame loaded of the 1 that Pixel Data "
	              "holds"},
	             {"Number of Frames is invalid"}},
	        // Two modules check Slice Thickness: one fact, one line, with the file.
	        Case{"empty Slice Thickness",
	             slice("thickness.dcm", [](DcmDataset& d) { d.putAndInsertString(DCM_SliceThickness, ""); }),
	             {"WARN [DICOM] (minor) {}: Element has invalid value: (0018,0050) SliceThickness ()"},
	             {"(2 warnings)"}},
	        Case{"Bits Stored above Bits Allocated",
	             slice("stored40.dcm", [](DcmDataset& d) { d.putAndInsertUint16(DCM_BitsStored, 40); }),
	             {"WARN [DICOM] {}: Bits Stored 40 is not within 1 to Bits Allocated 16; all 16 allocated bits are read"},
	             {"Element has invalid value: (0028,0101)"}},
	        Case{"Pixel Representation 2",
	             slice("representation2.dcm", [](DcmDataset& d) { d.putAndInsertUint16(DCM_PixelRepresentation, 2); }),
	             {"WARN [DICOM] {}: Pixel Representation 2 is neither 0 (unsigned) nor 1 (signed); the samples are read as signed"},
	             {}},
	        // Without an image the attributes an image needs are beside the point: one line.
	        Case{"empty Bits Allocated and no Pixel Data",
	             slice("nobits.dcm",
	                   [](DcmDataset& d) {
		                   d.insertEmptyElement(DCM_BitsAllocated);
		                   d.findAndDeleteElement(DCM_PixelData);
	                   }),
	             {"WARN [DICOM] {}: no Pixel Data, so no image; not loaded"},
	             {"Failed to load frame", "BitsAllocated", "Missing mandatory element"}},
	        // A file cut right after its File Meta holds no attribute at all: no Pixel Data is the least of it.
	        Case{"cut right after its File Meta",
	             [](fs::path const& folder) {
		             fs::path const file = Support::writeSlice(Support::SeriesSpec::ct(4, 4, 1), 0, folder / "cut.dcm");
		             Support::cutAfterFileMeta(file);
		             return file;
	             },
	             {"WARN [DICOM] {}: its data set is empty: the file ends right after its File Meta; not loaded"},
	             {"no Pixel Data", "Missing mandatory element"}},
	        // DCMTK reads "-1024n" as -1024, and so does the load: it says that the text is not a number.
	        Case{"Rescale Intercept that does not read whole",
	             slice("intercept.dcm", [](DcmDataset& d) { d.putAndInsertString(DCM_RescaleIntercept, "-1024n"); }),
	             {"WARN [DICOM] (minor) {}: Element has invalid value: (0028,1052) RescaleIntercept (-1024n)"},
	             {"RescaleSlope", "must appear together"}},
	        Case{"Rescale values padded and with exponents",
	             slice("padded.dcm",
	                   [](DcmDataset& d) {
		                   d.putAndInsertString(DCM_RescaleIntercept, " -1.024E+03 ");
		                   d.putAndInsertString(DCM_RescaleSlope, "1e0");
	                   }),
	             {},
	             {"RescaleIntercept", "RescaleSlope"}},
	        Case{"no SOP class and no Pixel Data",
	             material([] { return Support::pydicomTestFile("priv_SQ.dcm"); }),
	             {"WARN [DICOM] {}: no Pixel Data, so no image; not loaded"},
	             {"Missing mandatory element", "Series Instance UID", "fall-back loader", "Failed to retrieve"}},
	        // Bits Allocated 32 (RT Dose) and 8 (angiography) are values of these classes.
	        Case{"RT Dose of 32 bits", material([] { return Support::pydicomTestFile("rtdose.dcm"); }), {}, {"BitsAllocated"}},
	        Case{"angiography of 8 bits", material([] { return Support::gdcmExampleFile(); }), {}, {"BitsAllocated"}},
	        Case{"no Series Instance UID",
	             slice("noseries.dcm", [](DcmDataset& d) { d.findAndDeleteElement(DCM_SeriesInstanceUID); }),
	             {"WARN [DICOM] {}: the Series Instance UID is missing or empty; it joins the other files without one into one "
	              "series, whose frames may be missing or misordered"},
	             {"will most leads"}},
	        Case{"Segmentation with more per-frame items than frames",
	             material([] { return Support::pydicomTestFile("liver_1frame.dcm"); }),
	             {"ERROR [DICOM] {}: Number of segmentation frames (1) does not match the Per-frame Functional Groups Sequence "
	              "(3 items); the segmentation is not loaded"},
	             {}},
	        Case{"overlay declaring 2^31-1 frames",
	             slice("overlay-count.dcm",
	                   [](DcmDataset& d) {
		                   addOverlay(d, {0x0001});
		                   d.putAndInsertString(DcmTag(0x6000, 0x0015, EVR_IS), "2147483647");
	                   }),
	             {"WARN [DICOM] {}: overlay group 6000 declares 2147483647 frames in Number of Frames in Overlay (6000,0015), "
	              "but its Overlay Data hold 1; only its first frame is loaded"},
	             {}},
	        Case{"separate overlay without data",
	             slice("overlay-nodata.dcm", [](DcmDataset& d) { addOverlay(d, {}); }),
	             {"WARN [DICOM] {}: overlay group 6000 lacks Overlay Data (6000,3000); not loaded"},
	             {"embedded in the Pixel Data"}}),
	    [](testing::TestParamInfo<Case> const& info) {
		    std::string name;
		    for (char ch : std::string(info.param.what))
			    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
		    return name;
	    });

	// pydicom's JPEG 2000 MR coded again by opj_compress in tile-parts by resolution, the first
	// with the length 0 that only the last may give: the load tells once, naming the file, that
	// the later tile-parts are not decoded.
	TEST_F(TessaronMessages, AJpeg2000TilePartOfLengthZeroBeforeOthersIsTold)
	{
		fs::path const seed = Support::pydicomTestFile("MR_small_jp2klossless.dcm");
		ASSERT_FALSE(seed.empty()) << "pydicom's test files are missing (scripts/install-deps.sh installs them)";
		fs::path const coded = folder / "seed.j2k", samples = folder / "seed.rawl", tileParts = folder / "tile-parts.j2k";
		std::vector<std::uint8_t> const seedStream = Support::readFrameStreams(seed).frames.at(0);
		std::ofstream(coded, std::ios::binary).write(reinterpret_cast<char const*>(seedStream.data()), static_cast<std::streamsize>(seedStream.size()));
		Support::ToolResult const decoded = Support::runTool({"opj_decompress", "-quiet", "-i", coded.string(), "-o", samples.string()});
		ASSERT_EQ(decoded.exitCode, 0) << decoded.combined();
		Support::ToolResult const encoded =
		    Support::runTool({"opj_compress", "-i", samples.string(), "-F", "64,64,1,16,s", "-TP", "R", "-o", tileParts.string()});
		ASSERT_EQ(encoded.exitCode, 0) << encoded.combined();
		std::ifstream in(tileParts, std::ios::binary);
		std::vector<std::uint8_t> const stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		// Neither the main header nor coded data hold FF 90 but as a start of a tile-part.
		std::uint8_t const sot[] = {0xFF, 0x90};
		auto const first = std::search(stream.begin(), stream.end(), std::begin(sot), std::end(sot));
		ASSERT_NE(first, stream.end());
		auto const second = std::search(first + 2, stream.end(), std::begin(sot), std::end(sot));
		ASSERT_NE(second, stream.end());
		fs::path const file = Support::writeChangedFragment(seed, folder / "psot-zero.dcm", [&](std::vector<std::uint8_t>& fragment) {
			fragment = stream;
			std::fill_n(fragment.begin() + (first - stream.begin()) + 6, 4, std::uint8_t(0));
		});

		Support::ToolResult const result = run({"load", file.string()});
		EXPECT_EQ(result.exitCode, 0) << result.combined();
		std::string const line = "WARN [DICOM] " + file.string() +
		                         ": the decoder found damaged data (\"The JPEG 2000 code stream's tile-part at byte " +
		                         std::to_string(first - stream.begin()) +
		                         " gives the length 0, which only the last tile-part may, yet more tile-parts follow it (from byte " +
		                         std::to_string(second - stream.begin()) +
		                         "): they are read as its data, so what they hold is not decoded\"); the image holds what it decoded";
		EXPECT_EQ(linesEqualTo(result, line), 1u) << line << "\n" << result.combined();
	}

	// A colour series saved in JPEG 2000 is marked YBR_RCT (lossless) or YBR_ICT (lossy), as DICOM
	// asks when the code stream holds the colour transform: its load says nothing of it.
	TEST_F(TessaronMessages, AColourJpeg2000SaveLoadsWithoutAWordOnItsPhotometricInterpretation)
	{
		Support::SeriesSpec spec = Support::SeriesSpec::ct(8, 8, 2);
		spec.modality = Support::SeriesModality::MR;
		spec.modalityText = "OT";
		spec.sopClassUid = UID_SecondaryCaptureImageStorage;
		spec.bitsAllocated = spec.bitsStored = 8;
		spec.isSigned = false;
		spec.writeRescale = false;
		spec.samplesPerPixel = 3;
		spec.photometric = "RGB";
		Support::writeSeries(spec, folder / "rgb");
		struct Save
		{
			char const* compression;
			char const* photometric;
		};
		for (Save const& save : {Save{"compression=8", "YBR_ICT"}, Save{"compression=9", "YBR_RCT"}})
		{
			SCOPED_TRACE(save.compression);
			fs::path const target = folder / (std::string("saved-") + save.compression + ".dcm");
			Support::ToolResult const saved = run({"save", (folder / "rgb").string(), target.string(), "--write-set", save.compression});
			ASSERT_EQ(saved.exitCode, 0) << saved.combined();
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(target.c_str()).good()) << target;
			OFString photometric;
			file.getDataset()->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
			ASSERT_EQ(photometric, save.photometric);

			Support::ToolResult const loaded = run({"load", target.string()});
			EXPECT_EQ(loaded.exitCode, 0) << loaded.combined();
			EXPECT_TRUE(loaded.linesContaining("PhotometricInterpretation").empty()) << loaded.combined();
			EXPECT_NE(loaded.output.find("3 channels"), std::string::npos) << loaded.output;
		}
	}

	// A 32-bit dose grid written as 16-bit values: the rounding is told once, not once per step of
	// the writing road.
	TEST_F(TessaronMessages, TheRoundingOfA32BitSaveIsToldOnce)
	{
		fs::path const file = Support::pydicomTestFile("badVR.dcm");
		ASSERT_FALSE(file.empty()) << "pydicom's test files are missing";
		Support::ToolResult const result = run({"save", file.string(), (folder / "dose.dcm").string()});
		EXPECT_EQ(result.exitCode, 0) << result.combined();
		EXPECT_EQ(result.linesContaining("The 32-bit integer values do not fit into 16 bits.").size(), 1u) << result.combined();
		// It names the set's source.
		std::vector<std::string> const named = result.linesContaining("WARN [DICOM] file://" + file.string() + "?series=");
		ASSERT_EQ(named.size(), 1u) << result.combined();
		EXPECT_NE(named[0].find(": The 32-bit integer values"), std::string::npos) << named[0];
	}
}
