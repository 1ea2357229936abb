// The command-line host with the DICOM plug-in loading a source series together with its
// segmentation: the image set first, then the label map on the same grid.

#include <Support/DicomFixtures.h>
#include <Support/SegmentationFixtures.h>
#include <Support/TestMaterial.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tessaron;

// The third frame's predicate holds only for x below 2, so segment 2 covers just part of its frame
// and a label map is more than whole slices.
TEST(TessaronLoadSegmentation, FolderGivesTheImagesAndALabelMap)
{
	TestSupport::TempFolder folder{"tessaron-load-seg"};
	TestSupport::SegmentationSpec spec;
	spec.source = TestSupport::SeriesSpec::ct(8, 6, 3);
	spec.segments = {{1, "Liver"}, {2, "Spleen"}};
	spec.frames = {{1, 0}, {1, 1}, {2, 2, [](int x, int) { return x < 2; }}};
	TestSupport::writeSeries(spec.source, folder / "study");
	TestSupport::writeSegmentation(spec, folder / "study" / "seg.dcm");

	// The settings file is never created in the folder, and `--json` makes the output the single
	// JSON document parsed below.
	auto const r = TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
	                                     TESSARON_DICOM_PLUGIN, "load", (folder / "study").string(), "--json"},
	                                    {"TCP_NODELAY=1"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const json = nlohmann::json::parse(r.output);
	EXPECT_EQ(json["status"], 0);
	// Checking the count first keeps a short list from being indexed at 0 and 1.
	ASSERT_EQ(json["items"].size(), 2u) << r.output;
	auto const& ct = json["items"][0];
	auto const& labelMap = json["items"][1];
	EXPECT_EQ(ct["modality"], "CT");
	EXPECT_EQ(labelMap["modality"], "LABEL");
	ASSERT_EQ(labelMap["images"].size(), 1u);
	EXPECT_EQ(labelMap["images"][0]["pixelType"], "uint8");
	EXPECT_EQ(labelMap["images"][0]["size"], ct["images"][0]["size"]);
	EXPECT_EQ(labelMap["images"][0]["spacing"], ct["images"][0]["spacing"]);
	// Only the first three rows of each matrix are compared, column by column; the 1e-9 tolerance
	// lets two equal geometries derived separately differ by rounding. The streamed row and column
	// name the entry that failed.
	for (int row = 0; row < 3; ++row)
		for (int column = 0; column < 4; ++column)
			EXPECT_NEAR(labelMap["images"][0]["matrix"][row][column].get<double>(),
			            ct["images"][0]["matrix"][row][column].get<double>(), 1e-9)
			    << row << "," << column;
	// Value 0 "Background" is expected although the spec lists only segments 1 and 2.
	EXPECT_EQ(labelMap["labels"], nlohmann::json::parse(R"([{"value":0,"name":"Background"},{"value":1,"name":"Liver"},)"
	                                                    R"({"value":2,"name":"Spleen"}])"));
	EXPECT_EQ(labelMap["sources"][0]["algorithm"], "DICOM.DicomIOAlgorithmFolder");
}
