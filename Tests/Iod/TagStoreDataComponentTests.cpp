// The compact store of an image set's source datasets: what survives the size rules, how the
// stream is cut into datasets again, and persistence through Properties.

#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Encoding.h>
#include <Host/Core/Hashing.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Zstd.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::TagStoreDataComponent;
using Tessaron::TestSupport::text;

namespace
{
	void putBytes(DcmItem& item, DcmTagKey const& tag, std::size_t size)
	{
		// Every byte is 0x5a; only the length matters to the size rules.
		std::vector<Uint8> bytes(size, 0x5a);
		// An ASSERT in a void helper only leaves the helper; the calling test goes on.
		ASSERT_TRUE(item.putAndInsertUint8Array(tag, bytes.data(), static_cast<unsigned long>(size)).good());
	}


	/// A store restored from a hand-made uncompressed stream with the given offsets and the hash of
	/// its compressed bytes.
	TagStoreDataComponent storeFromStream(std::vector<char> const& stream, std::vector<std::uint64_t> const& offsets)
	{
		// The hash is taken over the compressed bytes, which is the form configure reads. The
		// offsets index the uncompressed stream.
		ByteBuffer const compressed = Zstd::compress(ByteBufferView(stream.data(), stream.size()));
		Properties properties;
		properties.setParam("compressedDatasets", Encoding::base64Encode(compressed.view()));
		properties.setParamRange("datasetOffsets", offsets);
		properties.setParam("bufferHash", Hashing::murmur64(compressed.data(), compressed.size()));
		TagStoreDataComponent store;
		store.configure(&properties);
		return store;
	}

	std::unique_ptr<DcmDataset> slice(int index, std::uint64_t seed = 7)
	{
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(8, 8, 3);
		spec.seedUids(seed);
		return TestSupport::makeSliceDataset(spec, index);
	}

	/// Three small slices of one series, built the same way on every run: what they share, what
	/// each has of its own, a sequence and pixel data.
	std::vector<std::unique_ptr<DcmDataset>> fixedSlices()
	{
		std::vector<std::unique_ptr<DcmDataset>> slices;
		for (int i = 0; i < 3; ++i)
		{
			auto dataset = std::make_unique<DcmDataset>();
			// Class, patient, study, series, modality, orientation, size and the referenced-image
			// sequence are the same in all three. Instance UID, instance number, z position (10,
			// 12, 14) and the last pixel value differ, and the store drops the pixels anyway.
			dataset->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
			dataset->putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.2.1143.7." + std::to_string(i + 1)).c_str());
			dataset->putAndInsertString(DCM_Modality, "CT");
			dataset->putAndInsertString(DCM_PatientName, "Fixed^Slices");
			dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
			dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.2");
			dataset->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
			dataset->putAndInsertString(DCM_ImagePositionPatient, ("-4\\-4\\" + std::to_string(10 + 2 * i)).c_str());
			dataset->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
			dataset->putAndInsertUint16(DCM_Rows, 2);
			dataset->putAndInsertUint16(DCM_Columns, 2);
			DcmItem* item = nullptr;
			dataset->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2);
			item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.2.1143.9");
			Uint16 const pixels[4] = {1, 2, 3, static_cast<Uint16>(i)};
			dataset->putAndInsertUint16Array(DCM_PixelData, pixels, 4);
			slices.push_back(std::move(dataset));
		}
		return slices;
	}

	/// A dataset as a store of its own keeps it: whole, as the store serialises it.
	std::vector<char> wholeForm(DcmDataset& dataset)
	{
		auto alone = TagStoreDataComponent({&dataset}).extractDatasets();
		// Anything but exactly one extracted dataset yields an empty vector, which then fails
		// every byte comparison made with it.
		return alone.size() == 1 ? TestSupport::explicitLittleEndianBytes(*alone[0]) : std::vector<char>();
	}

	/// What the build before this one persisted: the stream as held, the shared elements once,
	/// with "sharedLength".
	Properties lastBuildProperties(TagStoreDataComponent const& store)
	{
		Properties properties;
		properties.setParam("compressedDatasets", Encoding::base64Encode(store.compressedDatasets().view()));
		properties.setParamRange("datasetOffsets", store.datasetOffsets());
		properties.setParam("bufferHash", store.bufferHash());
		if (!store.frameDatasets().empty())
			properties.setParamRange("frameDatasets", store.frameDatasets());
		// sharedLength is written here explicitly, because configuration() leaves it out.
		properties.setParam("sharedLength", store.sharedLength());
		return properties;
	}

	TEST(TagStoreDataComponent, StoresEveryListedDatasetOnceWithoutPixelData)
	{
		auto a = slice(0);
		auto b = slice(1);
		// As the loader lists them: a dataset once per frame it holds.
		TagStoreDataComponent const store({a.get(), b.get(), a.get(), a.get()});
		EXPECT_EQ(store.id(), "Dicom::TagStoreDataComponent");
		// Four entries but two distinct datasets: there is one offset per distinct dataset and one
		// index per entry pointing at it, in first-seen order.
		ASSERT_EQ(store.datasetOffsets().size(), 2u);
		EXPECT_EQ(store.frameDatasets(), (std::vector<std::uint64_t>{0, 1, 0, 0}));

		// Extraction returns the distinct datasets in the order they were first listed.
		auto extracted = store.extractDatasets();
		ASSERT_EQ(extracted.size(), 2u);
		EXPECT_EQ(text(*extracted[0], DCM_SOPInstanceUID), text(*a, DCM_SOPInstanceUID));
		EXPECT_EQ(text(*extracted[1], DCM_SOPInstanceUID), text(*b, DCM_SOPInstanceUID));
		EXPECT_EQ(text(*extracted[1], DCM_PatientName), text(*b, DCM_PatientName));
		EXPECT_EQ(text(*extracted[1], DCM_ImagePositionPatient), text(*b, DCM_ImagePositionPatient));
		for (auto const& dataset : extracted)
			EXPECT_FALSE(dataset->tagExists(DCM_PixelData));
		// The sources are read, not changed.
		EXPECT_TRUE(a->tagExists(DCM_PixelData));

		// Per listed entry, its own dataset.
		TagStoreDataComponent::FrameDatasets frames = store.extractFrameDatasets();
		// Entries share the extracted dataset objects: entries 0, 2 and 3 point at the same one.
		ASSERT_EQ(frames.datasets.size(), 2u);
		ASSERT_EQ(frames.frames.size(), 4u);
		for (std::size_t i : {0u, 2u, 3u})
			EXPECT_EQ(frames.frames[i], frames.datasets[0].get()) << i;
		EXPECT_EQ(frames.frames[1], frames.datasets[1].get());

		// Distinct datasets each listed once keep the plain form: no entry indices.
		TagStoreDataComponent const plain({a.get(), b.get()});
		EXPECT_TRUE(plain.frameDatasets().empty());
		EXPECT_EQ(plain.extractFrameDatasets().frames.size(), 2u);
		// The same distinct datasets give the same compressed size; only the entry list differs.
		EXPECT_EQ(plain.compressedDatasets().size(), store.compressedDatasets().size());
		// Same bytes, other entries: not equal.
		EXPECT_FALSE(plain == store);
	}

	TEST(TagStoreDataComponent, AMultiFrameDatasetIsStoredOnceWhateverItsFrameCount)
	{
		TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(4, 4, 40);
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeMultiFrameDataset(spec);
		// Forty entries of one multi-frame dataset store that dataset once: same bytes, same
		// single offset and forty zero indices.
		TagStoreDataComponent const one({dataset.get()});
		TagStoreDataComponent const perFrame(std::vector<DcmDataset*>(40, dataset.get()));
		EXPECT_EQ(perFrame.compressedDatasets().size(), one.compressedDatasets().size());
		EXPECT_EQ(perFrame.datasetOffsets(), one.datasetOffsets());
		EXPECT_EQ(perFrame.frameDatasets(), std::vector<std::uint64_t>(40, 0));
		TagStoreDataComponent::FrameDatasets frames = perFrame.extractFrameDatasets();
		ASSERT_EQ(frames.datasets.size(), 1u);
		ASSERT_EQ(frames.frames.size(), 40u);
		DcmSequenceOfItems* perFrameGroups = nullptr;
		// Frame 39's dataset is the whole multi-frame dataset with all 40 per-frame groups, not a
		// one-frame part of it.
		ASSERT_TRUE(frames.frames[39]->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrameGroups).good());
		EXPECT_EQ(perFrameGroups->card(), 40u);
	}

	TEST(TagStoreDataComponent, StoresWithoutEntryIndicesStillLoad)
	{
		// The form persisted before entries shared datasets: one stored dataset per frame, the
		// same dataset repeated, and no "frameDatasets" key.
		auto a = slice(0);
		// The dataset's stored byte form, taken from a one-dataset store, is repeated three times
		// to build the stream.
		std::vector<char> const one = TestSupport::explicitLittleEndianBytes(*TagStoreDataComponent({a.get()}).extractDatasets()[0]);
		std::vector<char> stream;
		std::vector<std::uint64_t> offsets;
		for (int i = 0; i < 3; ++i)
		{
			offsets.push_back(stream.size());
			stream.insert(stream.end(), one.begin(), one.end());
		}
		TagStoreDataComponent const old = storeFromStream(stream, offsets);
		// With no indices, each stored dataset is one frame, so three identical copies give three
		// separate dataset objects.
		EXPECT_TRUE(old.frameDatasets().empty());
		EXPECT_EQ(old.extractDatasets().size(), 3u);
		TagStoreDataComponent::FrameDatasets frames = old.extractFrameDatasets();
		ASSERT_EQ(frames.frames.size(), 3u);
		for (std::size_t i = 0; i < 3; ++i)
		{
			EXPECT_EQ(frames.frames[i], frames.datasets[i].get());
			EXPECT_EQ(text(*frames.frames[i], DCM_SOPInstanceUID), text(*a, DCM_SOPInstanceUID));
		}

		// Restoring the old form over a component with entry indices drops them.
		TagStoreDataComponent shared({a.get(), a.get()});
		Properties properties;
		old.configuration(&properties);
		EXPECT_FALSE(properties.hasParam("frameDatasets"));
		// Configuring from this block, which has no frameDatasets key, clears the indices the
		// component held. Afterwards it equals the old component and yields one frame per stored
		// dataset.
		shared.configure(&properties);
		EXPECT_TRUE(shared.frameDatasets().empty());
		EXPECT_TRUE(shared == old);
		EXPECT_EQ(shared.extractFrameDatasets().frames.size(), 3u);
	}

	TEST(TagStoreDataComponent, StoresWhatTheDatasetsShareOnceAndGivesEachBackWhole)
	{
		auto slices = fixedSlices();
		std::vector<DcmDataset*> const sources{slices[0].get(), slices[1].get(), slices[2].get()};
		// Each dataset as a store of its own keeps it: whole, as the store serialises it.
		std::vector<std::vector<char>> whole;
		// wholeBytes sums the three datasets as each is stored alone.
		std::size_t wholeBytes = 0;
		for (DcmDataset* source : sources)
		{
			auto alone = TagStoreDataComponent({source}).extractDatasets();
			ASSERT_EQ(alone.size(), 1u);
			whole.push_back(TestSupport::explicitLittleEndianBytes(*alone[0]));
			wholeBytes += whole.back().size();
		}

		TagStoreDataComponent const store(sources);
		EXPECT_GT(store.sharedLength(), 0u);
		ASSERT_EQ(store.datasetOffsets().size(), 3u);
		// The shared block comes first in the stream, and the first dataset's own elements start
		// right after it.
		EXPECT_EQ(store.datasetOffsets()[0], store.sharedLength());
		std::optional<ByteBuffer> const stream = Zstd::decompress(store.compressedDatasets().view());
		ASSERT_TRUE(stream);
		// Class, patient, study, series, orientation, size and the sequence once; per slice its
		// instance UID, number and position.
		EXPECT_EQ(stream->size(), wholeBytes - 2 * store.sharedLength());

		Properties properties;
		store.configuration(&properties);
		// configuration() writes every dataset whole, so no sharedLength is persisted. The
		// restored store still compares equal and gives the same bytes.
		EXPECT_FALSE(properties.hasParam("sharedLength"));
		TagStoreDataComponent restored;
		restored.configure(&properties);
		EXPECT_TRUE(restored == store);
		for (TagStoreDataComponent const* component : std::vector<TagStoreDataComponent const*>{&store, &restored})
		{
			auto extracted = component->extractDatasets();
			ASSERT_EQ(extracted.size(), 3u);
			for (std::size_t i = 0; i < 3; ++i)
				EXPECT_EQ(TestSupport::explicitLittleEndianBytes(*extracted[i]), whole[i]) << i;
		}
	}

	TEST(TagStoreDataComponent, StoresPersistedWithEveryDatasetWholeStillLoad)
	{
		// The form earlier builds persisted: the datasets whole, back to back, no "sharedLength".
		auto slices = fixedSlices();
		std::vector<char> stream;
		std::vector<std::uint64_t> offsets;
		std::vector<std::vector<char>> whole;
		for (auto const& slice : slices)
		{
			whole.push_back(TestSupport::explicitLittleEndianBytes(*TagStoreDataComponent({slice.get()}).extractDatasets()[0]));
			offsets.push_back(stream.size());
			stream.insert(stream.end(), whole.back().begin(), whole.back().end());
		}
		// Each dataset is stored whole, back to back, with offsets at their starts and no shared
		// block.
		TagStoreDataComponent const old = storeFromStream(stream, offsets);
		EXPECT_EQ(old.sharedLength(), 0u);
		Properties oldProperties;
		old.configuration(&oldProperties);
		EXPECT_FALSE(oldProperties.hasParam("sharedLength"));

		// Restored over a component that shares elements: the old form replaces it whole.
		TagStoreDataComponent restored({slices[0].get(), slices[1].get(), slices[2].get()});
		ASSERT_GT(restored.sharedLength(), 0u);
		// configure() takes the whole-dataset form over the sharing component: sharedLength drops
		// to 0 and the component equals the old one.
		restored.configure(&oldProperties);
		EXPECT_EQ(restored.sharedLength(), 0u);
		EXPECT_TRUE(restored == old);
		for (TagStoreDataComponent const* component : std::vector<TagStoreDataComponent const*>{&old, &restored})
		{
			auto extracted = component->extractDatasets();
			ASSERT_EQ(extracted.size(), 3u);
			for (std::size_t i = 0; i < 3; ++i)
			{
				EXPECT_EQ(TestSupport::explicitLittleEndianBytes(*extracted[i]), whole[i]) << i;
				EXPECT_EQ(text(*extracted[i], DCM_SOPInstanceUID), text(*slices[i], DCM_SOPInstanceUID));
			}
		}
	}

	TEST(TagStoreDataComponent, PersistsEveryDatasetWholeUnderTheKeysEarlierBuildsRead)
	{
		auto slices = fixedSlices();
		std::vector<std::vector<char>> whole;
		for (auto const& slice : slices)
			whole.push_back(wholeForm(*slice));
		DcmDataset* const a = slices[0].get();
		DcmDataset* const b = slices[1].get();
		DcmDataset* const c = slices[2].get();
		std::vector<DcmDataset*> const distinct{a, b, c};
		TagStoreDataComponent const lastBuild(distinct);

		struct Case
		{
			char const* name;
			std::vector<DcmDataset*> entries;
			/// Restored from what the build before this one persisted, or else built here.
			bool restoredFromLastBuild;
		};
		// There are three ways to reach a store: built from distinct slices, built from slices
		// listed per frame (five entries, three datasets), and restored from a block that carries
		// sharedLength. All three must persist identically.
		for (Case const& current : {Case{"one entry per slice", {a, b, c}, false}, Case{"slices listed per frame", {a, b, b, c, a}, false},
		                            Case{"restored from the last build's form", {a, b, c}, true}})
		{
			SCOPED_TRACE(current.name);
			TagStoreDataComponent store;
			// Built fresh on each pass from the distinct-slice store, including sharedLength.
			Properties const lastBuildForm = lastBuildProperties(lastBuild);
			if (current.restoredFromLastBuild)
				store.configure(&lastBuildForm);
			else
				store = TagStoreDataComponent(current.entries);
			// In memory the shared elements stay once.
			ASSERT_GT(store.sharedLength(), 0u);

			Properties properties;
			store.configuration(&properties);
			// configuration() may write only the keys earlier builds know, so sharedLength must
			// not appear.
			for (std::string const& name : properties.paramNames())
				EXPECT_TRUE(name == "compressedDatasets" || name == "datasetOffsets" || name == "bufferHash" || name == "frameDatasets") << name;

			// Byte for byte what earlier builds wrote: the distinct datasets whole, back to back.
			std::vector<char> stream;
			std::vector<std::uint64_t> offsets;
			// The reference is the distinct datasets whole, back to back, persisted through a
			// store restored from that stream.
			for (std::size_t i = 0; i < slices.size(); ++i)
			{
				offsets.push_back(stream.size());
				stream.insert(stream.end(), whole[i].begin(), whole[i].end());
			}
			Properties earlierForm;
			storeFromStream(stream, offsets).configuration(&earlierForm);
			// frameDatasets is left out of this comparison, because the reference has no entry
			// indices while the per-frame case does.
			for (char const* key : {"compressedDatasets", "datasetOffsets", "bufferHash"})
			{
				ASSERT_TRUE(properties.hasParam(key) && earlierForm.hasParam(key)) << key;
				EXPECT_TRUE(properties.findParam(key)->value == earlierForm.findParam(key)->value) << key;
			}

			// Read with the keys earlier builds read, and nothing else: every entry's dataset whole.
			Properties earlierKeys;
			for (char const* key : {"compressedDatasets", "datasetOffsets", "bufferHash", "frameDatasets"})
				if (properties.hasParam(key))
					earlierKeys.setParamValue(key, properties.findParam(key)->value);
			TagStoreDataComponent read;
			read.configure(&earlierKeys);
			// read never saw sharedLength, yet it equals the store it came from.
			EXPECT_TRUE(read == store);
			for (TagStoreDataComponent const* component : {&store, &read})
			{
				TagStoreDataComponent::FrameDatasets frames = component->extractFrameDatasets();
				ASSERT_EQ(frames.datasets.size(), 3u);
				ASSERT_EQ(frames.frames.size(), current.entries.size());
				for (std::size_t i = 0; i < current.entries.size(); ++i)
				{
					ASSERT_NE(frames.frames[i], nullptr) << i;
					// Finds the entry's dataset among the distinct slices, to pick its expected
					// bytes.
					auto const slice = static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), current.entries[i]) - distinct.begin());
					EXPECT_EQ(TestSupport::explicitLittleEndianBytes(*frames.frames[i]), whole[slice]) << i;
					EXPECT_EQ(text(*frames.frames[i], DCM_PatientName), "Fixed^Slices") << i;
					EXPECT_EQ(text(*frames.frames[i], DCM_Modality), "CT") << i;
				}
			}
		}
	}

	TEST(TagStoreDataComponent, SharedElementsThatDoNotFitGiveNoDatasetAtAll)
	{
		auto slices = fixedSlices();
		TagStoreDataComponent const store({slices[0].get(), slices[1].get(), slices[2].get()});
		ASSERT_GT(store.sharedLength(), 1u);
		// Beyond the first dataset, and cut inside the first shared element.
		for (std::uint64_t const length : {store.datasetOffsets()[0] + 1, std::uint64_t(3)})
		{
			// Only sharedLength is overwritten in an otherwise intact block, so the length alone
			// is wrong.
			Properties properties = lastBuildProperties(store);
			properties.setParam("sharedLength", length);
			TagStoreDataComponent restored;
			restored.configure(&properties);
			CapturingLogSink log;
			// A shared length that does not fit yields no datasets at all, not some of them, and
			// the error names the length.
			EXPECT_TRUE(restored.extractDatasets().empty()) << length;
			EXPECT_TRUE(log.contains(Log::Error, "DICOM",
			                         "TagStoreDataComponent: the " + std::to_string(length) +
			                             " bytes of shared elements do not fit the stored datasets"))
			    << length;
			// Saved again, it is an empty store in the form earlier builds read, not a partial one.
			Properties saved;
			restored.configuration(&saved);
			EXPECT_FALSE(saved.hasParam("sharedLength"));
			// Seeded with one value, so the check shows that param() replaced it with an empty
			// list instead of leaving it untouched.
			std::vector<std::uint64_t> savedOffsets{1};
			EXPECT_TRUE(saved.param("datasetOffsets", savedOffsets) && savedOffsets.empty()) << length;
			EXPECT_TRUE(log.contains(Log::Error, "DICOM",
			                         "TagStoreDataComponent: the stored datasets cannot be written whole; an empty store is written"));
		}
	}

	TEST(TagStoreDataComponent, EntryIndicesBeyondTheStoredDatasetsGiveNoDataset)
	{
		auto a = slice(0);
		// Two entries of one dataset, so the persisted block carries a frameDatasets key, which is
		// then overwritten.
		TagStoreDataComponent const store({a.get(), a.get()});
		Properties properties;
		store.configuration(&properties);
		// Index 0 names the one stored dataset; 5 and noDataset are both beyond it.
		properties.setParamRange("frameDatasets", std::vector<std::uint64_t>{0, 5, TagStoreDataComponent::noDataset});
		TagStoreDataComponent restored;
		CapturingLogSink log;
		restored.configure(&properties);
		TagStoreDataComponent::FrameDatasets frames = restored.extractFrameDatasets();
		ASSERT_EQ(frames.frames.size(), 3u);
		EXPECT_NE(frames.frames[0], nullptr);
		// Out-of-range entries give null frames while the valid entry still gets its dataset, and
		// a single error names the stored count, 1.
		EXPECT_EQ(frames.frames[1], nullptr);
		EXPECT_EQ(frames.frames[2], nullptr);
		EXPECT_TRUE(log.contains(Log::Error, "DICOM", "TagStoreDataComponent: frame dataset indices beyond the 1 stored datasets"));
	}

	TEST(TagStoreDataComponent, AppliesTheSizeRulesAtEveryDepth)
	{
		DcmDataset source;
		source.putAndInsertString(DCM_SOPInstanceUID, "1.2.3");
		// This is 5000 characters of LT text. The stored text is cut to 1024 bytes, whose last 12
		// are " [TRUNCATED]", leaving 1012 of the original.
		std::string const longText(5000, 'x');
		source.putAndInsertString(DCM_ImageComments, longText.c_str());  // LT
		putBytes(source, DCM_SelectorOBValue, 2000);                     // OB, dropped
		putBytes(source, DCM_ICCProfile, 1024);                          // OB at the limit, kept
		putBytes(source, DCM_EncapsulatedDocument, 1025);                // OB over the limit, dropped

		DcmItem* item = nullptr;
		ASSERT_TRUE(source.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
		item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.4");
		item->putAndInsertString(DCM_DerivationDescription, std::string(3000, 'y').c_str());  // ST
		ASSERT_TRUE(source.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
		putBytes(*item, DCM_ICCProfile, 4096);  // the item's only element: the item stays, empty

		TagStoreDataComponent const store({&source});
		auto extracted = store.extractDatasets();
		ASSERT_EQ(extracted.size(), 1u);
		DcmDataset& copy = *extracted[0];

		std::string const comments = text(copy, DCM_ImageComments);
		ASSERT_EQ(comments.size(), 1024u);
		EXPECT_EQ(comments.substr(0, 1012), longText.substr(0, 1012));
		EXPECT_EQ(comments.substr(1012), " [TRUNCATED]");
		EXPECT_FALSE(copy.tagExists(DCM_SelectorOBValue));
		DcmElement* icc = nullptr;
		ASSERT_TRUE(copy.findAndGetElement(DCM_ICCProfile, icc).good());
		EXPECT_EQ(icc->getLength(), 1024u);
		EXPECT_FALSE(copy.tagExists(DCM_EncapsulatedDocument));

		DcmSequenceOfItems* sequence = nullptr;
		ASSERT_TRUE(copy.findAndGetSequence(DCM_ReferencedImageSequence, sequence).good());
		ASSERT_EQ(sequence->card(), 2u);
		EXPECT_EQ(text(*sequence->getItem(0), DCM_ReferencedSOPInstanceUID), "1.2.3.4");
		std::string const derivation = text(*sequence->getItem(0), DCM_DerivationDescription);
		// The ST value inside the item is cut the same way, to 1024 bytes ending in the marker.
		EXPECT_EQ(derivation.size(), 1024u);
		EXPECT_EQ(derivation.substr(1012), " [TRUNCATED]");
		// The second item lost its only element but is kept, so the sequence still has two items.
		EXPECT_EQ(sequence->getItem(1)->card(), 0u);
	}

	// A tag damaged into a group length (gggg,0000) keeps the VR it had: DCMTK writes group lengths
	// as 4-byte values whatever they were read as, so such an element would make the dataset write
	// other bytes than it measures. Group lengths are not stored, at the top level and in items,
	// and the dataset is kept with everything else it holds.
	TEST(TagStoreDataComponent, AGroupLengthOfAnotherVrCostsOnlyItself)
	{
		std::unique_ptr<DcmDataset> const source = slice(1);
		// Built as a DcmDate on tag (0008,0000), so the group-length tag carries a DA VR.
		auto* date = new DcmDate(DcmTag(0x0008, 0x0000, EVR_DA));
		ASSERT_TRUE(source->insert(date).good());
		DcmItem* item = nullptr;
		ASSERT_TRUE(source->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
		item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.4");
		// The same inside a sequence item, this time with a TM value.
		auto* time = new DcmTime(DcmTag(0x0008, 0x0000, EVR_TM));
		ASSERT_TRUE(time->putString("101502").good());
		ASSERT_TRUE(item->insert(time).good());
		// A proper UL group length for group 0010, which is not stored either.
		ASSERT_TRUE(source->putAndInsertUint32(DcmTagKey(0x0010, 0x0000), 42).good());

		CapturingLogSink log;
		// The log sink exists before the store is built, so anything logged while storing is
		// captured.
		TagStoreDataComponent const store({source.get()});
		auto extracted = store.extractDatasets();
		ASSERT_EQ(extracted.size(), 1u);
		DcmDataset& copy = *extracted[0];
		EXPECT_EQ(text(copy, DCM_SOPInstanceUID), text(*source, DCM_SOPInstanceUID));
		EXPECT_EQ(text(copy, DCM_PatientName), text(*source, DCM_PatientName));
		for (Uint16 const group : {0x0008, 0x0010})
			EXPECT_FALSE(copy.tagExists(DcmTagKey(group, 0x0000))) << group;
		DcmItem* copiedItem = nullptr;
		ASSERT_TRUE(copy.findAndGetSequenceItem(DCM_ReferencedImageSequence, copiedItem, 0).good());
		EXPECT_EQ(text(*copiedItem, DCM_ReferencedSOPInstanceUID), "1.2.3.4");
		EXPECT_FALSE(copiedItem->tagExists(DcmTagKey(0x0008, 0x0000)));
		// Dropping the group lengths is not an error: the log holds no error entry.
		for (auto const& entry : log.entries())
			EXPECT_NE(entry.level, Log::Error) << entry.message;
	}

	TEST(TagStoreDataComponent, SkipsDatasetsThatStoredNothing)
	{
		DcmDataset pixelsOnly;
		// A dataset holding only pixel data stores nothing, since pixel data is not stored.
		putBytes(pixelsOnly, DCM_PixelData, 64);
		ASSERT_EQ(pixelsOnly.card(), 1u);
		DcmDataset morePixels;
		putBytes(morePixels, DCM_PixelData, 32);
		auto a = slice(0);

		CapturingLogSink log;
		TagStoreDataComponent const store({&pixelsOnly, a.get(), &morePixels});
		// There are three offsets although only one dataset stored anything: each listed dataset
		// keeps its offset entry.
		ASSERT_EQ(store.datasetOffsets().size(), 3u);
		// The first dataset stored no bytes, so the second starts at the same offset, 0.
		EXPECT_EQ(store.datasetOffsets()[0], store.datasetOffsets()[1]);

		auto extracted = store.extractDatasets();
		ASSERT_EQ(extracted.size(), 1u);
		EXPECT_EQ(text(*extracted[0], DCM_SOPInstanceUID), text(*a, DCM_SOPInstanceUID));
		// The leading empty dataset and the trailing one (whose offset is the stream's end) are
		// both skipped with the same warning.
		EXPECT_EQ(log.count(Log::Warn, "DICOM", "Skipping empty dataset at offset 0"), 1);
		EXPECT_EQ(log.count(Log::Warn, "DICOM", "Skipping empty dataset at offset " + std::to_string(store.datasetOffsets()[2])), 1);
	}

	TEST(TagStoreDataComponent, StoresNothingWhenEveryDatasetIsEmpty)
	{
		DcmDataset empty;
		CapturingLogSink log;
		TagStoreDataComponent const store({&empty});
		// With nothing to store, the compressed buffer and the offsets are empty, and the hash is
		// that of zero bytes.
		EXPECT_TRUE(store.compressedDatasets().empty());
		EXPECT_TRUE(store.datasetOffsets().empty());
		EXPECT_EQ(store.bufferHash(), Hashing::murmur64(nullptr, 0));
		EXPECT_TRUE(store.extractDatasets().empty());
		EXPECT_TRUE(log.contains(Log::Error, "DICOM", "Failed to serialize datasets for TagStoreDataComponent"));
	}

	TEST(TagStoreDataComponent, RoundTripsThroughProperties)
	{
		auto a = slice(0);
		auto b = slice(2);
		TagStoreDataComponent const store({a.get(), b.get()});
		Properties properties;
		store.configuration(&properties);
		// Distinct entries give exactly these three keys in this order, with no frameDatasets and
		// no sharedLength.
		EXPECT_EQ(properties.paramNames(), (std::vector<std::string>{"compressedDatasets", "datasetOffsets", "bufferHash"}));

		// Entry indices travel along.
		TagStoreDataComponent const shared({a.get(), b.get(), b.get()});
		Properties sharedProperties;
		shared.configuration(&sharedProperties);
		TagStoreDataComponent sharedRestored;
		sharedRestored.configure(&sharedProperties);
		EXPECT_EQ(sharedRestored.frameDatasets(), (std::vector<std::uint64_t>{0, 1, 1}));
		EXPECT_TRUE(sharedRestored == shared);
		EXPECT_EQ(sharedRestored.extractFrameDatasets().frames.size(), 3u);

		TagStoreDataComponent restored;
		// A default component differs from a filled one.
		EXPECT_FALSE(restored == store);
		restored.configure(&properties);
		EXPECT_TRUE(restored == store);
		// equals agrees with operator==.
		EXPECT_TRUE(restored.equals(store));
		// The offsets of every dataset whole, as persisted.
		std::vector<std::uint64_t> persistedOffsets;
		ASSERT_TRUE(properties.param("datasetOffsets", persistedOffsets));
		EXPECT_EQ(restored.datasetOffsets(), persistedOffsets);
		auto extracted = restored.extractDatasets();
		ASSERT_EQ(extracted.size(), 2u);
		EXPECT_EQ(text(*extracted[1], DCM_SOPInstanceUID), text(*b, DCM_SOPInstanceUID));

		// Copies are independent and extract the same datasets.
		std::unique_ptr<DataComponentBase> clone = store.clone();
		auto const* copy = dynamic_cast<TagStoreDataComponent const*>(clone.get());
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy->extractDatasets().size(), 2u);

		// Absent keys keep their members; a null block does nothing.
		Properties partial;
		partial.setParam("bufferHash", std::uint64_t(42));
		restored.configure(&partial);
		restored.configure(nullptr);
		EXPECT_EQ(restored.bufferHash(), 42u);
		EXPECT_EQ(restored.datasetOffsets(), persistedOffsets);
	}

	TEST(TagStoreDataComponent, BytesThatDoNotMatchTheHashExtractNothing)
	{
		auto a = slice(0);
		TagStoreDataComponent const store({a.get()});
		Properties properties;
		store.configuration(&properties);

		// Other (valid) bytes under the old hash: equal by hash, but refused on extraction.
		auto b = slice(1, 99);
		// Another seed gives valid compressed bytes that differ from the store's, and these are
		// placed under the original hash.
		TagStoreDataComponent const other({b.get()});
		Properties forged = properties;
		forged.setParam("compressedDatasets", Encoding::base64Encode(other.compressedDatasets().view()));
		TagStoreDataComponent restored;
		restored.configure(&forged);
		// Equality goes by the stored hash, so the swapped component compares equal. Extraction
		// checks the bytes against the hash and returns nothing.
		EXPECT_TRUE(restored == store);
		EXPECT_TRUE(restored.extractDatasets().empty());

		// Damaged bytes: the same.
		ByteBuffer damaged = store.compressedDatasets();
		// Flipping bit 0x40 of the middle byte changes the bytes while the hash stays the same.
		damaged.data()[damaged.size() / 2] ^= 0x40;
		forged.setParam("compressedDatasets", Encoding::base64Encode(damaged.view()));
		restored.configure(&forged);
		EXPECT_TRUE(restored.extractDatasets().empty());
	}

	TEST(TagStoreDataComponent, OffsetsThatDoNotFitGiveNoDatasetAtAll)
	{
		auto a = slice(0);
		auto b = slice(1);
		// As persisted: every dataset whole.
		Properties persisted;
		TagStoreDataComponent({a.get(), b.get()}).configuration(&persisted);
		TagStoreDataComponent store;
		store.configure(&persisted);
		// Decompressing gives the stream size, from which the bad offsets are built.
		std::optional<ByteBuffer> const stream = Zstd::decompress(store.compressedDatasets().view());
		ASSERT_TRUE(stream);
		std::uint64_t const size = stream->size();

		struct Case
		{
			std::vector<std::uint64_t> offsets;
			std::string message;
		};
		// The second dataset's offset, so the second case starts with a valid range.
		std::uint64_t const second = store.datasetOffsets()[1];
		std::string const bufferSize = " for buffer size " + std::to_string(size);
		// The cases are an offset past the end, a last range running past the end, and a range
		// whose end comes before its start. Each logs its own message, with ranges written
		// half-open as [start, end).
		std::vector<Case> const cases{
		    {{size + 1}, "Invalid dataset offset " + std::to_string(size + 1) + bufferSize},
		    // The first dataset reads well; the list is still refused as a whole.
		    {{0, second, size + 1}, "Invalid dataset offset range [" + std::to_string(second) + ", " + std::to_string(size + 1) + ")" + bufferSize},
		    {{10, 5}, "Invalid dataset offset range [10, 5)" + bufferSize},
		};
		for (Case const& c : cases)
		{
			Properties properties;
			store.configuration(&properties);
			properties.setParamRange("datasetOffsets", c.offsets);
			TagStoreDataComponent restored;
			restored.configure(&properties);
			CapturingLogSink log;
			// Any bad offset refuses the whole list, so nothing is extracted.
			EXPECT_TRUE(restored.extractDatasets().empty()) << c.message;
			EXPECT_TRUE(log.contains(Log::Error, "DICOM", c.message)) << c.message;
		}
	}

	TEST(TagStoreDataComponent, DatasetThatDoesNotReadIsLeftOut)
	{
		auto a = slice(0);
		auto b = slice(1);
		auto c = slice(2);
		std::vector<DcmDataset*> sources{a.get(), b.get(), c.get()};
		// Each dataset's stored bytes, taken from a one-dataset store, go into the hand-made
		// stream.
		std::vector<std::vector<char>> parts;
		for (DcmDataset* source : sources)
			parts.push_back(TestSupport::explicitLittleEndianBytes(*TagStoreDataComponent({source}).extractDatasets()[0]));
		parts[1].resize(parts[1].size() - 3);  // cut inside the last value of the middle dataset

		std::vector<char> stream;
		std::vector<std::uint64_t> offsets;
		for (auto const& part : parts)
		{
			offsets.push_back(stream.size());
			stream.insert(stream.end(), part.begin(), part.end());
		}
		TagStoreDataComponent const store = storeFromStream(stream, offsets);

		CapturingLogSink log;
		auto extracted = store.extractDatasets();
		// The cut dataset fails to read and is left out; the two around it still come back, in
		// order.
		ASSERT_EQ(extracted.size(), 2u);
		EXPECT_EQ(text(*extracted[0], DCM_SOPInstanceUID), text(*a, DCM_SOPInstanceUID));
		EXPECT_EQ(text(*extracted[1], DCM_SOPInstanceUID), text(*c, DCM_SOPInstanceUID));
		int failures = 0;
		for (auto const& entry : log.entries())
			failures += entry.level == Log::Error && entry.message.rfind("Failed to read stored dataset 1 ", 0) == 0;
		EXPECT_EQ(failures, 1);
	}
}
