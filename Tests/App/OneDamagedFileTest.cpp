// One damaged file of a series the host saved, in every syntax the save writes: the file cut at 30,
// 60 or 90 % of its length, or two bytes of it changed early, in the middle or late in its pixels
// (inside the frame's code stream when compressed, inside the deflate stream when deflated), and
// for a deflated file two bytes changed such that the stream still inflates cleanly but ends before
// the pixels do; a JPEG 2000 file's last tile-part given the length 0 (which the save never writes,
// other writers do) with an end-of-codestream marker put inside its data. `tessaron load` of the folder loads every other file's slice with its values, and
// the damaged file either leaves the series by name or loads the values its peer decodes of it
// (DCMTK's tools; JPEG 2000: OpenJPEG's opj_decompress on the code stream; each in a process of its
// own); a file the peer refuses is named. What loaded is read back slice by slice through
// `tessaron save --write-set compression=1` of the same folder. Positions and bytes are fixed, so
// a failure replays (in a deflated file, whose stream differs with the SOP Instance UID each save
// gives, the change is the first from a fixed seed that does what the case names);
// scripts/damage-sweep.py sweeps many more places by hand.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	namespace Support = Tessaron::TestSupport;
	using Bytes = std::vector<std::uint8_t>;
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	struct Syntax
	{
		char const* name;
		int compression;  ///< the save's writer parameter
		E_TransferSyntax xfer;
	};

	Syntax const syntaxes[] = {
	    {"ImplicitLittleEndian", 0, EXS_LittleEndianImplicit},
	    {"ExplicitLittleEndian", 1, EXS_LittleEndianExplicit},
	    {"Deflated", 2, EXS_DeflatedLittleEndianExplicit},
	    {"ExplicitBigEndian", 3, EXS_BigEndianExplicit},
	    {"Jpeg", 4, EXS_JPEGProcess2_4},
	    {"JpegLossless", 5, EXS_JPEGProcess14SV1},
	    {"JpegLsLossless", 6, EXS_JPEGLSLossless},
	    {"JpegLsNearLossless", 7, EXS_JPEGLSLossy},
	    {"Jpeg2000", 8, EXS_JPEG2000},
	    {"Jpeg2000Lossless", 9, EXS_JPEG2000LosslessOnly},
	};

	enum class Damage
	{
		CutAt30,
		CutAt60,
		CutAt90,
		BytesEarly,
		BytesInTheMiddle,
		BytesLate,
		InflatesCleanlyButShort,  ///< deflated files only
		EndMarkerInsideData,      ///< JPEG 2000 only
	};

	/// What a deflate stream with two bytes changed does: it no longer inflates, or inflates
	/// cleanly to its end, giving as many bytes as before (other values), fewer (the file ends
	/// before its pixels do) or more.
	enum class Inflation
	{
		Fails,
		Whole,
		Short,
		Longer,
	};

	struct DamageKind
	{
		Damage damage;
		char const* name;
		int victim;          ///< which of the series' files (IMG_0 ... IMG_5) is damaged
		double fraction;     ///< of the file (a cut) or of its pixels (changed bytes)
		Inflation inflation; ///< of a deflated file whose bytes are changed
	};

	DamageKind const damages[] = {
	    {Damage::CutAt30, "CutAt30Percent", 1, 0.3, Inflation::Fails},
	    {Damage::CutAt60, "CutAt60Percent", 3, 0.6, Inflation::Fails},
	    {Damage::CutAt90, "CutAt90Percent", 5, 0.9, Inflation::Fails},
	    {Damage::BytesEarly, "TwoBytesChangedEarly", 0, 0.1, Inflation::Fails},
	    {Damage::BytesInTheMiddle, "TwoBytesChangedInTheMiddle", 2, 0.5, Inflation::Whole},
	    {Damage::BytesLate, "TwoBytesChangedLate", 4, 0.9, Inflation::Whole},
	    {Damage::InflatesCleanlyButShort, "TwoBytesChangedInflatingCleanlyButShort", 4, 0.25, Inflation::Short},
	    {Damage::EndMarkerInsideData, "EndMarkerInsideALastTilePartOfLengthZero", 2, 0.6, Inflation::Fails},
	};

	struct Case
	{
		Syntax syntax;
		DamageKind damage;
	};

	std::vector<Case> cases()
	{
		std::vector<Case> all;
		for (Syntax const& syntax : syntaxes)
			for (DamageKind const& damage : damages)
				if ((damage.damage != Damage::InflatesCleanlyButShort || syntax.xfer == EXS_DeflatedLittleEndianExplicit) &&
				    (damage.damage != Damage::EndMarkerInsideData || syntax.xfer == EXS_JPEG2000 || syntax.xfer == EXS_JPEG2000LosslessOnly))
					all.push_back({syntax, damage});
		return all;
	}

	void PrintTo(Case const& c, std::ostream* out) { *out << c.syntax.name << " " << c.damage.name; }

	int const slices = 6;

	/// Six 64 x 64 MR slices of 12 bits, unsigned (as JPEG-LS near-lossless and lossy JPEG want),
	/// with noise, so that the coded streams are not all alike.
	Support::SeriesSpec seriesSpec()
	{
		Support::SeriesSpec spec = Support::SeriesSpec::mr(64, 64, slices);
		spec.seedUids(6120);
		spec.bitsStored = 12;
		spec.isSigned = false;
		spec.pattern = [](int x, int y, int slice, int) -> std::int64_t {
			std::uint32_t noise = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
			                      static_cast<std::uint32_t>(slice) * 83492791u;
			noise = (noise ^ (noise >> 13)) * 0x5bd1e995u;
			noise ^= noise >> 15;
			return x * 20 + y * 30 + slice * 100 + static_cast<std::int64_t>(noise % 200);
		};
		return spec;
	}

	/// A slice read back: where it lies (its slice number in the series) and its real values.
	struct Slice
	{
		int slice = -1;
		std::vector<double> values;
	};

	/// The slice of an uncompressed file of 16-bit samples: its number found from its position.
	std::optional<Slice> readSlice(fs::path const& file, Support::SeriesSpec const& spec)
	{
		DcmFileFormat format;
		if (format.loadFile(file.c_str()).bad())
			return std::nullopt;
		DcmDataset& dataset = *format.getDataset();
		Uint16 bitsAllocated = 0, representation = 0;
		Float64 z = 0, slope = 1, intercept = 0;
		unsigned long count = 0;
		Uint16 const* words = nullptr;
		if (dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || bitsAllocated != 16 ||
		    dataset.findAndGetUint16Array(DCM_PixelData, words, &count).bad() ||
		    dataset.findAndGetFloat64(DCM_ImagePositionPatient, z, 2).bad())
			return std::nullopt;
		dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
		dataset.findAndGetFloat64(DCM_RescaleSlope, slope);
		dataset.findAndGetFloat64(DCM_RescaleIntercept, intercept);
		Slice slice;
		slice.slice = static_cast<int>(std::lround((z - spec.imagePosition(0).z()) / spec.spacingBetweenSlices));
		for (unsigned long k = 0; k < count; ++k)
			slice.values.push_back((representation == 1 ? static_cast<Sint16>(words[k]) : words[k]) * slope + intercept);
		return slice;
	}

	/// Two bytes of `bytes` changed at `fraction` of [from, to), the second one to three bytes on.
	void changeTwoBytes(Bytes& bytes, std::size_t from, std::size_t to, double fraction, std::mt19937& random)
	{
		std::size_t const at = from + static_cast<std::size_t>(static_cast<double>(to - from - 4) * fraction);
		bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
		bytes[at + 1 + random() % 3] ^= static_cast<std::uint8_t>(1 + random() % 255);
	}

	/// How many bytes the raw deflate stream `stream` inflates to when it inflates cleanly to its
	/// end, else nothing.
	std::optional<std::size_t> cleanInflation(Bytes const& stream)
	{
		z_stream z{};
		if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
			return std::nullopt;
		Bytes out(1 << 16);
		z.next_in = const_cast<Bytef*>(stream.data());
		z.avail_in = static_cast<uInt>(stream.size());
		int status = Z_OK;
		while (status == Z_OK)
		{
			z.next_out = out.data();
			z.avail_out = static_cast<uInt>(out.size());
			status = inflate(&z, Z_NO_FLUSH);
		}
		std::size_t const total = z.total_out;
		inflateEnd(&z);
		return status == Z_STREAM_END ? std::optional<std::size_t>(total) : std::nullopt;
	}

	/// The first two-byte change (from `random`) at or past `fraction` of the deflate stream of
	/// `bytes` after which the stream inflates as `wanted` says. The save gives every file a new SOP
	/// Instance UID, and so another deflate stream each time: the change is chosen by what it does,
	/// not by its place alone. False when none is found.
	bool changeDeflateStream(Bytes& bytes, double fraction, Inflation wanted, std::mt19937& random)
	{
		std::size_t const start = Support::deflatedDatasetStart(bytes);
		auto const inflated = [start](Bytes const& file) { return cleanInflation(Bytes(file.begin() + static_cast<std::ptrdiff_t>(start), file.end())); };
		std::optional<std::size_t> const whole = inflated(bytes);
		if (!whole)
			return false;
		std::size_t const from = start + static_cast<std::size_t>(static_cast<double>(bytes.size() - start) * fraction);
		for (int attempt = 0; attempt < 100000; ++attempt)
		{
			Bytes changed = bytes;
			std::size_t const at = from + random() % std::max<std::size_t>(1, (bytes.size() - 8 - from) / 8);
			changed[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
			changed[at + 1] ^= static_cast<std::uint8_t>(1 + random() % 255);
			std::optional<std::size_t> const size = inflated(changed);
			Inflation const got = !size ? Inflation::Fails : *size < *whole ? Inflation::Short : *size == *whole ? Inflation::Whole : Inflation::Longer;
			if (got == wanted)
			{
				bytes = changed;
				return true;
			}
		}
		return false;
	}

	class OneDamagedFile : public testing::TestWithParam<Case>
	{
	protected:
		Support::ToolResult host(std::vector<std::string> args) const
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			return Support::runTool(args, {"TCP_NODELAY=1"}, std::chrono::seconds(120));
		}

		/// Damages `file` as the case says.
		void damage(fs::path const& file, Case const& c)
		{
			Bytes bytes = Support::readBytes(file);
			std::mt19937 random(20261214u + static_cast<unsigned>(c.syntax.compression) * 16u + static_cast<unsigned>(c.damage.damage));
			switch (c.damage.damage)
			{
			case Damage::CutAt30:
			case Damage::CutAt60:
			case Damage::CutAt90:
				bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.damage.fraction));
				break;
			case Damage::EndMarkerInsideData:
			{
				fs::path const intact = folder / "intact.dcm";
				fs::copy_file(file, intact);
				Support::writeChangedFragment(intact, file, [&](Bytes& stream) {
					std::optional<Support::TilePart> const last = Support::lastTilePart(stream);
					ASSERT_TRUE(last) << file;
					std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(last->start + 6), 4, std::uint8_t(0));
					std::size_t end = stream.size();  // after the end marker, before the fragment's pad byte
					while (end > last->data + 4 && !(stream[end - 2] == 0xFF && stream[end - 1] == 0xD9))
						--end;
					std::size_t const at = last->data + static_cast<std::size_t>(static_cast<double>(end - 4 - last->data) * c.damage.fraction);
					stream[at] = 0xFF;
					stream[at + 1] = 0xD9;
				});
				return;
			}
			default:
				if (c.syntax.xfer == EXS_DeflatedLittleEndianExplicit)
				{
					ASSERT_TRUE(changeDeflateStream(bytes, c.damage.fraction, c.damage.inflation, random)) << file;
					break;
				}
				if (DcmXfer(c.syntax.xfer).isEncapsulated())
				{
					// Inside the frame's code stream (its one fragment).
					fs::path const intact = folder / "intact.dcm";
					fs::copy_file(file, intact);
					Support::writeChangedFragment(intact, file, [&](Bytes& stream) {
						changeTwoBytes(stream, 0, stream.size(), c.damage.fraction, random);
					});
					return;
				}
				changeTwoBytes(bytes, bytes.size() - seriesSpec().frameBytes(), bytes.size(), c.damage.fraction, random);
			}
			Support::writeBytes(file, bytes);
		}

		Support::TempFolder folder{"tessaron-one-damaged"};
	};
}

TEST_P(OneDamagedFile, LeavesByNameOrLoadsAsThePeerDecodesItAndTheRestLoads)
{
	Case const& c = GetParam();
	Support::SeriesSpec const spec = seriesSpec();
	Support::writeSeries(spec, folder / "source");
	fs::path const series = folder / "series";
	auto const saved = host({"save", (folder / "source").string(), series.string(), "--folder", "--write-set",
	                         "compression=" + std::to_string(c.syntax.compression)});
	ASSERT_EQ(saved.exitCode, 0) << saved.combined();

	// What the peer decodes of each intact file, by slice.
	fs::path const decoded = folder / "decoded.dcm";
	std::map<int, std::vector<double>> peers;
	int victimSlice = -1;
	for (int k = 0; k < slices; ++k)
	{
		fs::path const file = series / ("IMG_" + std::to_string(k));
		std::string const refusal = Support::writePeerDecode(file, c.syntax.xfer, folder.path(), decoded);
		ASSERT_EQ(refusal, "") << "the peers (scripts/install-deps.sh installs dcmtk and libopenjp2-tools)";
		std::optional<Slice> const slice = readSlice(decoded, spec);
		ASSERT_TRUE(slice) << decoded;
		peers[slice->slice] = slice->values;
		if (k == c.damage.victim)
			victimSlice = slice->slice;
	}
	ASSERT_EQ(peers.size(), static_cast<std::size_t>(slices));

	fs::path const victim = series / ("IMG_" + std::to_string(c.damage.victim));
	damage(victim, c);
	if (HasFatalFailure())
		return;
	std::string const peerRefusal = Support::writePeerDecode(victim, c.syntax.xfer, folder.path(), decoded);
	std::optional<Slice> const peer = peerRefusal.empty() ? readSlice(decoded, spec) : std::nullopt;

	// The load: the series is not lost, and names the damaged file or loads it.
	auto const loaded = host({"load", series.string()});
	ASSERT_NE(loaded.exitCode, 124) << "timed out\n" << loaded.combined();
	EXPECT_EQ(loaded.errorOutput.find("Sanitizer"), std::string::npos) << loaded.errorOutput;
	EXPECT_EQ(loaded.errorOutput.find("runtime error"), std::string::npos) << loaded.errorOutput;
	ASSERT_EQ(loaded.exitCode, 0) << "the rest of the series is lost\n" << loaded.combined();
	int items = -1;
	std::string const summary = loaded.output.substr(0, loaded.output.find('\n'));
	ASSERT_EQ(std::sscanf(summary.c_str(), "Loaded %d item", &items), 1) << loaded.output;
	ASSERT_NE(summary.find("(status "), std::string::npos) << summary;
	EXPECT_GE(items, 1) << loaded.combined();
	EXPECT_EQ(std::atoi(summary.c_str() + summary.find("(status ") + 8), 0) << loaded.combined();
	int loadedSlices = 0;
	for (std::string const& line : loaded.linesContaining(" 64x64x"))
		loadedSlices += std::atoi(line.c_str() + line.find(" 64x64x") + 7);
	bool const named = loaded.combined().find(victim.string()) != std::string::npos;

	// What loaded, slice by slice, written uncompressed by the same host.
	auto const copied = host({"save", series.string(), (folder / "ours").string(), "--folder", "--write-set", "compression=1"});
	std::map<int, std::vector<double>> ours;
	for (std::string const& line : copied.linesContaining("Saved 1 image set to "))
		for (fs::directory_entry const& entry : fs::directory_iterator(line.substr(line.find(" to ") + 4)))
		{
			std::optional<Slice> const slice = readSlice(entry.path(), spec);
			ASSERT_TRUE(slice) << entry.path();
			EXPECT_EQ(ours.count(slice->slice), 0u) << "slice " << slice->slice << " twice";
			ours[slice->slice] = slice->values;
		}
	EXPECT_EQ(static_cast<int>(ours.size()), loadedSlices) << loaded.output << copied.combined();

	for (int k = 0; k < slices; ++k)
	{
		if (k == victimSlice)
			continue;
		SCOPED_TRACE("intact slice " + std::to_string(k));
		ASSERT_EQ(ours.count(k), 1u) << "is not loaded\n" << loaded.combined();
		EXPECT_TRUE(ours[k] == peers[k]) << "loads other values than the peer decodes";
	}
	if (ours.count(victimSlice) == 0)
	{
		EXPECT_TRUE(named) << "the damaged file " << victim << " is left out without a word\n" << loaded.combined();
	}
	else if (!peer)
	{
		EXPECT_TRUE(named) << "the damaged file " << victim << " loads without a word where the peer refuses it: " << peerRefusal << "\n"
		                   << loaded.combined();
	}
	else
	{
		EXPECT_TRUE(ours[victimSlice] == peer->values) << "the damaged file " << victim << " loads other values than the peer decodes\n"
		                                               << loaded.combined();
	}
	if (c.damage.damage == Damage::EndMarkerInsideData)
	{
		// OpenJPEG reads such a tile-part past the marker, to the end of the fragment.
		EXPECT_TRUE(peer) << peerRefusal;
		EXPECT_EQ(ours.count(victimSlice), 1u) << "the damaged file " << victim << " is refused where the peer decodes it\n"
		                                       << loaded.combined();
		EXPECT_TRUE(named) << loaded.combined();
	}
	RecordProperty("named", named ? "yes" : "no");
	RecordProperty("peer", peerRefusal.empty() ? "decodes" : "refuses");
}

INSTANTIATE_TEST_SUITE_P(EverySyntax, OneDamagedFile, testing::ValuesIn(cases()), [](testing::TestParamInfo<Case> const& info) {
	return std::string(info.param.syntax.name) + "_" + info.param.damage.name;
});
