// What the export takes from a set's stored source datasets when the writer threads complete
// their slices at once, when one stored dataset does not read, and when a slice's attributes
// were not kept at all.

#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Encoding.h>
#include <Host/Core/Hashing.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Zstd.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using Dicom::TagStoreDataComponent;
using Dicom::ExportDetail::SourceAttributes;
using TestSupport::text;

namespace
{
	/// One image of `slices` slices carrying `store` as its source datasets.
	std::unique_ptr<SharedImageSet> setWithStore(TagStoreDataComponent const& store, int slices)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::Short, 4, 4, slices)));
		set->components().add(std::make_unique<TagStoreDataComponent>(store));
		return set;
	}

	/// CT slices that each tell their own KVP, Acquisition Number and Slice Thickness.
	std::vector<std::unique_ptr<DcmDataset>> ctSources(int count)
	{
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, count);
		spec.seedUids(41);
		spec.extra = [](DcmDataset& dataset, int slice) {
			dataset.putAndInsertString(DCM_KVP, std::to_string(100 + slice).c_str());
			dataset.putAndInsertString(DCM_AcquisitionNumber, std::to_string(1 + slice).c_str());
			dataset.putAndInsertString(DCM_SliceThickness, std::to_string(2 + slice).c_str());
		};
		std::vector<std::unique_ptr<DcmDataset>> sources;
		for (int slice = 0; slice < count; ++slice)
			sources.push_back(TestSupport::makeSliceDataset(spec, slice));
		return sources;
	}

	std::vector<DcmDataset*> pointers(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
	{
		std::vector<DcmDataset*> result;
		for (auto const& dataset : datasets)
			result.push_back(dataset.get());
		return result;
	}

	/// What completeSlice gave a new dataset of class `sopClassUid` for slice `frame`.
	std::string completed(SourceAttributes const& sources, SharedImageSet const& set, std::string const& sopClassUid, int frame)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_SOPClassUID, sopClassUid.c_str());
		sources.completeSlice(dataset, set, 0, frame);
		std::string result;
		for (DcmTagKey const& tag : {DCM_KVP, DCM_AcquisitionNumber, DCM_SliceThickness, DCM_ScanningSequence, DCM_SequenceVariant,
		                             DCM_EchoTime, DCM_AcquisitionDate, DCM_AcquisitionTime})
			result += text(dataset, tag) + "|";
		return result;
	}
}

// Several writer threads complete their slices from one SourceAttributes at once: each slice gets
// what it gets when the slices are completed one after another, whether it reads its own source,
// falls back to the first, or reads its frame of a multi-frame source that all slices share.
TEST(ExportSourceAttributes, SlicesCompletedOnSeveralThreadsAtOnceGetWhatTheyGetInOrder)
{
	constexpr int slices = 24;
	std::vector<std::unique_ptr<DcmDataset>> const ct = ctSources(slices);

	TestSupport::MultiFrameSpec mrSpec = TestSupport::MultiFrameSpec::enhancedMR(4, 4, slices);
	mrSpec.image.seedUids(42);
	mrSpec.image.extra = [](DcmDataset& dataset, int) { dataset.putAndInsertString(DCM_EchoPulseSequence, "GRADIENT"); };
	mrSpec.perFrameExtra = [](DcmItem& perFrame, int frame) {
		TestSupport::appendItem(perFrame, DCM_MREchoSequence).putAndInsertString(DCM_EffectiveEchoTime, std::to_string(3 + frame).c_str());
	};
	std::unique_ptr<DcmDataset> const enhanced = TestSupport::makeMultiFrameDataset(mrSpec);

	struct Case
	{
		char const* name;
		std::vector<DcmDataset*> sources;
		std::string sopClassUid;
		bool ownValues;  ///< every slice its own values, else all the first's
		/// How the first slice's values begin: without a source each, a slice takes no thickness
		/// from the first source, since the sources do not agree on one.
		char const* front;
	};
	std::vector<DcmDataset*> const all = pointers(ct);
	std::vector<DcmDataset*> const allButLast(all.begin(), all.end() - 1);
	std::vector<Case> const cases{
	    {"one source per slice", all, UID_CTImageStorage, true, "100|1|2|"},
	    {"fewer sources than slices", allButLast, UID_CTImageStorage, false, "100|1||"},
	    {"one multi-frame source", std::vector<DcmDataset*>(slices, enhanced.get()), UID_MRImageStorage, true, "|1|2|GR|"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<SharedImageSet> const set = setWithStore(TagStoreDataComponent(c.sources), slices);
		SourceAttributes const sources(*set);
		std::vector<std::string> inOrder;
		for (int frame = 0; frame < slices; ++frame)
			inOrder.push_back(completed(sources, *set, c.sopClassUid, frame));
		// Not empty, and per slice where the slices' sources differ.
		EXPECT_EQ(inOrder.front().rfind(c.front, 0), 0u) << inOrder.front();
		for (int frame = 1; frame < slices; ++frame)
			EXPECT_EQ(inOrder[frame] != inOrder[0], c.ownValues) << inOrder[frame];

		constexpr int threads = 6;
		constexpr int rounds = 8;
		std::vector<std::vector<std::string>> got(threads, std::vector<std::string>(slices));
		std::vector<std::thread> writers;
		for (int t = 0; t < threads; ++t)
			writers.emplace_back([&, t] {
				for (int round = 0; round < rounds; ++round)
					for (int frame = 0; frame < slices; ++frame)
						got[t][(frame + t) % slices] = completed(sources, *set, c.sopClassUid, (frame + t) % slices);
			});
		for (std::thread& writer : writers)
			writer.join();
		for (int t = 0; t < threads; ++t)
			EXPECT_EQ(got[t], inOrder) << "thread " << t;
	}
}

// A stored dataset that does not read (cut inside its last value) leaves its slice with the first
// source's values, as a slice without a dataset; the slices around it keep their own, and the
// failure is logged with the dataset's index.
TEST(ExportSourceAttributes, ASliceWhoseStoredDatasetDoesNotReadTakesTheFirstSource)
{
	std::vector<std::unique_ptr<DcmDataset>> const ct = ctSources(3);
	std::vector<char> stream;
	std::vector<std::uint64_t> offsets;
	for (std::size_t i = 0; i < ct.size(); ++i)
	{
		std::vector<char> part = TestSupport::explicitLittleEndianBytes(*TagStoreDataComponent({ct[i].get()}).extractDatasets().at(0));
		if (i == 1)
			part.resize(part.size() - 3);
		offsets.push_back(stream.size());
		stream.insert(stream.end(), part.begin(), part.end());
	}
	ByteBuffer const compressed = Zstd::compress(ByteBufferView(stream.data(), stream.size()));
	Properties properties;
	properties.setParam("compressedDatasets", Encoding::base64Encode(compressed.view()));
	properties.setParamRange("datasetOffsets", offsets);
	properties.setParam("bufferHash", Hashing::murmur64(compressed.data(), compressed.size()));
	properties.setParamRange("frameDatasets", std::vector<std::uint64_t>{0, 1, 2});
	TagStoreDataComponent store;
	store.configure(&properties);

	std::unique_ptr<SharedImageSet> const set = setWithStore(store, 3);
	CapturingLogSink log;
	SourceAttributes const sources(*set);
	std::vector<std::string> kvp;
	for (int frame = 0; frame < 3; ++frame)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		sources.completeSlice(dataset, *set, 0, frame);
		kvp.push_back(text(dataset, DCM_KVP) + "/" + text(dataset, DCM_AcquisitionNumber));
	}
	EXPECT_EQ(kvp, (std::vector<std::string>{"100/1", "100/1", "102/3"}));
	bool logged = false;
	for (auto const& entry : log.entries())
		logged = logged || (entry.level == Log::Error && entry.message.rfind("Failed to read stored dataset 1 ", 0) == 0);
	EXPECT_TRUE(logged);
}

// A store whose entry for the second slice holds no dataset (what a load leaves when a file's
// attributes cannot be stored): the save names that slice by its file, once, and says what its
// copy carries instead; a store with every slice's dataset tells nothing.
TEST(ExportSourceAttributes, SlicesWhoseAttributesWereNotKeptAreNamed)
{
	std::vector<std::unique_ptr<DcmDataset>> const ct = ctSources(3);
	TagStoreDataComponent const whole(pointers(ct));
	for (bool const lacking : {true, false})
	{
		SCOPED_TRACE(lacking ? "the second slice lacks its attributes" : "every slice has its own");
		Properties properties;
		whole.configuration(&properties);
		if (lacking)
		{
			// The first and third dataset stored, the second entry with none.
			TagStoreDataComponent const two({ct[0].get(), ct[2].get()});
			two.configuration(&properties);
			properties.setParamRange("frameDatasets", std::vector<std::uint64_t>{0, TagStoreDataComponent::noDataset, 1});
		}
		TagStoreDataComponent store;
		store.configure(&properties);
		std::unique_ptr<SharedImageSet> const set = setWithStore(store, 3);
		auto* info = set->elementwiseComponents().mutableComponents(0).getOrCreate<Dicom::SourceInfoComponent>();
		info->sourceUris = {"/series/IMG_0", "/series/IMG_1", "/series/IMG_2"};

		Dicom::ErrorRecorder recorder;
		TestSupport::RecordedErrors errors(recorder);
		SourceAttributes const sources(*set);
		sources.reportSlicesWithoutAttributes(*set, recorder);
		std::vector<std::string> const told = errors.messages();
		if (!lacking)
		{
			EXPECT_TRUE(told.empty()) << told.front();
			continue;
		}
		ASSERT_EQ(told.size(), 1u);
		EXPECT_EQ(errors.errors.front().type, Dicom::Error::Warning);
		for (char const* words : {"The attributes of 1 slice were not kept when it was loaded ('/series/IMG_1'): its copy carries",
		                          "the first slice whose attributes were kept, in place of its own."})
			EXPECT_NE(told[0].find(words), std::string::npos) << words << " in " << told[0];
		EXPECT_EQ(told[0].find("IMG_0"), std::string::npos) << told[0];
	}
}
