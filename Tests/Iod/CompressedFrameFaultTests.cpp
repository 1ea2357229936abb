// Compressed frames that DCMTK's whole-dataset decode reads right and a frame-by-frame decode can
// get wrong: a nameless multi-frame dataset read on several threads, 8-bit JPEG samples in a
// 16-bit allocation, RLE frames split over fragments or holding more than their image, and code
// streams whose damage the codec tells (or that end before their image does).

#include "DicomLoaderTestUtils.h"
#include "WholeDecodeComparison.h"

#include <Dicom/DicomLoader.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::FragmentLayout;
using TestSupport::FrameStreams;
using TestSupport::MultiFrameSpec;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;

	using Bytes = std::vector<std::uint8_t>;

	/// One slice of `spec` written in `xfer` by the plug-in's encoders.
	fs::path writeSlice(SeriesSpec spec, E_TransferSyntax xfer, fs::path const& file)
	{
		spec.transferSyntax = xfer;
		return TestSupport::writeSlice(spec, 0, file);
	}

	/// Where the entropy-coded data of the first scan of a JPEG stream start, and where its
	/// end-of-image marker is.
	struct JpegScan
	{
		std::size_t data = 0;
		std::size_t end = 0;
	};

	JpegScan scanOf(Bytes const& stream)
	{
		JpegScan scan;
		for (std::size_t k = 2; k + 3 < stream.size(); ++k)
			if (stream[k] == 0xFF && stream[k + 1] == 0xDA)
			{
				scan.data = k + 2 + (static_cast<std::size_t>(stream[k + 2]) << 8 | stream[k + 3]);
				break;
			}
		for (std::size_t k = stream.size() - 1; k > 0; --k)
			if (stream[k - 1] == 0xFF && stream[k] == 0xD9)
			{
				scan.end = k - 1;
				break;
			}
		return scan;
	}

	std::size_t countOf(Loaded const& loaded, Error::Type type)
	{
		return static_cast<std::size_t>(
		    std::count_if(loaded.records.begin(), loaded.records.end(), [&](Error const& e) { return e.type == type; }));
	}
}

// The public constructor on a compressed multi-frame dataset without a name, whose frames are
// read on several threads: every round loads the values of the named load, without a failure
// (messages name the dataset by its SOP Instance UID, read once before the frames are).
TEST(CompressedFrameFaults, NamelessMultiFrameDatasetLoadsAsTheNamedOneEveryRound)
{
	registerAllCodecs();
	TestSupport::TempFolder folder("nameless-multiframe");
	MultiFrameSpec object = MultiFrameSpec::enhancedCT(8, 8, 240);
	object.image.seedUids(5702);
	// Small frames that decode fast: the jobs spend most of their time reading the dataset.
	object.image.transferSyntax = EXS_RLELossless;
	fs::path const file = TestSupport::writeMultiFrame(object, folder / "enhanced.dcm");
	std::shared_ptr<DcmDataset> const original = readDataset(file);

	DicomLoader namedLoader({std::make_shared<DcmDataset>(*original)}, nullptr, {file.string()});
	Loaded const named = loadWith(namedLoader);
	ASSERT_EQ(named.sets.size(), 1u) << named.describe();
	for (int round = 0; round < 50; ++round)
	{
		DicomLoader loader(std::make_shared<DcmDataset>(*original));
		Loaded const nameless = loadWith(loader);
		ASSERT_EQ(countOf(nameless, Error::Failure), 0u) << "round " << round << "\n" << nameless.describe();
		ASSERT_EQ(difference(nameless, named), "") << "round " << round;
	}
}

// 8-bit JPEG baseline and lossless streams in a 16-bit allocation (Bits Stored 8 or 16) load
// DCMTK's values (the samples as bytes, 0-255), not the decoder's bytes read as words.
TEST(CompressedFrameFaults, EightBitJpegInASixteenBitAllocationLoadsTheValuesOfAWholeDecode)
{
	registerAllCodecs();
	struct Case
	{
		E_TransferSyntax xfer;
		int bitsStored;
		bool isSigned;
	};
	Case const cases[] = {{EXS_JPEGProcess1, 8, false},     {EXS_JPEGProcess1, 16, false},    {EXS_JPEGProcess14SV1, 8, false},
	                      {EXS_JPEGProcess14SV1, 16, false}, {EXS_JPEGProcess14SV1, 16, true}, {EXS_JPEGProcess14SV1, 8, true}};
	TestSupport::TempFolder folder("jpeg-eight-in-sixteen");
	for (Case const& c : cases)
	{
		std::string const name = std::string(DcmXfer(c.xfer).getXferName()) + ", Bits Stored " + std::to_string(c.bitsStored) +
		                         (c.isSigned ? ", signed" : "");
		SCOPED_TRACE(name);
		SeriesSpec spec = SeriesSpec::mr(64, 64, 1);
		spec.seedUids(5703);
		spec.bitsAllocated = 8;
		spec.bitsStored = 8;
		spec.isSigned = c.isSigned;
		fs::path const alone = folder / std::to_string(&c - cases);
		fs::create_directories(alone);
		fs::path const native = writeSlice(spec, EXS_LittleEndianExplicit, folder / ("native" + std::to_string(&c - cases) + ".dcm"));
		fs::path const eight = writeSlice(spec, c.xfer, folder / ("eight" + std::to_string(&c - cases) + ".dcm"));
		fs::path const sixteen = TestSupport::writeChangedFragment(eight, alone / "sixteen.dcm", [](Bytes&) {}, 0, [&](DcmDataset& d) {
			d.putAndInsertUint16(DCM_BitsAllocated, 16);
			d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(c.bitsStored));
			d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(c.bitsStored - 1));
		});

		Loaded const got = loadByFrames(sixteen);
		ASSERT_EQ(got.sets.size(), 1u) << got.describe();
		EXPECT_EQ(difference(got, loadDecodedWhole({sixteen}), Compare::Values), "");
		if (c.xfer == EXS_JPEGProcess14SV1)
		{
			EXPECT_EQ(difference(got, loadByFrames(native), Compare::Values), "");
		}
	}
}

// RLE frames split into two or three fragments anywhere (inside the 64-byte header too), in a
// single-frame file and in one frame of a multi-frame object, load the values of the unsplit
// file: the fragments of a frame are one stream.
TEST(CompressedFrameFaults, RleFramesSplitOverFragmentsLoadTheirValues)
{
	registerAllCodecs();
	TestSupport::TempFolder folder("rle-split");
	fs::path const single = TestSupport::pydicomTestFile("MR_small_RLE.dcm");
	ASSERT_FALSE(single.empty());
	MultiFrameSpec object = MultiFrameSpec::enhancedCT(64, 64, 6);
	object.image.seedUids(5704);
	object.image.transferSyntax = EXS_RLELossless;
	fs::path const multi = TestSupport::writeMultiFrame(object, folder / "multi.dcm");

	std::vector<std::vector<std::size_t>> const splits = {{2}, {30}, {64}, {90}, {456}, {90, 456}, {1000}};
	for (fs::path const& source : {single, multi})
	{
		FrameStreams const streams = TestSupport::readFrameStreams(source);
		std::size_t const frame = streams.frames.size() > 1 ? 3 : 0;
		Loaded const want = loadByFrames(source);
		ASSERT_EQ(want.sets.size(), 1u) << want.describe();
		for (std::vector<std::size_t> const& at : splits)
		{
			SCOPED_TRACE(source.filename().string() + " split at " + std::to_string(at.front()) + (at.size() > 1 ? " and more" : ""));
			FragmentLayout layout;
			layout.splits.resize(streams.frames.size());
			layout.splits[frame] = at;
			fs::path const split = TestSupport::writeFrameStreams(source, folder / "split.dcm", streams, layout);
			Loaded const got = loadByFrames(split);
			EXPECT_EQ(countOf(got, Error::Failure), 0u) << got.describe();
			EXPECT_EQ(difference(got, want), "");
		}
	}
}

// RLE frames as DCMTK's dcmdrle reads them (in its own process): split over fragments without an
// offset table, each frame found by its header, and with a few bytes after a segment's end, they
// load dcmdrle's values. A fragment inside a frame that starts with a header as strict as a
// frame's makes a frame too many: the file is refused by name, never loaded with frames mixed.
TEST(CompressedFrameFaults, RleFramesLoadAsDcmdrleReadsThem)
{
	registerAllCodecs();
	TestSupport::TempFolder folder("rle-as-dcmdrle");
	MultiFrameSpec object = MultiFrameSpec::enhancedCT(64, 64, 6);
	object.image.seedUids(5708);
	object.image.transferSyntax = EXS_RLELossless;
	fs::path const multi = TestSupport::writeMultiFrame(object, folder / "multi.dcm");
	FrameStreams const streams = TestSupport::readFrameStreams(multi);
	Loaded const original = loadByFrames(multi);
	ASSERT_EQ(original.sets.size(), 1u) << original.describe();

	FragmentLayout noTable;
	noTable.offsetTable = TestSupport::OffsetTable::Empty;
	for (Bytes const& frame : streams.frames)
		noTable.splits.push_back({64, frame.size() / 2 & ~std::size_t(1)});
	FrameStreams longer = streams;
	longer.frames[1].insert(longer.frames[1].end(), {0, 0, 0, 0});
	longer.frames[3].insert(longer.frames[3].end(), {0x00, 0x00});
	longer.frames[5].insert(longer.frames[5].end(), {0xFF, 0x00});
	for (auto const& [name, file] : {std::pair("split without a table", TestSupport::writeFrameStreams(multi, folder / "split.dcm", streams, noTable)),
	                                 std::pair("bytes after the end", TestSupport::writeFrameStreams(multi, folder / "longer.dcm", longer))})
	{
		SCOPED_TRACE(name);
		fs::path const decoded = folder / "dcmdrle.dcm";
		auto const run = TestSupport::runTool({"dcmdrle", file.string(), decoded.string()});
		ASSERT_EQ(run.exitCode, 0) << run.combined();
		Loaded const got = loadByFrames(file);
		ASSERT_EQ(got.sets.size(), 1u) << got.describe();
		EXPECT_EQ(difference(got, loadByFrames(decoded), Compare::Values), "");
		EXPECT_EQ(difference(got, original, Compare::Values), "");
	}

	FrameStreams falseStart = streams;
	Bytes& third = falseStart.frames[2];
	std::size_t const half = third.size() / 2 & ~std::size_t(1);
	Bytes const header(third.begin(), third.begin() + 64);
	third.insert(third.begin() + static_cast<std::ptrdiff_t>(half), header.begin(), header.end());
	FragmentLayout atTheCopy = noTable;
	atTheCopy.splits[2] = {64, half};
	fs::path const mixed = TestSupport::writeFrameStreams(multi, folder / "false-start.dcm", falseStart, atTheCopy);
	Loaded const refused = loadByFrames(mixed);
	EXPECT_TRUE(refused.sets.empty());
	EXPECT_TRUE(refused.says(Error::Failure, mixed.string())) << refused.describe();
	EXPECT_TRUE(refused.says(Error::Failure, "its 18 fragments cannot be assigned to 6 frames")) << refused.describe();
}

// Rows or Columns smaller than the RLE stream's image are refused by name (DCMTK lays the surplus
// into the next rows); odd-sized images written by DCMTK's and GDCM's RLE encoders, whose
// segments may carry one pad byte, load their values.
TEST(CompressedFrameFaults, RleSegmentsLongerThanTheImageAreRefusedAndOddSizesLoad)
{
	registerAllCodecs();
	TestSupport::TempFolder folder("rle-longer");
	fs::path const source = TestSupport::pydicomTestFile("MR_small_RLE.dcm");
	ASSERT_FALSE(source.empty());
	for (DcmTagKey const& tag : {DCM_Columns, DCM_Rows})
	{
		Uint16 const smaller = tag == DCM_Columns ? 63 : 56;
		fs::path const changed = TestSupport::writeChangedFragment(source, folder / "smaller.dcm", [](Bytes&) {}, 0,
		                                                           [&](DcmDataset& d) { d.putAndInsertUint16(tag, smaller); });
		Loaded const got = loadByFrames(changed);
		EXPECT_TRUE(got.sets.empty());
		EXPECT_TRUE(got.says(Error::Failure, "Could not decompress pixel data of " + changed.string() +
		                                         " (RLE Lossless): RLE frame 1 holds more than its image: segment 1 gives more than its "))
		    << got.describe();
	}

	for (int bits : {8, 16})
	{
		SCOPED_TRACE(std::to_string(bits) + " bits");
		SeriesSpec spec = SeriesSpec::mr(61, 63, 1);
		spec.seedUids(5705);
		spec.bitsAllocated = bits;
		spec.bitsStored = bits;
		fs::path const native = writeSlice(spec, EXS_LittleEndianExplicit, folder / "odd.dcm");
		Loaded const want = loadByFrames(native);
		ASSERT_EQ(want.sets.size(), 1u) << want.describe();
		fs::path const dcmtk = folder / "dcmtk";
		fs::path const gdcm = folder / "gdcm";
		fs::create_directories(dcmtk);
		fs::create_directories(gdcm);
		auto const byDcmtk = TestSupport::runTool({"dcmcrle", native.string(), (dcmtk / "odd.dcm").string()});
		ASSERT_EQ(byDcmtk.exitCode, 0) << byDcmtk.combined();
		std::vector<fs::path> encoded{dcmtk / "odd.dcm"};
		// GDCM's encoder aborts on 8-bit images of an odd pixel count (3.0.21).
		if (bits == 16)
		{
			auto const byGdcm = TestSupport::runTool({"gdcmconv", "--rle", native.string(), (gdcm / "odd.dcm").string()});
			ASSERT_EQ(byGdcm.exitCode, 0) << byGdcm.combined();
			encoded.push_back(gdcm / "odd.dcm");
		}
		for (fs::path const& file : encoded)
		{
			SCOPED_TRACE(file.string());
			ASSERT_EQ(TestSupport::readFile(file)->getDataset()->getOriginalXfer(), EXS_RLELossless);
			EXPECT_EQ(difference(loadByFrames(file), want), "");
		}
	}
}

// Code streams the codec finds damaged: a JPEG scan that ends early (an end-of-image marker at a
// quarter of it) and a JPEG stream cut inside the file are refused, saying that the stream ends
// before its image does; a JPEG 2000 stream whose last bytes (its end marker among them) were
// overwritten is refused; a JPEG frame and a JPEG 2000 slice the decoder warns about but decodes
// whole load, with a Warning naming the file, the frame and the decoder's words.
TEST(CompressedFrameFaults, DamagedCodeStreamsAreRefusedOrLoadWithTheCodecsWords)
{
	registerAllCodecs();
	TestSupport::TempFolder folder("damaged-streams");
	SeriesSpec spec = SeriesSpec::ct(64, 64, 1);
	spec.seedUids(5706);
	fs::path const jpeg = writeSlice(spec, EXS_JPEGProcess14SV1, folder / "jpeg.dcm");
	fs::path const jpeg2000 = writeSlice(spec, EXS_JPEG2000LosslessOnly, folder / "j2k.dcm");

	struct Refusal
	{
		char const* name;
		fs::path source;
		std::function<void(Bytes&)> damage;
		std::string words;
	};
	Refusal const refusals[] = {
	    {"JpegEndsAtAQuarter", jpeg,
	     [](Bytes& f) {
		     JpegScan const scan = scanOf(f);
		     std::size_t at = scan.data + (scan.end - scan.data) / 4;
		     if (f[at - 1] == 0xFF)
			     ++at;
		     f.resize(at);
		     f.insert(f.end(), {0xFF, 0xD9});
	     },
	     "its JPEG stream ends before its image does (the decoder: \"Corrupt JPEG data: premature end of data segment\")"},
	    {"JpegCutInsideTheFile", jpeg, [](Bytes& f) { f.resize(f.size() * 3 / 5 & ~std::size_t(1)); },
	     "its JPEG stream ends before its image does (it is cut short)"},
	    {"Jpeg2000EndOverwritten", jpeg2000, [](Bytes& f) { std::fill(f.end() - static_cast<std::ptrdiff_t>(f.size() / 3), f.end(), 0x5A); },
	     "is cut short or overwritten: it does not end with the end-of-codestream marker (FFD9)"},
	};
	for (Refusal const& r : refusals)
	{
		SCOPED_TRACE(r.name);
		fs::path const damaged = TestSupport::writeChangedFragment(r.source, folder / (std::string(r.name) + ".dcm"), r.damage);
		Loaded const got = loadByFrames(damaged);
		EXPECT_TRUE(got.sets.empty());
		EXPECT_TRUE(got.says(Error::Failure, "Could not decompress pixel data of " + damaged.string())) << got.describe();
		EXPECT_TRUE(got.says(Error::Failure, r.words)) << got.describe();
	}

	MultiFrameSpec object = MultiFrameSpec::enhancedCT(64, 64, 4);
	object.image.seedUids(5707);
	object.image.transferSyntax = EXS_JPEGProcess14SV1;
	fs::path const multi = TestSupport::writeMultiFrame(object, folder / "multi.dcm");
	FrameStreams streams = TestSupport::readFrameStreams(multi);
	Bytes& third = streams.frames[2];
	// Stray bytes before the scan's marker: the decoder passes over them with a warning.
	Bytes const sos{0xFF, 0xDA};
	auto const at = std::search(third.begin(), third.end(), sos.begin(), sos.end());
	ASSERT_NE(at, third.end());
	third.insert(at, {0x12, 0x34});
	fs::path const warned = TestSupport::writeFrameStreams(multi, folder / "warned.dcm", streams);
	Loaded const got = loadByFrames(warned);
	ASSERT_EQ(got.sets.size(), 1u) << got.describe();
	EXPECT_EQ(difference(got, loadByFrames(multi)), "");
	EXPECT_TRUE(got.says(Error::Warning, warned.string() + " frame 3: the decoder found damaged data (\"Corrupt JPEG data: 2 "
	                                                       "extraneous bytes before marker 0xda\")"))
	    << got.describe();

	// The comment marker (COM) of the main header turned into an unknown one: OpenJPEG warns and
	// passes over it.
	fs::path const commented = TestSupport::pydicomTestFile("MR_small_jp2klossless.dcm");
	ASSERT_FALSE(commented.empty());
	fs::path const unknown = TestSupport::writeChangedFragment(commented, folder / "unknown-marker.dcm", [](Bytes& f) {
		Bytes const comment{0xFF, 0x64};
		Bytes const tilePart{0xFF, 0x90};
		auto const header = std::search(f.begin(), f.end(), tilePart.begin(), tilePart.end());
		auto const at = std::search(f.begin(), header, comment.begin(), comment.end());
		ASSERT_NE(at, header);
		at[1] = 0x65;
	});
	Loaded const warnedJpeg2000 = loadByFrames(unknown);
	ASSERT_EQ(warnedJpeg2000.sets.size(), 1u) << warnedJpeg2000.describe();
	EXPECT_EQ(difference(warnedJpeg2000, loadByFrames(commented)), "");
	EXPECT_TRUE(warnedJpeg2000.says(Error::Warning, unknown.string() + ": the decoder found damaged data (\"Unknown marker\")"))
	    << warnedJpeg2000.describe();
}
