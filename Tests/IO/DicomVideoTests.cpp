// DICOM video: MPEG-4 AVC datasets open as host video streams through a temporary file.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomVideoIOAlgorithm.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/HostAlgorithms.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Lib/VideoStream.h>
#include <Host/Lib/VideoStreamIoFileAlgorithm.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

using namespace Tessaron;

namespace
{
	// Builds a known byte pattern so the loader's output can be checked byte for byte, and
	// different seeds give different streams. Byte i is (7*i + 31*seed) mod 256, so seed 1 starts
	// 31, 38, 45.
	std::string bytesOf(std::size_t size, int seed)
	{
		std::string bytes(size, '\0');
		for (std::size_t i = 0; i < size; ++i)
			bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) % 256);
		return bytes;
	}

	// Reads the whole file in binary mode, so a written stream can be compared with the joined
	// fragments.
	std::string readFile(std::string const& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	/// A video endoscopy instance whose encapsulated Pixel Data holds an empty offset table and
	/// the fragments given (empty ones included), saved in the MPEG-4 AVC transfer syntax.
	std::filesystem::path writeVideo(std::filesystem::path const& file, std::vector<std::string> const& fragments,
	                                 bool withPixelData = true)
	{
		DcmFileFormat fileFormat;
		DcmDataset& dataset = *fileFormat.getDataset();
		dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.77.1.1.1");
		dataset.putAndInsertString(DCM_SOPInstanceUID, TestSupport::freshUid().c_str());
		dataset.putAndInsertString(DCM_StudyInstanceUID, TestSupport::freshUid().c_str());
		dataset.putAndInsertString(DCM_SeriesInstanceUID, TestSupport::freshUid().c_str());
		dataset.putAndInsertString(DCM_Modality, "ES");
		dataset.putAndInsertString(DCM_PatientName, "Video^Test");
		if (withPixelData)
		{
			// The first item inserted is the empty Basic Offset Table, and the fragments follow
			// it. A loader must therefore skip item zero before it joins the stream.
			auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
			sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
			for (std::string const& fragment : fragments)
			{
				auto* item = new DcmPixelItem(DCM_PixelItemTag);
				// An empty fragment still gets its own item, with no value. The tests use this to
				// check that empty items add nothing to the stream.
				if (!fragment.empty())
					item->putUint8Array(reinterpret_cast<Uint8 const*>(fragment.data()), static_cast<unsigned long>(fragment.size()));
				sequence->insert(item);
			}
			auto* pixelData = new DcmPixelData(DCM_PixelData);
			// DCMTK takes ownership of the sequence here, and of the element on insert. That is
			// why none of the objects created with new are deleted in this function.
			pixelData->putOriginalRepresentation(EXS_MPEG4HighProfileLevel4_1, nullptr, sequence);
			dataset.insert(pixelData, true);
		}
		// A failed save is only a non-fatal expectation, so the test carries on and fails again at
		// its later checks.
		OFCondition const saved = fileFormat.saveFile(file.string().c_str(), EXS_MPEG4HighProfileLevel4_1);
		EXPECT_TRUE(saved.good()) << saved.text();
		return file;
	}

	// Returns null when the file can't be loaded. All values are loaded into memory before the
	// dataset is taken out of the file format, so the dataset outlives the local object and no
	// longer reads from the file.
	std::shared_ptr<DcmDataset> readDataset(std::filesystem::path const& file)
	{
		DcmFileFormat fileFormat;
		if (fileFormat.loadFile(file.string().c_str()).bad())
			return nullptr;
		fileFormat.loadAllDataIntoMemory();
		return std::shared_ptr<DcmDataset>(fileFormat.getAndRemoveDataset());
	}

	class DicomVideo : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// Keeps the caller's TMPDIR for TearDown and then points TMPDIR at the test's own
			// folder. Every stream the loader writes then lands where temporaryVideos can find it.
			if (char const* previous = std::getenv("TMPDIR"))
				previousTmpDir = previous;
			setenv("TMPDIR", temporaryFiles.path().c_str(), 1);
			// Some cases clear the factory registry or script failures. Re-registering and
			// resetting here makes each test start with the host algorithms present, no scripted
			// failure and no recorded configurations.
			registerHostAlgorithms();
			VideoStreamIoFileAlgorithm::resetForTesting();
		}

		void TearDown() override
		{
			// Undoes the same global state, so a test that failed midway does not leak a cleared
			// registry or a script into the next test.
			VideoStreamIoFileAlgorithm::resetForTesting();
			registerHostAlgorithms();
			if (previousTmpDir)
				setenv("TMPDIR", previousTmpDir->c_str(), 1);
			else
				unsetenv("TMPDIR");
		}

		/// The folder of this user's own in the temporary folder, where the loader writes streams.
		std::filesystem::path privateFolder() const { return temporaryFiles / ("Tessaron-" + std::to_string(::geteuid())); }

		/// The files the video loader left in the temporary folder.
		std::vector<std::filesystem::path> temporaryVideos() const
		{
			std::vector<std::filesystem::path> files;
			// Searches recursively so that files inside the private folder count too. Any .mpg
			// left after the output is released, or after a refused load, means a stream file was
			// not removed.
			for (auto const& entry : std::filesystem::recursive_directory_iterator(temporaryFiles.path()))
				if (entry.path().extension() == ".mpg")
					files.push_back(entry.path());
			return files;
		}

		OwningDataList loadThroughIoAlgorithm(std::string const& identifier, std::filesystem::path const& location,
		                                      int* status = nullptr)
		{
			// Builds the algorithm by identifier from the DICOM factory. A result that isn't a
			// DicomIoAlgorithm is recorded as a failure and yields an empty list. The status is
			// reported only when the caller asks for it.
			std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(identifier, DataList());
			auto* io = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
			if (!io)
			{
				ADD_FAILURE() << identifier;
				return {};
			}
			io->setLocation(location.string());
			io->compute();
			if (status)
				*status = io->status();
			return io->takeOutput();
		}

		ScopedSettingsStore store;
		DicomAlgorithmFactory factory;
		// Inputs and loader output live in separate folders, so a leftover stream is never
		// mistaken for a test input.
		TestSupport::TempFolder files{"tessaron-video"};
		TestSupport::TempFolder temporaryFiles{"tessaron-video-tmp"};
		std::optional<std::string> previousTmpDir;
	};
}

TEST_F(DicomVideo, LoadingRoadOpensAllFragmentsAsAStreamThatOwnsItsFile)
{
	std::string const first = bytesOf(1000, 1);
	std::string const second = bytesOf(600, 2);
	std::filesystem::create_directories(files / "study");
	// A CT slice sits beside the video, so the folder load yields two data items. The checks below
	// expect the image set first and the stream second.
	TestSupport::writeSlice(TestSupport::SeriesSpec::ct(4, 4, 1), 0, files / "study" / "ct.dcm");
	// A stream split over fragments, with an empty one between: the file holds the whole stream.
	writeVideo(files / "study" / "video.dcm", {first, "", second});

	// Collects the path from each of the two loads. Two distinct entries at the end show that no
	// file name is reused.
	std::set<std::string> paths;
	for (int load = 0; load < 2; ++load)
	{
		int status = -1;
		OwningDataList output = loadThroughIoAlgorithm("DICOM.DicomIOAlgorithmFolder", files / "study", &status);
		EXPECT_EQ(status, 0);
		ASSERT_EQ(output.size(), 2u);
		EXPECT_NE(dynamic_cast<SharedImageSet*>(output[0]), nullptr);    // the other data comes first
		auto const* stream = dynamic_cast<VideoStream*>(output[1]);
		ASSERT_NE(stream, nullptr);
		EXPECT_EQ(stream->kind(), Data::STREAM);
		std::string const path = stream->path().string();
		EXPECT_EQ(std::filesystem::path(path).parent_path(), privateFolder());
		EXPECT_EQ(Filesystem::Path(path).extension(), "mpg");
		// Patient data: no other user may list the folder or read the file.
		struct stat info{};
		// Uses lstat so a link is not followed. The folder must be a real directory with mode
		// 0700, and the file a regular file with mode 0600.
		ASSERT_EQ(::lstat(privateFolder().c_str(), &info), 0);
		EXPECT_TRUE(S_ISDIR(info.st_mode));
		EXPECT_EQ(info.st_mode & 0777, 0700u);
		ASSERT_EQ(::lstat(path.c_str(), &info), 0);
		EXPECT_TRUE(S_ISREG(info.st_mode));
		EXPECT_EQ(info.st_mode & 0777, 0600u);
		// 1000 + 600 = 1600 bytes. The empty middle fragment contributes nothing, and the empty
		// offset table is not part of the stream.
		EXPECT_EQ(readFile(path), first + second);
		paths.insert(path);

		// Each load records one configuration, so there is 1 after the first pass and 2 after the
		// second. The newest one names the file just written as its location, with mode 0.
		auto const configurations = VideoStreamIoFileAlgorithm::recordedConfigurations();
		ASSERT_EQ(configurations.size(), static_cast<std::size_t>(load + 1));
		EXPECT_EQ(configurations.back().paramValue<std::string>("location"), path);
		EXPECT_EQ(configurations.back().paramValue<int>("mode"), 0);

		// Destroying the output destroys the stream, and its file must go with it. That is what
		// owning the file means in the test's name.
		output.clear();
		EXPECT_FALSE(std::filesystem::exists(path));
	}
	EXPECT_EQ(paths.size(), 2u);    // every load writes a new file
	EXPECT_TRUE(temporaryVideos().empty());
}

TEST_F(DicomVideo, StreamIsNeverWrittenThroughAPlantedLink)
{
	// Someone else plants a link under the name of our private folder, pointing at a folder
	// they can read: the loader refuses to write the stream there.
	std::filesystem::create_directories(files / "study");
	writeVideo(files / "study" / "video.dcm", {bytesOf(100, 1)});
	TestSupport::TempFolder theirs("tessaron-video-theirs");
	// The private folder's name is taken by a link to a folder the test treats as someone else's.
	// The loader must not write through this link.
	std::filesystem::create_directory_symlink(theirs.path(), privateFolder());

	CapturingLogSink log;
	OwningDataList output = loadThroughIoAlgorithm("DICOM.DicomIOAlgorithmFolder", files / "study");
	// The load may still return other data, but no item may be a video stream.
	for (std::size_t i = 0; i < output.size(); ++i)
		EXPECT_EQ(dynamic_cast<VideoStream*>(output[i]), nullptr);
	EXPECT_TRUE(std::filesystem::is_empty(theirs.path()));
	// Only the message prefix is matched, since the text that follows it is not checked.
	bool refused = false;
	for (std::string const& message : log.messages())
		refused = refused || message.find("Could not write the video: ") != std::string::npos;
	EXPECT_TRUE(refused);
}

TEST_F(DicomVideo, RefusalsAreLoggedAndLeaveNoFile)
{
	std::string const video = bytesOf(800, 3);
	writeVideo(files / "video.dcm", {video});
	writeVideo(files / "empty-fragments.dcm", {"", ""});
	writeVideo(files / "no-pixel-data.dcm", {}, false);
	TestSupport::writeSlice(TestSupport::SeriesSpec::ct(4, 4, 1), 0, files / "ct.dcm");

	// Each case names the input file, the exact error expected exactly once, and an optional step
	// that alters the loaded dataset or global state before the call.
	struct Case
	{
		char const* file;
		char const* message;
		std::function<void(DcmDataset&)> prepare;
	};
	Case const cases[] = {
	    {"ct.dcm", "Unsupported video format (transfer syntax isn't EXS_MPEG4HighProfileLevel4_1)", {}},
	    {"no-pixel-data.dcm", "Could not find pixel data", {}},
	    {"video.dcm", "Could not find pixel data",
	     [](DcmDataset& dataset) {
		     // An otherwise valid video.dcm fails with the same message as a file with no Pixel
		     // Data once a plain Pixel Data element is nested in an icon item.
		     DcmItem& nested = TestSupport::appendItem(dataset, DCM_IconImageSequence);
		     nested.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<Uint8 const*>("abcd"), 4);
	     }},
	    {"empty-fragments.dcm", "Could not find pixel item", {}},
	    {"video.dcm", "Failed to create a Video File Stream (is the TessaronStream plugin present?)",
	     [](DcmDataset&) { FactoryRegistry::get().clear(); }},
	    {"video.dcm", "Failed to create a stream", [](DcmDataset&) { VideoStreamIoFileAlgorithm::setScript({true}); }},
	};
	for (Case const& c : cases)
	{
		// Several cases load video.dcm, so each failure is labelled with the message it expected.
		SCOPED_TRACE(c.message);
		std::shared_ptr<DcmDataset> dataset = readDataset(files / c.file);
		ASSERT_NE(dataset, nullptr);
		if (c.prepare)
			c.prepare(*dataset);
		CapturingLogSink log;
		EXPECT_EQ(DicomVideoIOAlgorithm::loadVideoStream(dataset), nullptr);
		// Exactly one error must come from the DicomVideoIOAlgorithm source. The check right after
		// requires that no file remains, even when the failure happens after the stream was
		// written.
		EXPECT_EQ(log.count(Log::Error, "DicomVideoIOAlgorithm", c.message), 1);
		EXPECT_TRUE(temporaryVideos().empty());
		// Restores whatever the prepare step cleared or scripted, before the next case runs.
		registerHostAlgorithms();
		VideoStreamIoFileAlgorithm::resetForTesting();
	}

	// The loading road adds nothing for a video that does not open.
	VideoStreamIoFileAlgorithm::setScript({true});
	int status = -1;
	// With the stream step scripted to fail again, the single-file algorithm reports status 1 and
	// returns nothing, rather than returning data that cannot be opened.
	EXPECT_TRUE(loadThroughIoAlgorithm("DICOM.DicomIOAlgorithmFile", files / "video.dcm", &status).empty());
	EXPECT_EQ(status, 1);
	EXPECT_TRUE(temporaryVideos().empty());
}

// A stream whose fragments stay in the file is read without changing the dataset, which a cache
// shares with whoever else loaded the file.
TEST_F(DicomVideo, StreamOfAStoredDatasetLeavesTheDatasetAsItWas)
{
	std::string const first = bytesOf(6000, 1);
	std::string const second = bytesOf(5000, 2);
	writeVideo(files / "video.dcm", {first, second});
	Dicom::DatasetCache cache(64);
	std::shared_ptr<DcmDataset> const stored =
	    cache.loadFromFile((files / "video.dcm").string(), nullptr, Dicom::DatasetCache::ValuesRead::AllButPixels);
	ASSERT_NE(stored, nullptr);
	ASSERT_TRUE(Dicom::Utils::valuesLeftInFile(*stored).file) << "the fragments are left in the file";

	// 6000 + 5000 bytes must be read from the file while the shared dataset stays unchanged.
	std::unique_ptr<Data> const stream = DicomVideoIOAlgorithm::loadVideoStream(stored);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(readFile(dynamic_cast<VideoStream&>(*stream).path().string()), first + second);
	EXPECT_TRUE(Dicom::Utils::valuesLeftInFile(*stored).file) << "the stored dataset is left as it was";
	// The cache returns the same pointer, so the entry other callers share was neither replaced
	// nor reloaded.
	EXPECT_EQ(cache.loadFromFile((files / "video.dcm").string(), nullptr, Dicom::DatasetCache::ValuesRead::AllButPixels), stored);
}

TEST_F(DicomVideo, StandaloneAlgorithmLoadsALocationOfExactlyOneDataset)
{
	std::string const video = bytesOf(500, 4);
	std::filesystem::create_directories(files / "one");
	std::filesystem::create_directories(files / "two");
	writeVideo(files / "one" / "video.dcm", {video});
	writeVideo(files / "two" / "a.dcm", {video});
	writeVideo(files / "two" / "b.dcm", {video});

	// A non-empty input list, even one holding a single null entry, is refused. An empty list
	// succeeds and hands back a new algorithm through the out-pointer, which the test takes
	// ownership of.
	EXPECT_FALSE(DicomVideoIOAlgorithm::createCompatible(DataList{nullptr}, nullptr));
	Algorithm* created = nullptr;
	ASSERT_TRUE(DicomVideoIOAlgorithm::createCompatible(DataList(), &created));
	std::unique_ptr<DicomVideoIOAlgorithm> algorithm(dynamic_cast<DicomVideoIOAlgorithm*>(created));
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->mode(), IoAlgorithm::Read);

	Properties configuration;
	algorithm->configuration(&configuration);
	Properties const* extensions = configuration.subProperties("extensions");
	ASSERT_NE(extensions, nullptr);
	EXPECT_FALSE(extensions->paramNames().empty());
	// Every offered extension must carry the read-only user option.
	for (std::string const& name : extensions->paramNames())
		EXPECT_EQ(extensions->paramAttribute(name, "useroption"), "r") << name;

	// A folder holding two datasets is refused with status 1. The algorithm accepts a location
	// only if it resolves to one dataset.
	algorithm->setLocation((files / "two").string());
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), 1);
	EXPECT_TRUE(algorithm->takeOutput().empty());

	algorithm->setLocation((files / "one" / "video.dcm").string());
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), 0);
	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto const* stream = dynamic_cast<VideoStream*>(output[0]);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(readFile(stream->path().string()), video);

	std::vector<Dicom::Error> seen;
	// Registered after the successful run, the handler must receive the cache's errors for the
	// missing file. The status must turn back to 1 rather than keep the previous 0.
	algorithm->registerErrorHandler([&seen](Dicom::Error const& e) { seen.push_back(e); });
	CapturingLogSink log;
	algorithm->setLocation((files / "missing.dcm").string());
	algorithm->compute();
	EXPECT_FALSE(seen.empty());    // the cache's errors reach the handler as they happen
	EXPECT_EQ(algorithm->status(), 1);    // not the success of the run before
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

TEST_F(DicomVideo, SummaryLogsWarningsAsErrorsAndEmptiesItself)
{
	DicomVideoIOAlgorithm algorithm;
	CapturingLogSink log;
	// Entries with the same text are grouped. The two Warning-type entries share "unreadable"
	// despite different codes, so they log one error with a count of 2.
	algorithm.collectError({Dicom::Error::LoadFailed, Dicom::Error::Warning, "unreadable"});
	algorithm.collectError({Dicom::Error::InvalidValue, Dicom::Error::Warning, "unreadable"});
	// Minor entries are logged at warning level, with the count shown as warnings.
	algorithm.collectError({Dicom::Error::InvalidValue, Dicom::Error::Minor, "odd value"});
	algorithm.collectError({Dicom::Error::InvalidValue, Dicom::Error::Minor, "odd value"});
	// A type value outside the named ones is logged at info level, with its bare text and no
	// count.
	algorithm.collectError({Dicom::Error::Unspecified, static_cast<Dicom::Error::Type>(7), "note"});
	algorithm.printErrors();
	EXPECT_EQ(log.count(Log::Error, "DICOM", "unreadable (2 errors)"), 1);
	EXPECT_EQ(log.count(Log::Warn, "DICOM", "odd value (2 warnings)"), 1);
	EXPECT_EQ(log.count(Log::Info, "DICOM", "note"), 1);
	EXPECT_EQ(log.entries().size(), 3u);

	log.clear();
	// Printing empties the collection, so a second print logs nothing.
	algorithm.printErrors();
	EXPECT_TRUE(log.entries().empty());
}
