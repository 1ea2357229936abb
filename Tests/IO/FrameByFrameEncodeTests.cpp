// A one-file save of a multi-frame dataset encodes its frames a few per codec call: the file is
// what DCMTK's encode of the whole dataset in one call writes, and a cancel stops it between
// frames, leaving nothing at the target.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomExportDetail.h>

#include <Host/Core/Filesystem.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Tessaron;
using TestSupport::MultiFrameSpec;
using TestSupport::RecordedErrors;
using TestSupport::TempFolder;
using WrittenFiles::namesIn;

namespace
{
	Filesystem::Url fileUrl(std::filesystem::path const& path) { return Filesystem::Url::fromLocalFile(path.string()); }

	/// An enhanced CT of smooth, slowly changing frames; signed 16-bit with a rescale in the shared
	/// functional groups, or unsigned 12-bit.
	MultiFrameSpec enhancedCt(int rows, int columns, int frames, bool isSigned = true)
	{
		MultiFrameSpec spec = MultiFrameSpec::enhancedCT(rows, columns, frames);
		spec.image.isSigned = isSigned;
		spec.image.bitsStored = isSigned ? 16 : 12;
		spec.image.rescaleIntercept = -1024.0;
		spec.image.pattern = [](int x, int y, int frame, int) -> std::int64_t {
			return 1000 + 13 * x + 7 * y + 31 * frame + ((x * y + frame) % 5);
		};
		spec.image.seedUids(41);
		return spec;
	}

	/// A multi-frame secondary capture, grey or RGB, of 8-bit samples.
	MultiFrameSpec eightBitCapture(int rows, int columns, int frames, int samples)
	{
		MultiFrameSpec spec = MultiFrameSpec::secondaryCapture(rows, columns, frames, 8);
		spec.image.isSigned = false;
		spec.image.samplesPerPixel = samples;
		if (samples == 3)
			spec.image.photometric = "RGB";
		spec.image.pattern = [](int x, int y, int frame, int sample) -> std::int64_t {
			return (3 * x + 2 * y + 5 * frame + 40 * sample + ((x + y * frame) % 7)) % 256;
		};
		spec.image.seedUids(43);
		return spec;
	}

	/// The file as DCMTK wrote it before frames were encoded a few at a time: the same Encoding
	/// steps around one change of representation over the whole dataset.
	void writeEncodedWhole(DcmDataset const& source, Dicom::Compression compression, std::filesystem::path const& file)
	{
		DcmDataset input(source);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::ExportDetail::TransferSyntaxChoice const choice =
		    Dicom::ExportDetail::chooseTransferSyntax(compression, 90, input, "Test");
		Dicom::ExportDetail::Encoding whole;
		ASSERT_TRUE(whole.prepare(input, choice.xfer, recorder)) << errors.describe();
		OFCondition const converted = whole.dataset()->chooseRepresentation(choice.xfer, whole.parameter(choice.parameter.get()));
		ASSERT_TRUE(converted.good()) << converted.text();
		whole.finish();
		DcmFileFormat format(whole.dataset());
		OFCondition const saved = format.saveFile(file.string().c_str(), choice.xfer, EET_UndefinedLength, EGL_recalcGL, EPD_noChange,
		                                          0, 0, EWM_createNewMeta);
		ASSERT_TRUE(saved.good()) << saved.text();
	}

	std::unique_ptr<DcmFileFormat> readFile(std::filesystem::path const& file)
	{
		auto format = std::make_unique<DcmFileFormat>();
		OFCondition const loaded = format->loadFile(file.string().c_str());
		EXPECT_TRUE(loaded.good()) << file << ": " << loaded.text();
		return format;
	}

	std::string textOf(DcmItem& item, DcmTagKey const& tag)
	{
		OFString value;
		item.findAndGetOFStringArray(tag, value);
		return value.c_str();
	}

	/// The fragments of the file's pixel data (the Basic Offset Table first), as bytes.
	std::vector<std::string> fragmentsOf(DcmDataset& dataset)
	{
		std::vector<std::string> fragments;
		DcmElement* element = nullptr;
		auto* pixels = dataset.findAndGetElement(DCM_PixelData, element).good() ? dynamic_cast<DcmPixelData*>(element) : nullptr;
		E_TransferSyntax xfer = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		DcmPixelSequence* sequence = nullptr;
		if (!pixels)
			return fragments;
		pixels->getCurrentRepresentationKey(xfer, parameter);
		if (pixels->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() || !sequence)
			return fragments;
		for (unsigned long i = 0; i < sequence->card(); ++i)
		{
			DcmPixelItem* item = nullptr;
			Uint8* bytes = nullptr;
			if (sequence->getItem(item, i).good() && item && (item->getLength() == 0 || item->getUint8Array(bytes).good()))
				fragments.emplace_back(reinterpret_cast<char const*>(bytes), bytes ? item->getLength() : 0);
		}
		return fragments;
	}

	/// The native samples of the dataset's pixel data, decoded when they are encapsulated.
	std::string decodedSamples(DcmDataset& dataset)
	{
		Uint8* bytes = nullptr;
		DcmElement* element = nullptr;
		if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
		    dataset.findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(bytes).bad() || !bytes)
			return std::string();
		return std::string(reinterpret_cast<char const*>(bytes), element->getLength());
	}

	/// What differs between the top-level attributes of `whole` and `frames` but the pixel data,
	/// the SOP Instance UID and the compression ratio (compared apart); one line per tag.
	std::vector<std::string> attributeDifferences(DcmDataset& whole, DcmDataset& frames)
	{
		std::set<DcmTagKey> const apart = {DCM_PixelData, DCM_SOPInstanceUID, DCM_LossyImageCompressionRatio,
		                                   DCM_DerivationDescription};
		std::vector<std::string> differences;
		auto const compareFrom = [&](DcmDataset& from, DcmDataset& other, char const* missing) {
			for (DcmObject* object = from.nextInContainer(nullptr); object; object = from.nextInContainer(object))
			{
				DcmTagKey const tag = object->getTag();
				if (apart.count(tag))
					continue;
				DcmElement* counterpart = nullptr;
				if (other.findAndGetElement(tag, counterpart).bad() || !counterpart)
					differences.push_back(tag.toString().c_str() + std::string(missing));
				else if (&from == &whole && static_cast<DcmElement*>(object)->compare(*counterpart) != 0)
					differences.push_back(tag.toString().c_str() + (" '" + textOf(whole, tag) + "' / '" + textOf(frames, tag) + "'"));
			}
		};
		compareFrom(whole, frames, " only in the whole encode's file");
		compareFrom(frames, whole, " only in the frame-wise encode's file");
		return differences;
	}

	struct SameFileCase
	{
		char const* what;
		Dicom::Compression compression;
		std::function<MultiFrameSpec()> spec;
		bool lossless;
	};
}

// Over the compressed syntaxes a save offers (DCMTK has no RLE encoder registered), for 16-bit
// grey, 8-bit grey and 8-bit colour frames: the file written frame by frame has the very fragments
// (and offset table) of the file the whole-dataset encode wrote, decodes to the same samples (the
// source's own for lossless syntaxes) with pydicom, carries the same attributes (a lossy codec's
// new SOP Instance UID, Source Image Sequence, lossy markers, photometric interpretation, the
// rescales put back) and the compression ratio of the whole dataset, and dciodvfy finds in it what
// it finds in the other file. 20 frames take several codec calls on any machine of up to 16
// processors.
TEST(FrameByFrameEncode, WritesWhatTheWholeDatasetEncodeWrote)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	using Dicom::Compression;
	int const frames = 20;
	SameFileCase const cases[] = {
	    {"JPEG lossless, 16-bit", Compression::JpegLossless, [] { return enhancedCt(40, 56, frames); }, true},
	    {"JPEG lossy 12-bit", Compression::JpegLossy, [] { return enhancedCt(40, 56, frames); }, false},
	    {"JPEG lossy 8-bit", Compression::JpegLossy, [] { return eightBitCapture(40, 56, frames, 1); }, false},
	    {"JPEG lossy colour", Compression::JpegLossy, [] { return eightBitCapture(40, 56, frames, 3); }, false},
	    {"JPEG-LS lossless, 16-bit", Compression::JpegLsLossless, [] { return enhancedCt(40, 56, frames); }, true},
	    {"JPEG-LS lossless colour", Compression::JpegLsLossless, [] { return eightBitCapture(40, 56, frames, 3); }, true},
	    {"JPEG-LS near-lossless, 12-bit", Compression::JpegLsNearLossless, [] { return enhancedCt(40, 56, frames, false); }, false},
	    {"JPEG 2000 lossless, 16-bit", Compression::Jpeg2000Lossless, [] { return enhancedCt(40, 56, frames); }, true},
	    {"JPEG 2000 lossless colour", Compression::Jpeg2000Lossless, [] { return eightBitCapture(40, 56, frames, 3); }, true},
	    {"JPEG 2000, 16-bit", Compression::Jpeg2000, [] { return enhancedCt(40, 56, frames); }, false},
	    {"JPEG 2000 colour", Compression::Jpeg2000, [] { return eightBitCapture(40, 56, frames, 3); }, false},
	};
	for (SameFileCase const& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::unique_ptr<DcmDataset> const source = TestSupport::makeMultiFrameDataset(c.spec());
		std::string const sourceUid = textOf(*source, DCM_SOPInstanceUID);
		std::string const sourceSamples = decodedSamples(*source);
		TempFolder folder("tessaron-frame-encode");
		std::filesystem::path const wholeFile = folder / "whole.dcm";
		std::filesystem::path const framesFile = folder / "frames.dcm";
		writeEncodedWhole(*source, c.compression, wholeFile);

		DcmDataset input(*source);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		ASSERT_EQ(Dicom::saveDatasets({&input}, fileUrl(framesFile), recorder, c.compression, 90, ""), 1) << errors.describe();
		EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
		EXPECT_EQ(textOf(input, DCM_SOPInstanceUID), sourceUid) << "the caller's dataset keeps its values";
		EXPECT_EQ(decodedSamples(input), sourceSamples) << "the caller's dataset keeps its values";

		std::unique_ptr<DcmFileFormat> const whole = readFile(wholeFile);
		std::unique_ptr<DcmFileFormat> const written = readFile(framesFile);
		DcmDataset& wholeSet = *whole->getDataset();
		DcmDataset& framesSet = *written->getDataset();
		EXPECT_EQ(WrittenFiles::transferSyntaxOf(framesFile), WrittenFiles::transferSyntaxOf(wholeFile));

		std::vector<std::string> const fragments = fragmentsOf(framesSet);
		EXPECT_EQ(fragments.size(), static_cast<std::size_t>(frames) + 1);
		EXPECT_TRUE(fragments == fragmentsOf(wholeSet)) << "the fragments and offset tables differ";

		for (std::string const& difference : attributeDifferences(wholeSet, framesSet))
			ADD_FAILURE() << difference;
		std::string const uid = textOf(framesSet, DCM_SOPInstanceUID);
		EXPECT_EQ(uid == sourceUid, c.lossless) << "a lossy codec makes a new instance, a lossless one does not";
		EXPECT_EQ(textOf(wholeSet, DCM_SOPInstanceUID) == sourceUid, c.lossless);
		EXPECT_EQ(textOf(written->getMetaInfo()[0], DCM_MediaStorageSOPInstanceUID), uid);

		std::string const wholeRatio = textOf(wholeSet, DCM_LossyImageCompressionRatio);
		std::string const framesRatio = textOf(framesSet, DCM_LossyImageCompressionRatio);
		EXPECT_EQ(framesRatio.empty(), wholeRatio.empty()) << wholeRatio << " / " << framesRatio;
		if (!wholeRatio.empty() && !framesRatio.empty())
		{
			double const expected = OFStandard::atof(wholeRatio.c_str());
			EXPECT_NEAR(OFStandard::atof(framesRatio.c_str()), expected, expected * 1e-3) << wholeRatio << " / " << framesRatio;
			std::string description = textOf(framesSet, DCM_DerivationDescription);
			std::size_t const at = description.rfind(framesRatio);
			ASSERT_NE(at, std::string::npos) << description;
			EXPECT_EQ(description.replace(at, framesRatio.size(), wholeRatio), textOf(wholeSet, DCM_DerivationDescription));
		}
		else
			EXPECT_EQ(textOf(framesSet, DCM_DerivationDescription), textOf(wholeSet, DCM_DerivationDescription));

		std::string const samples = decodedSamples(framesSet);
		EXPECT_FALSE(samples.empty());
		EXPECT_TRUE(samples == decodedSamples(wholeSet)) << "the decoded samples differ";
		if (c.lossless)
		{
			EXPECT_TRUE(samples == sourceSamples) << "a lossless syntax keeps the samples";
		}

		TestSupport::ToolResult const peers = TestSupport::runPython(R"(
import sys, numpy, pydicom
a, b = (pydicom.dcmread(name).pixel_array for name in sys.argv[1:3])
print('same' if a.shape == b.shape and numpy.array_equal(a, b) else 'different %s %s' % (a.shape, b.shape))
)",
		                                                             {wholeFile.string(), framesFile.string()});
		EXPECT_EQ(peers.exitCode, 0) << peers.combined();
		EXPECT_EQ(peers.output, "same\n") << peers.combined();
		EXPECT_EQ(TestSupport::dciodvfyErrors(framesFile), TestSupport::dciodvfyErrors(wholeFile));
	}
}

namespace
{
	struct TimedSave
	{
		int result = -1;
		double seconds = 0.0;
	};

	TimedSave timedSave(DcmDataset& dataset, std::filesystem::path const& target, Dicom::Compression compression, Progress* progress,
	                    Dicom::ErrorRecorder& recorder)
	{
		auto const start = std::chrono::steady_clock::now();
		TimedSave save;
		save.result = Dicom::saveDatasets({&dataset}, fileUrl(target), recorder, compression, 90, "", progress);
		save.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		return save;
	}
}

// A one-file save of a series of a few hundred frames of 512 x 512 takes seconds to encode. Cancelled shortly
// after it started, it returns long before the whole encode would have ended, reports no error
// (as any cancelled save), and leaves neither the file nor its staging folder. Uncancelled, its
// progress counts the frames encoded.
TEST(FrameByFrameEncode, ACancelStopsTheEncodeBetweenFramesAndLeavesNothing)
{
	for (Dicom::Compression compression : {Dicom::Compression::JpegLsLossless, Dicom::Compression::Jpeg2000Lossless})
	{
		SCOPED_TRACE(static_cast<int>(compression));
		int const frames = 240;
		std::unique_ptr<DcmDataset> const source = TestSupport::makeMultiFrameDataset(enhancedCt(512, 512, frames));
		TempFolder folder("tessaron-frame-cancel");

		TimedSave full;
		{
			Dicom::ErrorRecorder recorder;
			RecordedErrors errors(recorder);
			ScriptedProgress progress;
			DcmDataset input(*source);
			full = timedSave(input, folder / "full.dcm", compression, &progress, recorder);
			ASSERT_EQ(full.result, 1) << errors.describe();
			ASSERT_EQ(progress.tasks().size(), 1u);
			EXPECT_EQ(progress.tasks().front().numSteps, frames);
			EXPECT_EQ(progress.tasks().front().currentStep, frames);
			std::filesystem::remove(folder / "full.dcm");
		}

		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		ScriptedProgress progress;
		// The calling thread polls every 10 ms once the file is handed out.
		progress.cancelAfterPolls(5);
		DcmDataset input(*source);
		TimedSave const cancelled = timedSave(input, folder / "cancelled.dcm", compression, &progress, recorder);
		EXPECT_EQ(cancelled.result, 0);
		EXPECT_TRUE(errors.errors.empty()) << errors.describe();
		EXPECT_LT(cancelled.seconds, full.seconds / 3) << "the whole encode took " << full.seconds << " s";
		EXPECT_TRUE(namesIn(folder.path()).empty()) << "neither the file nor a staging folder is left";
		EXPECT_EQ(progress.numActiveTasks(), 0);
	}
}
