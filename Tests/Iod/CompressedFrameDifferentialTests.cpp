// Every encapsulated syntax the loader reads, and deflated files: variants of a few seed files
// (one slice and one multi-frame object of the plug-in's encoders, and a real file of
// pydicom's) made with a fixed seed — frames split over fragments anywhere, the offset table
// emptied or pointed elsewhere, bytes of the code stream changed, Bits Allocated and Bits Stored
// unlike the stream's, code streams cut short — each loaded frame by frame and decoded whole by
// DCMTK (JPEG 2000: each frame's code stream by OpenJPEG's opj_decompress). Every variant loads
// the peer's values, or is refused by name, or loads with a Warning where the codec warned; never
// other values without a word. A fault found here becomes one more kind of variant.

#include "DicomLoaderTestUtils.h"
#include "WholeDecodeComparison.h"

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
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

	/// A load that gives nothing but the peer's refusal.
	Loaded refusedBy(std::string const& refusal)
	{
		Loaded refused;
		refused.records.emplace_back(Error::LoadFailed, Error::Failure, refusal);
		return refused;
	}

	/// The peers' whole decode of `file` (its frames `streams`, when written from them): JPEG 2000
	/// by opj_decompress, JPEG-LS by `dcmdjpls`, each in a process of its own, so that this stays
	/// DCMTK's decode whatever codec the plug-in decodes JPEG-LS with (and DCMTK's JPEG-LS library
	/// asserts on some damaged streams); the others by DCMTK's decoders in this process.
	Loaded decodeWhole(fs::path const& file, E_TransferSyntax xfer, fs::path const& scratch, FrameStreams const* streams = nullptr)
	{
		if (!isJpeg2000(xfer) && !isJpegLs(xfer))
			return loadDecodedWhole({file});
		fs::path const decoded = scratch / "decoded.dcm";
		std::string const refusal = isJpeg2000(xfer) && streams ? TestSupport::writeOpenJpegDecode(file, *streams, scratch, decoded)
		                                                         : TestSupport::writePeerDecode(file, xfer, scratch, decoded);
		if (!refusal.empty())
			return refusedBy(refusal);
		return isJpeg2000(xfer) ? loadByFrames(decoded) : loadDecodedWhole({decoded});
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

	/// A variant of a deflated seed: its file's bytes changed, and whether its stream is the
	/// seed's, so that it must load the seed's values.
	struct DeflatedVariant
	{
		std::string name;
		bool sameStream;
		std::function<void(Bytes&)> change;
	};

	/// Variants of a deflated seed: the deflated stream cut short or changed past its start, after
	/// the pixels (among its last bytes), or bytes put after the end of the deflate stream.
	std::vector<DeflatedVariant> deflatedVariantsOf(std::size_t datasetStart, std::mt19937& random)
	{
		std::vector<DeflatedVariant> variants;
		for (int round = 0; round < 3; ++round)
		{
			std::uint32_t const seed = static_cast<std::uint32_t>(random());
			variants.push_back({"bytes changed, round " + std::to_string(round), false, [seed, datasetStart](Bytes& f) {
				                    std::mt19937 local(seed);
				                    std::size_t const from = datasetStart + (f.size() - datasetStart) / 4;
				                    f[from + local() % (f.size() - from)] ^= static_cast<std::uint8_t>(1 + local() % 255);
			                    }});
			variants.push_back({"cut, round " + std::to_string(round), false, [seed, datasetStart](Bytes& f) {
				                    std::mt19937 local(seed);
				                    f.resize(datasetStart + local() % (f.size() - datasetStart));
			                    }});
			variants.push_back({"a byte changed after the pixels, round " + std::to_string(round), false, [seed](Bytes& f) {
				                    std::mt19937 local(seed);
				                    f[f.size() - 1 - local() % 16] ^= static_cast<std::uint8_t>(1 + local() % 255);
			                    }});
		}
		variants.push_back({"cut to 60 %", false, [](Bytes& f) { f.resize(f.size() * 6 / 10); }});
		variants.push_back({"bytes after the end of the stream", true, [](Bytes& f) { f.insert(f.end(), {0xff, 0x00, 0x01, 0x02}); }});
		return variants;
	}

	/// The verdict on one variant: "" when it loads DCMTK's values (the seed's, when it holds the
	/// seed's code streams), is refused naming the file, or loads with the codec's warning.
	/// `wholeByStreams`: the whole decode reads the code streams as written, not the file's fragments.
	std::string verdict(fs::path const& variant, bool sameStreams, bool wholeByStreams, Loaded const& got, Loaded const& whole,
	                    Loaded const& seed)
	{
		if (got.sets.empty())
			return got.says(Error::Failure, variant.string()) ? "" : "refused without naming the file:\n" + got.describe();
		if (sameStreams)
		{
			if (std::string const ours = difference(got, seed, Compare::Values); !ours.empty())
				return ours;
			// OpenJPEG (JPEG 2000) is handed the code streams themselves, so it reads them too;
			// DCMTK's decoders may refuse what they cannot map.
			if (whole.sets.empty())
				return wholeByStreams ? "the whole decode refuses it:\n" + whole.describe() : "";
			return difference(whole, seed, Compare::Values);
		}
		if (got.says(Error::Warning, "the decoder found damaged data"))
			return "";
		if (whole.sets.empty())
			return "loaded without a word where DCMTK refuses:\n" + whole.describe();
		std::string const different = difference(got, whole, Compare::Values);
		return different.empty() ? "" : "other values than DCMTK's without a word: " + different;
	}

	/// GDCM's JPEG-LS copy of pydicom's YBR_FULL_422 file: YBR_FULL, as GDCM writes it.
	fs::path ybrFullJpegLs(fs::path const& folder)
	{
		fs::path const source = TestSupport::pydicomTestFile("SC_ybr_full_422_uncompressed.dcm");
		fs::path const copy = folder / "ybr-full-jpegls.dcm";
		auto const run = TestSupport::runTool({"gdcmconv", "--jpegls", source.string(), copy.string()});
		EXPECT_EQ(run.exitCode, 0) << "gdcmconv (scripts/install-deps.sh installs libgdcm-tools): " << run.combined();
		return copy;
	}

	/// An unsigned copy of `spec`'s first slice coded near-lossless (NEAR 3) by dcmcjpls in a file
	/// whose transfer syntax says JPEG-LS Lossless.
	fs::path nearLosslessAsLossless(SeriesSpec spec, fs::path const& folder)
	{
		spec.isSigned = false;
		spec.transferSyntax = EXS_LittleEndianExplicit;
		return TestSupport::writeNearLosslessAsLossless(TestSupport::writeSlice(spec, 0, folder / "near-source.dcm"),
		                                                folder / "near-in-lossless.dcm", 3);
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
	// Deflated pixels of every kind, read by roads of their own.
	for (std::size_t k = 0; syntax.xfer == EXS_DeflatedLittleEndianExplicit && k < TestSupport::pixelKinds.size(); ++k)
		seeds.push_back(TestSupport::writeSlice(TestSupport::withPixelKind(spec, TestSupport::pixelKinds[k]), 0,
		                                        folder / ("kind" + std::to_string(k) + ".dcm")));
	if (syntax.realFile)
	{
		fs::path const real = TestSupport::pydicomTestFile(syntax.realFile);
		ASSERT_FALSE(real.empty()) << "pydicom's " << syntax.realFile << " is missing (scripts/install-deps.sh installs it)";
		seeds.push_back(real);
	}
	fs::path nearSeed;
	if (syntax.xfer == EXS_JPEGLSLossless)
	{
		seeds.push_back(ybrFullJpegLs(folder.path()));
		seeds.push_back(nearSeed = nearLosslessAsLossless(spec, folder.path()));
	}

	std::mt19937 random(20261214);
	int checked = 0;
	for (fs::path const& seedFile : seeds)
	{
		Loaded const seed = loadByFrames(seedFile);
		ASSERT_FALSE(seed.sets.empty()) << seed.describe();
		ASSERT_EQ(difference(seed, decodeWhole(seedFile, syntax.xfer, folder.path()), Compare::Values), "") << seedFile;
		if (seedFile == nearSeed)
		{
			EXPECT_TRUE(seed.says(Error::Warning, seedFile.string() + ": its transfer syntax says JPEG-LS Lossless, but its "
			                                                          "stream is coded near-lossless (NEAR 3)"))
			    << seed.describe();
		}

		auto const judge = [&](fs::path const& variant, std::string const& name, bool sameStreams, FrameStreams const* streams,
		                       bool peersDecode = false) {
			SCOPED_TRACE(seedFile.filename().string() + ", " + name);
			Loaded const got = loadByFrames(variant);
			Loaded const whole = decodeWhole(variant, syntax.xfer, folder.path(), streams);
			EXPECT_EQ(verdict(variant, sameStreams, isJpeg2000(syntax.xfer), got, whole, seed), "");
			if (peersDecode)
			{
				EXPECT_FALSE(got.sets.empty()) << "refused what the peers decode:\n" << got.describe();
			}
			++checked;
		};

		if (syntax.xfer == EXS_DeflatedLittleEndianExplicit)
		{
			Bytes const original = TestSupport::readBytes(seedFile);
			for (DeflatedVariant const& v : deflatedVariantsOf(TestSupport::deflatedDatasetStart(original), random))
			{
				Bytes bytes = original;
				v.change(bytes);
				fs::path const variant = folder / "variant.dcm";
				TestSupport::writeBytes(variant, bytes);
				judge(variant, v.name, v.sameStream, nullptr);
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
			judge(variant, v.name, v.sameStreams, &changed, v.peersDecode);
		}
	}
	RecordProperty("variants", checked);
}

INSTANTIATE_TEST_SUITE_P(EverySyntax, CompressedFrameDifferential, testing::ValuesIn(syntaxes),
                         [](testing::TestParamInfo<Syntax> const& info) { return info.param.name; });

namespace
{
	/// Where the tile-parts of a raw JPEG 2000 code stream start (their SOT markers), walked by
	/// their lengths; empty when the stream is not walked that way.
	std::vector<std::size_t> tilePartsOf(Bytes const& stream)
	{
		std::vector<std::size_t> parts;
		std::size_t at = 2;
		while (at + 4 <= stream.size() && !(stream[at] == 0xFF && stream[at + 1] == 0x90))
			at += 2 + (static_cast<std::size_t>(stream[at + 2]) << 8 | stream[at + 3]);
		while (at + 10 <= stream.size() && stream[at] == 0xFF && stream[at + 1] == 0x90)
		{
			parts.push_back(at);
			std::size_t const length = static_cast<std::size_t>(stream[at + 6]) << 24 | static_cast<std::size_t>(stream[at + 7]) << 16 |
			                           static_cast<std::size_t>(stream[at + 8]) << 8 | stream[at + 9];
			if (length == 0)
				break;
			at += length;
		}
		return parts;
	}

	/// pydicom's JPEG 2000 MR as the seed that opj_compress codes again: its file, its frame's
	/// stream and what it loads as; its samples are written to FOLDER/seed.rawl.
	struct Jpeg2000Seed
	{
		fs::path file;
		FrameStreams streams;
		Loaded original;
	};

	std::optional<Jpeg2000Seed> prepareJpeg2000Seed(TestSupport::TempFolder const& folder)
	{
		Jpeg2000Seed seed;
		seed.file = TestSupport::pydicomTestFile("MR_small_jp2klossless.dcm");
		if (seed.file.empty())
		{
			ADD_FAILURE() << "pydicom's test files are missing (scripts/install-deps.sh installs them)";
			return std::nullopt;
		}
		seed.streams = TestSupport::readFrameStreams(seed.file);
		if (seed.streams.frames.size() != 1u)
		{
			ADD_FAILURE() << seed.file << " holds " << seed.streams.frames.size() << " frames, not 1";
			return std::nullopt;
		}
		TestSupport::writeBytes(folder / "seed.j2k", seed.streams.frames[0]);
		auto const samples = TestSupport::runTool(
		    {"opj_decompress", "-quiet", "-i", (folder / "seed.j2k").string(), "-o", (folder / "seed.rawl").string()});
		if (samples.exitCode != 0)
		{
			ADD_FAILURE() << samples.combined();
			return std::nullopt;
		}
		seed.original = loadByFrames(seed.file);
		if (seed.original.sets.size() != 1u)
		{
			ADD_FAILURE() << seed.original.describe();
			return std::nullopt;
		}
		return std::optional<Jpeg2000Seed>(std::move(seed));
	}
}

// pydicom's JPEG 2000 MR coded again by opj_compress in 4 tiles and in one tile split into
// tile-parts by resolution, then a tile-part's length (Psot) set to 0. The last tile-part may
// have it: the seed's values without a word of damage, while OpenJPEG's other warnings are still
// told. The first may not, as more tile-parts follow it: OpenJPEG reads them as its data and
// decodes zeros for them, so the frame loads OpenJPEG's values with a Warning naming the file.
TEST(CompressedFrameDifferential, Jpeg2000TilePartsOfLengthZeroAreToldOnlyWhenOthersFollow)
{
	TESSARON_REQUIRE_TOOL("opj_compress");
	TESSARON_REQUIRE_TOOL("opj_decompress");
	registerAllCodecs();
	TestSupport::TempFolder folder("jpeg2000-psot-zero");
	std::optional<Jpeg2000Seed> const prepared = prepareJpeg2000Seed(folder);
	ASSERT_TRUE(prepared);
	fs::path const& seed = prepared->file;
	FrameStreams const& seedStreams = prepared->streams;
	Loaded const& original = prepared->original;

	struct Layout
	{
		char const* name;
		std::vector<std::string> options;
	};
	for (Layout const& layout : {Layout{"tiles", {"-t", "32,32"}}, Layout{"resolutions", {"-TP", "R"}}})
	{
		SCOPED_TRACE(layout.name);
		fs::path const coded = folder / (std::string(layout.name) + ".j2k");
		std::vector<std::string> command = {"opj_compress", "-i", (folder / "seed.rawl").string(), "-F", "64,64,1,16,s", "-o", coded.string()};
		command.insert(command.end(), layout.options.begin(), layout.options.end());
		auto const encoded = TestSupport::runTool(command);
		ASSERT_EQ(encoded.exitCode, 0) << encoded.combined();
		Bytes stream = TestSupport::readBytes(coded);
		// Bytes after the end, as a stream of odd length has its fragment's padding: a decoder
		// that takes a last tile-part of Psot 0 to run to the end of its input misses the EOC.
		stream.insert(stream.end(), stream.size() % 2 ? 1 : 2, std::uint8_t(0));
		std::vector<std::size_t> const parts = tilePartsOf(stream);
		ASSERT_GE(parts.size(), 4u);
		auto const withPsotZero = [&](Bytes bytes, std::size_t part) {
			std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(part + 6), 4, std::uint8_t(0));
			return bytes;
		};
		auto const write = [&](std::string const& name, Bytes const& frame) {
			return TestSupport::writeFrameStreams(seed, folder / (std::string(layout.name) + "-" + name + ".dcm"),
			                                      FrameStreams{seedStreams.xfer, {frame}});
		};

		fs::path const last = write("last", withPsotZero(stream, parts.back()));
		Loaded const lastLoaded = loadByFrames(last);
		ASSERT_EQ(lastLoaded.sets.size(), 1u) << lastLoaded.describe();
		EXPECT_EQ(difference(lastLoaded, original, Compare::Values), "");
		EXPECT_FALSE(lastLoaded.says(Error::Warning, "damaged")) << lastLoaded.describe();

		// An unknown marker segment in the main header, which OpenJPEG passes over with a word.
		Bytes unknown = withPsotZero(stream, parts.back());
		unknown.insert(unknown.begin() + static_cast<std::ptrdiff_t>(parts.front()), {0xFF, 0x65, 0x00, 0x04, 0x00, 0x00});
		fs::path const marked = write("unknown-marker", unknown);
		Loaded const markedLoaded = loadByFrames(marked);
		ASSERT_EQ(markedLoaded.sets.size(), 1u) << markedLoaded.describe();
		EXPECT_EQ(difference(markedLoaded, original, Compare::Values), "");
		EXPECT_TRUE(markedLoaded.says(Error::Warning, marked.string() + ": the decoder found damaged data (\"Unknown marker\")"))
		    << markedLoaded.describe();
		EXPECT_FALSE(markedLoaded.says(Error::Warning, "EOC")) << markedLoaded.describe();

		Bytes const firstStream = withPsotZero(stream, parts.front());
		fs::path const first = write("first", firstStream);
		Loaded const firstLoaded = loadByFrames(first);
		ASSERT_EQ(firstLoaded.sets.size(), 1u) << firstLoaded.describe();
		FrameStreams const firstStreams{seedStreams.xfer, {firstStream}};
		Loaded const peer = decodeWhole(first, seedStreams.xfer, folder.path(), &firstStreams);
		ASSERT_EQ(peer.sets.size(), 1u) << peer.describe();
		EXPECT_EQ(difference(firstLoaded, peer, Compare::Values), "");
		EXPECT_NE(difference(firstLoaded, original, Compare::Values), "") << "the later tile-parts are not decoded";
		EXPECT_TRUE(firstLoaded.says(Error::Warning, first.string() + ": the decoder found damaged data (\"The JPEG 2000 code "
		                                             "stream's tile-part at byte " + std::to_string(parts.front()) +
		                                             " gives the length 0, which only the last tile-part may, yet more tile-parts "
		                                             "follow it (from byte " + std::to_string(parts[1]) +
		                                             "): they are read as its data, so what they hold is not decoded\""))
		    << firstLoaded.describe();
	}
}

// pydicom's JPEG 2000 MR coded again by opj_compress in one tile and in 4, in tile-parts by
// resolution and by layer, in 1 to 6 quality layers, the length (Psot) of its last tile-part set
// to 0. That tile-part runs to the first end-of-codestream marker (FF D9) after its data start,
// which coded data cannot hold, so what follows that marker is not the stream's: the frame loads
// the seed's values without a word, whatever bytes follow. Damage that puts FF D9 inside that
// tile-part's data, with the rest of its data after it, does not cut the stream there: the frame
// loads as opj_decompress decodes the fragment, with a Warning naming the marker inside the data.
TEST(CompressedFrameDifferential, Jpeg2000LastTilePartOfLengthZeroIsReadPastAnEndMarkerInsideItsData)
{
	TESSARON_REQUIRE_TOOL("opj_compress");
	TESSARON_REQUIRE_TOOL("opj_decompress");
	registerAllCodecs();
	TestSupport::TempFolder folder("jpeg2000-end-inside-data");
	std::optional<Jpeg2000Seed> const prepared = prepareJpeg2000Seed(folder);
	ASSERT_TRUE(prepared);
	fs::path const& seed = prepared->file;
	FrameStreams const& seedStreams = prepared->streams;
	Loaded const& original = prepared->original;

	struct Coding
	{
		char const* name;
		std::vector<std::string> options;
	};
	Coding const codings[] = {
	    {"one-tile", {}},
	    {"one-tile-by-resolution-3-layers", {"-TP", "R", "-r", "20,5,1"}},
	    {"one-tile-by-layer-6-layers", {"-TP", "L", "-r", "40,20,10,5,2,1"}},
	    {"4-tiles-by-resolution", {"-t", "32,32", "-TP", "R"}},
	    {"4-tiles-by-layer-2-layers", {"-t", "32,32", "-TP", "L", "-r", "4,1"}},
	};
	// A fragment of odd length gets a pad byte; the peer is given the fragment as it stands.
	auto const padded = [](Bytes bytes) {
		if (bytes.size() % 2)
			bytes.push_back(0);
		return bytes;
	};
	int checked = 0;
	for (Coding const& coding : codings)
	{
		SCOPED_TRACE(coding.name);
		fs::path const coded = folder / (std::string(coding.name) + ".j2k");
		std::vector<std::string> command = {"opj_compress", "-i", (folder / "seed.rawl").string(), "-F", "64,64,1,16,s", "-o", coded.string()};
		command.insert(command.end(), coding.options.begin(), coding.options.end());
		auto const encoded = TestSupport::runTool(command);
		ASSERT_EQ(encoded.exitCode, 0) << encoded.combined();
		Bytes stream = TestSupport::readBytes(coded);
		std::optional<TestSupport::TilePart> const last = TestSupport::lastTilePart(stream);
		ASSERT_TRUE(last);
		std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(last->start + 6), 4, std::uint8_t(0));
		ASSERT_TRUE(stream.size() >= 2 && stream[stream.size() - 2] == 0xFF && stream.back() == 0xD9);
		std::size_t const data = last->data, end = stream.size() - 2;
		ASSERT_LT(data + 100, end);
		auto const load = [&](std::string const& name, Bytes const& frame) {
			fs::path const file = TestSupport::writeFrameStreams(seed, folder / (std::string(coding.name) + "-" + name + ".dcm"),
			                                                     FrameStreams{seedStreams.xfer, {frame}});
			return std::make_pair(file, loadByFrames(file));
		};

		// Bytes after the end marker: padding, text, and the stream's own last bytes, which end
		// with FF D9 again.
		Bytes const tail(stream.end() - 40, stream.end());
		std::string const text = "bytes that are not the stream's\n";
		std::pair<std::string, Bytes> const trailers[] = {
		    {"padding", Bytes(2, 0)}, {"text", Bytes(text.begin(), text.end())}, {"another-end", tail}};
		for (auto const& [name, after] : trailers)
		{
			SCOPED_TRACE(name);
			Bytes frame = stream;
			frame.insert(frame.end(), after.begin(), after.end());
			auto const [file, loaded] = load(name, padded(frame));
			ASSERT_EQ(loaded.sets.size(), 1u) << loaded.describe();
			EXPECT_EQ(difference(loaded, original, Compare::Values), "");
			EXPECT_FALSE(loaded.says(Error::Warning, "")) << loaded.describe();
			++checked;
		}

		for (int percent : {30, 55, 80, 98})
		{
			SCOPED_TRACE(std::to_string(percent) + " % into the data");
			std::size_t const at = data + (end - data) * static_cast<std::size_t>(percent) / 100;
			Bytes frame = stream;
			frame[at] = 0xFF;
			frame[at + 1] = 0xD9;
			frame = padded(frame);
			auto const [file, loaded] = load("end-at-" + std::to_string(percent), frame);
			FrameStreams const streams{seedStreams.xfer, {frame}};
			Loaded const peer = decodeWhole(file, seedStreams.xfer, folder.path(), &streams);
			ASSERT_EQ(peer.sets.size(), 1u) << peer.describe();
			ASSERT_EQ(loaded.sets.size(), 1u) << loaded.describe();
			EXPECT_EQ(difference(loaded, peer, Compare::Values), "");
			EXPECT_TRUE(loaded.says(Error::Warning, file.string() + ": the decoder found damaged data (\"The JPEG 2000 code stream's "
			                                        "last tile-part (at byte " + std::to_string(last->start) +
			                                        ") gives the length 0 and holds an end-of-codestream marker (FFD9) inside "
			                                        "its data (at byte " + std::to_string(at) + "), with coded data after it: it is "
			                                        "read up to the end-of-codestream marker at byte " + std::to_string(end) + "\""))
			    << loaded.describe();
			++checked;
		}
	}
	RecordProperty("variants", checked);
}
