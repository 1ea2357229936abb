// Reading RT Structure Sets into point clouds: real files checked against pydicom, generated
// datasets for the rules and the bad input, and the load through the plug-in as the host runs it.

#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/ReferencedInstancesExtension.h>
#include <Dicom/TagStoreDataComponent.h>
#include <Dicom/DicomDataComponents.h>

#include <Host/Core/Log.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/Plugin.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::RTStructureDataComponent;
using Contour = RTStructureDataComponent::Contour;

namespace
{
	// Default frame of reference for addRoi. The default argument takes its c_str() at each call,
	// and this namespace-scope string lives for the whole run, so the pointer stays valid.
	std::string const frameOfReference = "1.2.826.0.1.3680043.8.498.11";
	// Series UID written only into the Referenced Series Sequence of structureSet, never into an
	// ROI.
	std::string const referencedSeries = "1.2.826.0.1.3680043.8.498.12";

	/// An RT Structure Set without ROIs that references one CT instance.
	std::unique_ptr<DcmDataset> structureSet()
	{
		auto ds = std::make_unique<DcmDataset>();
		// TakesOnlyRTStructureSets leans on this class UID: a dataset that carries only the CT
		// Image Storage UID is left by selectDatasets, while this one is taken.
		ds->putAndInsertString(DCM_SOPClassUID, UID_RTStructureSetStorage);
		ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.10");
		// ISO_IR 192 declares UTF-8 for the text attributes of the set.
		ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
		ds->putAndInsertString(DCM_PatientName, "Doe^Rita");
		// GivesOnePointCloudPerROIInROINumberOrder expects this Patient ID on the
		// ImageInfoDataComponent of every loaded cloud.
		ds->putAndInsertString(DCM_PatientID, "RT-7");
		ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.8.498.13");
		ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.8.498.14");
		ds->putAndInsertString(DCM_Modality, "RTSTRUCT");
		// One referenced series with one CT instance. The loaded clouds are expected to carry a
		// ReferencedInstancesComponent built from it.
		DcmItem& series = TestSupport::appendItem(*ds, DCM_ReferencedSeriesSequence);
		series.putAndInsertString(DCM_SeriesInstanceUID, referencedSeries.c_str());
		DcmItem& instance = TestSupport::appendItem(series, DCM_ReferencedInstanceSequence);
		instance.putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
		instance.putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.8.498.15");
		return ds;
	}

	/// A Structure Set ROI item; null texts leave the attribute out.
	void addRoi(DcmDataset& ds, std::optional<int> number, char const* name, char const* algorithm = "MANUAL",
	            char const* uid = frameOfReference.c_str())
	{
		// Every call appends a new item, so two calls with the same number give duplicate ROI
		// Numbers, as GivesOnePointCloudPerROIInROINumberOrder needs.
		DcmItem& item = TestSupport::appendItem(ds, DCM_StructureSetROISequence);
		// std::nullopt leaves ROI Number out altogether rather than writing an empty value.
		if (number)
			item.putAndInsertString(DCM_ROINumber, std::to_string(*number).c_str());
		if (name)
			item.putAndInsertString(DCM_ROIName, name);
		if (algorithm)
			item.putAndInsertString(DCM_ROIGenerationAlgorithm, algorithm);
		// Passing nullptr for uid omits the Referenced Frame of Reference UID.
		// RecordsContoursOfUnknownROIsAndGoesOn then expects an empty
		// referencedFrameOfReferenceUID on the loaded ROI.
		if (uid)
			item.putAndInsertString(DCM_ReferencedFrameOfReferenceUID, uid);
	}

	/// An ROI Contour item; a null colour leaves ROI Display Color out.
	DcmItem& addRoiContour(DcmDataset& ds, std::optional<int> referencedRoi, char const* color = "255\\0\\0")
	{
		// The item is returned so addContour can append Contour items to it. The reference points
		// into the dataset and is only used while the dataset lives.
		DcmItem& item = TestSupport::appendItem(ds, DCM_ROIContourSequence);
		// Without a number the reader reports the item as referencing roi -1 and skips it.
		if (referencedRoi)
			item.putAndInsertString(DCM_ReferencedROINumber, std::to_string(*referencedRoi).c_str());
		// The default gives three components. MapsColoursAlgorithmsAndGeometricTypes passes
		// shorter, longer, empty and absent colours through this parameter.
		if (color)
			item.putAndInsertString(DCM_ROIDisplayColor, color);
		return item;
	}

	/// A Contour item with `values` coordinates 0.5, 1.5, ... counted from `first`.
	void addContour(DcmItem& roiContour, char const* type, int declaredPoints, int values, double first = 0)
	{
		// declaredPoints and values are set apart so that Number of Contour Points can disagree
		// with Contour Data, which CutsContourDataIntoTriplesAndLogsMismatches relies on.
		DcmItem& item = TestSupport::appendItem(roiContour, DCM_ContourSequence);
		item.putAndInsertString(DCM_ContourGeometricType, type);
		item.putAndInsertString(DCM_NumberOfContourPoints, std::to_string(declaredPoints).c_str());
		std::ostringstream data;
		for (int i = 0; i < values; ++i)
			data << (i ? "\\" : "") << first + i + 0.5;
		// With no values, Contour Data is left out rather than written empty, as in the zero-point
		// contour of CutsContourDataIntoTriplesAndLogsMismatches.
		if (values > 0)
			item.putAndInsertString(DCM_ContourData, data.str().c_str());
	}

	std::vector<PointCloud*> clouds(OwningDataList const& data)
	{
		std::vector<PointCloud*> result;
		// dynamic_cast gives null for an entry that is not a PointCloud, so positions stay aligned
		// with the data list. Callers assert non-null where it matters.
		for (Data* d : data.dataListView())
			result.push_back(dynamic_cast<PointCloud*>(d));
		return result;
	}

	std::vector<std::string> names(OwningDataList const& data)
	{
		std::vector<std::string> result;
		// Names come in the data list's order, which the tests use to check the ROI order.
		for (Data* d : data.dataListView())
			result.push_back(d->name());
		return result;
	}

	OwningDataList load(DcmDataset& ds, Dicom::ErrorRecorder* recorder = nullptr)
	{
		// No progress reporter is passed. A null recorder means errors are not collected, and
		// RecordsContoursOfUnknownROIsAndGoesOn checks that the result does not change.
		return Dicom::RTStructureDatasetHandler().loadFromDataset(ds, recorder, nullptr);
	}

	// ---- Reference values from pydicom ----

	struct ReferenceContour
	{
		// Geometric type text as pydicom prints it, and Contour Data as one flat x, y, z, x, y, z
		// list.
		std::string type;
		std::vector<double> coordinates;
	};

	struct ReferenceRoi
	{
		std::string name;
		// 1, 2 and 3 for AUTOMATIC, SEMIAUTOMATIC and MANUAL after trimming and upper-casing, and
		// 0 for anything else, as the script maps them.
		int algorithm = 0;
		std::string frameOfReference;
		std::optional<Vector3d> color;    // absent when no ROI Contour item names the ROI
		std::vector<ReferenceContour> contours;
	};

	/// The ROIs of a file as pydicom reads them, in ascending ROI Number.
	std::vector<ReferenceRoi> pydicomRois(std::filesystem::path const& file)
	{
		// The script prints tab-separated lines. An ROI line holds name, algorithm code and frame
		// UID. A COLOR line holds each display colour value divided by 255. A CONTOUR line holds
		// the type and space-separated coordinates. repr keeps full double precision, so the
		// caller can compare to 1e-9.
		static char const* const script = R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1], force=True)
codes = {'AUTOMATIC': 1, 'SEMIAUTOMATIC': 2, 'MANUAL': 3}
contours = {int(c.ReferencedROINumber): c for c in ds.ROIContourSequence}
for roi in sorted(ds.StructureSetROISequence, key=lambda r: int(r.ROINumber)):
    alg = codes.get(str(roi.get('ROIGenerationAlgorithm', '') or '').strip().upper(), 0)
    print('ROI\t%s\t%d\t%s' % (roi.ROIName, alg, roi.get('ReferencedFrameOfReferenceUID', '')))
    c = contours.get(int(roi.ROINumber))
    if c is None:
        continue
    print('COLOR\t' + '\t'.join(repr(int(v) / 255.0) for v in c.ROIDisplayColor))
    for contour in c.get('ContourSequence', []):
        data = contour.ContourData
        if isinstance(data, bytes):  # too long for DS in explicit VR, so stored as UN: the bytes are the DS text
            data = data.decode('ascii').strip().split('\\')
        print('CONTOUR\t%s\t%s' % (contour.ContourGeometricType, ' '.join(repr(float(v)) for v in data)))
)";
		TestSupport::ToolResult const result = TestSupport::runPython(script, {file.string()});
		EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
		std::vector<ReferenceRoi> rois;
		std::istringstream lines(result.output);
		std::string line;
		// Lines are read in the script's order, so COLOR and CONTOUR lines attach to the ROI
		// printed just before them.
		while (std::getline(lines, line))
		{
			std::vector<std::string> fields;
			std::istringstream split(line);
			for (std::string field; std::getline(split, field, '\t');)
				fields.push_back(field);
			// A new ROI starts without a colour. It gains one only if a COLOR line follows, which
			// happens exactly when an ROI Contour item names it.
			if (fields.size() == 4 && fields[0] == "ROI")
				rois.push_back({fields[1], std::stoi(fields[2]), fields[3], std::nullopt, {}});
			else if (fields.size() == 4 && fields[0] == "COLOR" && !rois.empty())
				rois.back().color = Vector3d(std::stod(fields[1]), std::stod(fields[2]), std::stod(fields[3]));
			else if (fields.size() == 3 && fields[0] == "CONTOUR" && !rois.empty())
			{
				ReferenceContour contour{fields[1], {}};
				std::istringstream values(fields[2]);
				// operator>> stops at the end of the text, so all space-separated repr values are
				// read in order.
				for (double v; values >> v;)
					contour.coordinates.push_back(v);
				rois.back().contours.push_back(std::move(contour));
			}
		}
		return rois;
	}

	// The position in the list is the code: POINT 0, OPEN_PLANAR 1, CLOSED_PLANAR 2,
	// OPEN_NONPLANAR 3. The caller compares it to static_cast<int> of Contour::GeometricType, so
	// the order must match that enum. Unknown text gives -1, which never matches.
	int geometricTypeCode(std::string const& text)
	{
		std::vector<std::string> const types{"POINT", "OPEN_PLANAR", "CLOSED_PLANAR", "OPEN_NONPLANAR"};
		for (std::size_t i = 0; i < types.size(); ++i)
			if (types[i] == text)
				return static_cast<int>(i);
		return -1;
	}
}

// Each real file is loaded through the dataset handler, and every ROI is compared field by field
// with pydicom's reading of the same file.
TEST(RTStructureSetReader, ReadsRealStructureSetsAsPydicomDoes)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	struct Case
	{
		char const* what;
		std::filesystem::path file;
		std::size_t rois;
	};
	// The ROI counts guard the pydicom reference. Without them, a short reference list would
	// quietly make the loop compare fewer ROIs.
	Case const cases[] = {
	    {"pydicom's rtstruct.dcm, without meta header", TestSupport::pydicomTestFile("rtstruct.dcm"), 3},
	    {"octave-dicom's rtstruct.dcm, ROI numbers from 0", TestSupport::octaveDicomFile("rtstruct.dcm"), 4},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		// An empty path means the file was not found. The case fails instead of being skipped, so
		// a missing file cannot pass silently.
		if (c.file.empty())
		{
			ADD_FAILURE() << c.what << " is not on this machine (scripts/install-deps.sh provides it)";
			continue;
		}
		std::unique_ptr<DcmFileFormat> file = TestSupport::readFile(c.file);
		std::vector<ReferenceRoi> const expected = pydicomRois(c.file);
		// Asserting the reference size first keeps a broken pydicom run from being mistaken for a
		// reader fault.
		ASSERT_EQ(expected.size(), c.rois);

		Dicom::ErrorRecorder recorder;
		TestSupport::RecordedErrors errors(recorder);
		OwningDataList const data = load(*file->getDataset(), &recorder);
		EXPECT_TRUE(errors.errors.empty()) << errors.messages().front();
		// There is one cloud per ROI, including ROIs without any ROI Contour item.
		ASSERT_EQ(data.size(), expected.size());
		for (std::size_t r = 0; r < expected.size(); ++r)
		{
			ReferenceRoi const& roi = expected[r];
			SCOPED_TRACE(roi.name);
			// Clouds are compared by position, so the reader must return them in ascending ROI
			// Number, as the script prints them.
			PointCloud const* cloud = clouds(data)[r];
			ASSERT_NE(cloud, nullptr);
			EXPECT_EQ(cloud->name(), roi.name);
			EXPECT_NE(cloud->components().get<Dicom::TagStoreDataComponent>(), nullptr);
			ASSERT_NE(cloud->components().get<ImageInfoDataComponent>(), nullptr);
			// Every cloud must know the series of the structure set it came from.
			EXPECT_FALSE(cloud->components().get<ImageInfoDataComponent>()->seriesInstanceUid.empty());
			auto const* rt = cloud->components().get<RTStructureDataComponent>();
			// An RT component exists exactly when pydicom found an ROI Contour item naming the
			// ROI, which is when the reference has a colour.
			ASSERT_EQ(rt != nullptr, roi.color.has_value());
			if (!rt)
				continue;
			EXPECT_EQ(rt->color, *roi.color);
			EXPECT_EQ(rt->generationAlgorithm, roi.algorithm);
			EXPECT_EQ(rt->referencedFrameOfReferenceUID, roi.frameOfReference);
			ASSERT_EQ(rt->contours.size(), roi.contours.size());
			// next is where the next contour must start. Runs are laid end to end, so lengths 4
			// and 5 give starts 0 and 4 and a cloud of 9 points, checked after the loop.
			std::uint64_t next = 0;
			std::size_t mismatches = 0;
			for (std::size_t k = 0; k < roi.contours.size(); ++k)
			{
				Contour const& contour = rt->contours[k];
				EXPECT_EQ(contour.startIndex, next) << "contour " << k;
				EXPECT_EQ(contour.length, roi.contours[k].coordinates.size() / 3) << "contour " << k;
				EXPECT_EQ(static_cast<int>(contour.type), geometricTypeCode(roi.contours[k].type)) << "contour " << k;
				next += contour.length;
				std::vector<Vector3d> const points = contour.extractPoints(*cloud);
				ASSERT_EQ(points.size() * 3, roi.contours[k].coordinates.size());
				// i walks the flat coordinates: i / 3 is the point and i % 3 the axis, so i = 5 is
				// the z of point 1.
				for (std::size_t i = 0; i < points.size() * 3; ++i)
					if (std::abs(points[i / 3][static_cast<Eigen::Index>(i % 3)] - roi.contours[k].coordinates[i]) > 1e-9)
						++mismatches;
			}
			// Mismatches are counted rather than asserted one by one, so a wrong contour gives one
			// failure instead of hundreds.
			EXPECT_EQ(mismatches, 0u);
			// The cloud holds nothing beyond the contour runs.
			EXPECT_EQ(static_cast<std::uint64_t>(cloud->size()), next);
		}
	}
}

TEST(RTStructureSetReader, GivesOnePointCloudPerROIInROINumberOrder)
{
	// ROI Numbers come out of order and 5 is used twice. Only ROIs 5 and 2 get ROI Contour items.
	auto ds = structureSet();
	addRoi(*ds, 7, "seven");
	addRoi(*ds, 2, "two");
	addRoi(*ds, 5, "first five", "AUTOMATIC");
	addRoi(*ds, 4, "four");
	// The expected names hold only "second five", so the later item with a repeated number wins.
	// Its SEMIAUTOMATIC algorithm (2) and frame UID are checked at the end.
	addRoi(*ds, 5, "second five", "SEMIAUTOMATIC", "1.2.826.0.1.3680043.8.498.99");
	// Two points from six values 0.5 to 5.5, so point 1 of "second five" is (3.5, 4.5, 5.5).
	addContour(addRoiContour(*ds, 5), "CLOSED_PLANAR", 2, 6);
	// One point for ROI 2. The expected progress step count equals these two ROI Contour items.
	addContour(addRoiContour(*ds, 2), "POINT", 1, 3);

	Dicom::ErrorRecorder recorder;
	TestSupport::RecordedErrors errors(recorder);
	ScriptedProgress progress;
	OwningDataList const data = Dicom::RTStructureDatasetHandler().loadFromDataset(*ds, &recorder, &progress);
	EXPECT_TRUE(errors.errors.empty());
	ASSERT_EQ(names(data), (std::vector<std::string>{"two", "four", "second five", "seven"}));
	// One step per ROI Contour item, ended with the load.
	ASSERT_EQ(progress.tasks().size(), 1u);
	EXPECT_EQ(progress.tasks()[0].numSteps, 2);
	EXPECT_EQ(progress.tasks()[0].currentStep, 1);
	EXPECT_EQ(progress.tasks()[0].descriptions.front(), "Loading RTStructureSet...");
	EXPECT_TRUE(progress.tasks()[0].finished);

	for (PointCloud* cloud : clouds(data))
	{
		SCOPED_TRACE(cloud->name());
		// Every ROI carries the set's patient, study, references and source dataset.
		auto const* info = cloud->components().get<ImageInfoDataComponent>();
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->patientId, "RT-7");
		auto const* references = cloud->components().get<Dicom::ReferencedInstancesComponent>();
		EXPECT_NE(references, nullptr);
		auto const* store = cloud->components().get<Dicom::TagStoreDataComponent>();
		ASSERT_NE(store, nullptr);
		ASSERT_EQ(store->extractDatasets().size(), 1u);

		// ROIs 4 and 7 have no ROI Contour item, so they load as empty clouds without an RT
		// component. "two" has 1 point and "second five" has 2.
		bool const hasContours = cloud->name() == "two" || cloud->name() == "second five";
		auto const* rt = cloud->components().get<RTStructureDataComponent>();
		EXPECT_EQ(rt != nullptr, hasContours);
		EXPECT_EQ(cloud->size(), cloud->name() == "two" ? 1 : hasContours ? 2 : 0);
	}
	// Index 2 is "second five" in the expected order: two, four, second five, seven.
	auto const* last = clouds(data)[2]->components().get<RTStructureDataComponent>();
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(last->generationAlgorithm, 2);
	EXPECT_EQ(last->referencedFrameOfReferenceUID, "1.2.826.0.1.3680043.8.498.99");
	// A single CLOSED_PLANAR run of 2 points starting at 0.
	EXPECT_EQ(last->contours, (std::vector<Contour>{{0, 2, Contour::CLOSED_PLANAR}}));
	EXPECT_EQ(clouds(data)[2]->points()[1], Vector3d(3.5, 4.5, 5.5));
}

TEST(RTStructureSetReader, MapsColoursAlgorithmsAndGeometricTypes)
{
	struct Case
	{
		char const* algorithm;    // null: absent
		char const* color;        // null: absent
		char const* type;
		int expectedAlgorithm;
		// Expected colour: each value is divided by 255 without clamping, so 510 gives 2, and
		// values past the third are ignored. A two-value colour keeps 1 for the missing blue, an
		// absent attribute gives (1, 0, 1) and an empty one gives (1, 1, 1).
		Vector3d expectedColor;
		Contour::GeometricType expectedType;
		char const* unknownType;  // the text named by the Error about an unknown type; null: none
	};
	// Algorithm text is matched after trimming and upper-casing, so "manual" with a newline gives
	// 3, while SEMI-AUTOMATIC gives 0. Type text is upper-cased as well, so closed_planar matches,
	// while closed-planar is reported as CLOSED-PLANAR and replaced by POINT. An empty type is
	// reported as empty.
	Case const cases[] = {
	    {"manual\n", "255\\128", "closed_planar", 3, Vector3d(1, 128 / 255.0, 1), Contour::CLOSED_PLANAR, nullptr},
	    {"SEMI-AUTOMATIC", nullptr, "closed-planar", 0, Vector3d(1, 0, 1), Contour::POINT, "CLOSED-PLANAR"},
	    {"semiautomatic", "510\\0\\0", "Open_NonPlanar", 2, Vector3d(2, 0, 0), Contour::OPEN_NONPLANAR, nullptr},
	    {nullptr, "", "", 0, Vector3d(1, 1, 1), Contour::POINT, ""},
	    {"\tAUTOMATIC ", "0\\0\\200\\9", "OPEN_PLANAR", 1, Vector3d(0, 0, 200 / 255.0), Contour::OPEN_PLANAR, nullptr},
	    {"MANUAL", "1\\2\\3", "POINT", 3, Vector3d(1 / 255.0, 2 / 255.0, 3 / 255.0), Contour::POINT, nullptr},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(c.algorithm ? c.algorithm : "(none)") + " / " + (c.color ? c.color : "(none)") + " / " + c.type);
		auto ds = structureSet();
		addRoi(*ds, 1, "structure", c.algorithm);
		// Each case has one ROI with one single-point contour. Only type, colour and algorithm
		// vary.
		addContour(addRoiContour(*ds, 1, c.color), c.type, 1, 3);

		CapturingLogSink log;
		// No recorder is given, so an unknown type shows up only in the log captured here.
		OwningDataList const data = load(*ds);
		ASSERT_EQ(data.size(), 1u);
		auto const* rt = clouds(data)[0]->components().get<RTStructureDataComponent>();
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->generationAlgorithm, c.expectedAlgorithm);
		EXPECT_EQ(rt->color, c.expectedColor);
		ASSERT_EQ(rt->contours.size(), 1u);
		EXPECT_EQ(rt->contours[0].type, c.expectedType);
		std::vector<CapturingLogSink::Entry> const entries = log.entries();
		// rfind at position 0 matches only at the start, so this counts messages beginning with
		// the prefix.
		int const typeMessages = static_cast<int>(std::count_if(entries.begin(), entries.end(), [](auto const& e) {
			return e.message.rfind("Unknown ContourGeometricType", 0) == 0;
		}));
		EXPECT_EQ(typeMessages, c.unknownType ? 1 : 0);
		if (c.unknownType)
		{
			EXPECT_TRUE(log.contains(Log::Error, "DICOM", std::string("Unknown ContourGeometricType '") + c.unknownType + "', using POINT instead"));
		}
	}
}

TEST(RTStructureSetReader, CutsContourDataIntoTriplesAndLogsMismatches)
{
	std::string const sizeMessage = "Size of ContourData ({}) does not match 3 * NumberOfContourPoints ({}). Resulting contour might miss points or have additional points.";
	// Fills the two placeholders in order. sizeText(7, 2) names 7 values against 3 *
	// NumberOfContourPoints (6).
	auto sizeText = [&](int values, int declared) {
		std::string text = sizeMessage;
		text.replace(text.find("{}"), 2, std::to_string(values));
		text.replace(text.find("{}"), 2, std::to_string(3 * declared));
		return text;
	};
	std::string const tripleMessage = "ContourData does not contain a multiple of 3 coordinates. The last point might be missing or points might be at the wrong location.";

	auto ds = structureSet();
	addRoi(*ds, 3, "contours");
	DcmItem& roiContour = addRoiContour(*ds, 3);
	// 4 points from 12 values: the run starts at 0 and fills points 0 to 3.
	addContour(roiContour, "CLOSED_PLANAR", 4, 12, 0);
	// No points declared and no data give a zero-length run at 4 and no warning, since 0 equals 3
	// * 0.
	addContour(roiContour, "CLOSED_PLANAR", 0, 0);
	// Five points counted from 100, starting at 4, so point 4 is (100.5, 101.5, 102.5).
	addContour(roiContour, "CLOSED_PLANAR", 5, 15, 100);
	// Seven values against 3 * 2 = 6, so the seventh value is dropped. The run starts at 9, and
	// point 10 is its second triple, (203.5, 204.5, 205.5).
	addContour(roiContour, "OPEN_PLANAR", 2, 7, 200);    // both messages, two points
	// 12 values form 4 whole points, one more than the 3 declared. The run starts at 11.
	addContour(roiContour, "OPEN_PLANAR", 3, 12, 300);   // the size message only
	{
		// Contour Data too long for DS in explicit VR is stored as UN holding the DS text.
		DcmItem& un = TestSupport::appendItem(roiContour, DCM_ContourSequence);
		un.putAndInsertString(DCM_ContourGeometricType, "POINT");
		un.putAndInsertString(DCM_NumberOfContourPoints, "2");
		// The exponent and the trailing space must still parse. Six values give (-1.25, 2, 300)
		// and (4, 5, 6) at points 15 and 16. They match the declared 2, so no warning is logged.
		std::string const text = "-1.25\\2\\3e2\\4\\5\\6 ";
		// The element is built with VR UN and inserted by hand, because putAndInsertString would
		// use the dictionary VR. The item owns it once insert succeeds.
		auto* element = new DcmOtherByteOtherWord(DcmTag(DCM_ContourData, EVR_UN));
		element->putUint8Array(reinterpret_cast<Uint8 const*>(text.data()), static_cast<unsigned long>(text.size()));
		ASSERT_TRUE(un.insert(element).good());
	}

	CapturingLogSink log;
	OwningDataList const data = load(*ds);
	ASSERT_EQ(data.size(), 1u);
	PointCloud const& cloud = *clouds(data)[0];
	auto const* rt = cloud.components().get<RTStructureDataComponent>();
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->contours, (std::vector<Contour>{{0, 4, Contour::CLOSED_PLANAR},
	                                              {4, 0, Contour::CLOSED_PLANAR},
	                                              {4, 5, Contour::CLOSED_PLANAR},
	                                              {9, 2, Contour::OPEN_PLANAR},
	                                              {11, 4, Contour::OPEN_PLANAR},
	                                              {15, 2, Contour::POINT}}));
	// 17 = 4 + 0 + 5 + 2 + 4 + 2 points.
	EXPECT_EQ(cloud.size(), 17);
	EXPECT_EQ(cloud.points()[15], Vector3d(-1.25, 2, 300));
	EXPECT_EQ(cloud.points()[4], Vector3d(100.5, 101.5, 102.5));
	EXPECT_EQ(cloud.points()[10], Vector3d(203.5, 204.5, 205.5));
	EXPECT_EQ(cloud.points()[11], Vector3d(300.5, 301.5, 302.5));
	// Each message is logged exactly once. The triple message comes only from the seven-value
	// contour; the size messages come from the two mismatched counts.
	EXPECT_EQ(log.count(Log::Warn, "DICOM", sizeText(7, 2)), 1);
	EXPECT_EQ(log.count(Log::Warn, "DICOM", sizeText(12, 3)), 1);
	EXPECT_EQ(log.count(Log::Warn, "DICOM", tripleMessage), 1);
}

TEST(RTStructureSetReader, RecordsContoursOfUnknownROIsAndGoesOn)
{
	struct Case
	{
		char const* what;
		bool withRois;
		std::size_t clouds;
	};
	// With the ROI defined, only the item for ROI 1 loads. Without any ROI, all three items are
	// refused and no cloud is made.
	Case const cases[] = {
	    {"ROI without frame of reference, contours naming no ROI", true, 1},
	    {"no Structure Set ROI Sequence at all", false, 0},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto ds = structureSet();
		if (c.withRois)
			addRoi(*ds, 1, "body", "MANUAL", nullptr);
		// No Referenced ROI Number, so the item is reported as referencing -1.
		addContour(addRoiContour(*ds, std::nullopt), "POINT", 1, 3);
		// ROI 9 is never defined.
		addContour(addRoiContour(*ds, 9), "POINT", 1, 3);
		// Coordinates start from 10, so the one point that loads, (10.5, 11.5, 12.5), can be told
		// apart.
		addContour(addRoiContour(*ds, 1), "POINT", 1, 3, 10);

		Dicom::ErrorRecorder recorder;
		TestSupport::RecordedErrors errors(recorder);
		OwningDataList const data = load(*ds, &recorder);
		ASSERT_EQ(data.size(), c.clouds);
		// The number after # is the item's position in the ROI Contour Sequence, counted from 0.
		std::vector<std::string> expected{"Contour #0 references an non-existing roi (-1). Contour will be ignored",
		                                  "Contour #1 references an non-existing roi (9). Contour will be ignored"};
		if (!c.withRois)
			expected.push_back("Contour #2 references an non-existing roi (1). Contour will be ignored");
		EXPECT_EQ(errors.messages(), expected);
		for (Dicom::Error const& e : errors.errors)
		{
			EXPECT_EQ(e.code, Dicom::Error::InvalidValue);
			EXPECT_EQ(e.type, Dicom::Error::Warning);
			EXPECT_EQ(e.tag, Dicom::TagProxy(DCM_ReferencedROINumber));
		}
		if (c.withRois)
		{
			auto const* rt = clouds(data)[0]->components().get<RTStructureDataComponent>();
			ASSERT_NE(rt, nullptr);
			EXPECT_EQ(rt->referencedFrameOfReferenceUID, "");
			EXPECT_EQ(clouds(data)[0]->points(), (std::vector<Vector3d>{Vector3d(10.5, 11.5, 12.5)}));
		}
		// Without a recorder the same input loads the same way.
		EXPECT_EQ(load(*ds).size(), c.clouds);
	}
}

TEST(RTStructureSetReader, AppendsASecondContourItemOfTheSameROI)
{
	auto ds = structureSet();
	addRoi(*ds, 1, "twice");
	// First item: two points counted from 0, with colour 10, 20, 30.
	addContour(addRoiContour(*ds, 1, "10\\20\\30"), "POINT", 2, 6);
	// A second item for the same ROI. Its contour is appended after the first item's, and its
	// colour is the one kept.
	DcmItem& second = addRoiContour(*ds, 1, "40\\50\\60");
	addContour(second, "CLOSED_PLANAR", 3, 9, 50);
	OwningDataList const data = load(*ds);
	ASSERT_EQ(data.size(), 1u);
	PointCloud const& cloud = *clouds(data)[0];
	auto const* rt = cloud.components().get<RTStructureDataComponent>();
	ASSERT_NE(rt, nullptr);
	// The runs start at 0 and 2, since the first item added two points.
	EXPECT_EQ(rt->contours, (std::vector<Contour>{{0, 2, Contour::POINT}, {2, 3, Contour::CLOSED_PLANAR}}));
	EXPECT_EQ(rt->color, Vector3d(40 / 255.0, 50 / 255.0, 60 / 255.0));
	EXPECT_EQ(rt->contours[1].extractPoints(cloud).front(), Vector3d(50.5, 51.5, 52.5));
	EXPECT_EQ(rt->contours[0].extractPoints(cloud).front(), Vector3d(0.5, 1.5, 2.5));
}

TEST(RTStructureSetReader, TakesOnlyRTStructureSets)
{
	Dicom::RTStructureDatasetHandler const handler;
	// The display name is also what the plug-in test looks for among the default registry's
	// handlers.
	EXPECT_EQ(handler.displayName(), "RTStructure");
	std::shared_ptr<DcmDataset> rt = structureSet();
	auto ct = std::make_shared<DcmDataset>();
	ct->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
	// The null entry ends up in neither list. The CT dataset is left and the structure set is
	// taken.
	auto const [left, taken] = handler.selectDatasets({ct, nullptr, rt});
	EXPECT_EQ(left, (Dicom::DatasetHandler::Datasets{ct}));
	EXPECT_EQ(taken, (Dicom::DatasetHandler::Datasets{rt}));
}

namespace
{
	class RTStructureSetLoading : public testing::Test
	{
	protected:
		// Unloading before and after keeps plug-ins loaded by one test from carrying into the
		// next, so each test starts with none.
		void SetUp() override { PluginManager::get().unloadAll(); }
		void TearDown() override { PluginManager::get().unloadAll(); }

		ScopedSettingsStore store;
	};
}

TEST_F(RTStructureSetLoading, TheStartedPluginLoadsAnRTStructureSetAsPointClouds)
{
	std::filesystem::path const file = TestSupport::pydicomTestFile("rtstruct.dcm");
	TESSARON_REQUIRE_FILE(file);
	// Loads the plug-in library from the build tree. Its start-up must register the component and
	// the handler that are checked next.
	ASSERT_TRUE(PluginManager::get().load(std::string(TESSARON_BINARY_DIR) + "/lib/libTessaronDicom.so"));

	// Start-up made the component restorable and the handler a default of every new registry.
	auto component = DataComponentFactory::get().create("RTStructureDataComponent");
	ASSERT_NE(component, nullptr);
	EXPECT_NE(dynamic_cast<RTStructureDataComponent*>(component.get()), nullptr);
	std::vector<std::string> handlerNames;
	for (auto const& handler : std::unique_ptr<Dicom::IOD_Registry>(Dicom::IOD_Registry::createDefault())->createDatasetHandlers())
		handlerNames.push_back(handler->displayName());
	EXPECT_NE(std::find(handlerNames.begin(), handlerNames.end(), "RTStructure"), handlerNames.end());

	DicomAlgorithmFactory factory;
	// The file reader is found by its factory id and gets an empty input list. Its location is set
	// before compute runs.
	std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmFile", DataList());
	auto* reader = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
	ASSERT_NE(reader, nullptr);
	reader->setLocation(file.string());
	reader->compute();
	EXPECT_EQ(reader->status(), 0);
	OwningDataList const output = reader->takeOutput();
	// The output holds exactly these three entries, in this order, for pydicom's rtstruct.dcm.
	ASSERT_EQ(names(output), (std::vector<std::string>{"patient", "Isocenter 1", "Isocenter 2"}));
	std::vector<int> sizes;
	for (PointCloud* cloud : clouds(output))
	{
		ASSERT_NE(cloud, nullptr);
		ASSERT_NE(cloud->components().get<RTStructureDataComponent>(), nullptr);
		sizes.push_back(cloud->size());
	}
	// 17 points for the first ROI and a single point for each isocenter.
	EXPECT_EQ(sizes, (std::vector<int>{17, 1, 1}));

	// The loaded point clouds are what the writers take as RT structures.
	EXPECT_TRUE(DicomIOAlgorithmFile::createCompatible(output.dataListView(), nullptr));
}

TEST(RTStructureSetLoad, TessaronLoadPrintsThePointClouds)
{
	std::filesystem::path const file = TestSupport::pydicomTestFile("rtstruct.dcm");
	TESSARON_REQUIRE_FILE(file);
	// Runs the built application as a separate process, so the plug-in load and the printout are
	// checked as a user would see them.
	std::filesystem::path const app = std::filesystem::path(TESSARON_BINARY_DIR) / "bin" / "tessaron";
	TESSARON_REQUIRE_FILE(app);
	TestSupport::TempFolder folder("tessaron-rt");
	// Settings go to a file in a fresh temporary folder. AddressSanitizer leak detection is
	// switched off for the child process.
	TestSupport::ToolResult const r = TestSupport::runTool(
	    {app.string(), "--settings", (folder / "settings.json").string(), "--plugin",
	     std::string(TESSARON_BINARY_DIR) + "/lib/libTessaronDicom.so", "load", file.string()},
	    {"TCP_NODELAY=1", "ASAN_OPTIONS=detect_leaks=0"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// rfind at 0 is a starts-with test: the first line must report three items from this file.
	EXPECT_EQ(r.output.rfind("Loaded 3 items from " + file.string(), 0), 0u) << r.output;
	// Each of these words may appear anywhere in the printout.
	for (char const* text : {"POINT_CLOUD", "points: 17", "RTStructureDataComponent", "Dicom::TagStoreDataComponent"})
		EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
}
