// The modality worklist query against DCMTK's worklist server on loopback.

#include "PacsPeer.h"

#include <Dicom/DicomPluginSettings.h>
#include <Dicom/ModalityWorklist.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace Tessaron;

namespace
{
	TEST(PacsWorklist, MinimalRequestAsksForEverythingWithUniversalMatching)
	{
		auto request = Dicom::ModalityWorklist::createMinimalRequest();
		ASSERT_TRUE(request);
		EXPECT_EQ(request->card(), 23u);
		DcmItem* step = nullptr;
		ASSERT_TRUE(request->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good());
		EXPECT_EQ(step->card(), 7u);
		// Every element in the one step item is empty, so every scheduled-step attribute is left
		// open to any value.
		for (unsigned long i = 0; i < step->card(); ++i)
			EXPECT_EQ(step->getElement(i)->getLength(), 0u);
		DcmSequenceOfItems* patients = nullptr;
		ASSERT_TRUE(request->findAndGetSequence(DCM_ReferencedPatientSequence, patients).good());
		EXPECT_EQ(patients->card(), 0u);
		// The step sequence is skipped because its item gives it a nonzero length; the empty
		// referenced patient sequence still passes the zero-length check.
		for (unsigned long i = 0; i < request->card(); ++i)
		{
			if (request->getElement(i)->getTag() != DCM_ScheduledProcedureStepSequence)
			{
				EXPECT_EQ(request->getElement(i)->getLength(), 0u) << request->getElement(i)->getTag().toString();
			}
		}
	}

	class PacsWorklistServer : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			std::string why;
			// Up to three tries, each on a fresh port, because a port that freePort reported free
			// can be taken before the peer binds it; the loop stops as soon as m_pid is positive.
			for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt)  // a port may be taken meanwhile
			{
				m_port = PacsTest::freePort();
				m_pid = PacsTest::startPeer("start-worklist.sh",
				                            {std::to_string(m_port), m_dir.path().string(), "WLMSCP", "--seed-examples"}, {}, why);
			}
			// After three failed starts the test fails with the reason from the last attempt.
			if (m_pid <= 0)
				GTEST_FAIL() << why;
		}
		void TearDown() override { PacsTest::stopPeer(m_pid); }

		ScopedSettingsStore m_settings;
		Tessaron::TestSupport::TempFolder m_dir{"pacs-worklist"};
		unsigned int m_port = 0;
		// Zero means no peer has started yet, which keeps the retry loop in SetUp going.
		int m_pid = 0;
	};

	TEST_F(PacsWorklistServer, ReturnsEveryScheduledStep)
	{
		auto request = Dicom::ModalityWorklist::createMinimalRequest();
		ASSERT_TRUE(request);
		auto entries = Dicom::ModalityWorklist::getWorklist(
		    DicomPacsConfiguration("127.0.0.1", static_cast<int>(m_port), "WLMSCP", false), *request, nullptr);
		// The unfiltered request returns every seeded example, ten in all, and each one carries a
		// scheduled step.
		EXPECT_EQ(entries.size(), 10u);
		for (auto const& entry : entries)
		{
			DcmItem* step = nullptr;
			EXPECT_TRUE(entry->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good());
		}
	}

	TEST_F(PacsWorklistServer, FiltersByModality)
	{
		auto request = Dicom::ModalityWorklist::createMinimalRequest();
		ASSERT_TRUE(request);
		DcmItem* step = nullptr;
		ASSERT_TRUE(request->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good());
		// Giving Modality a value in the step item makes it a match key: the answer must be
		// non-empty, smaller than the unfiltered ten, and every entry's step must say MR.
		step->putAndInsertString(DCM_Modality, "MR");
		auto entries = Dicom::ModalityWorklist::getWorklist(
		    DicomPacsConfiguration("127.0.0.1", static_cast<int>(m_port), "WLMSCP", false), *request, nullptr);
		ASSERT_FALSE(entries.empty());
		EXPECT_LT(entries.size(), 10u);
		for (auto const& entry : entries)
		{
			DcmItem* answer = nullptr;
			OFString modality;
			ASSERT_TRUE(entry->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, answer, 0).good());
			answer->findAndGetOFString(DCM_Modality, modality);
			EXPECT_EQ(std::string(modality.c_str()), "MR");
		}
	}

	TEST(PacsWorklist, UnreachableServerGivesEmptyList)
	{
		ScopedSettingsStore settings;
		auto request = Dicom::ModalityWorklist::createMinimalRequest();
		// A freshly chosen free port has no listener, so the connection fails and getWorklist
		// returns an empty list.
		auto entries = Dicom::ModalityWorklist::getWorklist(
		    DicomPacsConfiguration("127.0.0.1", static_cast<int>(PacsTest::freePort()), "WLMSCP", false), *request, nullptr);
		EXPECT_TRUE(entries.empty());
	}
}
