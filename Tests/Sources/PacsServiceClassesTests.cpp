// The C-MOVE storage listener and its built-in association file, with DCMTK's storescu as sender.

#include "PacsPeer.h"

#include <Support/TestMaterial.h>

#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomServiceClasses.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

using namespace Tessaron;

namespace
{
	std::string const testFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

	class PacsListener : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The association file goes to the temporary folder; each test gets its own so
			// tests running side by side never share one.
			if (char const* previous = std::getenv("TMPDIR"))
				m_previousTemp = previous;
			::setenv("TMPDIR", m_temp.path().c_str(), 1);
			m_port = PacsTest::freePort();
			set("pacsClientAe", std::string("TESTSCU"));
			set("pacsClientPort", m_port);
		}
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
		int send(std::string const& file, std::string const& options = std::string()) const
		{
			int code = -1;
			PacsTest::run("TCP_NODELAY=1 storescu " + options + " -aec TESTSCU 127.0.0.1 " + std::to_string(m_port) + " '" + file +
			                  "' >/dev/null 2>&1",
			              &code);
			return code;
		}
		/// A listener is accepting once storescu's association succeeds; poll the echo.
		bool waitUntilListening() const
		{
			for (int i = 0; i < 50; ++i)
			{
				int code = -1;
				PacsTest::run("TCP_NODELAY=1 echoscu -aec TESTSCU 127.0.0.1 " + std::to_string(m_port) + " >/dev/null 2>&1", &code);
				if (code == 0)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			return false;
		}

		TestSupport::TempFolder m_temp{"tessaron-listener"};
		std::optional<std::string> m_previousTemp;
		ScopedSettingsStore m_settings;
		unsigned int m_port = 0;
	};

	TEST_F(PacsListener, DefaultAssociationFileIsWrittenAndLoads)
	{
		DicomPacsConfiguration record("127.0.0.1", 1, "PEER", false);
		std::string const expectedPath = QDir::tempPath().toStdString() + "/Tessaron/defaultAssociation.cfg";
		{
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
		ASSERT_EQ(lines.size(), 164u);
		EXPECT_EQ(lines[0], "# " + std::string(76, '='));
		EXPECT_EQ(lines[29], "PresentationContext1   = VerificationSOPClass\\Uncompressed");
		EXPECT_EQ(lines[36], "PresentationContext4   = CTImageStorage\\AnyTransferSyntax");
		EXPECT_EQ(lines[163], "PresentationContexts = GenericStorageSCP");

		DcmSCP reader;
		EXPECT_TRUE(reader.loadAssociationCfgFile(path.c_str()).good());
	}

	TEST_F(PacsListener, AssociationFileIsNeverSeenHalfWritten)
	{
		// Listeners starting side by side rewrite the same file while others read it.
		DicomPacsConfiguration record("127.0.0.1", 1, "PEER", false);
		AdvancedDicomSCP listener(record, nullptr);
		std::string const path = listener.createDefaultAssociationConfigFile();
		std::atomic<bool> done{false};
		std::vector<std::thread> writers;
		for (int i = 0; i < 2; ++i)
			writers.emplace_back([&] {
				while (!done)
					listener.createDefaultAssociationConfigFile();
			});
		int failures = 0;
		for (int i = 0; i < 200; ++i)
		{
			DcmSCP reader;
			if (reader.loadAssociationCfgFile(path.c_str()).bad())
				++failures;
		}
		done = true;
		for (std::thread& writer : writers)
			writer.join();
		EXPECT_EQ(failures, 0);
	}

	TEST_F(PacsListener, ReceivesStoredInstancesAndAcceptsOnlyWhatTheFileAllows)
	{
		std::mutex mutex;
		std::vector<std::string> received;
		dcmEnableAutomaticInputDataCorrection.set(OFTrue);
		{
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
		EXPECT_EQ(received, std::vector<std::string>{"1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.12"});
		EXPECT_TRUE(dcmEnableAutomaticInputDataCorrection.get()) << "the listener restores the global";
	}

	TEST_F(PacsListener, AbortFlagStopsAcceptingInstances)
	{
		std::atomic<int> received{0};
		std::atomic<bool> abort{false};
		AdvancedDicomSCP listener(DicomPacsConfiguration("127.0.0.1", 1, "PEER", false),
		                          [&](std::unique_ptr<DcmDataset>) { ++received; });
		listener.setAbortFlag(&abort);
		ASSERT_TRUE(waitUntilListening());
		abort = true;
		send(PacsTest::ct5nDir + "2062");
		EXPECT_EQ(received.load(), 0);
	}

	TEST_F(PacsListener, OccupiedPortEndsQuietly)
	{
		int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<uint16_t>(m_port));
		ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
		ASSERT_EQ(::listen(blocker, 4), 0);
		{
			AdvancedDicomSCP listener(DicomPacsConfiguration("127.0.0.1", 1, "PEER", false), nullptr);
		}
		::close(blocker);
		SUCCEED();
	}
}
