// The DICOM IO algorithm: factory, parameters, the loading road on generated and real material,
// data source records and the error summary.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DatasetHandler.h>
#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLocationUtils.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Core/String.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

using namespace Tessaron;
using TestSupport::SeriesSpec;

namespace
{
	// A single 4 x 4 UByte image is enough for the factory, which judges only by modality and kind
	// of data.
	std::unique_ptr<SharedImageSet> imageSet(Data::Modality modality)
	{
		auto set = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UByte, 4, 4)));
		set->setModality(modality);
		return set;
	}

	// Placeholder texts instead of an empty string make a wrong kind of output fail readably in
	// series comparisons.
	std::string seriesOf(Data const* data)
	{
		auto const* set = dynamic_cast<SharedImageSet const*>(data);
		if (!set)
			return "(not an image set)";
		auto const* info = set->components().get<ImageInfoDataComponent>();
		return info ? info->seriesInstanceUid : std::string("(no image information)");
	}

	// Each test gets its own settings store, factory and temporary folder, so settings written in
	// one test never reach another.
	class DicomIo : public testing::Test
	{
	protected:
		/// Writes a CT series of 3 slices (files CT*) and an MR series of 2 (MR*), 8 x 8, into the
		/// folder; returns the CT's description.
		SeriesSpec writeCtAndMr()
		{
			// Both series share one folder; the prefixes keep their files apart.
			SeriesSpec const ct = SeriesSpec::ct(8, 8, 3);
			TestSupport::SeriesWriteOptions options;
			options.fileNamePrefix = "CT";
			TestSupport::writeSeries(ct, folder.path(), options);
			options.fileNamePrefix = "MR";
			TestSupport::writeSeries(SeriesSpec::mr(8, 8, 2), folder.path(), options);
			return ct;
		}

		/// A reader made by the factory, as the host makes it.
		std::unique_ptr<DicomIoAlgorithm> reader(std::string const& identifier = "DICOM.DicomIOAlgorithmFolder")
		{
			// The factory gives an Algorithm; ownership is released before the typed wrapper takes
			// the same object, so it is deleted exactly once.
			std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(identifier, DataList());
			auto* io = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
			EXPECT_NE(io, nullptr) << identifier;
			algorithm.release();
			return std::unique_ptr<DicomIoAlgorithm>(io);
		}

		// takeOutput moves the output out of the algorithm; a second call returns nothing until
		// the next compute.
		OwningDataList load(DicomIoAlgorithm& algorithm, std::string const& location)
		{
			algorithm.setLocation(location);
			algorithm.compute();
			return algorithm.takeOutput();
		}

		ScopedSettingsStore store;
		DicomAlgorithmFactory factory;
		TestSupport::TempFolder folder{"tessaron-io"};
	};
}

TEST_F(DicomIo, FactoryCreatesVariantsForTheirInputs)
{
	auto folderReader = reader("DICOM.DicomIOAlgorithmFolder");
	ASSERT_TRUE(folderReader);
	EXPECT_EQ(folderReader->factoryInfo().identifier, "DICOM.DicomIOAlgorithmFolder");
	EXPECT_EQ(folderReader->factoryInfo().displayName, "DICOM Folder");
	EXPECT_EQ(folderReader->mode(), IoAlgorithm::Read);
	// The folder, file and browser variants report 2, 1 and 3 here.
	EXPECT_EQ(folderReader->supportedLocations(), 2);
	EXPECT_EQ(reader("DICOM.DicomIOAlgorithmFile")->supportedLocations(), 1);
	EXPECT_EQ(reader("DICOM.DicomIOAlgorithmBrowser")->supportedLocations(), 3);
	EXPECT_TRUE(factory.addAlgorithmFactoryToFront());

	auto ct = imageSet(Data::CT);
	auto label1 = imageSet(Data::LABEL);
	auto label2 = imageSet(Data::LABEL);
	PointCloud cloud(3);
	struct Case
	{
		char const* what;
		DataList data;
		bool file, folder, browser;
		std::size_t inputs;    // of the created writer
	};
	// Only an empty list is accepted by the browser; a label map mixed with a CT, or a point cloud
	// alone, is refused by every variant.
	Case const cases[] = {
	    {"nothing", DataList(), true, true, true, 0},
	    {"one image set", DataList{ct.get()}, true, true, false, 1},
	    {"image set and point cloud", DataList{ct.get(), &cloud}, true, true, false, 1},
	    {"two label maps", DataList{label1.get(), label2.get()}, true, true, false, 2},
	    {"label map and CT", DataList{label1.get(), ct.get()}, false, false, false, 0},
	    {"point cloud without RT structure data", DataList{&cloud}, false, false, false, 0},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		// With a null pointer, createCompatible only answers whether the data fit.
		EXPECT_EQ(DicomIOAlgorithmFile::createCompatible(c.data, nullptr), c.file);
		EXPECT_EQ(DicomIOAlgorithmFolder::createCompatible(c.data, nullptr), c.folder);
		EXPECT_EQ(DicomIOAlgorithmBrowser::createCompatible(c.data, nullptr), c.browser);
		Algorithm* created = nullptr;
		if (DicomIOAlgorithmFolder::createCompatible(c.data, &created))
		{
			// The created algorithm belongs to the caller; the unique pointer frees it at the end
			// of the iteration.
			std::unique_ptr<Algorithm> owner(created);
			auto* io = dynamic_cast<DicomIoAlgorithm*>(created);
			ASSERT_NE(io, nullptr);
			// No data gives a reader; any accepted data gives a writer.
			EXPECT_EQ(io->mode(), c.data.empty() ? IoAlgorithm::Read : IoAlgorithm::Write);
			// An input image is set only when the writer took at least one input: the point cloud
			// of the third case adds none.
			EXPECT_EQ(io->inputImage() != nullptr, c.inputs > 0);
		}
	}
}

TEST_F(DicomIo, StartsWithDeclaredDefaultsAndWritesItsParameters)
{
	// Both settings are written before the algorithm is constructed, because its constructor takes
	// them: cacheSize 100 shows up as the cache's maxCost of 100.
	store.setParam("Tessaron::DicomPluginSettings", "cacheSize", 100);
	store.setParam("Tessaron::Settings", "ignoreTransform", true);
	DicomIoAlgorithm algorithm;
	EXPECT_EQ(algorithm.mode(), IoAlgorithm::Read);
	EXPECT_EQ(algorithm.inputImage(), nullptr);
	EXPECT_EQ(algorithm.cache()->maxCost(), 100);
	EXPECT_TRUE(algorithm.ignoreTransform());
	EXPECT_EQ(algorithm.compression(), Dicom::Compression::LittleEndianImplicit);
	EXPECT_EQ(algorithm.compressionQuality(), 90);
	EXPECT_EQ(algorithm.filenameFormat(), "");
	EXPECT_TRUE(algorithm.reconstructVolume());
	EXPECT_TRUE(algorithm.ignoreDuplicateFrames());
	EXPECT_FALSE(algorithm.isAutoCropSegmentationsEnabled());

	Properties p;
	algorithm.configuration(&p);
	// The order is asserted exactly; ignoreTransform is not among the written parameters even
	// though it was read from the settings.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"location", "reconstructVolume", "ignoreDuplicateFrames", "autoCropSegmentations",
	                                                    "filenameFormat", "compression", "compressionQuality"}));
	EXPECT_EQ(p.paramValue<bool>("autoCropSegmentations"), false);
	bool declared = false;
	// paramDefault reports whether a default exists and writes that default into its second
	// argument.
	EXPECT_TRUE(p.paramDefault("autoCropSegmentations", declared));
	EXPECT_TRUE(declared);
	EXPECT_EQ(p.paramAttribute("reconstructVolume", "label"), "Reconstruct volume");
	// Reader-only parameters carry "r".
	EXPECT_EQ(p.paramAttribute("ignoreDuplicateFrames", "useroption"), "r");
	EXPECT_EQ(p.paramAttribute("autoCropSegmentations", "useroption"), "r");
	// Writer parameters say so, so that reading commands leave them out.
	for (char const* name : {"filenameFormat", "compression", "compressionQuality"})
		EXPECT_EQ(p.paramAttribute(name, "useroption"), "w") << name;
	Properties const* extensions = p.subProperties("extensions");
	ASSERT_NE(extensions, nullptr);
	// Every extension parameter is marked for both reading and writing.
	for (std::string const& name : extensions->paramNames())
		EXPECT_EQ(extensions->paramAttribute(name, "useroption"), "rw") << name;
	// No Tags block and no groupDataSetsBy are written while nothing set them.
	EXPECT_EQ(p.subProperties("Tags"), nullptr);
	EXPECT_FALSE(p.hasParam("groupDataSetsBy"));

	// The choices and ranges, in the form the settings editors read.
	EXPECT_EQ(p.paramType("compression"), 8);
	// The keys 0 to 9 line up with the ten comma-separated names in the values attribute.
	EXPECT_EQ(p.paramAttribute("compression", "keys"), "0,1,2,3,4,5,6,7,8,9");
	auto const names = String::split(p.paramAttribute("compression", "values"), ", ");
	ASSERT_EQ(names.size(), 10u) << p.paramAttribute("compression", "values");
	EXPECT_EQ(names[0], "Implicit VR Little Endian");
	EXPECT_EQ(names[6], "JPEG-LS Lossless");
	EXPECT_EQ(names[9], "JPEG 2000 Lossless Only");
	EXPECT_EQ(p.paramAttribute("compressionQuality", "min"), "1");
	EXPECT_EQ(p.paramAttribute("compressionQuality", "max"), "100");
}

TEST_F(DicomIo, RefusesUnknownTagKeywordsAndUnreadableSubqueriesBeforeAnyWork)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 2), folder / "ct");
	std::string const good = (folder / "ct").string();
	struct Case
	{
		std::string location;
		// "Seq/Key" becomes a sub-block named Seq inside Tags holding the parameter Key; only the
		// first slash splits.
		std::vector<std::pair<std::string, std::string>> tags;    // "Seq/Key" reaches into a sequence block
		std::string refusal;                                      // empty: accepted
		Dicom::Error::Code code;
	};
	// The first case mixes a keyword, a numeric tag and a sequence path and must load; the others
	// each carry one fault: a misspelled keyword, an unknown keyword inside a sequence block, a
	// non-integer subquery, and a bad subquery in the second part of a "##" location.
	std::vector<Case> const cases = {
	    {good, {{"PatientName", "Doe^Jane"}, {"0010,0020", "ID1"}, {"ReferencedImageSequence/ReferencedSOPInstanceUID", "1.2"}}, "",
	     Dicom::Error::Unspecified},
	    {good, {{"PatientNme", "x"}, {"StudyDescription", "y"}}, "Unknown attribute keyword in Tags: PatientNme (", Dicom::Error::UnsupportedValue},
	    {good, {{"ReferencedImageSequence/Bogus", "1"}}, "Unknown attribute keyword in Tags: Bogus (", Dicom::Error::UnsupportedValue},
	    {"file:" + good + "?recursive=true", {}, "'recursive' subquery must be an integer", Dicom::Error::InvalidLocation},
	    {good + "##file:" + good + "?ignoreNonDicom=no", {}, "'ignoreNonDicom' subquery must be either 0 or 1 (got: no)",
	     Dicom::Error::InvalidLocation},
	};
	for (Case const& c : cases)
	{
		CapturingLogSink log;
		auto algorithm = reader();
		Properties p;
		p.setParam("location", c.location);
		// Example: "ReferencedImageSequence/ReferencedSOPInstanceUID" makes
		// Tags/ReferencedImageSequence with the parameter ReferencedSOPInstanceUID; "PatientName"
		// has no slash, so substr(0) keeps the whole name.
		for (auto const& [path, value] : c.tags)
		{
			Properties* block = p.subProperties("Tags", true);
			auto const slash = path.find('/');
			if (slash != std::string::npos)
				block = block->subProperties(path.substr(0, slash), true);
			block->setParam(path.substr(slash == std::string::npos ? 0 : slash + 1), value);
		}
		algorithm->configure(&p);
		if (c.refusal.empty())
		{
			// -1 is what an accepted configuration reports before compute.
			EXPECT_EQ(algorithm->status(), -1) << c.location;
			EXPECT_FALSE(load(*algorithm, c.location).empty()) << c.location;
			continue;
		}
		// The refusal is decided by configure alone, before any compute.
		EXPECT_EQ(algorithm->status(), DicomIoAlgorithm::RefusedStatus) << c.location;
		int logged = 0;
		for (auto const& e : log.entries())
			logged += e.level == Log::Error && e.category == "DICOM" && e.message.rfind(c.refusal, 0) == 0 ? 1 : 0;
		EXPECT_EQ(logged, 1) << c.location;

		// Nothing is read; the reason is the one error of the run.
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), DicomIoAlgorithm::RefusedStatus);
		EXPECT_TRUE(algorithm->takeOutput().empty());
		// Zero parses proves not one file was opened.
		EXPECT_EQ(algorithm->cache()->numParses(), 0u) << c.location;
		auto const errors = algorithm->caughtErrors();
		ASSERT_EQ(errors.size(), 1u) << c.location;
		EXPECT_EQ(errors[0].code, c.code);
		EXPECT_EQ(errors[0].type, Dicom::Error::Failure);
		// The refusal's message starts with the expected text; what follows it is not checked.
		EXPECT_EQ(errors[0].message.rfind(c.refusal, 0), 0u) << errors[0].message;

		// A configuration without the fault is accepted again.
		Properties fixed;
		fixed.setParam("location", good);
		// A refusal is not sticky: configuring again with only a good location resets the status
		// to -1 and loads.
		algorithm->configure(&fixed);
		EXPECT_EQ(algorithm->status(), -1) << c.location;
		EXPECT_FALSE(load(*algorithm, good).empty()) << c.location;
	}
}

TEST_F(DicomIo, ConfigureReadsPresentKeysAndReplacesTags)
{
	DicomIoAlgorithm algorithm;
	Properties p;
	p.setParam("reconstructVolume", false);
	// Compression key 8 comes out as Jpeg2000.
	p.setParam("compression", 8);
	p.setParam("compressionQuality", 70);
	p.setParam("filenameFormat", std::string("IMG$000$.dcm"));
	p.setParam("referencedFiles", std::vector<std::string>{"/a.dcm"});
	p.setParam("groupDataSetsBy", 2);
	p.subProperties("Tags", true)->setParam("PatientName", std::string("Doe^Jane"));
	algorithm.configure(&p);
	EXPECT_FALSE(algorithm.reconstructVolume());
	// A key absent from the properties leaves its value unchanged: ignoreDuplicateFrames keeps its
	// default.
	EXPECT_TRUE(algorithm.ignoreDuplicateFrames());
	EXPECT_EQ(algorithm.compression(), Dicom::Compression::Jpeg2000);
	EXPECT_EQ(algorithm.compressionQuality(), 70);
	EXPECT_EQ(algorithm.filenameFormat(), "IMG$000$.dcm");
	EXPECT_TRUE(algorithm.referencedFiles().empty());    // read mode
	// groupDataSetsBy is read even though configuration never writes it.
	EXPECT_EQ(algorithm.groupDataSetsBy(), 2);
	EXPECT_EQ(algorithm.tags().paramValue<std::string>("PatientName"), "Doe^Jane");

	Properties withoutTags;
	withoutTags.setParam("compressionQuality", 50);
	// Tags are replaced as a whole: a configuration without a Tags block empties them, while the
	// absent compression key leaves Jpeg2000 in place.
	algorithm.configure(&withoutTags);
	EXPECT_TRUE(algorithm.tags().paramNames().empty());
	EXPECT_EQ(algorithm.compression(), Dicom::Compression::Jpeg2000);

	auto ct = imageSet(Data::CT);
	// As a writer, the algorithm keeps referencedFiles and writes them back.
	DicomIoAlgorithm writer(ct.get(), IoAlgorithm::Write, false);
	writer.configure(&p);
	EXPECT_EQ(writer.referencedFiles(), std::vector<std::string>{"/a.dcm"});
	Properties written;
	writer.configuration(&written);
	EXPECT_EQ(written.paramValue<std::vector<std::string>>("referencedFiles"), std::vector<std::string>{"/a.dcm"});
}

TEST_F(DicomIo, FolderGivesOneImageSetWithItsSourceAndImageInformation)
{
	// ct(16, 12, 4) comes out as dimensions (12, 16, 4): the first two values swap places and the
	// slice count comes last.
	SeriesSpec spec = SeriesSpec::ct(16, 12, 4);
	TestSupport::writeSeries(spec, folder.path());

	auto algorithm = reader();
	OwningDataList output = load(*algorithm, folder.path().string());
	EXPECT_EQ(algorithm->status(), 0);
	ASSERT_EQ(output.size(), 1u);
	auto* set = dynamic_cast<SharedImageSet*>(output[0]);
	ASSERT_NE(set, nullptr);
	// The four slices form one volume image rather than four images.
	ASSERT_EQ(set->size(), 1);
	EXPECT_EQ(set->get(0)->descriptor().dimensions(), Vector3i(12, 16, 4));
	EXPECT_EQ(set->modality(), Data::CT);
	EXPECT_EQ(seriesOf(set), spec.seriesInstanceUid);

	// The remembered source is the location as parsed from user input plus a series subquery, so
	// reloading it gives this series alone.
	Filesystem::Url const url = Dicom::Utils::parseUserInput(folder.path().string());
	Filesystem::Url withSeries = url;
	withSeries.appendSubquery(Filesystem::Url::Subquery("series", spec.seriesInstanceUid));
	auto const* source = set->components().get<DataSourceComponent>();
	ASSERT_NE(source, nullptr);
	ASSERT_EQ(source->sources().size(), 1u);
	EXPECT_EQ(source->sources()[0].source, withSeries.string());
	EXPECT_EQ(source->sources()[0].factoryId, "DICOM.DicomIOAlgorithmFolder");
	// The stored configuration leaves out location, which the source URL carries instead.
	EXPECT_FALSE(source->sources()[0].configuration.hasParam("location"));
	EXPECT_TRUE(source->sources()[0].configuration.hasParam("reconstructVolume"));
	// The filename property holds the location without the series subquery.
	EXPECT_EQ(set->properties()->paramValue<std::string>("filename"), url.string());
	EXPECT_EQ(set->properties()->paramValue<std::string>("algorithm"), "DICOM Folder");
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

TEST_F(DicomIo, SplitsLocationAtDoubleHashAndReportsEachSeries)
{
	std::vector<std::string> parts;
	std::vector<std::string> series;
	for (char const* name : {"a", "b", "c"})
	{
		SeriesSpec spec = SeriesSpec::ct(8, 8, 2);
		TestSupport::writeSeries(spec, folder / name);
		parts.push_back((folder / name).string());
		series.push_back(spec.seriesInstanceUid);
	}
	// Three folders joined by "##" form one location; their output must keep this order.
	std::string const location = parts[0] + "##" + parts[1] + "##" + parts[2];

	ScriptedProgress progress;
	auto algorithm = reader();
	algorithm->setProgress(&progress);
	OwningDataList output = load(*algorithm, location);
	EXPECT_EQ(algorithm->status(), 0);
	ASSERT_EQ(output.size(), 3u);
	EXPECT_EQ((std::vector<std::string>{seriesOf(output[0]), seriesOf(output[1]), seriesOf(output[2])}), series);
	std::vector<std::string> shown;
	for (auto const& text : progress.descriptions())
		if (text.rfind("Loading series ", 0) == 0)
			shown.push_back(text);
	EXPECT_EQ(shown, (std::vector<std::string>{"Loading series 1/3...", "Loading series 2/3...", "Loading series 3/3..."}));
	bool threeSteps = false;
	// Somewhere in the progress tasks one must count 3 steps and have reached the third.
	for (auto const& task : progress.tasks())
		threeSteps = threeSteps || (task.numSteps == 3 && task.currentStep == 3);
	EXPECT_TRUE(threeSteps);

	// One part: no task of the road reaches the progress object.
	ScriptedProgress single;
	algorithm->setProgress(&single);
	EXPECT_EQ(load(*algorithm, parts[1]).size(), 1u);
	for (auto const& text : single.descriptions())
		EXPECT_EQ(text.find("Loading series"), std::string::npos) << text;

	// Cancelled while the second part starts: the first part's data stays, status 8.
	ScriptedProgress cancelling;
	// Cancellation is triggered by the text shown as the second part starts, so only the first
	// part has been loaded.
	cancelling.cancelOnText("Loading series 2/3");
	algorithm->setProgress(&cancelling);
	output = load(*algorithm, location);
	// Cancellation gives status 8 while keeping the data loaded before it.
	EXPECT_EQ(algorithm->status(), 8);
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(seriesOf(output[0]), series[0]);
}

TEST_F(DicomIo, StudyAndSeriesQueriesFilterTheDatasets)
{
	SeriesSpec s1 = SeriesSpec::ct(8, 8, 2);
	SeriesSpec s2 = SeriesSpec::ct(8, 8, 2);
	// s2 shares s1's study, so a study query must return two series.
	s2.studyInstanceUid = s1.studyInstanceUid;
	SeriesSpec s3 = SeriesSpec::ct(8, 8, 2);
	TestSupport::SeriesWriteOptions options;
	for (auto const& [spec, prefix] : {std::make_pair(&s1, "A"), std::make_pair(&s2, "B"), std::make_pair(&s3, "C")})
	{
		options.fileNamePrefix = prefix;
		TestSupport::writeSeries(*spec, folder.path(), options);
	}

	struct Case
	{
		std::string query;
		std::set<std::string> series;
	};
	// A bare "?uid" works as a series query; series and study together give the union of both
	// matches; an unknown UID gives nothing.
	Case const cases[] = {
	    {"", {s1.seriesInstanceUid, s2.seriesInstanceUid, s3.seriesInstanceUid}},
	    {"?series=" + s2.seriesInstanceUid, {s2.seriesInstanceUid}},
	    {"?" + s2.seriesInstanceUid, {s2.seriesInstanceUid}},
	    {"?study=" + s1.studyInstanceUid, {s1.seriesInstanceUid, s2.seriesInstanceUid}},
	    {"?series=" + s3.seriesInstanceUid + "&study=" + s1.studyInstanceUid,
	     {s1.seriesInstanceUid, s2.seriesInstanceUid, s3.seriesInstanceUid}},
	    {"?series=1.2.3.4", {}},
	};
	auto algorithm = reader();
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.query);
		OwningDataList output = load(*algorithm, folder.path().string() + c.query);
		std::set<std::string> loaded;
		for (auto const& data : output)
			loaded.insert(seriesOf(data.get()));
		EXPECT_EQ(loaded, c.series);
		// An empty result gives status 1; any match gives 0.
		EXPECT_EQ(algorithm->status(), c.series.empty() ? 1 : 0);
	}
}

TEST_F(DicomIo, SeriesQueryFindsDeidentifiedSeriesByOriginalAndByPseudonymousUid)
{
	// The settings are written before any reader is created, so each reader loads de-identified
	// data.
	store.setParam("Tessaron::DicomPluginSettings", "anonymisePatients", 2);
	SeriesSpec s1 = SeriesSpec::ct(8, 8, 2);
	SeriesSpec s2 = SeriesSpec::ct(8, 8, 2);
	s2.studyInstanceUid = s1.studyInstanceUid;
	TestSupport::SeriesWriteOptions options;
	for (auto const& [spec, prefix] : {std::make_pair(&s1, "A"), std::make_pair(&s2, "B")})
	{
		options.fileNamePrefix = prefix;
		TestSupport::writeSeries(*spec, folder.path(), options);
	}

	// The lookups must work both with cacheSize 0 and with 64, so they must not depend on what the
	// cache keeps.
	for (int const cacheSize : {0, 64})
	{
		SCOPED_TRACE(cacheSize);
		store.setParam("Tessaron::DicomPluginSettings", "cacheSize", cacheSize);
		auto algorithm = reader();
		OwningDataList first = load(*algorithm, folder.path().string() + "?series=" + s2.seriesInstanceUid);
		ASSERT_EQ(first.size(), 1u);
		// value_or("none") makes a missing pseudonym fail the comparison instead of throwing.
		std::string const pseudonym = Dicom::Utils::pseudonymousUid(s2.seriesInstanceUid).value_or("none");
		EXPECT_EQ(seriesOf(first[0]), pseudonym);
		// Loaded without a query, the data source remembers the series by the UID it carries, the
		// pseudonym.
		OwningDataList all = load(*algorithm, folder.path().string());
		ASSERT_EQ(all.size(), 2u);
		// The output order of the two series is not fixed, so the pseudonymous one is picked by
		// its UID.
		Data const* second = seriesOf(all[0]) == pseudonym ? all[0] : all[1];
		ASSERT_EQ(seriesOf(second), pseudonym);
		auto const* source = second->components().get<DataSourceComponent>();
		ASSERT_NE(source, nullptr);
		ASSERT_EQ(source->sources().size(), 1u);
		std::string const remembered = source->sources()[0].source;
		EXPECT_NE(remembered.find("series=" + pseudonym), std::string::npos) << remembered;

		// The pseudonym, the remembered source and a study query by the original study UID must
		// each find the de-identified series.
		for (std::string const& location : {folder.path().string() + "?series=" + pseudonym, remembered,
		                                   folder.path().string() + "?study=" + s1.studyInstanceUid})
		{
			SCOPED_TRACE(location);
			OwningDataList output = load(*algorithm, location);
			std::set<std::string> loaded;
			for (auto const& data : output)
				loaded.insert(seriesOf(data.get()));
			bool const wholeStudy = location.find("study=") != std::string::npos;
			std::set<std::string> expected{pseudonym};
			// A study query must also return s1 under its own pseudonym.
			if (wholeStudy)
				expected.insert(Dicom::Utils::pseudonymousUid(s1.seriesInstanceUid).value_or("none"));
			EXPECT_EQ(loaded, expected);
			EXPECT_EQ(algorithm->status(), 0);
		}
	}
}

TEST_F(DicomIo, IgnoreTransformKeepsSingleImagesAtIdentity)
{
	SeriesSpec spec = SeriesSpec::ct(8, 8, 3);
	// With a non-zero origin, an identity matrix can only come from ignoring the transform.
	spec.origin = Eigen::Vector3d(10, 20, 30);
	TestSupport::writeSeries(spec, folder.path());

	auto algorithm = reader();
	algorithm->setIgnoreTransform(true);
	OwningDataList output = load(*algorithm, folder.path().string());
	ASSERT_EQ(output.size(), 1u);
	EXPECT_TRUE(static_cast<SharedImageSet*>(output[0])->matrix(0).isIdentity());

	Properties separateSlices;
	separateSlices.setParam("reconstructVolume", false);
	// configure leaves the setting from setIgnoreTransform in place; only reconstructVolume
	// changes.
	algorithm->configure(&separateSlices);
	output = load(*algorithm, folder.path().string());
	ASSERT_EQ(output.size(), 1u);
	auto* set = static_cast<SharedImageSet*>(output[0]);
	// Without reconstruction, the three slices stay three images, and the first keeps its
	// placement.
	ASSERT_EQ(set->size(), 3);
	EXPECT_FALSE(set->matrix(0).isIdentity());
}

namespace
{
	// Takes the MR datasets and turns each into a point cloud of three points.
	class MrPoints : public Dicom::DatasetHandler
	{
	public:
		// Takes only datasets whose SOP class is MR Image Storage.
		Selection selectDatasets(Datasets const& datasets) const override { return selectDatasetsBySopClass(datasets, UID_MRImageStorage); }
		OwningDataList loadFromDataset(DcmDataset&, Dicom::ErrorRecorder* recorder, Progress*) const override
		{
			// Each dataset records a Minor note, which reaches caughtErrors.
			recorder->registerError(Dicom::Error::Unspecified, Dicom::Error::Minor, "MR dataset taken as points");
			OwningDataList data;
			// With marker 2, each cloud has 3 + 2 = 5 points.
			data.add(std::make_unique<PointCloud>(3 + marker.value()));
			return data;
		}
		std::string displayName() const override { return "MR points"; }
		// Registered under the handler's display name, so it is configured in a "MR points" block.
		Parameter<int> marker{"marker", 0, *this};
	};
}

TEST_F(DicomIo, DatasetHandlersTakeTheirDatasetsAfterTheImages)
{
	SeriesSpec const ct = writeCtAndMr();

	auto registry = Dicom::IOD_Registry::createDefault();
	registry->addDatasetHandler([] { return std::make_unique<MrPoints>(); });
	registry->addDatasetHandler([] { return std::make_unique<MrPoints>(); });    // the same name: not used
	// The default registry plus the handler replaces the factory's registry for this reader.
	DicomIoAlgorithm algorithm(DataList(), {}, IoAlgorithm::Read, true, std::move(registry));

	Properties p;
	p.subProperties("MR points", true)->setParam("marker", 2);
	algorithm.configure(&p);
	Properties written;
	algorithm.configuration(&written);
	ASSERT_NE(written.subProperties("MR points"), nullptr);
	EXPECT_EQ(written.subProperties("MR points")->paramValue<int>("marker"), 2);
	// Handler parameters are marked for reading only.
	EXPECT_EQ(written.subProperties("MR points")->paramAttribute("marker", "useroption"), "r");

	OwningDataList output = load(algorithm, folder.path().string());
	EXPECT_EQ(algorithm.status(), 0);
	// The CT image set comes first, then one cloud for each of the two MR slices.
	ASSERT_EQ(output.size(), 3u);
	EXPECT_EQ(seriesOf(output[0]), ct.seriesInstanceUid);
	for (std::size_t i = 1; i < 3; ++i)
	{
		auto* cloud = dynamic_cast<PointCloud*>(output[i]);
		ASSERT_NE(cloud, nullptr);
		EXPECT_EQ(cloud->size(), 5);
		// Handler output gets no DataSourceComponent.
		EXPECT_EQ(cloud->components().get<DataSourceComponent>(), nullptr);
	}
	auto const errors = algorithm.caughtErrors();
	EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](Dicom::Error const& e) { return e.message == "MR dataset taken as points"; }));
}

namespace
{
	// Takes the MR datasets and throws on the first one it loads: an exception that is not a
	// runtime_error, as DCMTK's std::out_of_range is not.
	class ThrowingMrHandler : public Dicom::DatasetHandler
	{
	public:
		Selection selectDatasets(Datasets const& datasets) const override { return selectDatasetsBySopClass(datasets, UID_MRImageStorage); }
		OwningDataList loadFromDataset(DcmDataset&, Dicom::ErrorRecorder*, Progress*) const override
		{
			// calls is shared, so the count survives a copy of the handler; the const method
			// changes the int, not the pointer.
			if (++*calls == 1)
				throw std::out_of_range("handler out of range");
			OwningDataList data;
			data.add(std::make_unique<PointCloud>(1));
			return data;
		}
		std::string displayName() const override { return "Throwing MR"; }
		std::shared_ptr<int> calls = std::make_shared<int>(0);
	};
}

TEST_F(DicomIo, AHandlerThatThrowsCostsOnlyItsDataset)
{
	SeriesSpec const ct = writeCtAndMr();

	auto registry = Dicom::IOD_Registry::createDefault();
	registry->addDatasetHandler([] { return std::make_unique<ThrowingMrHandler>(); });
	DicomIoAlgorithm algorithm(DataList(), {}, IoAlgorithm::Read, true, std::move(registry));

	OwningDataList output;
	// The exception must not leave compute, and the status stays 0.
	ASSERT_NO_THROW(output = load(algorithm, folder.path().string()));
	EXPECT_EQ(algorithm.status(), 0);
	// The second MR slice still becomes a cloud; only the first is lost.
	ASSERT_EQ(output.size(), 2u);
	EXPECT_EQ(seriesOf(output[0]), ct.seriesInstanceUid);
	EXPECT_NE(dynamic_cast<PointCloud*>(output[1]), nullptr);
	auto const errors = algorithm.caughtErrors();
	// Message format: handler display name, "could not load", the file path, then the exception's
	// text.
	std::string const expected = "Throwing MR could not load " + (folder / "MR0001.dcm").string() + ": handler out of range";
	EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
	                        [&](Dicom::Error const& e) { return e.type == Dicom::Error::Failure && e.message == expected; }),
	          1);
}

TEST_F(DicomIo, SegmentationObjectsDoNotReachTheImageLoader)
{
	SeriesSpec ct = SeriesSpec::ct(8, 8, 3);
	TestSupport::writeSeries(ct, folder.path());
	// One image slice relabelled with the Segmentation SOP class.
	SeriesSpec seg = SeriesSpec::ct(8, 8, 1);
	seg.sopClassUid = UID_SegmentationStorage;
	TestSupport::SeriesWriteOptions options;
	options.fileNamePrefix = "SEG";
	TestSupport::writeSeries(seg, folder.path(), options);

	auto algorithm = reader();
	OwningDataList output = load(*algorithm, folder.path().string());
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(seriesOf(output[0]), ct.seriesInstanceUid);
	auto const errors = algorithm->caughtErrors();
	// An image slice labelled as a segmentation has none of its attributes: reported, not loaded.
	EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](Dicom::Error const& e) {
		return e.code == Dicom::Error::MissingElement && e.type == Dicom::Error::Failure &&
		       e.message.rfind("Could not read DICOM Segmentation: ", 0) == 0;
	}));
}

TEST_F(DicomIo, DicomdirImageRecordsAreLoadedAndTheDirectorySkipped)
{
	// Skips when pydicom's DICOMDIR material is not present.
	auto const dicomdir = TestSupport::pydicomDicomdirTests() / "DICOMDIR";
	TESSARON_REQUIRE_FILE(TestSupport::pydicomDicomdirTests());
	auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
	OwningDataList output = load(*algorithm, dicomdir.string());
	EXPECT_EQ(algorithm->status(), 0);
	int slices = 0;
	// Counts slices over every image of every image set, so the total does not depend on how
	// records group into sets.
	for (auto const& data : output)
		if (auto* set = dynamic_cast<SharedImageSet*>(data.get()))
			for (int i = 0; i < set->size(); ++i)
				slices += set->get(i)->descriptor().slices;
	EXPECT_EQ(slices, 31);    // the image records of the directory
	// The DICOMDIR that is the location is what was loaded: nothing says it was ignored.
	auto const errors = algorithm->caughtErrors();
	EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](Dicom::Error const& e) {
		return e.message.find("Ignoring DICOMDIR") != std::string::npos;
	}));
}

TEST_F(DicomIo, NothingLoadedGivesStatusOneAndLogsTheCacheErrors)
{
	CapturingLogSink log;
	auto algorithm = reader();
	// A folder that does not exist loads nothing, sets status 1, and must still log at least one
	// DICOM message.
	OwningDataList output = load(*algorithm, (folder / "missing").string());
	EXPECT_TRUE(output.empty());
	EXPECT_EQ(algorithm->status(), 1);
	ASSERT_FALSE(algorithm->caughtErrors().empty());
	int dicomMessages = 0;
	for (auto const& e : log.entries())
		dicomMessages += e.category == "DICOM" ? 1 : 0;
	EXPECT_GE(dicomMessages, 1);
}

TEST_F(DicomIo, ErrorSummaryMergesByTypeAndMessage)
{
	struct Case
	{
		std::vector<Dicom::Error> errors;
		std::vector<CapturingLogSink::Entry> logged;
	};
	using E = Dicom::Error;
	// Merging keys on type and message, not on code or tag; Failure logs as Error, Warning and
	// Minor as Warn with "(minor) " for Minor, and any other type as Info counted as messages.
	std::vector<Case> const cases = {
	    {std::vector<E>(5, E(E::InvalidValue, E::Warning, "odd value")), {{Log::Warn, "DICOM", "odd value (5 warnings)"}}},
	    {{E(E::InvalidValue, E::Warning, "same"), E(E::MissingElement, E::Warning, "same", DcmTagKey(0x0010, 0x0010))},
	     {{Log::Warn, "DICOM", "same (2 warnings)"}}},
	    {{E(E::LoadFailed, E::Failure, "broken")}, {{Log::Error, "DICOM", "broken"}}},
	    {{E(E::LoadFailed, E::Failure, "broken"), E(E::LoadFailed, E::Failure, "broken")}, {{Log::Error, "DICOM", "broken (2 errors)"}}},
	    {{E(E::MissingElement, E::Minor, "note"), E(E::MissingElement, E::Minor, "note")}, {{Log::Warn, "DICOM", "(minor) note (2 warnings)"}}},
	    {{E(E::Unspecified, static_cast<E::Type>(7), "other")}, {{Log::Info, "DICOM", "other"}}},
	    {std::vector<E>(3, E(E::Unspecified, static_cast<E::Type>(7), "other")), {{Log::Info, "DICOM", "other (3 messages)"}}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.logged.front().message);
		DicomIoAlgorithm algorithm;
		for (auto const& e : c.errors)
			algorithm.errorRecorder().registerError(e);
		CapturingLogSink log;
		algorithm.printErrors();
		EXPECT_EQ(log.entries(), c.logged);
		// registerError merges matching records into one, which keeps the first record's code.
		ASSERT_EQ(algorithm.caughtErrors().size(), 1u);
		EXPECT_EQ(algorithm.caughtErrors()[0].code, c.errors.front().code);    // the first occurrence stays
	}

	// One fact told of several files is one line naming the first; the records stay apart.
	{
		DicomIoAlgorithm algorithm;
		// "/d/1.dcm: no thickness" arrives twice, so seven messages give six records.
		for (char const* message : {"/d/2.dcm: no thickness", "/d/1.dcm: no thickness", "/d/3.dcm: no thickness",
		                            "/d/1.dcm: no thickness", "/d/1.dcm frame 2: odd", "/d/1.dcm frame 1: odd", "/d/4.dcm: alone"})
			algorithm.collectError(E(E::InvalidValue, E::Warning, message));
		CapturingLogSink log;
		algorithm.printErrors();
		auto messages = log.messages();
		// The order of the printed lines is not fixed, so they are sorted before comparison.
		std::sort(messages.begin(), messages.end());
		// The no-thickness line names /d/1.dcm, though /d/2.dcm came first, and counts 2 more
		// files and 4 warnings; frames of one file merge into "(and 1 more frames)".
		EXPECT_EQ(messages, (std::vector<std::string>{"/d/1.dcm frame 1: odd (and 1 more frames)",
		                                              "/d/1.dcm: no thickness (and 2 more files, 4 warnings)", "/d/4.dcm: alone"}));
		EXPECT_EQ(algorithm.caughtErrors().size(), 6u);
	}

	// The same text as Minor and as Warning: two entries.
	DicomIoAlgorithm algorithm;
	// Same text, different type: two records and two lines.
	algorithm.collectError(E(E::InvalidValue, E::Minor, "twice"));
	algorithm.collectError(E(E::InvalidValue, E::Warning, "twice"));
	CapturingLogSink log;
	algorithm.printErrors();
	auto messages = log.messages();
	std::sort(messages.begin(), messages.end());
	EXPECT_EQ(messages, (std::vector<std::string>{"(minor) twice", "twice"}));
}

TEST_F(DicomIo, ErrorsReachTheUserHandlerAndFollowTheCurrentCache)
{
	DicomIoAlgorithm algorithm;
	std::vector<std::string> seen;
	algorithm.registerErrorHandler([&seen](Dicom::Error const& e) { seen.push_back(e.message); });

	auto first = algorithm.cache();
	first->registerError(Dicom::Error::LoadFailed, Dicom::Error::Warning, "from the first cache");
	// A null cache is ignored: the current one stays.
	algorithm.setCache(nullptr);
	EXPECT_EQ(algorithm.cache(), first);

	auto second = std::make_shared<Dicom::DatasetCache>(0);
	algorithm.setCache(second);
	// Once replaced, the old cache's errors are neither forwarded nor counted.
	first->registerError(Dicom::Error::LoadFailed, Dicom::Error::Warning, "lost");
	second->registerError(Dicom::Error::LoadFailed, Dicom::Error::Warning, "from the second cache");
	EXPECT_EQ(seen, (std::vector<std::string>{"from the first cache", "from the second cache"}));
	EXPECT_EQ(algorithm.caughtErrors().size(), 2u);

	// A null handler stops forwarding, while the algorithm still records.
	algorithm.registerErrorHandler(nullptr);
	second->registerError(Dicom::Error::LoadFailed, Dicom::Error::Warning, "counted only");
	EXPECT_EQ(seen.size(), 2u);
	EXPECT_EQ(algorithm.caughtErrors().size(), 3u);
}

// A read parses its files for itself and keeps them in its cache once it is done with them, as
// the files gave them: a second read takes them from the cache, and gives what the first gave.
// A file its read changed (the loader fills in the functional groups of an enhanced object) is
// not kept: the second read parses it again.
TEST_F(DicomIo, AReadKeepsTheFilesItParsedInItsCacheAsTheFilesGaveThem)
{
	SeriesSpec const ct = SeriesSpec::ct(8, 8, 3);
	TestSupport::SeriesWriteOptions options;
	options.fileNamePrefix = "CT";
	// Three slices plus the enhanced file make four files, each parsed once by the first read.
	std::vector<std::filesystem::path> const slices = TestSupport::writeSeries(ct, folder.path(), options);
	TestSupport::MultiFrameSpec enhanced = TestSupport::MultiFrameSpec::enhancedCT(8, 8, 4);
	enhanced.image.seedUids(4871);
	TestSupport::writeMultiFrame(enhanced, folder.path() / "enhanced.dcm");

	auto algorithm = reader();
	OwningDataList const first = load(*algorithm, folder.path().string());
	ASSERT_EQ(algorithm->status(), 0);
	ASSERT_EQ(first.size(), 2u);
	std::shared_ptr<Dicom::DatasetCache> const cache = algorithm->cache();
	std::uint64_t const parsed = cache->numParses();
	EXPECT_EQ(parsed, slices.size() + 1);

	// What the cache keeps is what a cache of its own reads from the file.
	Dicom::DatasetCache fresh(0);
	for (std::filesystem::path const& slice : slices)
	{
		Filesystem::Url const url = Filesystem::Url::fromLocalFile(Filesystem::Path(slice.string()));
		std::shared_ptr<DcmDataset> const kept = cache->loadFromCache(url);
		ASSERT_NE(kept, nullptr) << slice;
		std::shared_ptr<DcmDataset> const read =
		    fresh.loadFromFile(slice.string(), nullptr, Dicom::DatasetCache::ValuesRead::AllButPixels);
		ASSERT_NE(read, nullptr) << slice;
		// The kept dataset is shared with the cache, so it is locked while its digest is computed.
		Dicom::SharedDataset::Lock const lock(*kept);
		EXPECT_EQ(Dicom::Utils::contentDigest(*kept), Dicom::Utils::contentDigest(*read)) << slice;
	}
	// The enhanced file was changed by its read, so the cache does not keep it.
	EXPECT_FALSE(cache->contains(Filesystem::Url::fromLocalFile(Filesystem::Path((folder.path() / "enhanced.dcm").string()))));

	OwningDataList const second = load(*algorithm, folder.path().string());
	ASSERT_EQ(algorithm->status(), 0);
	// The second read parses only the enhanced file again; the three slices come from the cache.
	EXPECT_EQ(cache->numParses(), parsed + 1);
	ASSERT_EQ(second.size(), first.size());
	// Same order, same series and same dimensions as the first read.
	for (std::size_t i = 0; i < first.size(); ++i)
	{
		auto const* a = dynamic_cast<SharedImageSet const*>(first[i]);
		auto const* b = dynamic_cast<SharedImageSet const*>(second[i]);
		ASSERT_TRUE(a && b);
		EXPECT_EQ(seriesOf(a), seriesOf(b));
		EXPECT_EQ(a->get(0)->descriptor().dimensions(), b->get(0)->descriptor().dimensions());
	}
}
