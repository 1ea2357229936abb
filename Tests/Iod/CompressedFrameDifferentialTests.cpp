// Every encapsulated syntax the loader reads, and deflated files: variants of a few seed files
// (one slice and one multi-frame object of the plug-in's encoders, and a real file of
// pydicom's) made with a fixed seed — frames split over fragments anywhere, the offset table
// emptied or pointed elsewhere, bytes of the code stream changed, Bits Allocated and Bits Stored
// unlike the stream's, code streams cut short — each loaded frame by frame and decoded whole by
// DCMTK. Every variant loads DCMTK's values, or is refused by
// name, or loads with a Warning where the codec warned; never other values without a word. A
// fault found here becomes one more kind of variant.

#include "DicomLoaderTestUtils.h"
#include "WholeDecodeComparison.h"

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::FragmentLayout;
using TestSupport::FrameStreams;
using TestSupport::MultiFrameSpec;
using TestSupport::OffsetTable;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;
	using Bytes = std::vector<std::uint8_t>;

	struct Syntax
	{
		char const* name;
		E_TransferSyntax xfer;
		int bitsStored;  ///< of 16 allocated; 8 means 8 allocated
		bool isSigned;
		char const* realFile;  ///< a seed no one here wrote: a pydicom test file in the syntax
	};

	void PrintTo(Syntax const& syntax, std::ostream* out) { *out << syntax.name; }

	Syntax const syntaxes[] = {
	    {"JpegBaseline", EXS_JPEGProcess1, 8, false, "SC_rgb_dcmtk_+eb+cy+n2.dcm"},
	    {"JpegExtended", EXS_JPEGProcess2_4, 12, false, "JPGExtended.dcm"},
	    {"JpegLossless", EXS_JPEGProcess14SV1, 16, true, "SC_rgb_jpeg_gdcm.dcm"},
	    {"JpegLsLossless", EXS_JPEGLSLossless, 16, true, "MR_small_jpeg_ls_lossless.dcm"},
	    // Near-lossless JPEG-LS takes unsigned samples only.
	    {"JpegLsNearLossless", EXS_JPEGLSLossy, 12, false, nullptr},
	    {"Jpeg2000Lossless", EXS_JPEG2000LosslessOnly, 16, true, "MR_small_jp2klossless.dcm"},
	    {"Jpeg2000", EXS_JPEG2000, 12, true, "SC_rgb_gdcm_KY.dcm"},
	    {"Rle", EXS_RLELossless, 16, true, "rtdose_rle.dcm"},
	    {"Deflated", EXS_DeflatedLittleEndianExplicit, 16, true, "image_dfl.dcm"},
	};

	bool isJpegLs(E_TransferSyntax xfer) { return xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy; }
	bool isJpeg2000(E_TransferSyntax xfer) { return xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000; }

	/// DCMTK's whole-dataset decode of `file`: in this process, but JPEG-LS with `dcmdjpls` in a
	/// process of its own, so that this stays DCMTK's decode whatever codec the plug-in decodes
	/// JPEG-LS with (and DCMTK's JPEG-LS library asserts on some damaged streams).
	Loaded decodeWhole(fs::path const& file, E_TransferSyntax xfer, fs::path const& scratch)
	{
		if (!isJpegLs(xfer))
			return loadDecodedWhole({file});
		fs::path const decoded = scratch / "decoded.dcm";
		fs::remove(decoded);
		auto const run = TestSupport::runTool({"dcmdjpls", file.string(), decoded.string()});
		if (run.exitCode != 0)
		{
			Loaded refused;
			refused.records.emplace_back(Error::LoadFailed, Error::Failure, "dcmdjpls cannot decode " + file.string() + ": " + run.combined());
			return refused;
		}
		return loadDecodedWhole({decoded});
	}

	/// A variant of a seed: how it is made, and whether it holds the seed's code streams
	/// unchanged (only laid into other fragments), so that it must load the seed's values.
	struct Variant
	{
		std::string name;
		bool sameStreams = false;
		FragmentLayout layout;
		std::function<void(FrameStreams&)> change;
		std::function<void(DcmDataset&)> alsoChange;
		bool peersDecode = false;  ///< the peers decode it: it must load, not be refused
	};

	/// An even position inside `size` bytes, from `from` on (fragments are of even length).
	std::size_t evenPosition(std::mt19937& random, std::size_t from, std::size_t size)
	{
		std::size_t const at = std::uniform_int_distribution<std::size_t>(from, std::max(from, size - 2))(random);
		return std::clamp<std::size_t>(at & ~std::size_t(1), 2, size - 2);
	}

	/// The variants of a seed of `frames` frames whose streams are `streams`.
	std::vector<Variant> variantsOf(Syntax const& syntax, FrameStreams const& streams, std::mt19937& random)
	{
		std::size_t const frames = streams.frames.size();
		std::size_t const last = frames - 1;
		std::size_t const shortest =
		    std::min_element(streams.frames.begin(), streams.frames.end(), [](Bytes const& a, Bytes const& b) { return a.size() < b.size(); })
		        ->size();
		auto const splitEveryFrame = [&](std::size_t from) {
			FragmentLayout layout;
			for (Bytes const& frame : streams.frames)
			{
				std::size_t const a = evenPosition(random, from, frame.size());
				std::size_t const b = evenPosition(random, a + 2, frame.size());
				layout.splits.push_back(b > a ? std::vector<std::size_t>{a, b} : std::vector<std::size_t>{a});
			}
			return layout;
		};

		std::vector<Variant> variants;
		// Frames split anywhere, the RLE header and JPEG frame header among the places.
		variants.push_back({"split in the header", true, splitEveryFrame(2), {}, {}});
		variants.back().layout.splits.assign(frames, {std::min<std::size_t>(30, shortest - 2)});
		variants.push_back({"split anywhere", true, splitEveryFrame(2), {}, {}});
		if (frames > 1)
		{
			variants.push_back({"split, no offset table", true, splitEveryFrame(2), {}, {}});
			variants.back().layout.offsetTable = OffsetTable::Empty;
			variants.push_back({"split, offset table at the frames' last fragments", true, splitEveryFrame(2), {}, {}});
			variants.back().layout.offsetTable = OffsetTable::AtLastFragments;
			variants.push_back({"offset table out of order", true, {}, {}, {}});
			variants.back().layout.offsetTable = OffsetTable::Swapped;
		}
		// Bytes changed in the code stream past its headers.
		for (int round = 0; round < 3; ++round)
		{
			std::uint32_t const seed = static_cast<std::uint32_t>(random());
			variants.push_back({"bytes changed, round " + std::to_string(round), false, {},
			                    [seed, last](FrameStreams& s) {
				                    std::mt19937 local(seed);
				                    Bytes& frame = s.frames[last];
				                    for (int k = 0; k < 1 + static_cast<int>(local() % 4); ++k)
					                    frame[frame.size() / 2 + local() % (frame.size() / 2 - 2)] ^=
					                        static_cast<std::uint8_t>(1 + local() % 255);
			                    },
			                    {}});
		}
		// Code streams cut short.
		for (int round = 0; round < 2; ++round)
		{
			std::size_t const keep = evenPosition(random, 2, streams.frames[last].size());
			variants.push_back({"cut at " + std::to_string(keep), false, {}, [keep, last](FrameStreams& s) { s.frames[last].resize(keep); }, {}});
		}
		// Allocation and precision unlike the stream's.
		int const allocated = syntax.bitsStored == 8 ? 8 : 16;
		int const otherAllocation = allocated == 8 ? 16 : 8;
		for (int const bitsStored : {syntax.bitsStored - 2, std::min(allocated, syntax.bitsStored + 2)})
			variants.push_back({"Bits Stored " + std::to_string(bitsStored), false, {}, {}, [bitsStored](DcmDataset& d) {
				                    d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bitsStored));
				                    d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bitsStored - 1));
			                    }});
		variants.push_back({"Bits Allocated " + std::to_string(otherAllocation), false, {}, {}, [otherAllocation](DcmDataset& d) {
			                    d.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(otherAllocation));
		                    }});
		variants.push_back({"Bits Allocated 16, Bits Stored 16", false, {}, {}, [](DcmDataset& d) {
			                    d.putAndInsertUint16(DCM_BitsAllocated, 16);
			                    d.putAndInsertUint16(DCM_BitsStored, 16);
			                    d.putAndInsertUint16(DCM_HighBit, 15);
		                    }});
		// Frames split past their start without a table, found by their starts (an RLE frame's by
		// its header), and bytes after a whole frame, passed over: the peers decode these.
		if (frames > 1)
		{
			variants.push_back({"split past the start, no offset table", true, splitEveryFrame(64), {}, {}, true});
			variants.back().layout.offsetTable = OffsetTable::Empty;
		}
		std::vector<std::pair<char const*, Bytes>> after;
		if (isJpeg2000(syntax.xfer))
		{
			Bytes noise(100);
			std::generate(noise.begin(), noise.end(), [&] { return static_cast<std::uint8_t>(random()); });
			after = {{"FF FF", {0xFF, 0xFF}}, {"01 02", {0x01, 0x02}}, {"100 random bytes", noise}};
		}
		if (syntax.xfer == EXS_RLELossless)
			after = {{"four zero bytes", {0, 0, 0, 0}}, {"00 00", {0x00, 0x00}}, {"FF 00", {0xFF, 0x00}}};
		for (auto const& [name, bytes] : after)
			variants.push_back({std::string(name) + " after the end", true, {},
			                    [bytes = bytes, last](FrameStreams& s) { s.frames[last].insert(s.frames[last].end(), bytes.begin(), bytes.end()); },
			                    {}, true});
		return variants;
	}

	/// Variants of a deflated seed: the deflated stream cut short or changed past its start.
	std::vector<std::pair<std::string, std::function<void(Bytes&)>>> deflatedVariantsOf(std::size_t datasetStart, std::mt19937& random)
	{
		std::vector<std::pair<std::string, std::function<void(Bytes&)>>> variants;
		for (int round = 0; round < 3; ++round)
		{
			std::uint32_t const seed = static_cast<std::uint32_t>(random());
			variants.emplace_back("bytes changed, round " + std::to_string(round), [seed, datasetStart](Bytes& f) {
				std::mt19937 local(seed);
				std::size_t const from = datasetStart + (f.size() - datasetStart) / 4;
				f[from + local() % (f.size() - from)] ^= static_cast<std::uint8_t>(1 + local() % 255);
			});
			variants.emplace_back("cut, round " + std::to_string(round), [seed, datasetStart](Bytes& f) {
				std::mt19937 local(seed);
				f.resize(datasetStart + local() % (f.size() - datasetStart));
			});
		}
		return variants;
	}

	Bytes fileBytes(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	void writeBytes(fs::path const& file, Bytes const& bytes)
	{
		std::ofstream out(file, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}

	/// Where the deflated dataset starts: after the preamble, "DICM" and the File Meta group,
	/// whose length (0002,0000) follows the prefix.
	std::size_t deflatedDatasetStart(Bytes const& file)
	{
		std::uint32_t const groupLength = static_cast<std::uint32_t>(file[140]) | static_cast<std::uint32_t>(file[141]) << 8 |
		                                  static_cast<std::uint32_t>(file[142]) << 16 | static_cast<std::uint32_t>(file[143]) << 24;
		return 144 + groupLength;
	}

	/// The verdict on one variant: "" when it loads DCMTK's values (the seed's, when it holds the
	/// seed's code streams), is refused naming the file, or loads with the codec's warning.
	/// `wholeByPlugin`: the whole-dataset decode is the plug-in's own decoder.
	std::string verdict(fs::path const& variant, bool sameStreams, bool wholeByPlugin, Loaded const& got, Loaded const& whole,
	                    Loaded const& seed)
	{
		if (got.sets.empty())
			return got.says(Error::Failure, variant.string()) ? "" : "refused without naming the file:\n" + got.describe();
		if (sameStreams)
		{
			if (std::string const ours = difference(got, seed, Compare::Values); !ours.empty())
				return ours;
			// The plug-in's own whole-dataset decoder (JPEG 2000) finds the frames by the map
			// the loader uses, so it reads them too; DCMTK's own may refuse what it cannot map.
			if (whole.sets.empty())
				return wholeByPlugin ? "the whole-dataset decode refuses it:\n" + whole.describe() : "";
			return difference(whole, seed, Compare::Values);
		}
		if (got.says(Error::Warning, "the decoder found damaged data"))
			return "";
		if (whole.sets.empty())
			return "loaded without a word where DCMTK refuses:\n" + whole.describe();
		std::string const different = difference(got, whole, Compare::Values);
		return different.empty() ? "" : "other values than DCMTK's without a word: " + different;
	}

	class CompressedFrameDifferential : public testing::TestWithParam<Syntax>
	{
	};
}

TEST_P(CompressedFrameDifferential, EveryVariantLoadsDcmtksValuesOrIsRefusedByNameOrWarned)
{
	registerAllCodecs();
	Syntax const& syntax = GetParam();
	TestSupport::TempFolder folder("compressed-differential");
	SeriesSpec spec = SeriesSpec::ct(40, 48, 3);
	spec.seedUids(5800 + static_cast<int>(syntax.xfer));
	spec.bitsAllocated = syntax.bitsStored == 8 ? 8 : 16;
	spec.bitsStored = syntax.bitsStored;
	spec.isSigned = syntax.isSigned;
	spec.transferSyntax = syntax.xfer;
	MultiFrameSpec object = MultiFrameSpec::enhancedCT(spec.rows, spec.columns, spec.numSlices());
	object.image = spec;
	std::vector<fs::path> seeds = {TestSupport::writeSlice(spec, 0, folder / "slice.dcm"),
	                               TestSupport::writeMultiFrame(object, folder / "multiframe.dcm")};
	if (syntax.realFile)
	{
		fs::path const real = TestSupport::pydicomTestFile(syntax.realFile);
		ASSERT_FALSE(real.empty()) << "pydicom's " << syntax.realFile << " is missing (scripts/install-deps.sh installs it)";
		seeds.push_back(real);
	}

	std::mt19937 random(20261214);
	int checked = 0;
	for (fs::path const& seedFile : seeds)
	{
		Loaded const seed = loadByFrames(seedFile);
		ASSERT_FALSE(seed.sets.empty()) << seed.describe();
		ASSERT_EQ(difference(seed, decodeWhole(seedFile, syntax.xfer, folder.path()), Compare::Values), "") << seedFile;

		auto const judge = [&](fs::path const& variant, std::string const& name, bool sameStreams, bool peersDecode = false) {
			SCOPED_TRACE(seedFile.filename().string() + ", " + name);
			Loaded const got = loadByFrames(variant);
			Loaded const whole = decodeWhole(variant, syntax.xfer, folder.path());
			EXPECT_EQ(verdict(variant, sameStreams, isJpeg2000(syntax.xfer), got, whole, seed), "");
			if (peersDecode)
				EXPECT_FALSE(got.sets.empty()) << "refused what the peers decode:\n" << got.describe();
			++checked;
		};

		if (syntax.xfer == EXS_DeflatedLittleEndianExplicit)
		{
			Bytes const original = fileBytes(seedFile);
			for (auto const& [name, change] : deflatedVariantsOf(deflatedDatasetStart(original), random))
			{
				Bytes bytes = original;
				change(bytes);
				fs::path const variant = folder / "variant.dcm";
				writeBytes(variant, bytes);
				judge(variant, name, false);
			}
			continue;
		}

		FrameStreams const streams = TestSupport::readFrameStreams(seedFile);
		for (Variant const& v : variantsOf(syntax, streams, random))
		{
			FrameStreams changed = streams;
			if (v.change)
				v.change(changed);
			fs::path const variant = TestSupport::writeFrameStreams(seedFile, folder / "variant.dcm", changed, v.layout, v.alsoChange);
			judge(variant, v.name, v.sameStreams, v.peersDecode);
		}
	}
	RecordProperty("variants", checked);
}

INSTANTIATE_TEST_SUITE_P(EverySyntax, CompressedFrameDifferential, testing::ValuesIn(syntaxes),
                         [](testing::TestParamInfo<Syntax> const& info) { return info.param.name; });
