// Compressed frames whose code stream holds another image than the dataset declares: our own
// 64 x 64 saves, in every compression we decode, with Rows and Columns changed afterwards. Each is
// refused by name as a decode failure, before a frame of the declared size is allocated (the check
// that names the frame header runs before the decoder), one file or a folder whose slices are
// decoded in parallel; none loads with the samples the stream leaves out read as zeros.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomIOAlgorithm.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using TestSupport::TempFolder;

namespace
{
	namespace fs = std::filesystem;

	struct Case
	{
		char const* name;
		std::optional<Dicom::Compression> compression;  ///< none: RLE, made by DCMTK's dcmcrle
		Uint16 declared;                                ///< Rows and Columns written over 64
		int slices;                                     ///< 1: one file; more: a folder
		char const* syntax;                             ///< the Transfer Syntax UID of the save
		char const* problem;
	};

	void PrintTo(Case const& c, std::ostream* out) { *out << c.name; }

	std::string const jpeg128 =
	    "the JPEG stream of frame 1 (fragment 1) does not match the dataset's image: it holds 64 x 64 pixels (columns x "
	    "rows) where Columns and Rows give 128 x 128";
	std::string const jpeg30000 =
	    "the JPEG stream of frame 1 (fragment 1) does not match the dataset's image: it holds 64 x 64 pixels (columns x "
	    "rows) where Columns and Rows give 30000 x 30000";

	Case const cases[] = {
	    {"JpegLossless", Dicom::Compression::JpegLossless, 128, 1, "1.2.840.10008.1.2.4.70", jpeg128.c_str()},
	    {"JpegLosslessHuge", Dicom::Compression::JpegLossless, 30000, 1, "1.2.840.10008.1.2.4.70", jpeg30000.c_str()},
	    {"JpegExtended", Dicom::Compression::JpegLossy, 128, 1, "1.2.840.10008.1.2.4.51", jpeg128.c_str()},
	    {"JpegExtendedHugeFolder", Dicom::Compression::JpegLossy, 30000, 3, "1.2.840.10008.1.2.4.51", jpeg30000.c_str()},
	    {"JpegLs", Dicom::Compression::JpegLsLossless, 128, 1, "1.2.840.10008.1.2.4.80",
	     "the JPEG-LS stream of frame 1 (fragment 1) does not match the dataset's image: it holds 64 x 64 pixels"},
	    {"JpegLsHugeFolder", Dicom::Compression::JpegLsLossless, 30000, 3, "1.2.840.10008.1.2.4.80",
	     "the JPEG-LS stream of frame 1 (fragment 1) does not match the dataset's image: it holds 64 x 64 pixels (columns "
	     "x rows) where Columns and Rows give 30000 x 30000"},
	    {"Jpeg2000", Dicom::Compression::Jpeg2000, 128, 1, "1.2.840.10008.1.2.4.91",
	     "the JPEG 2000 stream of frame 1 (fragment 1) does not match the dataset's image: it holds 64 x 64 pixels"},
	    {"Jpeg2000LosslessHuge", Dicom::Compression::Jpeg2000Lossless, 30000, 1, "1.2.840.10008.1.2.4.90",
	     "the JPEG 2000 stream of frame 1 (fragment 1) does not match the dataset's image: it holds 64 x 64 pixels (columns "
	     "x rows) where Columns and Rows give 30000 x 30000"},
	    {"Jpeg2000LosslessHugeFolder", Dicom::Compression::Jpeg2000Lossless, 30000, 3, "1.2.840.10008.1.2.4.90",
	     "the JPEG 2000 stream of frame 1 (fragment 1) does not match the dataset's image"},
	    {"Rle", std::nullopt, 128, 1, "1.2.840.10008.1.2.5",
	     "RLE frame 1 is cut short: segment 1 gives 4096 of its 16384 bytes"},
	    {"RleHugeFolder", std::nullopt, 30000, 3, "1.2.840.10008.1.2.5",
	     "RLE frame 1 is cut short: segment 1 gives 4096 of its 900000000 bytes"},
	};

	/// A 16-bit CT image set of 64 x 64 pixels and `slices` slices, values in 12 bits.
	std::unique_ptr<SharedImageSet> smallImageSet(int slices)
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor descriptor(ImageDescriptor::Short, 64, 64, slices, 1);
		descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
		auto image = std::make_unique<SharedImage>(descriptor);
		for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
			image->mem()->setValueDouble(i, static_cast<double>(i % 64 * 7 + i / 64 % 64 * 13 + i / 4096 * 3) - 500.0);
		set->add(std::move(image));
		set->setModality(Data::CT);
		return set;
	}

	/// Writes `from` again as `to` with Rows and Columns set to `size`; the Pixel Data stays as
	/// it is.
	void declareSize(fs::path const& from, fs::path const& to, Uint16 size)
	{
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(from.c_str()).good()) << from;
		DcmDataset& dataset = *format.getDataset();
		ASSERT_TRUE(dataset.putAndInsertUint16(DCM_Rows, size).good());
		ASSERT_TRUE(dataset.putAndInsertUint16(DCM_Columns, size).good());
		E_TransferSyntax const xfer = dataset.getOriginalXfer();
		ASSERT_TRUE(format.saveFile(to.c_str(), xfer).good()) << to;
	}

	class CodeStreamHeader : public testing::TestWithParam<Case>
	{
	protected:
		TempFolder folder{"code-stream-header"};
	};

	/// The files of our 64 x 64 save of `slices` slices in the case's compression.
	std::vector<fs::path> smallSave(Case const& c, fs::path const& folder)
	{
		std::unique_ptr<SharedImageSet> set = smallImageSet(c.slices);
		bool const many = c.slices > 1;
		fs::path const saved = folder / (many ? "saved" : "saved.dcm");
		Dicom::Compression const compression = c.compression.value_or(Dicom::Compression::LittleEndianExplicit);
		EXPECT_EQ(WrittenFiles::saveWith(*set, saved, many, compression), 0);
		std::vector<fs::path> files = many ? WrittenFiles::filesIn(saved) : std::vector<fs::path>{saved};
		if (c.compression)
			return files;
		fs::create_directories(folder / "rle");
		std::vector<fs::path> encoded;
		for (fs::path const& file : files)
		{
			fs::path const rle = folder / "rle" / file.filename();
			auto const result = TestSupport::runTool({"dcmcrle", file.string(), rle.string()});
			EXPECT_EQ(result.exitCode, 0) << result.combined();
			encoded.push_back(rle);
		}
		return encoded;
	}
}

TEST_P(CodeStreamHeader, FrameOfAnotherSizeIsADecodeFailure)
{
	Case const& c = GetParam();
	if (!c.compression)
		TESSARON_REQUIRE_TOOL("dcmcrle");
	std::vector<fs::path> const saved = smallSave(c, folder.path());
	ASSERT_EQ(saved.size(), static_cast<std::size_t>(c.slices));
	bool const many = c.slices > 1;
	fs::path const location = many ? saved.front().parent_path() : saved.front();
	EXPECT_EQ(WrittenFiles::transferSyntaxOf(saved.front()), c.syntax);
	// The save itself loads: the check refuses only the changed files.
	std::unique_ptr<SharedImageSet> const whole = WrittenFiles::readImageSet(location);
	ASSERT_NE(whole, nullptr);
	EXPECT_EQ(whole->get(0)->descriptor().dimensions(), Vector3i(64, 64, c.slices));

	fs::path const changed = folder / "declared";
	fs::create_directories(changed);
	std::vector<fs::path> files;
	for (fs::path const& file : saved)
	{
		files.push_back(changed / file.filename());
		declareSize(file, files.back(), c.declared);
	}

	// As the command line reads a location: the pixel values stay in their files until decoded.
	DicomIoAlgorithm reader;
	std::vector<Dicom::Error> errors;
	reader.registerErrorHandler([&errors](Dicom::Error const& error) { errors.push_back(error); });
	reader.setLocation(many ? changed.string() : files.front().string());
	reader.compute();
	OwningDataList const output = reader.takeOutput();
	std::string described;
	for (Dicom::Error const& error : errors)
		described += error.message + "\n";
	EXPECT_EQ(output.size(), 0u) << described;
	for (fs::path const& file : files)
	{
		std::string const named = "Could not decompress pixel data of " + file.string() + " (";
		auto const failure = std::find_if(errors.begin(), errors.end(), [&](Dicom::Error const& error) {
			return error.type == Dicom::Error::Failure && error.message.find(named) != std::string::npos;
		});
		ASSERT_NE(failure, errors.end()) << file << "\n" << described;
		EXPECT_NE(failure->message.find(c.problem), std::string::npos) << failure->message;
	}
}

INSTANTIATE_TEST_SUITE_P(CodeStreamHeader, CodeStreamHeader, testing::ValuesIn(cases),
                         [](testing::TestParamInfo<Case> const& info) { return info.param.name; });
