// The command-line host on JPEG-LS folders: a slice whose stream is damaged where DCMTK's own
// JPEG-LS codec (CharLS 1) asserts and ends the process is refused by name while the others load,
// and neither a load nor a save maps DCMTK's JPEG-LS codec or the CharLS it bundles.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	namespace Support = Tessaron::TestSupport;
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronJpegLs : public testing::Test
	{
	protected:
		Support::ToolResult run(std::vector<std::string> const& arguments, std::vector<std::string> const& environment = {})
		{
			std::vector<std::string> argv = {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
			                                 "--plugin", dicomPlugin};
			argv.insert(argv.end(), arguments.begin(), arguments.end());
			std::vector<std::string> env = {"TCP_NODELAY=1"};
			env.insert(env.end(), environment.begin(), environment.end());
			return Support::runTool(argv, env);
		}

		/// Eight 256 x 256 16-bit slices written near-lossless (NEAR 2) by DCMTK's dcmcjpls, in
		/// `name`: a noisy disc of about 30000 on 1000, whose streams with a larger NEAR drive
		/// CharLS 1's context variables past the bounds it asserts.
		fs::path nearLosslessFolder(std::string const& name)
		{
			Support::SeriesSpec spec = Support::SeriesSpec::mr(256, 256, 8);
			spec.pattern = [](int x, int y, int slice, int) -> std::int64_t {
				std::uint32_t noise = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
				                      static_cast<std::uint32_t>(slice) * 83492791u;
				noise = (noise ^ (noise >> 13)) * 0x5BD1E995u;
				int const dx = x - 128, dy = y - 128;
				return dx * dx + dy * dy < 85 * 85 ? 30000 + static_cast<std::int64_t>((noise >> 8) % 3000) : 1000;
			};
			std::vector<fs::path> const slices = Support::writeSeries(spec, folder / (name + "-source"));
			fs::create_directories(folder / name);
			for (fs::path const& slice : slices)
			{
				auto const r = Support::runTool({"dcmcjpls", "+en", slice.string(), (folder / name / slice.filename()).string()});
				EXPECT_EQ(r.exitCode, 0) << "dcmcjpls (scripts/install-deps.sh installs dcmtk): " << r.combined();
			}
			return folder / name;
		}

		Support::TempFolder folder{"tessaron-jpegls"};
	};

	/// The line of the listing that describes image 0.
	std::string imageLine(Support::ToolResult const& r)
	{
		auto const lines = r.linesContaining("image 0: ");
		return lines.empty() ? std::string() : lines.front();
	}
}

// The NEAR byte of the scan header (ff da 00 08 01 01 00 [02]) set to 0xDD or 0xFF: legal values
// for 16-bit samples that no header check can refuse; CharLS 1 asserts on them.
TEST_F(TessaronJpegLs, ASliceWithADamagedNearValueIsRefusedByNameAndTheOthersLoad)
{
	fs::path const series = nearLosslessFolder("series");
	// The last slice, so that the others stay one volume without a gap.
	fs::path const intact = series / "IM0008.dcm";
	ASSERT_TRUE(fs::exists(intact));
	auto const whole = run({"load", series.string()});
	ASSERT_EQ(whole.exitCode, 0) << whole.combined();
	EXPECT_NE(imageLine(whole).find(" 256x256x8"), std::string::npos) << whole.output;

	for (std::uint8_t const near : {std::uint8_t(0xDD), std::uint8_t(0xFF)})
	{
		SCOPED_TRACE(static_cast<int>(near));
		fs::path const damagedFolder = folder / ("damaged-" + std::to_string(near));
		fs::create_directories(damagedFolder);
		for (fs::path const& file : fs::directory_iterator(series))
			fs::copy_file(file, damagedFolder / file.filename());
		fs::path const bad = damagedFolder / intact.filename();
		fs::remove(bad);
		Support::writeChangedFragment(intact, bad, [near](std::vector<std::uint8_t>& f) {
			std::vector<std::uint8_t> const scan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x02};
			auto const at = std::search(f.begin(), f.end(), scan.begin(), scan.end());
			ASSERT_NE(at, f.end()) << "no near-lossless scan header";
			at[7] = near;
		});
		std::string const refusal = "Could not decompress pixel data of " + bad.string() + " (JPEG-LS Lossy";

		auto r = run({"load", damagedFolder.string()});
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_NE(imageLine(r).find(" 256x256x7"), std::string::npos) << r.output;
		auto const refused = r.linesContaining(refusal);
		ASSERT_EQ(refused.size(), 1u) << r.combined();
		EXPECT_NE(refused[0].find("The JPEG-LS decoder refused the stream"), std::string::npos) << refused[0];

		r = run({"load", bad.string()});
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		EXPECT_EQ(r.linesContaining(refusal).size(), 1u) << r.combined();

		fs::path const saved = folder / ("saved-" + std::to_string(near));
		r = run({"save", damagedFolder.string(), saved.string(), "--folder", "--write-set", "compression=7"});
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()), 7) << r.combined();
	}
}

// The dynamic loader's own record (LD_DEBUG=libs) of a JPEG-LS load and of a JPEG-LS save: the
// plug-in's CharLS 2 is loaded, DCMTK's JPEG-LS codec and its CharLS 1 never are.
TEST_F(TessaronJpegLs, NoLoadOrSaveMapsDcmtksJpegLsCodec)
{
	fs::path const series = nearLosslessFolder("series");
	fs::path const record = folder / "loader";
	fs::create_directories(record);
	std::vector<std::string> const environment = {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + (record / "libs").string()};
	auto r = run({"load", series.string()}, environment);
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	r = run({"save", series.string(), (folder / "saved").string(), "--folder", "--write-set", "compression=6"}, environment);
	ASSERT_EQ(r.exitCode, 0) << r.combined();

	int processes = 0;
	for (fs::path const& file : fs::directory_iterator(record))
	{
		std::ifstream in(file);
		std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		++processes;
		EXPECT_NE(text.find("libcharls.so.2"), std::string::npos) << file << ": the plug-in's libraries are not in the record";
		for (char const* library : {"libdcmjpls", "libdcmtkcharls"})
			EXPECT_EQ(text.find(library), std::string::npos) << file << " maps " << library;
	}
	EXPECT_EQ(processes, 2);
}

// YBR_FULL JPEG-LS copies by GDCM's gdcmconv and DCMTK's dcmcjpls, of pydicom's YBR_FULL_422 file
// (expanded to YBR_FULL by GDCM) and of a made 16 x 16 image: a save of each loaded file holds,
// labelled RGB, the colours that pydicom gives over GDCM's decode and that DCMTK's rendering of
// its own decode gives, within their rounding (1 for pydicom's, 2 for DCMTK's, which rounds the
// other way from our truncation).
TEST_F(TessaronJpegLs, YbrFullFilesLoadAndSaveInThePeersColours)
{
	fs::path const pydicomFile = Support::pydicomTestFile("SC_ybr_full_422_uncompressed.dcm");
	ASSERT_FALSE(pydicomFile.empty()) << "pydicom's test files are missing (scripts/install-deps.sh installs them)";
	Support::SeriesSpec made = Support::SeriesSpec::mr(16, 16, 1);
	made.sopClassUid = "1.2.840.10008.5.1.4.1.1.7";
	made.bitsAllocated = 8;
	made.bitsStored = 8;
	made.isSigned = false;
	made.samplesPerPixel = 3;
	made.photometric = "YBR_FULL";
	made.pattern = [](int x, int y, int, int sample) -> std::int64_t {
		return sample == 0 ? 16 * x + y : sample == 1 ? 255 - 16 * y : (37 * x * y + 64) % 256;
	};
	fs::path const madeFile = Support::writeSlice(made, 0, folder / "made.dcm");

	std::vector<fs::path> copies;
	for (auto const& [name, source] : {std::pair<std::string, fs::path>{"pydicom", pydicomFile}, {"made", madeFile}})
	{
		fs::path const byGdcm = folder / (name + "-gdcm.dcm");
		auto r = Support::runTool({"gdcmconv", "--jpegls", source.string(), byGdcm.string()});
		ASSERT_EQ(r.exitCode, 0) << "gdcmconv (scripts/install-deps.sh installs libgdcm-tools): " << r.combined();
		// dcmcjpls takes YBR_FULL, not YBR_FULL_422: it codes GDCM's copy, decoded.
		fs::path const ybrFull = folder / (name + "-ybr-full.dcm");
		r = Support::runTool({"dcmdjpls", byGdcm.string(), ybrFull.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		fs::path const byDcmtk = folder / (name + "-dcmtk.dcm");
		r = Support::runTool({"dcmcjpls", ybrFull.string(), byDcmtk.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		copies.push_back(byGdcm);
		copies.push_back(byDcmtk);
	}

	std::string const compare = R"(
import sys, numpy, pydicom
from PIL import Image
from pydicom.pixel_data_handlers.util import convert_color_space
source, saved, rendered = sys.argv[1:4]
stated = pydicom.dcmread(source).PhotometricInterpretation
peers = convert_color_space(pydicom.dcmread(source).pixel_array, 'YBR_FULL', 'RGB').astype(int)
dcmtk = numpy.asarray(Image.open(rendered)).astype(int)
ours = pydicom.dcmread(saved)
got = ours.pixel_array.astype(int)
off = (numpy.abs(got - peers).max(), numpy.abs(got - dcmtk).max())
print(stated, ours.PhotometricInterpretation, 'alike' if off[0] <= 1 and off[1] <= 2 else 'off by %d (pydicom), %d (DCMTK)' % off)
)";
	for (fs::path const& copy : copies)
	{
		SCOPED_TRACE(copy.filename().string());
		fs::path const saved = folder / ("saved-" + copy.filename().string());
		auto r = run({"save", copy.string(), saved.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		fs::path const decoded = folder / "decoded.dcm", rendered = folder / "rendered.ppm";
		r = Support::runTool({"dcmdjpls", copy.string(), decoded.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		r = Support::runTool({"dcm2pnm", "--write-raw-pnm", decoded.string(), rendered.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		r = Support::runPython(compare, {copy.string(), saved.string(), rendered.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.output, "YBR_FULL RGB alike\n");
	}
}

// Deeper YBR_FULL JPEG-LS copies by gdcmconv and dcmcjpls of a made 64 x 64 image (every extreme
// of the three samples, then hashed values): a save of each loaded file holds, labelled RGB, the
// colours of pydicom's formula carried to the bit depth (its own conversion takes 8 bits only)
// and of DCMTK's 16-bit ASCII rendering of the uncompressed image, within the bounds
// docs/loading.md gives: as at 8 bits for 12 bits stored, 6 and 13 of 65535 at 16 bits, where the
// last digits of the formula's coefficients weigh more.
TEST_F(TessaronJpegLs, DeeperYbrFullFilesLoadWithinTheStatedBoundsOfThePeersColours)
{
	struct Depth
	{
		int bits;
		int pydicomBound;
		int dcmtkBound;
	};
	std::string const compare = R"(
import sys, numpy, pydicom
source, saved, rendered, bits = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
top, half = (1 << bits) - 1, 1 << (bits - 1)
values = pydicom.dcmread(source).pixel_array.astype(numpy.float32) - numpy.float32([0, half, half])
matrix = numpy.float32([[1.0, 1.0, 1.0], [0.0, -0.114 * 1.772 / 0.587, 1.772], [1.402, -0.299 * 1.402 / 0.587, 0.0]])
peers = numpy.clip(numpy.floor(numpy.matmul(values, matrix) + 0.5), 0, top).astype(int)
width, height, largest, *pixels = open(rendered).read().split()[1:]
dcmtk = numpy.array(pixels, dtype=float).reshape(int(height), int(width), 3)
dcmtk = numpy.floor(dcmtk * top / int(largest) + 0.5).astype(int)
ours = pydicom.dcmread(saved)
got = ours.pixel_array.astype(int)
print(ours.PhotometricInterpretation, numpy.abs(got - peers).max(), numpy.abs(got - dcmtk).max())
)";
	for (Depth const depth : {Depth{12, 1, 2}, Depth{16, 6, 13}})
	{
		SCOPED_TRACE(std::to_string(depth.bits) + " bits");
		int const top = (1 << depth.bits) - 1, half = 1 << (depth.bits - 1);
		Support::SeriesSpec made = Support::SeriesSpec::mr(64, 64, 1);
		made.sopClassUid = "1.2.840.10008.5.1.4.1.1.7";
		made.bitsStored = depth.bits;
		made.isSigned = false;
		made.samplesPerPixel = 3;
		made.photometric = "YBR_FULL";
		made.pattern = [top, half](int x, int y, int, int sample) -> std::int64_t {
			int const extremes[] = {0, 1, half - 1, half, top - 1, top};
			int const pixel = y * 64 + x;
			if (pixel < 216)
				return extremes[(sample == 0 ? pixel : sample == 1 ? pixel / 6 : pixel / 36) % 6];
			std::uint32_t hash = static_cast<std::uint32_t>(pixel) * 2654435761u ^ static_cast<std::uint32_t>(sample) * 40503u;
			hash = (hash ^ (hash >> 15)) * 0x2C1B3C6Du;
			return (hash ^ (hash >> 12)) & static_cast<std::uint32_t>(top);
		};
		std::string const name = "ybr" + std::to_string(depth.bits);
		fs::path const source = Support::writeSlice(made, 0, folder / (name + ".dcm"));
		fs::path const byGdcm = folder / (name + "-gdcm.dcm"), byDcmtk = folder / (name + "-dcmtk.dcm");
		auto r = Support::runTool({"gdcmconv", "--jpegls", source.string(), byGdcm.string()});
		ASSERT_EQ(r.exitCode, 0) << "gdcmconv (scripts/install-deps.sh installs libgdcm-tools): " << r.combined();
		r = Support::runTool({"dcmcjpls", source.string(), byDcmtk.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		fs::path const rendered = folder / (name + ".ppm");
		r = Support::runTool({"dcm2pnm", "--write-16-bit-pnm", source.string(), rendered.string()});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		for (fs::path const& copy : {byGdcm, byDcmtk})
		{
			SCOPED_TRACE(copy.filename().string());
			fs::path const saved = folder / ("saved-" + copy.filename().string());
			r = run({"save", copy.string(), saved.string()});
			ASSERT_EQ(r.exitCode, 0) << r.combined();
			r = Support::runPython(compare, {source.string(), saved.string(), rendered.string(), std::to_string(depth.bits)});
			ASSERT_EQ(r.exitCode, 0) << r.combined();
			std::istringstream words(r.output);
			std::string photometric;
			int fromPydicom = -1, fromDcmtk = -1;
			ASSERT_TRUE(words >> photometric >> fromPydicom >> fromDcmtk) << r.output;
			EXPECT_EQ(photometric, "RGB");
			EXPECT_LE(fromPydicom, depth.pydicomBound);
			EXPECT_LE(fromDcmtk, depth.dcmtkBound);
		}
	}
}

// A slice coded near-lossless (NEAR 3) by dcmcjpls in a file whose transfer syntax says JPEG-LS
// Lossless loads with a Warning naming the file and the NEAR; a save of it, uncompressed or
// JPEG-LS lossless, says Lossy Image Compression "01".
TEST_F(TessaronJpegLs, ANearLosslessStreamInALosslessSyntaxIsToldAndSavedAsLossy)
{
	Support::SeriesSpec spec = Support::SeriesSpec::mr(32, 32, 1);
	spec.seedUids(5790);
	fs::path const file =
	    Support::writeNearLosslessAsLossless(Support::writeSlice(spec, 0, folder / "source.dcm"), folder / "near.dcm", 3);

	auto r = run({"load", file.string()});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.linesContaining("WARN [DICOM] " + file.string() +
	                            ": its transfer syntax says JPEG-LS Lossless, but its stream is coded near-lossless (NEAR 3): "
	                            "the image holds values that may differ from the original ones by up to 3")
	              .size(),
	          1u)
	    << r.combined();

	for (std::string const compression : {"0", "6"})
	{
		SCOPED_TRACE("compression=" + compression);
		fs::path const saved = folder / ("saved-" + compression + ".dcm");
		r = run({"save", file.string(), saved.string(), "--write-set", "compression=" + compression});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		r = Support::runTool({"dcmdump", "+P", "0028,2110", saved.string()});
		EXPECT_NE(r.output.find("[01]"), std::string::npos) << r.combined();
	}
}
