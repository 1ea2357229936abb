// The C-MOVE storage listener and its built-in association file, with DCMTK's storescu as sender.

#include "PacsPeer.h"

#include <Support/TestMaterial.h>

#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomServiceClasses.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

using namespace Tessaron;

namespace
{
	// Folder of pydicom's installed test files, used here for the JPEG sample.
	std::string const testFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

	// Fixture for the C-MOVE listener: each test gets a private TMPDIR for the association file, a
	// free port for the listener, and plugin settings naming TESTSCU at that port.
	class PacsListener : public ::testing::Test
	{
	protected:
		// TMPDIR is replaced for the whole process, so the previous value is kept for TearDown.
		void SetUp() override
		{
			// The association file goes to the temporary folder; each test gets its own so
			// tests running side by side never share one.
			if (char const* previous = std::getenv("TMPDIR"))
				m_previousTemp = previous;
			::setenv("TMPDIR", m_temp.path().c_str(), 1);
			// The listener takes this port from pacsClientPort; storescu and echoscu then call it
			// here.
			m_port = PacsTest::freePort();
			set("pacsClientAe", std::string("TESTSCU"));
			set("pacsClientPort", m_port);
		}
		// Puts TMPDIR back, or removes it when there was none, so later tests see the original
		// environment.
		void TearDown() override
		{
			if (m_previousTemp)
				::setenv("TMPDIR", m_previousTemp->c_str(), 1);
			else
				::unsetenv("TMPDIR");
		}
		template <class T>
		void set(std::string const& key, T const& value)
		{
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), key, value);
		}
		/// storescu's exit code for one file sent to the listener.
		/// By default it calls as the peer "PEER" of the listeners below.
		int send(std::string const& file, std::string const& options = std::string(), std::string const& callingAe = "PEER") const
		{
			// Stays -1 when storescu could not be run or did not exit normally, since run then
			// leaves it untouched or sets -1.
			int code = -1;
			PacsTest::run("TCP_NODELAY=1 storescu " + options + " -aet " + callingAe + " -aec TESTSCU 127.0.0.1 " +
			                  std::to_string(m_port) + " '" + file +
			                  "' >/dev/null 2>&1",
			              &code);
			return code;
		}
		/// A listener is accepting once storescu's association succeeds; poll the echo.
		bool waitUntilListening() const
		{
			// Up to 50 echoes 50 ms apart, about 2.5 s of waiting plus the echoes' own time.
			for (int i = 0; i < 50; ++i)
			{
				int code = -1;
				PacsTest::run("TCP_NODELAY=1 echoscu -aet PEER -aec TESTSCU 127.0.0.1 " + std::to_string(m_port) + " >/dev/null 2>&1", &code);
				if (code == 0)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			return false;
		}

		TestSupport::TempFolder m_temp{"tessaron-listener"};
		// Empty optional means TMPDIR was unset before, which TearDown must tell apart from an
		// empty value.
		std::optional<std::string> m_previousTemp;
		ScopedSettingsStore m_settings;
		unsigned int m_port = 0;
	};

	TEST_F(PacsListener, DefaultAssociationFileIsWrittenAndLoads)
	{
		DicomPacsConfiguration record("127.0.0.1", 1, "PEER", false);
		// The expected per-user folder: the temporary path plus "Tessaron-" and the effective user
		// ID.
		std::string const folder = QDir::tempPath().toStdString() + "/Tessaron-" + std::to_string(::geteuid());
		std::string const expectedPath = folder + "/defaultAssociation.cfg";
		std::filesystem::create_directories(folder);
		{
			// A stale file is written first so the test shows the listener replaces existing
			// contents.
			std::ofstream stale(expectedPath);
			stale << "stale contents\n";
		}
		AdvancedDicomSCP listener(record, nullptr);
		std::string const path = listener.createDefaultAssociationConfigFile();
		EXPECT_EQ(path, expectedPath);
		std::ifstream file(path);
		std::vector<std::string> lines;
		for (std::string line; std::getline(file, line);)
			lines.push_back(line);
		// Exact line count plus spot checks of the banner, two presentation contexts and the final
		// profile line.
		ASSERT_EQ(lines.size(), 164u);
		EXPECT_EQ(lines[0], "# " + std::string(76, '='));
		EXPECT_EQ(lines[29], "PresentationContext1   = VerificationSOPClass\\Uncompressed");
		EXPECT_EQ(lines[36], "PresentationContext4   = CTImageStorage\\AnyTransferSyntax");
		EXPECT_EQ(lines[163], "PresentationContexts = GenericStorageSCP");

		// DcmSCP's own parser must accept the file.
		DcmSCP reader;
		EXPECT_TRUE(reader.loadAssociationCfgFile(path.c_str()).good());
		struct stat status{};
		// lstat inspects the folder itself, not a link's target; its permission bits must be 0700.
		ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 0777, 0700u) << "the folder is closed to others";
	}

	TEST_F(PacsListener, AssociationFileIsNeverWrittenThroughAPlantedLink)
	{
		// Another user plants links under the names the file could go to: the shared folder's
		// "Tessaron", and our own private folder's name pointing at a folder they control.
		std::string const temp = QDir::tempPath().toStdString();
		TestSupport::TempFolder elsewhere("tessaron-planted");
		std::filesystem::path const victim = elsewhere / "victim.cfg";
		{
			std::ofstream(victim.string()) << "keep me\n";
		}
		// The shared name is linked to a foreign folder, whose association file name is in turn a
		// link to the victim file.
		std::filesystem::create_directory_symlink(elsewhere.path(), temp + "/Tessaron");
		std::filesystem::create_symlink(victim, elsewhere / "defaultAssociation.cfg");
		std::string const own = temp + "/Tessaron-" + std::to_string(::geteuid());
		// Our own private folder name is also a link to the foreign folder.
		std::filesystem::create_directory_symlink(elsewhere.path(), own);

		AdvancedDicomSCP listener(DicomPacsConfiguration("127.0.0.1", 1, "PEER", false), nullptr);
		// The linked private folder makes the call return an empty path and leave the victim
		// untouched.
		EXPECT_EQ(listener.createDefaultAssociationConfigFile(), "") << "a linked private folder is refused";
		std::ifstream kept(victim);
		std::string line;
		std::getline(kept, line);
		EXPECT_EQ(line, "keep me");

		// Without the planted private folder the file goes into a real one of ours.
		std::filesystem::remove(own);
		// remove deleted only the link, so the listener now creates a real folder of its own.
		std::string const path = listener.createDefaultAssociationConfigFile();
		EXPECT_EQ(path, own + "/defaultAssociation.cfg");
		EXPECT_FALSE(std::filesystem::is_symlink(own));
		// symlink_status checks the path itself, so a link to a regular file would not pass.
		EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
		kept.close();
		kept.open(victim);
		std::getline(kept, line);
		EXPECT_EQ(line, "keep me");
	}

	TEST_F(PacsListener, AssociationFileIsNeverSeenHalfWritten)
	{
		// Listeners starting side by side rewrite the same file while others read it.
		DicomPacsConfiguration record("127.0.0.1", 1, "PEER", false);
		AdvancedDicomSCP listener(record, nullptr);
		// Written once before the threads start so the readers have a file from their first
		// attempt.
		std::string const path = listener.createDefaultAssociationConfigFile();
		std::atomic<bool> done{false};
		std::vector<std::thread> writers;
		for (int i = 0; i < 2; ++i)
			writers.emplace_back([&] {
				while (!done)
					listener.createDefaultAssociationConfigFile();
			});
		int failures = 0;
		// Any of 200 loads that fails to parse counts as a reader having seen a partly written
		// file.
		for (int i = 0; i < 200; ++i)
		{
			DcmSCP reader;
			if (reader.loadAssociationCfgFile(path.c_str()).bad())
				++failures;
		}
		// done must be set before joining, or the writers would loop forever.
		done = true;
		for (std::thread& writer : writers)
			writer.join();
		EXPECT_EQ(failures, 0);
	}

	TEST_F(PacsListener, ReceivesStoredInstancesAndAcceptsOnlyWhatTheFileAllows)
	{
		std::mutex mutex;
		std::vector<std::string> received;
		// Set to true before the listener exists; the last check shows it holds the same value
		// after the listener is gone.
		dcmEnableAutomaticInputDataCorrection.set(OFTrue);
		{
			// The callback may run on the listener's thread, hence the mutex around received.
			AdvancedDicomSCP listener(DicomPacsConfiguration("127.0.0.1", 1, "PEER", false), [&](std::unique_ptr<DcmDataset> dataset) {
				OFString uid;
				dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
				std::lock_guard<std::mutex> lock(mutex);
				received.push_back(uid.c_str());
			});
			ASSERT_TRUE(waitUntilListening());
			EXPECT_EQ(send(PacsTest::ct5nDir + "2062"), 0);
			// JPEG baseline is not among the accepted syntaxes of image classes.
			send(testFiles + "JPEG-lossy.dcm", "-R");
		}
		// Read after the scope ended, so the listener is gone; only the uncompressed CT slice was
		// delivered, the JPEG one was not.
		EXPECT_EQ(received, std::vector<std::string>{"1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.12"});
		EXPECT_TRUE(dcmEnableAutomaticInputDataCorrection.get()) << "the listener restores the global";
	}

	// Only the moving peer (or the nodes its record names) may deliver, and only to our AE title.
	TEST_F(PacsListener, RefusesAssociationsFromOthers)
	{
		// One association attempt: the record's peer host and extra move sources, the AE titles
		// storescu uses, and whether it should get through.
		struct Case
		{
			std::string name;
			std::string peerHost;
			std::vector<std::string> otherAes, otherHosts;
			std::string callingAe, calledAe;
			bool accepted;
		};
		for (Case const& c : {Case{"the peer", "127.0.0.1", {}, {}, "PEER", "TESTSCU", true},
		                      Case{"the peer by host name", "localhost", {}, {}, "PEER", "TESTSCU", true},
		                      Case{"another AE title", "127.0.0.1", {}, {}, "INTRUDER", "TESTSCU", false},
		                      Case{"another called AE title", "127.0.0.1", {}, {}, "PEER", "SOMEONE", false},
		                      Case{"another host", "192.0.2.7", {}, {}, "PEER", "TESTSCU", false},
		                      Case{"a listed cluster node", "192.0.2.7", {"NODE2"}, {"127.0.0.1"}, "NODE2", "TESTSCU", true},
		                      Case{"a listed AE from an unlisted host", "192.0.2.7", {"NODE2"}, {"192.0.2.8"}, "NODE2", "TESTSCU", false}})
		{
			SCOPED_TRACE(c.name);
			DicomPacsConfiguration record(c.peerHost, 1, "PEER", false);
			record.moveSourceAeTitles = c.otherAes;
			// moveSourceAeTitles and moveSourceHosts list further nodes allowed to deliver besides
			// the record's own host.
			record.moveSourceHosts = c.otherHosts;
			std::atomic<int> received{0};
			CapturingLogSink log;
			AdvancedDicomSCP listener(record, [&](std::unique_ptr<DcmDataset>) { ++received; });
			ASSERT_TRUE(listener.waitUntilListening(std::chrono::seconds(10)));
			int code = -1;
			PacsTest::run("TCP_NODELAY=1 storescu -aet " + c.callingAe + " -aec " + c.calledAe + " 127.0.0.1 " + std::to_string(m_port) +
			                  " '" + PacsTest::ct5nDir + "2062' >/dev/null 2>&1",
			              &code);
			// storescu exits 0 exactly when the association and store were accepted.
			EXPECT_EQ(code == 0, c.accepted) << code;
			EXPECT_EQ(received.load(), c.accepted ? 1 : 0);
			EXPECT_EQ(listener.refusedAssociations(), c.accepted ? 0 : 1);
			EXPECT_EQ(log.count(3, "DICOM.PACS",
			                    "Refused an association to the C-MOVE listener from calling AE title \"" + c.callingAe +
			                        "\" at host 127.0.0.1 (called AE title \"" + c.calledAe + "\")"),
			          c.accepted ? 0 : 1);
		}
	}

	TEST_F(PacsListener, AbortFlagStopsAcceptingInstances)
	{
		std::atomic<int> received{0};
		std::atomic<bool> abort{false};
		AdvancedDicomSCP listener(DicomPacsConfiguration("127.0.0.1", 1, "PEER", false),
		                          [&](std::unique_ptr<DcmDataset>) { ++received; });
		// The flag is set only after the listener is accepting, so it is the flag, not a failed
		// start, that turns the instance away.
		listener.setAbortFlag(&abort);
		ASSERT_TRUE(waitUntilListening());
		abort = true;
		// storescu's exit code is not checked; only the absence of a delivery is.
		send(PacsTest::ct5nDir + "2062");
		EXPECT_EQ(received.load(), 0);
	}

	TEST_F(PacsListener, OccupiedPortEndsQuietly)
	{
		// A socket bound and listening on the listener's port makes its bind fail.
		int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<uint16_t>(m_port));
		ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
		ASSERT_EQ(::listen(blocker, 4), 0);
		CapturingLogSink log;
		{
			AdvancedDicomSCP listener(DicomPacsConfiguration("127.0.0.1", 1, "PEER", false), nullptr);
			// Failed, not still waiting: the wait ends with the failure, long before its bound.
			auto const start = std::chrono::steady_clock::now();
			// waitUntilListening must return false as soon as the listener fails, not wait out its
			// 30 s.
			EXPECT_FALSE(listener.waitUntilListening(std::chrono::seconds(30)));
			EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "the failure was not reported";
		}
		::close(blocker);
		// The failure is told once, as an Error of the listener; leaving the scope ended its thread.
		int problems = 0;
		// Exactly one entry in DICOM.PACS reports the reception problem, at level 4.
		for (CapturingLogSink::Entry const& entry : log.entries())
			if (entry.category == "DICOM.PACS" && entry.message.find("There was a problem in the image reception") != std::string::npos)
			{
				++problems;
				EXPECT_EQ(entry.level, 4) << entry.message;
			}
		EXPECT_EQ(problems, 1);
	}
}
