// Datasets to series: grouping by Series Instance UID, IOD class, Image Type and frame count,
// splitting repeated instances, the series filter, descriptors without pixel data, raw buffers,
// and the handlers a loader leaves on a shared registry.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/LoaderFile.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	// The SOP Class UID that every test Instance gets unless it names another; the constant on the
	// next line is the differing class used by the "another IOD class" case.
	constexpr char const* kCtStorage = "1.2.840.10008.5.1.4.1.1.2";
	constexpr char const* kCrStorage = "1.2.840.10008.5.1.4.1.1.1";
	/// The end of the warning about a missing Series Instance UID; the file or instance comes first.
	std::string const kMissingUid =
	    ": the Series Instance UID is missing or empty; it joins the other files without one into one series, whose frames "
	    "may be missing or misordered";

	// Matches by suffix only, because the text before it names the file or instance and so changes
	// from dataset to dataset; the strict > also demands a non-empty prefix, so a message that is
	// the suffix alone does not count.
	bool isMissingUidWarning(Error const& e)
	{
		return e.message.size() > kMissingUid.size() &&
		       e.message.compare(e.message.size() - kMissingUid.size(), kMissingUid.size(), kMissingUid) == 0;
	}

	// A template, so it takes any recorder whose `errors` container holds Error records; it
	// returns how many of them are missing-UID warnings.
	template <class Recorded>
	std::size_t missingUidWarnings(Recorded const& errors)
	{
		return static_cast<std::size_t>(std::count_if(errors.errors.begin(), errors.errors.end(), isMissingUidWarning));
	}

	/// Sizes of the groups under each key, keys in map order.
	std::vector<std::vector<std::size_t>> groupSizes(DicomLoader::SeriesMap const& map)
	{
		// One inner vector per distinct key, holding the size of each group filed under that key.
		std::vector<std::vector<std::size_t>> result;
		std::string const* previous = nullptr;
		for (auto const& [uid, group] : map)
		{
			// Equal keys sit next to each other in map order, so comparing with the previous key
			// is enough to tell where a new key starts; keys "", "" and "x" with groups of 2, 1
			// and 60 give {{2, 1}, {60}}.
			if (!previous || *previous != uid)
				result.emplace_back();
			result.back().push_back(group.size());
			// Points at the map's own key rather than copying it; the map outlives the loop, so
			// the pointer stays valid.
			previous = &uid;
		}
		return result;
	}

	// ---- Grouping ----

	/// One instance of the series: its Image Type (nothing: none written), frame count and class.
	struct Instance
	{
		// std::nullopt deletes Image Type and writes nothing, while an empty vector would write
		// the element with an empty value.
		std::optional<std::vector<std::string>> imageType;
		// More than one frame makes instanceDataset build a classic multi-frame dataset instead of
		// a single slice.
		int frames = 1;
		char const* sopClass = kCtStorage;
	};

	// One row of the grouping table: a label for SCOPED_TRACE, the instances in the order the
	// loader gets them, and the group sizes expected.
	struct GroupingCase
	{
		char const* name;
		std::vector<Instance> instances;
		std::vector<std::size_t> groups;  // sizes, in insertion order, all under the one series UID
	};

	std::shared_ptr<DcmDataset> instanceDataset(Instance const& instance, int index)
	{
		// std::max keeps at least one slice in the spec, so a frame count of 0 or less still
		// builds and takes the single-frame branch.
		SeriesSpec spec = SeriesSpec::ct(4, 4, std::max(instance.frames, 1));
		// Every instance uses seed 1300 and so gets the same Series Instance UID; only class,
		// Image Type and frame count can tell the groups apart.
		spec.seedUids(1300);
		spec.writeSpacingBetweenSlices = true;
		// A UID per index, so no instance counts as a repetition of another and is split off for
		// that reason.
		spec.sopInstanceUids = {TestSupport::deterministicUid(1300, "instance", index)};
		std::shared_ptr<DcmDataset> dataset;
		if (instance.frames > 1)
		{
			// The multi-frame builder gets no per-slice UIDs; the instance's own UID is written
			// into the finished dataset just below.
			spec.sopInstanceUids.clear();
			dataset = TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::classic(spec));
			dataset->putAndInsertString(DCM_SOPInstanceUID, TestSupport::deterministicUid(1300, "instance", index).c_str());
		}
		else
		{
			spec.origin.z() += index;  // every instance at its own place
			dataset = TestSupport::makeSliceDataset(spec, 0);
		}
		// Class and Image Type are written last and override whatever the fixture put there.
		dataset->putAndInsertString(DCM_SOPClassUID, instance.sopClass);
		// Deleted first, so the nullopt case leaves no Image Type at all.
		dataset->findAndDeleteElement(DCM_ImageType);
		if (instance.imageType)
		{
			std::string text;
			for (std::string const& value : *instance.imageType)
				text += (text.empty() ? "" : "\\") + value;
			dataset->putAndInsertString(DCM_ImageType, text.c_str());
		}
		return dataset;
	}

	TEST(DicomLoaderSeries, GroupsByClassImageTypeAndFrameCountWithinOneSeries)
	{
		using Type = std::vector<std::string>;
		Type const axial{"ORIGINAL", "PRIMARY", "AXIAL"};
		// Image Type is compared on its first three values, so a fourth value never splits; two
		// values only join two values, and no type only joins no type. Each multi-frame instance
		// stands alone, while single frames join across it: {axial, 3}, {axial}, {axial} gives {1,
		// 2}. The two CT instances around a CR instance still form one group of 2.
		std::vector<GroupingCase> const cases = {
		    {"same class and type", {{axial}, {axial}, {axial}}, {3}},
		    {"first type value differs", {{axial}, {axial}, {axial}, {Type{"DERIVED", "PRIMARY", "AXIAL"}}}, {3, 1}},
		    {"four values join their first three", {{axial}, {Type{"ORIGINAL", "PRIMARY", "AXIAL", "HELICAL"}}}, {2}},
		    {"four values differing in the fourth only", {{Type{"ORIGINAL", "PRIMARY", "AXIAL", "A"}}, {Type{"ORIGINAL", "PRIMARY", "AXIAL", "B"}}}, {2}},
		    {"two values never join three", {{axial}, {Type{"ORIGINAL", "PRIMARY"}}}, {1, 1}},
		    {"two values join two", {{Type{"ORIGINAL", "PRIMARY"}}, {Type{"ORIGINAL", "PRIMARY"}}}, {2}},
		    {"no type joins no type", {{std::nullopt}, {std::nullopt}}, {2}},
		    {"no type never joins a type", {{axial}, {std::nullopt}}, {1, 1}},
		    {"another IOD class", {{axial}, {axial, 1, kCrStorage}, {axial}}, {2, 1}},
		    {"multi-frame objects stand alone", {{axial, 3}, {axial, 3}}, {1, 1}},
		    {"single frame after a multi-frame", {{axial, 3}, {axial}, {axial}}, {1, 2}},
		    {"multi-frame after single frames", {{axial}, {axial, 3}, {axial}}, {2, 1}},
		};
		for (GroupingCase const& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			for (std::size_t i = 0; i < c.instances.size(); ++i)
				datasets.push_back(instanceDataset(c.instances[i], static_cast<int>(i)));
			// No progress and no names; every dataset stays unnamed.
			DicomLoader loader(datasets, nullptr, {});
			// Guards that every generated dataset was accepted, so the group sizes account for all
			// of them.
			ASSERT_EQ(loader.datasets().size(), datasets.size());
			// All groups share one series UID, so groupSizes returns a single inner vector.
			EXPECT_EQ(groupSizes(loader.groupSeries()), std::vector<std::vector<std::size_t>>{c.groups});
		}
	}

	TEST(DicomLoaderSeries, MissingSeriesUidIsWarnedPerDatasetAndCallAndStillLoads)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 4);
		spec.seedUids(1310);
		auto datasets = datasetsOf(spec);
		// One dataset loses the element and another has it empty; both are expected to be treated
		// alike, under the empty key.
		datasets[1]->findAndDeleteElement(DCM_SeriesInstanceUID);
		datasets[3]->putAndInsertString(DCM_SeriesInstanceUID, "");

		DicomLoader loader(datasets, nullptr, {});
		Errors errors(loader);
		DicomLoader::SeriesMap const map = loader.groupSeries();
		// Both datasets without a UID end up in one group of two under "".
		EXPECT_EQ(map.count(""), 1u);
		EXPECT_EQ(map.find("")->second.size(), 2u);
		// One warning per dataset that lacks the UID, for this one groupSeries call.
		EXPECT_EQ(missingUidWarnings(errors), 2u) << errors.describe();
		for (auto const& e : errors.errors)
			if (isMissingUidWarning(e))
			{
				// rfind at 0 is a starts-with test: these in-memory datasets carry no names and
				// are expected to be named as an instance.
				EXPECT_EQ(e.message.rfind("instance ", 0), 0u) << e.message;
				EXPECT_EQ(e.code, Error::InvalidValue);
				EXPECT_EQ(e.type, Error::Warning);
				EXPECT_EQ(e.tag, Dicom::TagProxy(DCM_SeriesInstanceUID));
			}

		// Both series load; the two slices without a UID are too few for a volume.
		auto const sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 2u);
		// loadImages groups again and warns again, so the count rises from two to four: the
		// warning is given per dataset and per call.
		EXPECT_EQ(missingUidWarnings(errors), 4u);
	}

	TEST(DicomLoaderSeries, KeysReadOnSeveralThreadsAreToldInTheFilesOrder)
	{
		// The keys are read on several threads: what is told must still be what reading the files
		// one after the other tells.
		SeriesSpec spec = SeriesSpec::ct(4, 4, 64);
		spec.seedUids(1315);
		auto datasets = datasetsOf(spec);
		// Four scattered indices, so any reordering of the warnings by the threads would show in
		// the message order.
		std::vector<std::size_t> const withoutUid{5, 20, 41, 63};
		for (std::size_t const k : withoutUid)
			datasets[k]->findAndDeleteElement(DCM_SeriesInstanceUID);
		DicomLoader loader(datasets, nullptr, {});
		ASSERT_EQ(loader.datasets().size(), datasets.size());
		Errors errors(loader);
		// Twenty runs make an order difference between threads likely to show; the records are
		// cleared each run so every check is per call.
		for (int run = 0; run < 20; ++run)
		{
			errors.errors.clear();
			// The empty key sorts before any non-empty UID, so the 4 datasets without a UID come
			// first, then the other 60 as one group.
			EXPECT_EQ(groupSizes(loader.groupSeries()), (std::vector<std::vector<std::size_t>>{{withoutUid.size()}, {60}}));
			ASSERT_EQ(errors.errors.size(), withoutUid.size()) << errors.describe();
			for (std::size_t i = 0; i < withoutUid.size(); ++i)
			{
				EXPECT_TRUE(isMissingUidWarning(errors.errors[i])) << errors.errors[i].message;
				// Warning i must start with the source text of dataset withoutUid[i], so the
				// warnings come in the order 5, 20, 41, 63.
				EXPECT_EQ(errors.errors[i].message.rfind(Dicom::datasetSourceText("", *datasets[withoutUid[i]]) + ": ", 0), 0u)
				    << errors.errors[i].message;
			}
		}
	}

	// ---- Repeated instances ----

	TEST(DicomLoaderSeries, SplitsRepeatedInstancesByOccurrence)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 3);
		spec.seedUids(1320);
		auto datasets = datasetsOf(spec);  // a, b, c
		// These two are fresh datasets of slice 0 and carry a's SOP Instance UID.
		std::shared_ptr<DcmDataset> again(TestSupport::makeSliceDataset(spec, 0));
		std::shared_ptr<DcmDataset> thrice(TestSupport::makeSliceDataset(spec, 0));
		// Slice 1 again, so it carries b's UID, but at another Image Position (Patient).
		std::shared_ptr<DcmDataset> moved(TestSupport::makeSliceDataset(spec, 1));
		moved->putAndInsertString(DCM_ImagePositionPatient, "0\\0\\99");  // same UID, another place
		// Given as a, b, a again, c, a a third time, then b moved.
		DicomLoader loader({datasets[0], datasets[1], again, datasets[2], thrice, moved}, nullptr, {});
		ASSERT_EQ(loader.datasets().size(), 6u);
		std::vector<Dicom::IOD*> iods;
		for (auto const& pair : loader.datasets())
			iods.push_back(pair.iod.get());
		Dicom::IOD* const a = iods[0];
		Dicom::IOD* const b = iods[1];
		Dicom::IOD* const a2 = iods[2];
		Dicom::IOD* const c = iods[3];
		Dicom::IOD* const a3 = iods[4];
		Dicom::IOD* const bMoved = iods[5];

		using Split = std::vector<std::vector<Dicom::IOD*>>;
		// The first occurrence of each UID stays in the first group, a second occurrence of a's
		// UID starts a second group and a third starts a third; bMoved stays beside b, so a
		// repeated UID at another position is not split off.
		EXPECT_EQ(DicomLoader::splitDuplicatedFrames(iods, loader), (Split{{a, b, c, bMoved}, {a2}, {a3}}));
		// An empty input still yields one empty group, not zero groups.
		EXPECT_EQ(DicomLoader::splitDuplicatedFrames({}, loader), (Split{{}}));

		// One instance without an identity keeps the whole group together, repetitions included.
		datasets[2]->findAndDeleteElement(DCM_SOPInstanceUID);
		// The whole input comes back as one group, in the order given.
		EXPECT_EQ(DicomLoader::splitDuplicatedFrames(iods, loader), Split{iods});
	}

	// ---- Series filter ----

	TEST(DicomLoaderSeries, FilterLoadsTheSeriesWhoseUidContainsIt)
	{
		SeriesSpec first = SeriesSpec::ct(4, 4, 3);
		first.seedUids(1330);
		SeriesSpec second = SeriesSpec::ct(4, 4, 4);
		second.seedUids(1331);
		// Twelve characters from offset 8 of the first UID; the asserts that follow make sure this
		// text starts neither UID and does not occur in the second.
		std::string const middle = first.seriesInstanceUid.substr(8, 12);
		ASSERT_EQ(second.seriesInstanceUid.find(middle), std::string::npos);
		ASSERT_EQ(first.seriesInstanceUid.rfind(middle, 0), std::string::npos);

		auto datasets = datasetsOf(first);
		for (auto const& dataset : datasetsOf(second))
			datasets.push_back(dataset);
		DicomLoader loader(datasets, nullptr, {});

		struct FilterCase
		{
			std::string filter;
			std::vector<int> slices;  // of the single image of each loaded set
		};
		// A substring loads only the first series (3 slices), the whole second UID only the second
		// (4); the first UID with an extra digit loads nothing, because the filter must lie inside
		// the UID and not the other way round; an empty filter loads both.
		std::vector<FilterCase> const cases = {
		    {middle, {3}},
		    {second.seriesInstanceUid, {4}},
		    {first.seriesInstanceUid + "9", {}},
		    {"", {}},  // filled below: both series, in UID order
		};
		// Taken by value so the empty-filter case can fill in its expected slices.
		for (FilterCase c : cases)
		{
			SCOPED_TRACE(c.filter);
			if (c.filter.empty())
				c.slices = first.seriesInstanceUid < second.seriesInstanceUid ? std::vector<int>{3, 4} : std::vector<int>{4, 3};
			// One loader is reused, so the filter set here must govern each later loadImages and
			// loadDescriptors call.
			loader.setSeriesUidFilter(c.filter);
			EXPECT_EQ(loader.seriesUidFilter(), c.filter);
			std::vector<int> loaded;
			for (auto const& set : loader.loadImages())
				loaded.push_back(set->get(0)->descriptor().slices);
			EXPECT_EQ(loaded, c.slices);
			std::vector<int> described;
			// loadDescriptors must honour the same filter, giving one entry per series whose first
			// descriptor has that series' slice count.
			for (auto const& entry : loader.loadDescriptors())
				described.push_back(entry.at(0).slices);
			EXPECT_EQ(described, c.slices);
		}
	}

	// ---- Descriptors ----

	TEST(DicomLoaderSeries, DescriptorsOfAFortySliceSeriesReadNoPixelData)
	{
		// Width and height differ, so a swap of the two would show in the checks below.
		SeriesSpec spec = SeriesSpec::ct(64, 48, 40);
		spec.seedUids(1340);
		spec.spacingBetweenSlices = 1.5;
		TestSupport::TempFolder folder("loader-descriptors");
		// Written to disk so that large values can stay in the files instead of being read in.
		std::vector<std::filesystem::path> const files = TestSupport::writeSeries(spec, folder.path());

		// Values above 4 KB stay in the files until someone asks for them: Pixel Data (6 KB) is
		// read from the files only into the image, never into the datasets.
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (auto const& file : files)
		{
			DcmFileFormat format;
			// The last argument is the largest value read at once: 64 × 48 pixels of 2 bytes give
			// 6144 bytes of Pixel Data, above 4096, so it is left unread.
			ASSERT_TRUE(format.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, 4096).good());
			// The dataset is taken out of the DcmFileFormat, which is destroyed at the end of each
			// pass, and the shared_ptr owns it from then on.
			datasets.emplace_back(format.getAndRemoveDataset());
		}
		// Counts the datasets whose Pixel Data value has been loaded into memory.
		auto pixelDataReads = [&datasets]() {
			int reads = 0;
			for (auto const& dataset : datasets)
			{
				DcmElement* pixelData = nullptr;
				if (dataset->findAndGetElement(DCM_PixelData, pixelData).good() && pixelData->valueLoaded())
					++reads;
			}
			return reads;
		};
		// Baseline: reading with the length limit loaded no Pixel Data.
		ASSERT_EQ(pixelDataReads(), 0);

		DicomLoader loader(datasets, nullptr, {});
		auto const descriptors = loader.loadDescriptors();
		ASSERT_EQ(descriptors.size(), 1u);
		ASSERT_EQ(descriptors[0].size(), 1u);
		ImageDescriptor const& d = descriptors[0][0];
		EXPECT_EQ(d.width, 48);
		EXPECT_EQ(d.height, 64);
		EXPECT_EQ(d.slices, 40);
		EXPECT_EQ(d.pixelType, ImageDescriptor::Short);
		EXPECT_NEAR(d.spacing().z(), 1.5, 1e-9);
		// The descriptors were worked out without loading any pixel value.
		EXPECT_EQ(pixelDataReads(), 0);

		// The same loader builds exactly that image, and only then reads every slice.
		auto const sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ImageDescriptor const& built = sets[0]->get(0)->descriptor();
		EXPECT_EQ(built.slices, d.slices);
		EXPECT_EQ(built.width, d.width);
		EXPECT_NEAR(built.spacing().z(), d.spacing().z(), 1e-12);
		// The last voxel (47, 63, 39) shows the whole volume was read; the real value is compared,
		// so the rescale is applied.
		EXPECT_EQ(realValue(*sets[0], 0, flatIndex(spec, 47, 63, 39)), spec.modalityValue(47, 63, 39));
		// Even after the image is built, the datasets themselves still hold no loaded Pixel Data.
		EXPECT_EQ(pixelDataReads(), 0);
	}

	// ---- Raw buffers ----

	std::vector<char> fileBytes(std::filesystem::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		// The extra parentheses around the first iterator keep the line from being parsed as a
		// function declaration.
		return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}

	TEST(DicomLoaderSeries, RawBuffersAreParsedCopiedAndNamed)
	{
		SeriesSpec spec = SeriesSpec::ct(8, 8, 4);
		spec.seedUids(1350);
		TestSupport::TempFolder folder("loader-buffers");
		std::vector<std::filesystem::path> const files = TestSupport::writeSeries(spec, folder.path());

		std::vector<std::vector<char>> bytes;
		for (auto const& file : files)
			bytes.push_back(fileBytes(file));
		// A short buffer that is not DICOM, inserted third, so the buffers are s0, s1, text, s2,
		// s3 and the empty one.
		std::string const text = "DICOM?";
		bytes.insert(bytes.begin() + 2, std::vector<char>(text.begin(), text.end()));
		std::vector<DicomLoader::RawBuffer> buffers;
		for (auto const& b : bytes)
			buffers.push_back({reinterpret_cast<unsigned char const*>(b.data()), b.size()});
		// A null pointer with size zero as the sixth buffer.
		buffers.push_back({nullptr, 0});
		std::vector<std::string> const names{"s0", "s1", "text", "s2", "s3", "empty"};

		// One name per buffer, including the two that give no dataset.
		DicomLoader named(buffers, nullptr, names);
		// Two names for six buffers: the name count does not match, and every source path is
		// expected to be empty.
		DicomLoader unnamed(buffers, nullptr, {"only", "two"});
		bytes.clear();  // the loaders hold copies

		for (DicomLoader* loader : {&named, &unnamed})
		{
			Errors errors(*loader);
			// The text buffer and the empty buffer give no dataset, leaving four.
			ASSERT_EQ(loader->datasets().size(), 4u);
			std::vector<std::string> sources;
			for (auto const& pair : loader->datasets())
				sources.push_back(pair.iod->sourcePath);
			// With matching names the survivors keep theirs, so "text" and "empty" vanish from the
			// list; with the mismatched list all four paths are empty.
			EXPECT_EQ(sources, loader == &named ? (std::vector<std::string>{"s0", "s1", "s2", "s3"}) : std::vector<std::string>(4));
			auto const sets = loader->loadImages();
			ASSERT_EQ(sets.size(), 1u);
			EXPECT_EQ(sets[0]->get(0)->descriptor().slices, 4);
			// The stored value, not the real one, so the bytes of the copy are checked without the
			// rescale.
			EXPECT_EQ(sets[0]->mem(0)->valueDouble(flatIndex(spec, 3, 5, 2)), static_cast<double>(spec.storedValue(3, 5, 2)));
			// The two unreadable buffers cause no Failure record.
			EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
		}
	}

	// ---- Shared registry ----

	/// Records one Warning on its own channel for every frame it sees.
	class ComplainingExtension : public Dicom::Extension
	{
	public:
		std::unique_ptr<Dicom::Extension> clone() const override { return std::make_unique<ComplainingExtension>(*this); }
		std::string name() const override { return "Complainer"; }
		std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override
		{
			// One Warning per frame, so a three-slice series gives three records.
			registerError(Error::Unspecified, Error::Warning, "complaint");
			return {};
		}
		void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override {}
	};

	TEST(DicomLoaderSeries, LoaderGoneFromASharedRegistryNoLongerReceivesItsExtensionsErrors)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 3);
		spec.seedUids(1360);
		// One registry shared by both loaders, with the complainer as its extension.
		std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createEmpty();
		registry->addExtension(std::make_unique<ComplainingExtension>());
		// Kept so its handler count can be checked once the first loader is gone.
		Dicom::Extension* const extension = registry->extensions().back();

		std::vector<Error> firstSubscriber;
		{
			DicomLoader first(datasetsOf(spec), nullptr, {}, registry);
			first.registerErrorHandler([&firstSubscriber](Error const& e) { firstSubscriber.push_back(e); });
			EXPECT_EQ(first.loadImages().size(), 1u);
		}
		// Three frames, three complaints, all delivered while the first loader lived.
		EXPECT_EQ(firstSubscriber.size(), 3u);
		// Destroying the first loader removed the handler it had left on the shared extension.
		EXPECT_EQ(extension->numErrorHandlers(), 0u);

		DicomLoader second(datasetsOf(spec), nullptr, {}, registry);
		Errors errors(second);
		EXPECT_EQ(second.loadImages().size(), 1u);
		EXPECT_EQ(errors.withMessage("complaint"), 3u) << errors.describe();
		// Still three: the second loader's complaints reach only the second loader's own handlers.
		EXPECT_EQ(firstSubscriber.size(), 3u);
	}
}
