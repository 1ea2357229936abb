// De-identification from several threads at once keeps one mapping for the whole process.
// Run it under ThreadSanitizer as well (TESSARON_SANITIZE=thread).

#include <Dicom/DicomAnonymization.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::freshUid;
using Tessaron::TestSupport::firstText;

namespace
{
	// Original values given to one dataset, kept so that each output can afterwards be grouped by
	// the input value it came from.
	struct Input
	{
		std::string patientId;
		std::string study;
		std::string series;
		std::string instance;
		std::string referenced;  // an instance of another dataset, usually handled by another thread
	};
}

TEST(AnonymizationThreads, ConcurrentCallsShareOneMapping)
{
	// Thread t de-identifies datasets t, t+8, t+16 and so on, so numDatasets = 8 * 24 = 192 and
	// dataset i always goes to thread i % 8.
	constexpr int numThreads = 8;
	constexpr int perThread = 24;
	constexpr int numPatients = 10;
	constexpr int numSeries = 16;
	constexpr int numDatasets = numThreads * perThread;

	std::vector<std::string> patients;
	std::vector<std::string> studies;
	for (int p = 0; p < numPatients; ++p)
	{
		std::string const uid = freshUid();
		// The patient ID is "T" followed by the last 14 characters of a fresh UID; substr throws
		// if freshUid ever returns fewer than 14 characters.
		patients.push_back("T" + uid.substr(uid.size() - 14));
		studies.push_back(freshUid());
	}
	std::vector<std::string> series;
	for (int s = 0; s < numSeries; ++s)
		series.push_back(freshUid());
	std::vector<Input> inputs(numDatasets);
	for (int i = 0; i < numDatasets; ++i)
		inputs[i].instance = freshUid();
	for (int i = 0; i < numDatasets; ++i)
	{
		// Neighbouring datasets go to different threads, so every value is met by several threads.
		int const patient = (i * 7) % numPatients;
		// Because 7 and 10 share no factor, any ten consecutive datasets cover all ten patients,
		// and each patient's study UID goes with it. For example, i = 0, 1, 2 give patients 0, 7,
		// 4.
		inputs[i].patientId = patients[patient];
		inputs[i].study = studies[patient];
		// 5 and 16 share no factor, so all 16 series are used; i = 1 gives series 5 and i = 4
		// gives series 4.
		inputs[i].series = series[(i * 5) % numSeries];
		// 13 and 192 share no factor, so each instance is referenced by exactly one dataset. Since
		// 192 is a multiple of 8, the referencing dataset's thread is (5i+1) % 8, which can never
		// equal i % 8, so a reference is always rewritten by a different thread than the one
		// handling its instance.
		inputs[i].referenced = inputs[(i * 13 + 1) % numDatasets].instance;
	}

	std::vector<std::unique_ptr<DcmDataset>> datasets(numDatasets);
	for (int i = 0; i < numDatasets; ++i)
	{
		auto& dataset = datasets[i];
		dataset = std::make_unique<DcmDataset>();
		dataset->putAndInsertString(DCM_PatientID, inputs[i].patientId.c_str());
		dataset->putAndInsertString(DCM_PatientName, "Doe^John");
		dataset->putAndInsertString(DCM_StudyInstanceUID, inputs[i].study.c_str());
		dataset->putAndInsertString(DCM_SeriesInstanceUID, inputs[i].series.c_str());
		dataset->putAndInsertString(DCM_SOPInstanceUID, inputs[i].instance.c_str());
		DcmItem* reference = nullptr;
		// -2 asks DCMTK to append a new item, so every dataset holds exactly one reference item.
		dataset->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, reference, -2);
		reference->putAndInsertString(DCM_ReferencedSOPInstanceUID, inputs[i].referenced.c_str());
	}

	// Start barrier: each thread waits until all eight have started, so the anonymize calls
	// overlap instead of running one after another as the threads are launched.
	std::atomic<int> ready{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < numThreads; ++t)
		threads.emplace_back([&, t] {
			++ready;
			while (ready.load() < numThreads)
				std::this_thread::yield();
			for (int k = 0; k < perThread; ++k)
				Utils::anonymize(*datasets[k * numThreads + t], AnonymizationProfile::Strict, false);
		});
	for (auto& thread : threads)
		thread.join();

	// Each input UID or patient ID maps to every output seen for it across all datasets; a
	// consistent shared mapping leaves one output per key.
	std::map<std::string, std::set<std::string>> uidOutputs;
	std::map<std::string, std::set<std::string>> patientNumbers;
	for (int i = 0; i < numDatasets; ++i)
	{
		DcmDataset& dataset = *datasets[i];
		uidOutputs[inputs[i].study].insert(firstText(dataset, DCM_StudyInstanceUID));
		uidOutputs[inputs[i].series].insert(firstText(dataset, DCM_SeriesInstanceUID));
		uidOutputs[inputs[i].instance].insert(firstText(dataset, DCM_SOPInstanceUID));
		DcmItem* reference = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_ReferencedInstanceSequence, reference, 0).good());
		// Every instance is also referenced somewhere, so its key gets both its SOPInstanceUID
		// output and the referencing dataset's output, and these must agree.
		uidOutputs[inputs[i].referenced].insert(firstText(*reference, DCM_ReferencedSOPInstanceUID));
		std::string const number = firstText(dataset, DCM_PatientID);
		patientNumbers[inputs[i].patientId].insert(number);
		// The new patient name is derived from the new patient ID.
		EXPECT_EQ(firstText(dataset, DCM_PatientName), "Patient " + number + "^^^^");
	}

	std::set<std::string> distinctOutputs;
	for (auto const& [input, outputs] : uidOutputs)
	{
		ASSERT_EQ(outputs.size(), 1u) << input;
		EXPECT_NE(*outputs.begin(), input);
		EXPECT_FALSE(outputs.begin()->empty());
		distinctOutputs.insert(*outputs.begin());
	}
	// No two inputs may map to the same output, so the mapping must be one-to-one.
	EXPECT_EQ(distinctOutputs.size(), uidOutputs.size()) << "two input UIDs share one new UID";

	std::vector<int> numbers;
	for (auto const& [patient, outputs] : patientNumbers)
	{
		ASSERT_EQ(outputs.size(), 1u) << patient;
		// stoi throws if the new patient ID is not numeric.
		numbers.push_back(std::stoi(*outputs.begin()));
	}
	std::sort(numbers.begin(), numbers.end());
	ASSERT_EQ(numbers.size(), std::size_t(numPatients));
	// Only the spacing is checked, not the first number, so the ten numbers may start anywhere,
	// e.g. 5 through 14.
	for (int p = 1; p < numPatients; ++p)
		EXPECT_EQ(numbers[p], numbers[0] + p) << "patient numbers must be distinct and consecutive";
}
