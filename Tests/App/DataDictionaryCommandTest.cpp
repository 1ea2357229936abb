// The command-line host with the DICOM plug-in reads the data dictionaries DCMDICTPATH names, as
// DCMTK always did; without it, the plug-in's built-in copy of DCMTK's default dictionary.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

TEST(DataDictionaryCommand, DictionariesNamedByDcmdictpathAreReadAndTheDefaultOnesOtherwise)
{
	TestSupport::TempFolder folder{"tessaron-dictionary"};
	TestSupport::writeSeries(TestSupport::SeriesSpec::ct(4, 4, 2), folder / "ct");
	// A keyword DCMTK's default files do not have.
	fs::path const extra = folder / "extra.dic";
	std::ofstream(extra) << "(4ffe,0f02)\tLO\tTessaronTestKeyword\t1\tDICOM\n";

	auto load = [&](std::vector<std::string> environment) {
		environment.push_back("TCP_NODELAY=1");
		return TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
		                             TESSARON_DICOM_PLUGIN, "load", (folder / "ct").string(), "--tag", "TessaronTestKeyword=x",
		                             "--tag", "PatientName=Doe^Jane"},
		                            environment);
	};
	std::string const named = std::string(DCM_DICT_ENVIRONMENT_VARIABLE) + "=" + DCM_DICT_DEFAULT_PATH + ":" + extra.string();
	auto const withExtra = load({named});
	EXPECT_EQ(withExtra.exitCode, 0) << withExtra.combined();

	for (std::string const& unnamed : {std::string("TESSARON_UNUSED=1"), std::string(DCM_DICT_ENVIRONMENT_VARIABLE) + "="})
	{
		auto const withDefault = load({unnamed});
		EXPECT_EQ(withDefault.exitCode, 2) << unnamed << "\n" << withDefault.combined();
		EXPECT_NE(withDefault.errorOutput.find("Unknown attribute keyword in Tags: TessaronTestKeyword ("), std::string::npos)
		    << unnamed << "\n" << withDefault.errorOutput;
	}
}
