// Datasets handed to programs keep their values once their file is gone, moved or touched, and a
// dataset whose value can no longer be read is refused by name on every writing road instead of
// being written with an empty value.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomPacsCommunication.h>

#include <Host/Core/Filesystem.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Sources/PacsPeer.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using Tessaron::TestSupport::RecordedErrors;
using Tessaron::TestSupport::TempFolder;

namespace
{
	namespace fs = std::filesystem;

	// Every dataset location in these tests is a local-file URL built from the path's string form.
	Filesystem::Url fileUrl(fs::path const& path) { return Filesystem::Url::fromLocalFile(path.string()); }

	/// A copy of pydicom's CT_small.dcm (16-bit, 128 x 128: 32 KiB of Pixel Data, left in the file
	/// by a parse) in `folder`.
	fs::path copyOfCtSmall(fs::path const& folder)
	{
		// The source stays untouched: each case works on its own copy in a temporary folder, so
		// deleting, moving or touching it never harms the shared test material.
		fs::path const source = TestSupport::pydicomTestFile("CT_small.dcm");
		fs::path const copy = folder / "ct.dcm";
		fs::copy_file(source, copy);
		return copy;
	}

	// Returns an empty vector when the element is absent, cannot be read or has no value, so a
	// lost value compares unequal to the 32768 expected bytes instead of failing inside DCMTK.
	std::vector<Uint8> pixelBytes(DcmDataset& dataset)
	{
		Uint8 const* bytes = nullptr;
		unsigned long count = 0;
		if (dataset.findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes)
			return {};
		return std::vector<Uint8>(bytes, bytes + count);
	}

	/// Length and MD5 of the Pixel Data of each file as pydicom reads it.
	std::string pydicomPixelDigests(std::vector<fs::path> const& files)
	{
		// Prints one "length md5" line per file, in argument order, so two calls over single files
		// compare as plain strings.
		static char const* const script = R"(
import sys, hashlib, pydicom
for name in sys.argv[1:]:
    ds = pydicom.dcmread(name)
    print(len(ds.PixelData), hashlib.md5(ds.PixelData).hexdigest())
)";
		std::vector<std::string> args;
		for (fs::path const& file : files)
			args.push_back(file.string());
		TestSupport::ToolResult const result = TestSupport::runPython(script, args);
		// A failed run becomes readable text rather than an empty string, so the comparison fails
		// and shows the tool's output.
		return result.exitCode == 0 ? result.output : "pydicom failed: " + result.combined();
	}

	/// What happens to a file after its dataset was handed out.
	struct FileChange
	{
		char const* name;
		// Acts on the path the dataset was loaded from, after the dataset was handed out.
		std::function<void(fs::path const&)> apply;
	};

	std::vector<FileChange> fileChanges()
	{
		// The order matters: the second test pairs its sources with these by index (0 deleted, 1
		// moved, 2 touched). "Touched" moves the modification time 5 seconds forward and leaves
		// the bytes alone, so only a check of the timestamp can notice it.
		return {
		    {"deleted", [](fs::path const& file) { fs::remove(file); }},
		    {"moved", [](fs::path const& file) { fs::rename(file, file.string() + ".moved"); }},
		    {"touched", [](fs::path const& file) { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }},
		};
	}
}

// Each case copies the file afresh, loads it through its own cache, changes the file, and only
// then reads the pixels, so a value still waiting in the file would come back empty or different.
TEST(HandedOutDatasets, KeepTheirPixelsWhenTheirFileIsDeletedMovedOrTouched)
{
	TESSARON_REQUIRE_FILE(TestSupport::pydicomTestFile("CT_small.dcm"));
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	ScopedSettingsStore settings;
	DcmFileFormat original;
	ASSERT_TRUE(original.loadFile(TestSupport::pydicomTestFile("CT_small.dcm").c_str()).good());
	// The reference bytes come straight from the untouched material, parsed by DCMTK without any
	// cache.
	std::vector<Uint8> const expected = pixelBytes(*original.getDataset());
	// 128 x 128 pixels of 2 bytes each give 32768 bytes, as the helper's comment states.
	ASSERT_EQ(expected.size(), 32768u);

	for (FileChange const& change : fileChanges())
	{
		SCOPED_TRACE(change.name);
		TempFolder folder("handed-out");
		fs::path const file = copyOfCtSmall(folder.path());
		Dicom::DatasetCache cache(64);
		std::vector<std::string> names;
		// One file gives one dataset; the names vector receives whatever the cache reports
		// alongside.
		std::vector<std::shared_ptr<DcmDataset>> const datasets = cache.load(fileUrl(file), &names, nullptr, true);
		ASSERT_EQ(datasets.size(), 1u);
		// The change comes after the load and before any pixel read: a dataset that had left Pixel
		// Data in the file would now lose it.
		change.apply(file);

		EXPECT_EQ(pixelBytes(*datasets[0]), expected);
		// A copy made after the change must carry the same bytes, not only the handed-out dataset
		// itself.
		DcmDataset copy(*datasets[0]);
		EXPECT_EQ(pixelBytes(copy), expected);

		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		fs::path const written = folder / "written.dcm";
		// Writing must succeed for exactly one dataset and record no Failure; the recorded errors
		// are printed when it does not.
		ASSERT_EQ(Dicom::saveDatasets({datasets[0].get()}, fileUrl(written), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""),
		          1)
		    << errors.describe();
		EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
		// pydicom reads both files independently of DCMTK, so equal lengths and MD5 digests show
		// the written Pixel Data is byte for byte the original's.
		EXPECT_EQ(pydicomPixelDigests({written}), pydicomPixelDigests({TestSupport::pydicomTestFile("CT_small.dcm")}));
	}
}

// Three sources leave Pixel Data in the file, each paired with one change; four writing roads make
// twelve cases, each of which must fail and name the value and the file.
TEST(HandedOutDatasets, AValueThatCannotBeReadIsRefusedByNameOnEveryWritingRoad)
{
	TESSARON_REQUIRE_FILE(TestSupport::pydicomTestFile("CT_small.dcm"));
	ScopedSettingsStore settings;

	/// Where a dataset whose Pixel Data stayed in its file comes from, and what then happens to the file.
	struct Source
	{
		char const* name;
		// Each loader returns a dataset whose Pixel Data was not read into memory.
		std::function<std::shared_ptr<DcmDataset>(fs::path const&, Dicom::DatasetCache&)> load;
		FileChange change;
	};
	std::vector<FileChange> const changes = fileChanges();
	Source const sources[] = {
	    {"a program's own parse",
	     [](fs::path const& file, Dicom::DatasetCache&) {
		     DcmFileFormat format;
		     // DCMTK's maxReadLength of 4096 leaves any longer element, here the 32 KiB of Pixel
		     // Data, in the file to be read later.
		     EXPECT_TRUE(format.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, 4096).good());
		     // getAndRemoveDataset hands the dataset out of the DcmFileFormat, which is destroyed
		     // at the end of the lambda; the shared pointer becomes its only owner.
		     return std::shared_ptr<DcmDataset>(format.getAndRemoveDataset());
	     },
	     changes[0]},
	    {"the cache with the load-all flag off",
	     [](fs::path const& file, Dicom::DatasetCache& cache) { return cache.loadFromFile(file.string(), nullptr, false); }, changes[2]},
	    {"the cache for the image loader",
	     [](fs::path const& file, Dicom::DatasetCache& cache) {
		     // The image loader's read mode: every value but the pixels is in memory.
		     return cache.loadFromFile(file.string(), nullptr, Dicom::DatasetCache::ValuesRead::AllButPixels);
	     },
	     changes[1]},
	};

	/// A writing road: true when it wrote or sent the dataset.
	struct Road
	{
		char const* name;
		// Returns true only when the dataset was written or sent; the target path is ignored by
		// roads that do not write files.
		std::function<bool(DcmDataset&, fs::path const& target, Dicom::ErrorRecorder&)> write;
	};
	Road const roads[] = {
	    {"saveDatasets to a file",
	     [](DcmDataset& dataset, fs::path const& target, Dicom::ErrorRecorder& recorder) {
		     return Dicom::saveDatasets({&dataset}, fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, "") == 1;
	     }},
	    {"saveDatasets lossy, through a copy",
	     [](DcmDataset& dataset, fs::path const& target, Dicom::ErrorRecorder& recorder) {
		     // The same function with lossy compression must refuse as well rather than compress
		     // an empty value.
		     return Dicom::saveDatasets({&dataset}, fileUrl(target), recorder, Dicom::Compression::JpegLossy, 90, "") == 1;
	     }},
	    {"writeFiles",
	     [](DcmDataset& dataset, fs::path const& target, Dicom::ErrorRecorder& recorder) {
		     // Replace rules out a refusal for an existing target, so any refusal must come from
		     // the value itself.
		     return Dicom::ExportDetail::writeFiles({&dataset}, target.string(), {}, Dicom::ExistingFiles::Replace,
		                                            EXS_LittleEndianExplicit, nullptr, recorder, nullptr, "test");
	     }},
	    {"C-STORE",
	     [](DcmDataset& dataset, fs::path const&, Dicom::ErrorRecorder& recorder) {
		     // Nobody listens there: a store that got as far as the network fails differently.
		     DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(PacsTest::freePort()), "NOBODY", false));
		     // The returned handle is what unregisterErrorHandler needs; removing it before
		     // returning stops the connection from forwarding into the recorder after the road
		     // ends.
		     void* const forwarding = pacs.forwardErrors(&recorder);
		     // No network answer is possible, so the test requires the refusal to be recorded
		     // before any connection attempt.
		     bool const sent = pacs.sendStoreRequest({&dataset}, EXS_LittleEndianExplicit, nullptr);
		     pacs.unregisterErrorHandler(forwarding);
		     return sent;
	     }},
	};

	for (Source const& source : sources)
		for (Road const& road : roads)
		{
			// Names source, change and road, so a failure tells which of the twelve combinations
			// broke.
			SCOPED_TRACE(std::string(source.name) + ", file " + source.change.name + ", " + road.name);
			TempFolder folder("unreadable-value");
			fs::path const file = copyOfCtSmall(folder.path());
			// A cache and folder of its own per case keep one combination's state from reaching
			// the next.
			Dicom::DatasetCache cache(64);
			std::shared_ptr<DcmDataset> const dataset = source.load(file, cache);
			// ASSERT leaves the whole test on a null dataset, since each further step would
			// dereference it.
			ASSERT_TRUE(dataset);
			source.change.apply(file);

			fs::path const target = folder / "written.dcm";
			for (int attempt = 0; attempt < 2; ++attempt)   // a refused value stays refused
			{
				// A fresh recorder per attempt means the second attempt must name the value by
				// itself rather than leaning on the first attempt's errors.
				Dicom::ErrorRecorder recorder;
				RecordedErrors errors(recorder);
				EXPECT_FALSE(road.write(*dataset, target, recorder)) << attempt;
				// A refused road leaves no partial file behind; for C-STORE this holds trivially.
				EXPECT_FALSE(fs::exists(target)) << attempt;
				bool named = false;
				// The refusal must be a Failure whose message names the keyword, the tag and the
				// path the dataset was loaded from; for the moved file, that is the old path, not
				// the ".moved" one.
				for (Dicom::Error const& error : errors.errors)
					named = named || (error.type == Dicom::Error::Failure &&
					                  error.message.find("PixelData (7fe0,0010) cannot be read from " + file.string()) != std::string::npos);
				EXPECT_TRUE(named) << attempt << ": " << errors.describe();
			}
		}
}
