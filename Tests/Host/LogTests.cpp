/*
 * Tests the logging layer: a per-category level gate on top of the global level, the capturing
 * sink that records accepted messages, delivery from several threads, and the search for the first
 * file sink and where it writes. Category levels are process-wide, so the tests that set them
 * clear them through CategoryLevelsReset on leaving scope. CapturingLogSink puts itself last among
 * the sinks and lowers the global level to Trace; once it is destroyed it is no longer among the
 * sinks and the level is back where it was.
 */
#include <Host/Core/Filesystem.h>
#include <Host/Core/Log.h>
#include <Host/Testing/CapturingLogSink.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace Tessaron;

namespace
{
	struct CategoryLevelsReset
	{
		// Clears all category levels when it leaves scope, even when an assertion ends the test
		// early.
		~CategoryLevelsReset() { Log::clearCategoryLevels(); }
	};

	std::string readText(Filesystem::Path const& path)
	{
		std::ifstream in(path.string());
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
}

TEST(Log, CategoryGateMatchesExactNamesOnly)
{
	CategoryLevelsReset reset;
	Log::setCategoryLevel("DICOM", Log::Warn);
	Log::setCategoryLevel("Quiet", Log::Off);

	struct Case
	{
		int level;
		char const* category;
		bool accepted;
	};
	// A category level applies only to its exact, case-sensitive name: Dicom, DICOM.PACS, dicom
	// and the empty category pass even at Trace, while Off shuts out even Fatal.
	Case const cases[] = {
		{Log::Info, "DICOM", false},
		{Log::Warn, "DICOM", true},
		{Log::Fatal, "DICOM", true},
		{Log::Trace, "Dicom", true},
		{Log::Trace, "DICOM.PACS", true},
		{Log::Trace, "dicom", true},
		{Log::Trace, "", true},
		{Log::Fatal, "Quiet", false},
	};
	for (auto const& c : cases)
		EXPECT_EQ(Log::isAccepted(c.level, c.category), c.accepted) << c.level << " " << c.category;
}

TEST(Log, CapturesExactlyWhatPassesBothGates)
{
	CategoryLevelsReset reset;
	CapturingLogSink sink;
	Log::setCategoryLevel("Dicom.Export", Log::Error);
	Log::g_globalLevel = Log::Warn;    // the sink restores the level it found

	// Info fails the global Warn gate, Warn fails the Error gate of Dicom.Export, and Off is never
	// delivered; text is kept as written, and file and line are not part of an entry.
	Log::log(Log::Info, "", "below the global level", "", -1);
	Log::log(Log::Warn, "Dicom.Export", "below the category level", "", -1);
	Log::log(Log::Error, "", "Cannot create algorithm IO;Foo: boom", "", -1);
	Log::log(Log::Error, "Dicom.Export", "exported", "file.cpp", 12);
	Log::log(Log::Off, "", "never a message", "", -1);

	std::vector<CapturingLogSink::Entry> const expected = {
		{Log::Error, "", "Cannot create algorithm IO;Foo: boom"},
		{Log::Error, "Dicom.Export", "exported"},
	};
	EXPECT_EQ(sink.entries(), expected);
}

TEST(Log, CapturingSinkLowersAndRestoresGlobalLevel)
{
	int const before = Log::g_globalLevel;
	{
		CapturingLogSink sink;
		EXPECT_EQ(Log::g_globalLevel, Log::Trace);
		Log::log(Log::Trace, "DicomWeb", "trace line");
		EXPECT_TRUE(sink.contains(Log::Trace, "DicomWeb", "trace line"));
		EXPECT_EQ(Log::getSinks().back(), &sink);
	}
	EXPECT_EQ(Log::g_globalLevel, before);
	for (auto* s : Log::getSinks())
		EXPECT_EQ(dynamic_cast<CapturingLogSink*>(s), nullptr);
}

TEST(Log, ConcurrentMessagesAreAllDeliveredInPerThreadOrder)
{
	CapturingLogSink sink;
	constexpr int threads = 8, perThread = 500;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([t] {
			for (int i = 0; i < perThread; ++i)
				Log::log(Log::Debug, "T" + std::to_string(t), std::to_string(i));
		});
	for (auto& w : workers)
		w.join();

	// Threads may interleave, but each thread's messages 0 to 499 must arrive in order; next[t]
	// holds the number expected next from thread t.
	auto entries = sink.entries();
	ASSERT_EQ(entries.size(), static_cast<size_t>(threads * perThread));
	std::vector<int> next(threads, 0);
	for (auto const& e : entries)
	{
		int t = std::stoi(e.category.substr(1));
		EXPECT_EQ(std::stoi(e.message), next[t]++);
	}
}

// The plug-in finds the first file sink and puts its own log beside it: inside the folder when the
// sink was given a folder, beside the file otherwise.
TEST(Log, FirstFileSinkIsFoundAndWritesWhereItsPathSays)
{
	auto const root = Filesystem::tempDirectory() / Filesystem::randomPath("logtest-%%%%%%%%");
	ASSERT_TRUE(Filesystem::Directory(root).create());
	struct Case
	{
		Filesystem::Path given;
		Filesystem::Path writtenFile;
		Filesystem::Path companion;
	};
	// Given a folder, the sink writes Tessaron.log inside it; given a file, it writes that file;
	// either way the companion log goes into the folder.
	Case const cases[] = {
		{root, root / "Tessaron.log", root / "dcmtk.log"},
		{root / "host.log", root / "host.log", root / "dcmtk.log"},
	};
	for (auto const& c : cases)
	{
		CapturingLogSink capture;
		Log::StreamSink stream;
		Log::FileSink file(c.given);
		// A stream sink before the first file sink and a second file sink after it show that the
		// search skips sinks of other types and stops at the earliest file sink.
		Log::FileSink second(root / "second.log");
		Log::addSink(&stream);
		Log::addSink(&file);
		Log::addSink(&second);

		Log::FileSink* first = nullptr;
		for (auto* sink : Log::getSinks())
			if ((first = dynamic_cast<Log::FileSink*>(sink)))
				break;
		ASSERT_EQ(first, &file);
		Filesystem::Path folder = first->path().isDirectory() ? first->path() : first->path().parentPath();
		EXPECT_EQ(folder / "dcmtk.log", c.companion);

		Log::log(Log::Warn, "DICOM", "to the file");
		Log::removeSink(&second);
		Log::removeSink(&file);
		Log::removeSink(&stream);
		// The file is read once the sinks are removed and searched for level, category and message
		// wherever they stand in its text.
		EXPECT_NE(readText(c.writtenFile).find("WARN [DICOM] to the file"), std::string::npos) << c.writtenFile.string();
	}
	Filesystem::remove(root);
}
