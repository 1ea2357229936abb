// Compressed frames decoded one by one straight into the image: the values are exactly those of a
// whole-dataset decode of the same files (DCMTK's chooseRepresentation, then the loader), in every
// syntax the reader decodes, for single-frame slices and multi-frame objects whose frames decode
// on several threads, colour among them; lossless ones hold the values of the uncompressed series;
// and the datasets the loader and the cache hold afterwards are still compressed only.

#include "DicomLoaderTestUtils.h"
#include "WholeDecodeComparison.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPlugin.h>

#include <Host/Core/Filesystem.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using TestSupport::MultiFrameSpec;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;

	fs::path copyInto(fs::path const& source, fs::path const& folder)
	{
		fs::create_directories(folder);
		fs::path const target = folder / source.filename();
		fs::copy_file(source, target, fs::copy_options::overwrite_existing);
		return target;
	}
}

// Real files of every syntax, each alone: JPEG baseline colour in YBR_FULL_422, YBR_FULL and RGB
// (with and without colour transform), 12-bit JPEG extended, JPEG lossless, JPEG-LS, RLE of 8, 16
// and 32 bits, JPEG 2000 reversible and irreversible, and the multi-frame ones (RLE colour, RLE
// RT Dose of 15 frames, an XA of 4 JPEG lossless frames).
TEST(CompressedFrameLoad, RealFilesLoadTheValuesOfAWholeDatasetDecode)
{
	registerAllCodecs();
	std::vector<fs::path> files;
	for (char const* name :
	     {"SC_rgb_dcmtk_+eb+cy+np.dcm", "SC_rgb_dcmtk_+eb+cy+s2.dcm", "SC_rgb_dcmtk_+eb+cy+n2.dcm", "SC_rgb_dcmtk_+eb+cr.dcm",
	      "SC_rgb_jpeg_dcmtk.dcm", "SC_jpeg_no_color_transform.dcm", "SC_rgb_jpeg_lossy_gdcm.dcm", "SC_rgb_small_odd_jpeg.dcm",
	      "JPGExtended.dcm", "JPEG-lossy.dcm", "SC_rgb_jpeg_gdcm.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_RLE.dcm",
	      "SC_rgb_rle.dcm", "SC_rgb_rle_16bit.dcm", "SC_rgb_rle_32bit.dcm", "MR_small_jp2klossless.dcm", "JPEG2000.dcm",
	      "693_J2KI.dcm", "GDCMJ2K_TextGBR.dcm", "SC_rgb_gdcm_KY.dcm", "SC_rgb_rle_2frame.dcm", "SC_rgb_rle_16bit_2frame.dcm",
	      "SC_rgb_rle_32bit_2frame.dcm", "rtdose_rle.dcm"})
	{
		fs::path const file = TestSupport::pydicomTestFile(name);
		ASSERT_FALSE(file.empty()) << name;
		files.push_back(file);
	}
	fs::path const xa("/usr/share/doc/libgdcm3.0/examples/00191113.dcm");
	if (fs::exists(xa))
		files.push_back(xa);

	TestSupport::TempFolder folder("compressed-frame-real");
	for (std::size_t k = 0; k < files.size(); ++k)
	{
		SCOPED_TRACE(files[k].filename().string());
		fs::path const alone = folder / std::to_string(k);
		copyInto(files[k], alone);
		Loaded const want = loadDecodedWhole(filesOf(alone));
		ASSERT_FALSE(want.sets.empty()) << want.describe();
		Loaded const got = loadByFrames(alone);
		EXPECT_EQ(difference(got, want), "");
		EXPECT_FALSE(got.says(Dicom::Error::Failure, "Could not decompress")) << got.describe();
	}
}

// Series of slices and one Enhanced CT object of 12 frames (decoded on several threads), made
// with the plug-in's encoders in every syntax, deflated ones too (their pixels are read by
// inflating the file anew): the values of the whole-dataset decode, and for the lossless
// syntaxes those of the uncompressed files.
TEST(CompressedFrameLoad, SlicesAndMultiFrameObjectsOfEverySyntaxLoadTheirValues)
{
	registerAllCodecs();
	struct Syntax
	{
		E_TransferSyntax xfer;
		bool lossless;
		bool isSigned;  // near-lossless JPEG-LS takes unsigned samples only
	};
	Syntax const syntaxes[] = {{EXS_JPEGProcess14SV1, true, true}, {EXS_JPEGLSLossless, true, true},
	                           {EXS_JPEG2000LosslessOnly, true, true}, {EXS_RLELossless, true, true},
	                           {EXS_JPEGProcess2_4, false, true}, {EXS_JPEGLSLossy, false, false},
	                           {EXS_JPEG2000, false, true}, {EXS_DeflatedLittleEndianExplicit, true, true}};
	for (bool const multiFrame : {false, true})
		for (Syntax const& syntax : syntaxes)
		{
			SCOPED_TRACE(std::string(DcmXfer(syntax.xfer).getXferName()) + (multiFrame ? ", multi-frame" : ", slices"));
			SeriesSpec spec = SeriesSpec::ct(96, 80, multiFrame ? 12 : 5);
			spec.seedUids(5300 + static_cast<int>(syntax.xfer) * 2 + (multiFrame ? 1 : 0));
			spec.bitsStored = 12;
			spec.isSigned = syntax.isSigned;
			TestSupport::TempFolder compressed("compressed-frame-series");
			TestSupport::TempFolder native("compressed-frame-native");
			auto const write = [&](fs::path const& folder, E_TransferSyntax xfer) {
				SeriesSpec image = spec;
				image.transferSyntax = xfer;
				if (!multiFrame)
				{
					TestSupport::writeSeries(image, folder);
					return;
				}
				MultiFrameSpec object = MultiFrameSpec::enhancedCT(spec.rows, spec.columns, spec.numSlices());
				object.image = image;
				TestSupport::writeMultiFrame(object, folder / "enhanced.dcm");
			};
			write(compressed.path(), syntax.xfer);
			write(native.path(), EXS_LittleEndianExplicit);

			Loaded const got = loadByFrames(compressed.path());
			ASSERT_FALSE(got.sets.empty()) << got.describe();
			EXPECT_EQ(difference(got, loadDecodedWhole(filesOf(compressed.path()))), "");
			if (syntax.lossless)
			{
				EXPECT_EQ(difference(got, loadByFrames(native.path())), "");
			}
		}
}

// Colour JPEG frames of one object in YBR_FULL_422, decoded on several threads, are turned into
// RGB as their decoder reports them, as a whole-dataset decode does.
TEST(CompressedFrameLoad, ColourJpegFramesOfOneObjectDecodeOnSeveralThreadsAsAWholeDecode)
{
	registerAllCodecs();
	fs::path const source = TestSupport::pydicomTestFile("SC_rgb_rle_2frame.dcm");
	ASSERT_FALSE(source.empty());
	TestSupport::TempFolder folder("compressed-frame-colour");
	fs::path const native = folder / "native.dcm";
	fs::path const alone = folder / "jpeg";
	fs::create_directories(alone);
	ASSERT_EQ(TestSupport::runTool({"dcmdrle", source.string(), native.string()}).exitCode, 0);
	auto const made = TestSupport::runTool({"dcmcjpeg", "+eb", "+cy", "+s2", native.string(), (alone / "ybr422.dcm").string()});
	ASSERT_EQ(made.exitCode, 0) << made.combined();
	ASSERT_EQ(TestSupport::readFile(alone / "ybr422.dcm")->getDataset()->getCurrentXfer(), EXS_JPEGProcess1);

	Loaded const got = loadByFrames(alone);
	ASSERT_FALSE(got.sets.empty()) << got.describe();
	EXPECT_EQ(difference(got, loadDecodedWhole(filesOf(alone))), "");
}

// After a load the datasets the loader read and the one the cache stores are still compressed
// only, their fragments left in the files: no decoded copy of the series is kept anywhere.
TEST(CompressedFrameLoad, TheDatasetsStayCompressedWithTheirFragmentsInTheFiles)
{
	registerAllCodecs();
	for (bool const multiFrame : {false, true})
	{
		SCOPED_TRACE(multiFrame ? "multi-frame" : "slices");
		SeriesSpec spec = SeriesSpec::ct(256, 256, multiFrame ? 6 : 3);
		spec.seedUids(5400 + (multiFrame ? 1 : 0));
		spec.transferSyntax = EXS_JPEGLSLossless;
		TestSupport::TempFolder folder("compressed-frame-kept");
		if (multiFrame)
		{
			MultiFrameSpec object = MultiFrameSpec::enhancedCT(spec.rows, spec.columns, spec.numSlices());
			object.image = spec;
			TestSupport::writeMultiFrame(object, folder / "enhanced.dcm");
		}
		else
			TestSupport::writeSeries(spec, folder.path());

		auto cache = std::make_shared<Dicom::DatasetCache>(64);
		DicomLoader loader(folder.path().string(), nullptr, cache);
		Errors errors(loader);
		ASSERT_EQ(loader.loadImages().size(), 1u) << errors.describe();

		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> held =
		    cache->load(Filesystem::Url::fromLocalFile(Filesystem::Path(folder.path().string())), &names, nullptr,
		                Dicom::DatasetCache::ValuesRead::AllButPixels);
		for (Dicom::DatasetIodPair const& pair : loader.datasets())
			held.push_back(pair.dataset);
		ASSERT_EQ(held.size(), multiFrame ? 2u : 6u);
		for (std::shared_ptr<DcmDataset> const& dataset : held)
		{
			EXPECT_EQ(dataset->getCurrentXfer(), EXS_JPEGLSLossless);
			DcmElement* element = nullptr;
			ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
			auto* pixels = dynamic_cast<DcmPixelData*>(element);
			ASSERT_NE(pixels, nullptr);
			EXPECT_FALSE(pixels->hasRepresentation(EXS_LittleEndianExplicit, nullptr)) << "a decoded copy is kept";
			EXPECT_TRUE(Dicom::Utils::valuesLeftInFile(*dataset).file.has_value()) << "the fragments were read into memory";
		}
	}
}
