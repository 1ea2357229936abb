// The command-line host on compressed files whose first fragment was damaged at random, one folder
// per transfer syntax the plug-in decodes: every load ends (in a child process with a time bound)
// with a result or named Failures, never with a hang, a signal or a sanitizer report. Seeds are
// fixed so that a failure replays.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	namespace Support = Tessaron::TestSupport;
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	/// A pydicom file in the syntax, or one made from it by a DCMTK encoder.
	struct Seed
	{
		char const* syntax;
		char const* file;
		std::vector<std::string> encoder;  ///< tool and options; input and output are appended
	};

	void PrintTo(Seed const& seed, std::ostream* out) { *out << seed.syntax; }

	Seed const seeds[] = {
	    {"JpegBaseline", "SC_rgb_dcmtk_+eb+cy+n2.dcm", {}},
	    {"JpegExtended", "JPGExtended.dcm", {}},
	    {"JpegSpectralSelection", "MR_small.dcm", {"dcmcjpeg", "+es"}},
	    {"JpegProgressive", "MR_small.dcm", {"dcmcjpeg", "+ep"}},
	    {"JpegLossless", "MR_small.dcm", {"dcmcjpeg", "+el"}},
	    {"JpegLosslessSV1", "SC_rgb_jpeg_gdcm.dcm", {}},
	    {"JpegLsLossless", "MR_small_jpeg_ls_lossless.dcm", {}},
	    {"JpegLsNearLossless", "image_dfl.dcm", {"dcmcjpls", "+en"}},
	    {"Rle", "MR_small_RLE.dcm", {}},
	    {"Jpeg2000Lossless", "MR_small_jp2klossless.dcm", {}},
	    {"Jpeg2000", "SC_rgb_gdcm_KY.dcm", {}},
	};

	/// One kind of damage per mutant, in turn: truncation, flipped bytes, one header byte, a run
	/// cut out, a run of 0xFF over header bytes (as DCMTK's JPEG decoder loops on), and fill
	/// bytes before a marker (legal JPEG).
	void mutate(std::vector<std::uint8_t>& f, int round, std::mt19937& random)
	{
		auto const any = [&](std::size_t from, std::size_t to) {
			return std::uniform_int_distribution<std::size_t>(from, std::max(from, std::min(to, f.size() - 1)))(random);
		};
		switch (round % 6)
		{
		case 0:
			f.resize(any(1, f.size() - 2));
			break;
		case 1:
			for (int k = 0; k < 1 + round % 5; ++k)
				f[any(0, f.size())] ^= static_cast<std::uint8_t>(1 + random() % 255);
			break;
		case 2:
			f[any(2, 400)] = static_cast<std::uint8_t>(random());
			break;
		case 3:
		{
			std::size_t const from = any(2, f.size());
			f.erase(f.begin() + static_cast<std::ptrdiff_t>(from),
			        f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), from + 1 + random() % 64)));
			break;
		}
		case 4:
		{
			std::size_t const from = any(2, 300);
			std::fill(f.begin() + static_cast<std::ptrdiff_t>(from),
			          f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), from + 8 + random() % 33)), 0xFF);
			break;
		}
		default:
		{
			std::size_t at = any(2, 400);
			while (at + 1 < f.size() && !(f[at] == 0xFF && f[at + 1] > 0x01 && f[at + 1] != 0xFF))
				++at;
			f.insert(f.begin() + static_cast<std::ptrdiff_t>(std::min(at, f.size())), 1 + random() % 7, 0xFF);
		}
		}
	}

	class MutatedCompressedFiles : public testing::TestWithParam<Seed>
	{
	protected:
		Support::TempFolder folder{"tessaron-mutated"};
	};
}

TEST_P(MutatedCompressedFiles, LoadWithoutHangOrCrash)
{
	Seed const& seed = GetParam();
	fs::path source = Support::pydicomTestFile(seed.file);
	ASSERT_FALSE(source.empty()) << "pydicom's " << seed.file << " is missing (scripts/install-deps.sh installs it)";
	if (!seed.encoder.empty())
	{
		fs::path const encoded = folder / "seed.dcm";
		std::vector<std::string> argv = seed.encoder;
		argv.push_back(source.string());
		argv.push_back(encoded.string());
		auto const made = Support::runTool(argv);
		ASSERT_EQ(made.exitCode, 0) << made.combined();
		source = encoded;
	}

	fs::path const mutants = folder / "mutants";
	fs::create_directories(mutants);
	std::mt19937 random(20261213);
	int const rounds = 24;
	for (int round = 0; round < rounds; ++round)
	{
		// Each mutant is an instance of its own series, so that every one is decoded.
		std::string const uid = "2.25.2026121305" + std::to_string(round + 1);
		Support::writeChangedFragment(
		    source, mutants / ("mutant" + std::to_string(round) + ".dcm"),
		    [&](std::vector<std::uint8_t>& f) { mutate(f, round, random); },
		    0, [&](DcmDataset& dataset) {
			    dataset.putAndInsertString(DCM_SOPInstanceUID, (uid + "1").c_str());
			    dataset.putAndInsertString(DCM_SeriesInstanceUID, (uid + "2").c_str());
		    });
	}

	auto const r = Support::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
	                                 dicomPlugin, "load", mutants.string()},
	                                {"TCP_NODELAY=1"}, std::chrono::seconds(180));
	EXPECT_NE(r.exitCode, 124) << "timed out\n" << r.combined();
	EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << "\n" << r.combined();
	EXPECT_EQ(r.errorOutput.find("runtime error"), std::string::npos) << r.errorOutput;
	EXPECT_EQ(r.errorOutput.find("Sanitizer"), std::string::npos) << r.errorOutput;
	RecordProperty("refused", static_cast<int>(r.linesContaining("Could not decompress").size()));
}

INSTANTIATE_TEST_SUITE_P(EverySyntax, MutatedCompressedFiles, testing::ValuesIn(seeds),
                         [](testing::TestParamInfo<Seed> const& info) { return info.param.syntax; });
