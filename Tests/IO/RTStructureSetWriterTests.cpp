// Writing point clouds as RT Structure Sets: real structure sets read, written and read back,
// the written file checked by dciodvfy and pydicom, the attribute rules on made-up point clouds
// and the refused input.

#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDatasetHandler.h>

#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/PointCloud.h>

#include <Support/DicomFixtures.h>
#include <Support/RTStructureFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::RTStructureDataComponent;
using Contour = RTStructureDataComponent::Contour;
using Tessaron::TestSupport::text;

namespace
{
	// dynamic_cast gives null for non-PointCloud entries, so positions stay aligned with the data
	// list.
	std::vector<PointCloud*> clouds(OwningDataList const& data)
	{
		std::vector<PointCloud*> result;
		for (Data* d : data.dataListView())
			result.push_back(dynamic_cast<PointCloud*>(d));
		return result;
	}

	/// The point clouds of a structure set that carry RT structure data (what the IO algorithm exports).
	std::vector<PointCloud*> structures(OwningDataList const& data)
	{
		// Clouds without an RT component, and entries that are not clouds, are left out.
		std::vector<PointCloud*> result;
		for (PointCloud* cloud : clouds(data))
			if (cloud && cloud->components().get<RTStructureDataComponent>())
				result.push_back(cloud);
		return result;
	}

	OwningDataList read(DcmDataset& dataset, Dicom::ErrorRecorder* recorder = nullptr)
	{
		// No progress reporter. A null recorder drops the errors.
		return Dicom::RTStructureDatasetHandler().loadFromDataset(dataset, recorder, nullptr);
	}

	struct RealCase
	{
		char const* what;
		std::filesystem::path file;
	};

	std::vector<RealCase> realStructureSets()
	{
		// A path is empty when the file is not on the machine. Each test then records a failure
		// for that case.
		return {{"pydicom's rtstruct.dcm", TestSupport::pydicomTestFile("rtstruct.dcm")},
		        {"octave-dicom's rtstruct.dcm", TestSupport::octaveDicomFile("rtstruct.dcm")}};
	}

	/// A point cloud of `points` points with an RT structure component.
	std::unique_ptr<PointCloud> structure(std::string const& name, std::vector<Vector3d> points, std::vector<Contour> contours,
	                                      Vector3d color = Vector3d(1, 0, 0), int algorithm = 3)
	{
		auto cloud = std::make_unique<PointCloud>(0, 0, name);
		cloud->setName(name);
		cloud->setPoints(std::move(points));
		// getOrCreate adds the RT component. The frame UID set here is the third frame that
		// ListsTheFrameOfReferenceOfEveryStructure expects, and the set's frame in
		// WritesOneNumberedROIPerPointCloud.
		auto* rt = cloud->components().getOrCreate<RTStructureDataComponent>();
		rt->contours = std::move(contours);
		rt->color = color;
		// The default algorithm code is 3. WritesOneNumberedROIPerPointCloud shows 1 written as
		// AUTOMATIC and 4 as an empty value.
		rt->generationAlgorithm = algorithm;
		rt->referencedFrameOfReferenceUID = "1.2.826.0.1.3680043.8.498.21";
		return cloud;
	}

	/// What the writer makes of a structure: its contours one after the other, a closed contour
	/// without the repetition of its first point at the end.
	struct Written
	{
		std::vector<Vector3d> points;
		std::vector<Contour> contours;
	};

	Written asWritten(PointCloud const& cloud)
	{
		Written result;
		for (Contour const& contour : cloud.components().get<RTStructureDataComponent>()->contours)
		{
			std::vector<Vector3d> points = contour.extractPoints(cloud);
			// The closing point is dropped only on exact equality and only for closed contours of
			// more than one point, so a five-point ring whose last point repeats the first becomes
			// a four-point run.
			if (contour.type == Contour::CLOSED_PLANAR && points.size() > 1 && points.front() == points.back())
				points.pop_back();
			// Runs are rebuilt end to end from 0. A source run starting at 10 becomes one starting
			// where the previous written run ended.
			result.contours.push_back({result.points.size(), points.size(), contour.type});
			result.points.insert(result.points.end(), points.begin(), points.end());
		}
		return result;
	}

	std::vector<Vector3d> square(double z)
	{
		// Four distinct corners, so a closed contour over them repeats no point.
		return {{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}};
	}

	DcmItem* item(DcmItem& parent, DcmTagKey const& sequence, unsigned long index)
	{
		DcmItem* found = nullptr;
		// The status is ignored. When the sequence or index is missing, found stays null and null
		// is returned.
		parent.findAndGetSequenceItem(sequence, found, static_cast<signed long>(index));
		return found;
	}

	/// Values of an attribute; 0 when it is missing or empty.
	std::size_t valueCount(DcmItem& parent, DcmTagKey const& tag)
	{
		DcmElement* element = nullptr;
		if (parent.findAndGetElement(tag, element).bad() || !element)
			return 0;
		// The VM counts backslash-separated values, so Contour Data for 4 points gives 12.
		return element->getVM();
	}

	unsigned long itemCount(DcmItem& parent, DcmTagKey const& sequence)
	{
		DcmSequenceOfItems* sq = nullptr;
		if (parent.findAndGetSequence(sequence, sq).bad() || !sq)
			return 0;
		return sq->card();
	}
}

// ---- Real structure sets ----

TEST(RTStructureSetWriter, WrittenRealStructureSetsReadBackUnchanged)
{
	// Each real file is read, exported, saved, read back, and every structure is compared with
	// what the writer is expected to make of it.
	for (RealCase const& c : realStructureSets())
	{
		SCOPED_TRACE(c.what);
		if (c.file.empty())
		{
			ADD_FAILURE() << c.what << " is not on this machine (scripts/install-deps.sh provides it)";
			continue;
		}
		std::unique_ptr<DcmFileFormat> source = TestSupport::readFile(c.file);
		OwningDataList const original = read(*source->getDataset());
		std::vector<PointCloud*> const input = structures(original);
		ASSERT_FALSE(input.empty());

		Dicom::ErrorRecorder recorder;
		TestSupport::RecordedErrors errors(recorder);
		std::unique_ptr<DcmDataset> written = Dicom::exportRTStructToDataset(input, recorder, nullptr);
		ASSERT_NE(written, nullptr);
		// Export of real input must raise no error at all.
		EXPECT_TRUE(errors.errors.empty()) << errors.messages().front();

		// Through a file, as the IO algorithm saves it.
		TestSupport::TempFolder folder("rtstruct-writer");
		TestSupport::writeDataset(*written, folder / "rt.dcm");
		std::unique_ptr<DcmFileFormat> file = TestSupport::readFile(folder / "rt.dcm");
		// The same recorder is reused, so errors from export and from read-back collect in one
		// list.
		OwningDataList const back = read(*file->getDataset(), &recorder);
		EXPECT_TRUE(errors.errors.empty()) << errors.messages().front();
		std::vector<PointCloud*> const output = clouds(back);
		// One cloud comes back per exported structure, in input order.
		ASSERT_EQ(output.size(), input.size());
		for (std::size_t r = 0; r < input.size(); ++r)
		{
			SCOPED_TRACE(input[r]->name());
			EXPECT_EQ(output[r]->name(), input[r]->name());
			// The expectation is the source component with its contours replaced by asWritten's
			// runs, since closing points are dropped and runs renumbered.
			Written const written = asWritten(*input[r]);
			RTStructureDataComponent expected = *input[r]->components().get<RTStructureDataComponent>();
			expected.contours = written.contours;
			auto const* actual = output[r]->components().get<RTStructureDataComponent>();
			ASSERT_NE(actual, nullptr);
			// Colours, contour runs and types, frame of reference and algorithm.
			EXPECT_EQ(*actual, expected);
			ASSERT_EQ(output[r]->points().size(), written.points.size());
			double largest = 0;
			for (std::size_t i = 0; i < written.points.size(); ++i)
				largest = std::max(largest, (output[r]->points()[i] - written.points[i]).cwiseAbs().maxCoeff());
			EXPECT_LE(largest, 1e-9);
			auto const* info = output[r]->components().get<ImageInfoDataComponent>();
			auto const* sourceInfo = input[r]->components().get<ImageInfoDataComponent>();
			ASSERT_NE(info, nullptr);
			ASSERT_NE(sourceInfo, nullptr);
			// Patient and study come back, so the writer keeps the source set's subject.
			EXPECT_EQ(info->patientId, sourceInfo->patientId);
			EXPECT_EQ(info->studyInstanceUid, sourceInfo->studyInstanceUid);
		}
	}
}

TEST(RTStructureSetWriter, WrittenFileSatisfiesDciodvfyAndPydicom)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	// For each ROI, the script sums Number of Contour Points and the triples actually present in
	// Contour Data. UN-stored data is decoded as its DS text. The expected output repeats one
	// count, so declared and written points must agree.
	static char const* const script = R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
print(ds.SOPClassUID, ds.Modality)
contours = {int(c.ReferencedROINumber): c for c in ds.ROIContourSequence}
for roi in ds.StructureSetROISequence:
    c = contours[int(roi.ROINumber)]
    counts = []
    for x in c.get('ContourSequence', []):
        data = x.ContourData
        if isinstance(data, bytes):  # too long for DS in explicit VR, so stored as UN: the bytes are the DS text
            data = data.decode('ascii').strip().split('\\')
        counts.append((int(x.NumberOfContourPoints), len(data) // 3))
    print('%s\t%d\t%d' % (roi.ROIName, sum(a for a, b in counts), sum(b for a, b in counts)))
)";
	for (RealCase const& c : realStructureSets())
	{
		SCOPED_TRACE(c.what);
		if (c.file.empty())
		{
			ADD_FAILURE() << c.what << " is not on this machine (scripts/install-deps.sh provides it)";
			continue;
		}
		std::unique_ptr<DcmFileFormat> source = TestSupport::readFile(c.file);
		OwningDataList const original = read(*source->getDataset());
		std::vector<PointCloud*> const input = structures(original);
		Dicom::ErrorRecorder recorder;
		std::unique_ptr<DcmDataset> written = Dicom::exportRTStructToDataset(input, recorder, nullptr);
		TestSupport::TempFolder folder("rtstruct-writer");
		TestSupport::writeDataset(*written, folder / "rt.dcm");

		// Bad values of the source material (octave's UIDs have leading zeroes) and the images
		// pydicom's file leaves out of its references carry over; no other error may appear.
		std::vector<std::string> const inherited = TestSupport::dciodvfyErrors(c.file);
		// A line from the written file is tolerated only if it is of one of the three listed kinds
		// and the source file shows the same line.
		std::vector<std::string> problems;
		for (std::string const& line : TestSupport::dciodvfyErrors(folder / "rt.dcm"))
		{
			// The source's references to its images are kept as they are, gaps included.
			bool const badValue = line.find("Value invalid for this VR") != std::string::npos ||
			                      line.find("contains invalid data values") != std::string::npos ||
			                      line.find("Element=<ContourImageSequence>") != std::string::npos;
			if (!badValue || std::find(inherited.begin(), inherited.end(), line) == inherited.end())
				problems.push_back(line);
		}
		EXPECT_TRUE(problems.empty()) << problems.front();

		// The first line is the SOP class and modality, then one line per input structure in input
		// order. The script walks the Structure Set ROI Sequence in file order, so the writer must
		// keep that order.
		std::ostringstream expected;
		expected << UID_RTStructureSetStorage << " RTSTRUCT\n";
		for (PointCloud const* cloud : input)
		{
			std::size_t const points = asWritten(*cloud).points.size();
			// The point count after asWritten drops closing points, written once as the declared
			// count and once as parsed triples.
			expected << cloud->name() << '\t' << points << '\t' << points << '\n';
		}
		TestSupport::ToolResult const result = TestSupport::runPython(script, {(folder / "rt.dcm").string()});
		EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
		EXPECT_EQ(result.output, expected.str());
	}
}

// ---- ROI identity ----

// A planning system's structure set with ROI Numbers 1, 2, 3, interpreted types and observation
// labels is read, a new structure is added, and the set is written and read again: the numbers,
// types and labels come back, the new structure is numbered after them, and the references to
// the CT stay.
TEST(RTStructureSetWriter, ReExportKeepsROINumbersInterpretedTypesAndReferences)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TestSupport::RTStructureSetSpec spec;
	// z of imagePosition(1) of the source series, so the outline shares that image's z.
	double const z = spec.source.imagePosition(1).z();
	std::vector<Eigen::Vector3d> const outline = {{-4, -4, z}, {-1, -4, z}, {-1, -1, z}, {-4, -1, z}};
	// ROI Numbers 1 to 3 with interpreted types and labels. Lung's label is empty.
	spec.rois = {{1, "Body", "EXTERNAL", "Body", {{255, 255, 0}}, {outline}},
	             {2, "Lung", "ORGAN", "", {{0, 255, 0}}, {outline}},
	             {3, "Iso", "ISOCENTER", "Iso centre", {{0, 0, 255}}, {outline}}};
	TestSupport::TempFolder folder("rtstruct-identity");
	std::unique_ptr<DcmDataset> source = TestSupport::makeRTStructureSet(spec);
	// Written to disk and read back, so the input comes through the file reader like a real set.
	TestSupport::writeDataset(*source, folder / "source.dcm");
	std::unique_ptr<DcmFileFormat> sourceFile = TestSupport::readFile(folder / "source.dcm");
	OwningDataList const original = read(*sourceFile->getDataset());
	std::vector<PointCloud*> input = structures(original);
	ASSERT_EQ(input.size(), 3u);
	// Made here, without a frame of its own: it refers to the set's.
	auto added = structure("Added", square(z), {{0, 4, Contour::CLOSED_PLANAR}});
	added->components().get<RTStructureDataComponent>()->referencedFrameOfReferenceUID.clear();
	input.push_back(added.get());

	Dicom::ErrorRecorder recorder;
	TestSupport::RecordedErrors errors(recorder);
	std::unique_ptr<DcmDataset> written = Dicom::exportRTStructToDataset(input, recorder, nullptr);
	EXPECT_TRUE(errors.errors.empty()) << errors.messages().front();
	TestSupport::writeDataset(*written, folder / "rt.dcm");

	struct Expected
	{
		char const* name;
		int number;
		char const* type;
		char const* label;
	};
	Expected const expected[] = {
	    {"Body", 1, "EXTERNAL", "Body"}, {"Lung", 2, "ORGAN", ""}, {"Iso", 3, "ISOCENTER", "Iso centre"}, {"Added", 4, "", ""}};
	std::unique_ptr<DcmFileFormat> file = TestSupport::readFile(folder / "rt.dcm");
	OwningDataList const back = read(*file->getDataset());
	std::vector<PointCloud*> const output = clouds(back);
	ASSERT_EQ(output.size(), 4u);
	for (std::size_t i = 0; i < 4; ++i)
	{
		SCOPED_TRACE(expected[i].name);
		EXPECT_EQ(output[i]->name(), expected[i].name);
		auto const* rt = output[i]->components().get<RTStructureDataComponent>();
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->roiNumber, expected[i].number);
		EXPECT_EQ(rt->interpretedType, expected[i].type);
		EXPECT_EQ(rt->observationLabel, expected[i].label);
		EXPECT_EQ(rt->referencedFrameOfReferenceUID, spec.source.frameOfReferenceUid);
	}

	static char const* const script = R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
for roi, contour, observation in zip(ds.StructureSetROISequence, ds.ROIContourSequence, ds.RTROIObservationsSequence):
    print(roi.ROIName, roi.ROINumber, contour.ReferencedROINumber, observation.ReferencedROINumber,
          observation.ObservationNumber, observation.RTROIInterpretedType or '-', observation.get('ROIObservationLabel', '-'))
frame = ds.ReferencedFrameOfReferenceSequence[0]
series = frame.RTReferencedStudySequence[0].RTReferencedSeriesSequence[0]
print(frame.FrameOfReferenceUID, series.SeriesInstanceUID, len(series.ContourImageSequence))
)";
	TestSupport::ToolResult const result = TestSupport::runPython(script, {(folder / "rt.dcm").string()});
	EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
	// zip pairs the three sequences by position, so equal numbers on each line show they are
	// written in one order. Lung's dash shows that an empty label is left out rather than written
	// empty. The last line checks the single frame, its series and its four Contour Image items.
	EXPECT_EQ(result.output, "Body 1 1 1 1 EXTERNAL Body\n"
	                         "Lung 2 2 2 2 ORGAN -\n"
	                         "Iso 3 3 3 3 ISOCENTER Iso centre\n"
	                         "Added 4 4 4 4 - -\n" +
	                             spec.source.frameOfReferenceUid + " " + spec.source.seriesInstanceUid + " 4\n");
}

// Structures of two planning systems' sets, each drawn on its own CT, and one made here in a third
// frame are written as one set: every frame an ROI refers to is listed in the Referenced Frame of
// Reference Sequence, with the study and series its source set referenced; dciodvfy accepts it.
TEST(RTStructureSetWriter, ListsTheFrameOfReferenceOfEveryStructure)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TestSupport::TempFolder folder("rtstruct-frames");
	std::vector<TestSupport::RTStructureSetSpec> specs(2);
	// New UIDs for the second set, so the two sets lie in different frames, as asserted below.
	specs[1].source.newUids();
	std::vector<OwningDataList> sources;
	std::vector<PointCloud*> input;
	for (std::size_t s = 0; s < specs.size(); ++s)
	{
		double const z = specs[s].source.imagePosition(1).z();
		std::vector<Eigen::Vector3d> const outline = {{-4, -4, z}, {-1, -4, z}, {-1, -1, z}, {-4, -1, z}};
		specs[s].rois = {{1, s == 0 ? "Body" : "Lung", "ORGAN", "", {{0, 255, 0}}, {outline}},
		                 {2, s == 0 ? "Heart" : "Liver", "ORGAN", "", {{0, 0, 255}}, {outline}}};
		std::unique_ptr<DcmDataset> source = TestSupport::makeRTStructureSet(specs[s]);
		auto const file = folder / ("source" + std::to_string(s) + ".dcm");
		TestSupport::writeDataset(*source, file);
		// sources keeps each read list alive, since input holds raw pointers to its clouds.
		sources.push_back(read(*TestSupport::readFile(file)->getDataset()));
		for (PointCloud* cloud : structures(sources.back()))
			input.push_back(cloud);
	}
	ASSERT_EQ(input.size(), 4u);
	ASSERT_NE(specs[0].source.frameOfReferenceUid, specs[1].source.frameOfReferenceUid);
	// Made here, it keeps the frame UID set by structure(): a third frame with no study or series
	// known.
	auto added = structure("Added", square(0), {{0, 4, Contour::CLOSED_PLANAR}});
	input.push_back(added.get());

	Dicom::ErrorRecorder recorder;
	std::unique_ptr<DcmDataset> written = Dicom::exportRTStructToDataset(input, recorder, nullptr);
	TestSupport::writeDataset(*written, folder / "rt.dcm");
	std::unique_ptr<DcmFileFormat> file = TestSupport::readFile(folder / "rt.dcm");
	DcmDataset& ds = *file->getDataset();

	struct Frame
	{
		std::string uid;
		std::string series;    // empty: no study or series is known for it
	};
	// Frames are listed in the order their structures come in the input.
	std::vector<Frame> const expected = {{specs[0].source.frameOfReferenceUid, specs[0].source.seriesInstanceUid},
	                                     {specs[1].source.frameOfReferenceUid, specs[1].source.seriesInstanceUid},
	                                     {"1.2.826.0.1.3680043.8.498.21", ""}};
	ASSERT_EQ(itemCount(ds, DCM_ReferencedFrameOfReferenceSequence), expected.size());
	for (unsigned long i = 0; i < expected.size(); ++i)
	{
		SCOPED_TRACE(i);
		DcmItem* frame = item(ds, DCM_ReferencedFrameOfReferenceSequence, i);
		ASSERT_NE(frame, nullptr);
		EXPECT_EQ(text(*frame, DCM_FrameOfReferenceUID), expected[i].uid);
		DcmItem* study = item(*frame, DCM_RTReferencedStudySequence, 0);
		// A missing study item counts as no series.
		DcmItem* series = study ? item(*study, DCM_RTReferencedSeriesSequence, 0) : nullptr;
		EXPECT_EQ(series ? text(*series, DCM_SeriesInstanceUID) : std::string(), expected[i].series);
	}
	std::set<std::string> listed;
	for (Frame const& frame : expected)
		listed.insert(frame.uid);
	// Every ROI's frame UID must appear among the listed frames.
	for (unsigned long i = 0; i < itemCount(ds, DCM_StructureSetROISequence); ++i)
		EXPECT_EQ(listed.count(text(*item(ds, DCM_StructureSetROISequence, i), DCM_ReferencedFrameOfReferenceUID)), 1u) << i;

	std::string joined;
	for (std::string const& line : TestSupport::dciodvfyErrors(folder / "rt.dcm"))
		joined += line + "\n";
	// Unlike the real-file test, no dciodvfy line at all is tolerated here.
	EXPECT_TRUE(joined.empty()) << joined;
}

TEST(RTStructureSetWriter, NumbersNewStructuresAfterTheHighestKeptNumber)
{
	struct Case
	{
		char const* what;
		std::vector<std::optional<int>> kept;    // per structure, none: made here
		std::vector<char const*> written;
	};
	// Kept 3 and 1: the new ones get 4 and 5, above the highest. A repeated 2 is treated as new
	// and gets 3. Nothing fits above 2147483647, and with 0 kept the new ones get 1 and 2, the
	// lowest numbers not kept.
	Case const cases[] = {
	    {"nothing kept: numbered by position", {std::nullopt, std::nullopt}, {"0", "1"}},
	    {"new ones after the highest", {3, std::nullopt, 1, std::nullopt}, {"3", "4", "1", "5"}},
	    {"a number taken twice: the second is new", {2, 2}, {"2", "3"}},
	    {"no room above the highest", {2147483647, std::nullopt, 0, std::nullopt}, {"2147483647", "1", "0", "2"}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::vector<std::unique_ptr<PointCloud>> owned;
		std::vector<PointCloud*> input;
		for (std::optional<int> number : c.kept)
		{
			owned.push_back(structure("s", square(0), {{0, 4, Contour::CLOSED_PLANAR}}));
			// nullopt marks a structure made here, with no number of its own.
			owned.back()->components().get<RTStructureDataComponent>()->roiNumber = number;
			input.push_back(owned.back().get());
		}
		Dicom::ErrorRecorder recorder;
		std::unique_ptr<DcmDataset> ds = Dicom::exportRTStructToDataset(input, recorder, nullptr);
		// Every input structure gets its own Structure Set ROI item.
		ASSERT_EQ(itemCount(*ds, DCM_StructureSetROISequence), c.written.size());
		for (unsigned long i = 0; i < c.written.size(); ++i)
		{
			EXPECT_EQ(text(*item(*ds, DCM_StructureSetROISequence, i), DCM_ROINumber), c.written[i]) << i;
			// The ROI Contour item at the same position refers to the same number, so both
			// sequences keep the input order.
			EXPECT_EQ(text(*item(*ds, DCM_ROIContourSequence, i), DCM_ReferencedROINumber), c.written[i]) << i;
		}
	}
}

// ---- Attribute rules ----

TEST(RTStructureSetWriter, WritesOneNumberedROIPerPointCloud)
{
	std::vector<Vector3d> points = square(2.5);
	// A fifth point, used by the POINT contour that starts at 4.
	points.emplace_back(7, 8, 9);
	// Colour 0.5 is written as 128, so 127.5 rounds up. Algorithm 1 is written as AUTOMATIC.
	auto first = structure("first", points, {{0, 4, Contour::CLOSED_PLANAR}, {4, 1, Contour::POINT}}, Vector3d(1, 0.5, 0), 1);
	// No RT component: this gives one InconsistentInput warning and an empty Structure Set ROI
	// item that still takes number 1.
	auto plain = std::make_unique<PointCloud>(0, 0, std::string());
	plain->setName("plain");
	// No contours and an out-of-range colour: 1.7 gives 255, -0.2 gives 0 and 0.4 / 255 rounds to
	// 0. Algorithm 4 gives a present but empty value.
	auto third = structure("third", square(0), {}, Vector3d(1.7, -0.2, 0.4 / 255), 4);
	// Image information is set only on the first cloud. It supplies the Patient ID and Series
	// Number 42.
	auto* info = first->components().getOrCreate<ImageInfoDataComponent>();
	info->patientId = "RT-9";
	info->patientName = "Doe^Ann";
	info->seriesNumber = "42";

	Dicom::ErrorRecorder recorder;
	TestSupport::RecordedErrors errors(recorder);
	std::unique_ptr<DcmDataset> ds = Dicom::exportRTStructToDataset({first.get(), plain.get(), third.get()}, recorder, nullptr);
	ASSERT_NE(ds, nullptr);
	ASSERT_EQ(errors.errors.size(), 1u);
	EXPECT_EQ(errors.errors[0].message, "PointCloud is missing a RTStructureDataComponent. Resulting dataset will most likely be invalid.");
	EXPECT_EQ(errors.count(Dicom::Error::InconsistentInput, Dicom::Error::Warning), 1u);

	EXPECT_EQ(text(*ds, DCM_SOPClassUID), UID_RTStructureSetStorage);
	EXPECT_EQ(text(*ds, DCM_Modality), "RTSTRUCT");
	EXPECT_EQ(text(*ds, DCM_ImageType), "DERIVED\\PRIMARY");
	EXPECT_EQ(text(*ds, DCM_SeriesNumber), "42");
	EXPECT_EQ(text(*ds, DCM_PatientID), "RT-9");
	EXPECT_EQ(text(*ds, DCM_Manufacturer), "Tessaron GmbH");
	EXPECT_EQ(text(*ds, DCM_SoftwareVersions), "4.5.0");
	EXPECT_TRUE(ds->tagExists(DCM_OperatorsName));
	EXPECT_FALSE(ds->tagExists(DCM_Laterality));
	// What validators require beyond that: label, date and time of the set, and the frame of
	// reference of the structures when the image information names none.
	EXPECT_EQ(text(*ds, DCM_StructureSetLabel), "RTSTRUCT");
	EXPECT_EQ(text(*ds, DCM_StructureSetDate).size(), 8u);
	EXPECT_TRUE(ds->tagExists(DCM_StructureSetTime));
	EXPECT_EQ(text(*ds, DCM_FrameOfReferenceUID), "1.2.826.0.1.3680043.8.498.21");
	EXPECT_TRUE(ds->tagExists(DCM_PositionReferenceIndicator));

	// The cloud without data keeps its number: an empty item between ROIs 0 and 2.
	ASSERT_EQ(itemCount(*ds, DCM_StructureSetROISequence), 3u);
	// plain gets no ROI Contour or Observations item, so those sequences hold first and third at 0
	// and 1, while the Structure Set ROI Sequence holds them at 0 and 2.
	ASSERT_EQ(itemCount(*ds, DCM_ROIContourSequence), 2u);
	ASSERT_EQ(itemCount(*ds, DCM_RTROIObservationsSequence), 2u);
	EXPECT_EQ(item(*ds, DCM_StructureSetROISequence, 1)->card(), 0u);
	struct Roi
	{
		unsigned long item;
		char const* name;
		char const* number;
		char const* algorithm;
		char const* color;
	};
	// third is numbered 2 by its position, after plain's number 1.
	Roi const rois[] = {{0, "first", "0", "AUTOMATIC", "255\\128\\0"}, {1, "third", "2", "", "255\\0\\0"}};
	for (Roi const& roi : rois)
	{
		SCOPED_TRACE(roi.name);
		DcmItem* ss = item(*ds, DCM_StructureSetROISequence, roi.item == 0 ? 0 : 2);
		DcmItem* contour = item(*ds, DCM_ROIContourSequence, roi.item);
		DcmItem* observation = item(*ds, DCM_RTROIObservationsSequence, roi.item);
		ASSERT_TRUE(ss && contour && observation);
		EXPECT_EQ(text(*ss, DCM_ROIName), roi.name);
		EXPECT_EQ(text(*ss, DCM_ROINumber), roi.number);
		EXPECT_EQ(text(*ss, DCM_ROIGenerationAlgorithm), roi.algorithm);
		EXPECT_TRUE(ss->tagExists(DCM_ROIGenerationAlgorithm));
		EXPECT_EQ(text(*ss, DCM_ReferencedFrameOfReferenceUID), "1.2.826.0.1.3680043.8.498.21");
		EXPECT_EQ(text(*contour, DCM_ReferencedROINumber), roi.number);
		EXPECT_EQ(text(*contour, DCM_ROIDisplayColor), roi.color);
		EXPECT_EQ(text(*observation, DCM_ObservationNumber), roi.number);
		EXPECT_EQ(text(*observation, DCM_ReferencedROINumber), roi.number);
		EXPECT_TRUE(observation->tagExists(DCM_RTROIInterpretedType));
		EXPECT_TRUE(observation->tagExists(DCM_ROIInterpreter));
	}

	DcmItem* firstContours = item(*ds, DCM_ROIContourSequence, 0);
	ASSERT_EQ(itemCount(*firstContours, DCM_ContourSequence), 2u);
	DcmItem* closed = item(*firstContours, DCM_ContourSequence, 0);
	EXPECT_EQ(text(*closed, DCM_ContourGeometricType), "CLOSED_PLANAR");
	EXPECT_EQ(text(*closed, DCM_NumberOfContourPoints), "4");
	// DS values come in shortest form, so 0 is written without a decimal point and 2.5 as given.
	EXPECT_EQ(text(*closed, DCM_ContourData), "0\\0\\2.5\\1\\0\\2.5\\1\\1\\2.5\\0\\1\\2.5");
	DcmItem* single = item(*firstContours, DCM_ContourSequence, 1);
	EXPECT_EQ(text(*single, DCM_ContourGeometricType), "POINT");
	EXPECT_EQ(text(*single, DCM_ContourData), "7\\8\\9");
	// A structure without contours gets no Contour Sequence at all.
	EXPECT_FALSE(item(*ds, DCM_ROIContourSequence, 1)->tagExists(DCM_ContourSequence));
}

TEST(RTStructureSetWriter, SeriesNumberAndSubjectComeFromTheFirstPointCloud)
{
	auto a = structure("a", square(0), {{0, 4, Contour::CLOSED_PLANAR}});
	auto b = structure("b", square(1), {{0, 4, Contour::CLOSED_PLANAR}});
	auto c = structure("c", square(2), {{0, 4, Contour::CLOSED_PLANAR}});
	// a and b get differing names and frames; c has no image information.
	for (auto* cloud : {a.get(), b.get()})
	{
		auto* info = cloud->components().getOrCreate<ImageInfoDataComponent>();
		info->patientId = "P";
		info->patientName = cloud == a.get() ? "First^Name" : "Second^Name";
		info->frameOfReferenceUid = cloud == a.get() ? "1.2.826.0.1.3680043.8.498.31" : "1.2.826.0.1.3680043.8.498.32";
	}

	Dicom::ErrorRecorder recorder;
	TestSupport::RecordedErrors errors(recorder);
	// b is passed twice and written twice, giving four ROIs. The differing information is warned
	// about once.
	std::unique_ptr<DcmDataset> ds = Dicom::exportRTStructToDataset({a.get(), c.get(), b.get(), b.get()}, recorder, nullptr);
	EXPECT_EQ(errors.count("PointClouds seem to have different ImageInfoDataComponents. Only the first PointCloud is used "
	                       "to set patient and study tags."),
	          1);
	EXPECT_EQ(errors.errors.size(), 1u);
	EXPECT_EQ(text(*ds, DCM_PatientName), "First^Name");
	// No image information sets a Series Number, and 1 is written.
	EXPECT_EQ(text(*ds, DCM_SeriesNumber), "1");
	// The set's frame is a's, the first cloud's.
	EXPECT_EQ(text(*ds, DCM_FrameOfReferenceUID), "1.2.826.0.1.3680043.8.498.31");
	EXPECT_EQ(itemCount(*ds, DCM_StructureSetROISequence), 4u);
}

// A closed contour's closing edge is implied: a repeated first point is not written; other
// contour types and closed contours that do not repeat their first point are written as they are.
TEST(RTStructureSetWriter, ClosedContoursDoNotRepeatTheirFirstPoint)
{
	struct Case
	{
		char const* what;
		std::vector<Vector3d> points;
		Contour::GeometricType type;
		char const* count;
	};
	std::vector<Vector3d> closedRing = square(1);
	closedRing.push_back(closedRing.front());
	std::vector<Vector3d> nearlyClosed = square(1);
	// Off by 1e-9 in z. Equality is exact, so this point is kept and five points are written.
	nearlyClosed.push_back(closedRing.front() + Vector3d(0, 0, 1e-9));
	Case const cases[] = {
	    {"closed, first point repeated", closedRing, Contour::CLOSED_PLANAR, "4"},
	    {"closed, not repeated", square(1), Contour::CLOSED_PLANAR, "4"},
	    {"closed, last point near the first", nearlyClosed, Contour::CLOSED_PLANAR, "5"},
	    {"open, back at its start", closedRing, Contour::OPEN_PLANAR, "5"},
	    {"open non-planar, back at its start", closedRing, Contour::OPEN_NONPLANAR, "5"},
	    {"one point", {{1, 2, 3}}, Contour::CLOSED_PLANAR, "1"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		// One contour covers all the points of the case.
		auto cloud = structure("ring", c.points, {{0, c.points.size(), c.type}});
		Dicom::ErrorRecorder recorder;
		std::unique_ptr<DcmDataset> ds = Dicom::exportRTStructToDataset({cloud.get()}, recorder, nullptr);
		DcmItem* roi = item(*ds, DCM_ROIContourSequence, 0);
		ASSERT_NE(roi, nullptr);
		DcmItem* contour = item(*roi, DCM_ContourSequence, 0);
		ASSERT_NE(contour, nullptr);
		EXPECT_EQ(text(*contour, DCM_NumberOfContourPoints), c.count);
		// Contour Data holds exactly three values per written point.
		EXPECT_EQ(valueCount(*contour, DCM_ContourData), 3 * std::stoul(c.count));
	}
}

// ---- Bad input ----

TEST(RTStructureSetWriter, RefusesEmptyOrNullInputWithAnEmptyDataset)
{
	auto cloud = structure("a", square(0), {{0, 4, Contour::CLOSED_PLANAR}});
	struct Case
	{
		char const* what;
		std::vector<PointCloud*> input;
		char const* message;
	};
	Case const cases[] = {
	    {"no point cloud", {}, "Need at least one point cloud for export"},
	    {"a null entry after a valid one", {cloud.get(), nullptr}, "PointCloud list must not contain nullptrs!"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		Dicom::ErrorRecorder recorder;
		TestSupport::RecordedErrors errors(recorder);
		std::unique_ptr<DcmDataset> ds = Dicom::exportRTStructToDataset(c.input, recorder, nullptr);
		ASSERT_NE(ds, nullptr);
		// card() is 0: nothing is written, not even the SOP class.
		EXPECT_EQ(ds->card(), 0u);
		ASSERT_EQ(errors.errors.size(), 1u);
		EXPECT_EQ(errors.errors[0].message, c.message);
		EXPECT_EQ(errors.errors[0].code, Dicom::Error::InconsistentInput);
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Failure);
	}
}

TEST(RTStructureSetWriter, WritesBrokenContoursWithoutPointsOrType)
{
	// Runs past the end (by start and by length) and an undefined geometric type.
	auto cloud = structure("broken", square(0),
	                       {{4, 1, Contour::POINT},
	                        {2, 3, Contour::OPEN_PLANAR},
	                        {0, 2, static_cast<Contour::GeometricType>(7)},
	                        {0, 4, Contour::CLOSED_PLANAR}});
	Dicom::ErrorRecorder recorder;
	TestSupport::RecordedErrors errors(recorder);
	std::unique_ptr<DcmDataset> ds = Dicom::exportRTStructToDataset({cloud.get()}, recorder, nullptr);
	// Only the unknown type raises an error. Runs past the end are written without one.
	ASSERT_EQ(errors.errors.size(), 1u);
	EXPECT_EQ(errors.errors[0].message, "Invalid Contour::GeometricType");
	EXPECT_EQ(errors.errors[0].code, Dicom::Error::OperationFailed);
	EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
	EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(DCM_ContourGeometricType));

	DcmItem* roi = item(*ds, DCM_ROIContourSequence, 0);
	ASSERT_NE(roi, nullptr);
	ASSERT_EQ(itemCount(*roi, DCM_ContourSequence), 4u);
	struct Expected
	{
		char const* type;
		char const* count;
		std::size_t values;
	};
	// Runs past the end keep their type but get 0 points and no data. The unknown type keeps its 2
	// points and gets an empty type value.
	Expected const expected[] = {{"POINT", "0", 0}, {"OPEN_PLANAR", "0", 0}, {"", "2", 6}, {"CLOSED_PLANAR", "4", 12}};
	for (unsigned long k = 0; k < 4; ++k)
	{
		SCOPED_TRACE(k);
		DcmItem* contour = item(*roi, DCM_ContourSequence, k);
		EXPECT_EQ(text(*contour, DCM_ContourGeometricType), expected[k].type);
		EXPECT_EQ(text(*contour, DCM_NumberOfContourPoints), expected[k].count);
		EXPECT_EQ(valueCount(*contour, DCM_ContourData), expected[k].values);
	}
}
