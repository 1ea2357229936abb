// The registry's default tables: which IOD reads each SOP class (row by row, and who wins where
// the content test overlaps a class), which IOD each writer name builds, the order of the default
// extensions, and the IODs chosen for real files from Debian packages.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomIOD_GE.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>
#include <Dicom/MultiFrameImageIOD.h>
#include <Dicom/NuclearMedicineImageIOD.h>
#include <Dicom/PhilipsQLabIOD.h>
#include <Dicom/VolumetricImageIOD.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <typeindex>
#include <typeinfo>

#include <unistd.h>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::LoaderTest::Errors;

namespace
{
	/// The IOD class a lookup must give, by exact dynamic type.
	struct Expected
	{
		// Compared by exact dynamic type, so an IOD derived from one of the listed classes does
		// not match that class's entry.
		std::type_index type;
		char const* name;
	};

	template <class T>
	Expected expect(char const* name)
	{
		return Expected{std::type_index(typeid(T)), name};
	}

	// Gives "null" for no IOD, the listed name on an exact type match, and otherwise the
	// implementation's type name, so an unexpected class shows up in the failure message instead
	// of passing as a listed one.
	std::string nameOf(IOD const* iod)
	{
		if (!iod)
			return "null";
		// The order of these six entries does not matter: each test is an exact type equality, so
		// at most one can match.
		for (Expected const& e : {expect<MultiFrameImageIOD>("MultiFrameImageIOD"), expect<VolumetricImageIOD>("VolumetricImageIOD"),
		                          expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD"),
		                          expect<DicomGeSignaExciteIOD>("DicomGeSignaExciteIOD"),
		                          expect<NuclearMedicineImageIOD>("NuclearMedicineImageIOD"), expect<PhilipsQLabIOD>("PhilipsQLabIOD")})
			if (std::type_index(typeid(*iod)) == e.type)
				return e.name;
		// The text of typeid's name is implementation-defined; it only serves to make a mismatch
		// readable.
		return typeid(*iod).name();
	}

	/// A dataset with nothing but its SOP Class UID, and for `geContent` what the GE content
	/// test looks for.
	std::unique_ptr<DcmDataset> datasetOf(std::string const& sopClassUid, bool geContent = false)
	{
		auto dataset = std::make_unique<DcmDataset>();
		dataset->putAndInsertString(DCM_SOPClassUID, sopClassUid.c_str());
		// The model name and this private element of creator "GEMS_ACQU_01" together are what
		// geContent adds; no other row of the table sets it.
		if (geContent)
		{
			dataset->putAndInsertString(DCM_ManufacturerModelName, "SIGNA EXCITE");
			TestSupport::addPrivateElement(*dataset, 0x0019, "GEMS_ACQU_01", 0xD7, EVR_SS, "1");
		}
		return dataset;
	}

	// Each row builds a dataset with only its SOP Class UID, plus the GE content for the one
	// content-based row, and checks the IOD class, the class it reports and that nothing is
	// recorded; row 20 (index 19) is reused below without its content, so reordering the rows must
	// keep that index on the GE row.
	TEST(DefaultRegistrations, LoaderTableRowByRow)
	{
		struct Row
		{
			std::string sopClass;  // a class no row names for the content-based row
			bool geContent;
			Expected iod;
		};
		std::vector<Row> const rows{
		    {UID_SecondaryCaptureImageStorage, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_ComputedRadiographyImageStorage, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_DigitalXRayImageStorageForProcessing, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_DigitalXRayImageStorageForPresentation, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_DigitalIntraOralXRayImageStorageForPresentation, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_DigitalIntraOralXRayImageStorageForProcessing, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_UltrasoundImageStorage, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_UltrasoundMultiframeImageStorage, false, expect<MultiFrameImageIOD>("MultiFrameImageIOD")},
		    {UID_PositronEmissionTomographyImageStorage, false, expect<VolumetricImageIOD>("VolumetricImageIOD")},
		    {UID_CTImageStorage, false, expect<VolumetricImageIOD>("VolumetricImageIOD")},
		    {UID_MRImageStorage, false, expect<VolumetricImageIOD>("VolumetricImageIOD")},
		    {UID_EnhancedCTImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_EnhancedMRImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_EnhancedPETImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_XRay3DCraniofacialImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_XRay3DAngiographicImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {UID_MultiframeTrueColorSecondaryCaptureImageStorage, false, expect<EnhancedMultiFrameImageIOD>("EnhancedMultiFrameImageIOD")},
		    {"1.2.826.0.1.3680043.10.1011.14.1", true, expect<DicomGeSignaExciteIOD>("DicomGeSignaExciteIOD")},
		    {UID_NuclearMedicineImageStorage, false, expect<NuclearMedicineImageIOD>("NuclearMedicineImageIOD")},
		    {"1.2.840.113543.6.6.1.3.10002", false, expect<PhilipsQLabIOD>("PhilipsQLabIOD")},
		};
		// Guards the table's length, so a row dropped or added by mistake fails here instead of
		// silently shrinking the check.
		ASSERT_EQ(rows.size(), 22u);

		// Without the fall-back, a class without a row gives null instead of a volumetric IOD.
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		registry->setEnableFallbackLoader(false);
		for (std::size_t i = 0; i < rows.size(); ++i)
		{
			Row const& row = rows[i];
			// Rows are counted from 1 in the trace, so "row 20" is the GE row at index 19.
			SCOPED_TRACE(testing::Message() << "row " << i + 1 << ": " << row.sopClass);
			std::unique_ptr<DcmDataset> dataset = datasetOf(row.sopClass, row.geContent);
			ErrorRecorder recorder;
			Errors errors(recorder);
			// The registry is handed the caller's dataset, the recorder and a file name used in
			// its messages.
			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, &recorder, "row.dcm");
			EXPECT_EQ(nameOf(iod.get()), row.iod.name) << errors.describe();
			// A null IOD has already failed the name check above; skipping avoids dereferencing
			// it.
			if (!iod)
				continue;
			// The IOD reports the dataset's own UID, including the class no row names for the GE
			// row.
			EXPECT_EQ(iod->sopClassUid(), row.sopClass);
			// Pointer equality: the IOD refers to the caller's dataset object, not another one.
			EXPECT_EQ(iod->dataset(), dataset.get());
			EXPECT_TRUE(errors.errors.empty()) << errors.describe();
		}

		// Without the content the unknown class of the GE row has no row at all.
		std::unique_ptr<DcmDataset> plain = datasetOf(rows[19].sopClass);
		// Same registry with the fall-back still off, and no recorder at all: the result must be
		// null, not a volumetric IOD.
		EXPECT_EQ(registry->createLoaderIOD(*plain, nullptr, "plain.dcm"), nullptr);
	}

	// The fall-back stays enabled here; every dataset carries the GE content, so all classes but
	// Nuclear Medicine and the QLab class, RT Dose among them (which has no row of its own), must
	// go to the GE IOD.
	TEST(DefaultRegistrations, NuclearMedicineAndQLabAreAskedBeforeTheGeContentTestAndItBeforeAllOthers)
	{
		struct Case
		{
			std::string sopClass;
			char const* iod;
		};
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		for (Case const& c : {Case{UID_NuclearMedicineImageStorage, "NuclearMedicineImageIOD"},
		                      Case{PhilipsQLabIOD::privateSopClassUid, "PhilipsQLabIOD"},
		                      Case{UID_MRImageStorage, "DicomGeSignaExciteIOD"}, Case{UID_CTImageStorage, "DicomGeSignaExciteIOD"},
		                      Case{UID_SecondaryCaptureImageStorage, "DicomGeSignaExciteIOD"},
		                      Case{UID_EnhancedMRImageStorage, "DicomGeSignaExciteIOD"},
		                      Case{UID_MultiframeTrueColorSecondaryCaptureImageStorage, "DicomGeSignaExciteIOD"},
		                      Case{UID_RTDoseStorage, "DicomGeSignaExciteIOD"}})
		{
			SCOPED_TRACE(c.sopClass);
			std::unique_ptr<DcmDataset> dataset = datasetOf(c.sopClass, true);
			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, nullptr, "ge.dcm");
			EXPECT_EQ(nameOf(iod.get()), c.iod);
			// Whichever IOD wins, it still reports the dataset's SOP class, not one of its own.
			if (iod)
			{
				EXPECT_EQ(iod->sopClassUid(), c.sopClass);
			}
		}
	}

	// A set of `images` images, each with `slices` as its third size and spacing 0.5, 0.5 and 2.0,
	// tagged with `modality`; the writer selectors in the next test choose among their IODs by
	// these properties.
	std::unique_ptr<SharedImageSet> imageSet(Data::Modality modality, int images, int slices, int pixelType = ImageDescriptor::UShort)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
		{
			ImageDescriptor descriptor(pixelType, 4, 3, slices, 1);
			descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
			set->add(std::make_unique<SharedImage>(descriptor));
		}
		set->setModality(modality);
		return set;
	}

	// Writer names are exact strings: "Single-Frame" and "Single-Frame " (with a trailing space)
	// are two different rows with different answers to isMultiFrameIOD.
	TEST(DefaultRegistrations, WriterTableRowByRow)
	{
		struct Row
		{
			std::string name;
			bool isMultiFrame;
			std::function<std::unique_ptr<SharedImageSet>()> set;  // one the row's selector takes
			char const* iod;
			std::string sopClass;
		};
		std::vector<Row> const rows{
		    {"Enhanced Multi-Frame", true, [] { return imageSet(Data::CT, 1, 5); }, "EnhancedMultiFrameImageIOD", UID_EnhancedCTImageStorage},
		    {"Single-Frame", false, [] { return imageSet(Data::US, 2, 3); }, "MultiFrameImageIOD", UID_UltrasoundImageStorage},
		    {"Multi-Frame", false, [] { return imageSet(Data::MR, 1, 5); }, "VolumetricImageIOD", UID_MRImageStorage},
		    {"Single-Frame ", true, [] { return imageSet(Data::XRAY, 1, 1); }, "MultiFrameImageIOD", UID_ComputedRadiographyImageStorage},
		};
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		for (Row const& row : rows)
		{
			SCOPED_TRACE("'" + row.name + "'");
			// isMultiFrameIOD is answered from the name alone, before any image set is given.
			EXPECT_EQ(registry->isMultiFrameIOD(row.name), row.isMultiFrame);
			std::unique_ptr<SharedImageSet> set = row.set();
			DcmDataset dataset;
			// Each row gets a fresh empty dataset for the writer IOD to fill.
			std::unique_ptr<IOD> iod = registry->createWriterIOD(row.name, dataset, *set);
			EXPECT_EQ(nameOf(iod.get()), row.iod);
			if (iod)
			{
				EXPECT_EQ(iod->sopClassUid(), row.sopClass);
			}
		}

		// Offered newest first: the enhanced row, registered first, comes last.
		std::unique_ptr<SharedImageSet> volumes = imageSet(Data::XRAY, 2, 4);
		// Two X-ray images of four slices each are offered every writer except the trailing-space
		// "Single-Frame ", in this exact order.
		EXPECT_EQ(registry->availableWriterIODs(*volumes), (std::vector<std::string>{"Multi-Frame", "Single-Frame", "Enhanced Multi-Frame"}));
		std::unique_ptr<SharedImageSet> ultrasound = imageSet(Data::US, 1, 1, ImageDescriptor::UByte);
		// One one-slice ultrasound image of UByte pixels is offered only the trailing-space
		// "Single-Frame " and the enhanced row.
		EXPECT_EQ(registry->availableWriterIODs(*ultrasound), (std::vector<std::string>{"Single-Frame ", "Enhanced Multi-Frame"}));
		std::unique_ptr<SharedImageSet> ct = imageSet(Data::CT, 1, 5);
		// One CT image of five slices is offered no single-frame writer at all.
		EXPECT_EQ(registry->availableWriterIODs(*ct), (std::vector<std::string>{"Multi-Frame", "Enhanced Multi-Frame"}));
	}

	TEST(DefaultRegistrations, SevenDefaultExtensionsInTheirRunningOrder)
	{
		std::vector<std::string> const order{"General Equipment",
		                                     "VOI LUT",
		                                     "DICOM Overlays",
		                                     "Real World Value Mapping",
		                                     "EncryptedAttributesExtension",
		                                     "Source Info",
		                                     "Clinical Trial Subject"};
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		std::vector<std::string> names;
		// The cast to a const registry picks the const overload of extensions(), which hands out
		// const Extension pointers.
		for (Extension const* extension : static_cast<IOD_Registry const&>(*registry).extensions())
		{
			names.push_back(extension->name());
			// Every default extension must start enabled, not only be registered.
			EXPECT_TRUE(extension->enabled) << extension->name();
		}
		EXPECT_EQ(names, order);
	}

	// ---- Real files ----

	struct RealFile
	{
		char const* what;
		// Called inside the test; an empty or missing path means the material is absent on this
		// machine.
		std::function<std::filesystem::path()> locate;
		char const* iod;           // null: no row, the fall-back answers
		char const* sopClassName;  // the name the fall-back notice gives
	};

	std::filesystem::path pydicom(char const* name) { return TestSupport::pydicomTestFile(name); }

	/// nibabel's gzipped Enhanced MR, inflated into the build tree's material cache.
	std::filesystem::path enhancedMrFile()
	{
		// Returns an empty path, treated as missing material, when the nibabel folder is unknown,
		// the archive is absent or no gzip tool is found.
		std::filesystem::path const packed = TestSupport::nibabelDataDir() / "philips_mprage.dcm.gz";
		if (TestSupport::nibabelDataDir().empty() || !std::filesystem::exists(packed) || TestSupport::findTool("gzip").empty())
			return {};
		// The inflated file is kept in the material cache and reused by later runs, so gzip only
		// runs when it is absent.
		std::filesystem::path const target = TestSupport::materialCacheDir() / "vendor-philips_mprage.dcm";
		if (!std::filesystem::exists(target))
		{
			// Inflating into a name carrying the process id and renaming afterwards means another
			// process never finds a half-written target, and a failed gzip leaves no target
			// behind.
			std::filesystem::path const partial = target.string() + ".part" + std::to_string(::getpid());
			TestSupport::ToolResult const result =
			    TestSupport::runTool({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", packed.string(), partial.string()});
			if (result.exitCode != 0)
				return {};
			std::filesystem::rename(partial, target);
		}
		return target;
	}

	TEST(DefaultRegistrations, RealFilesAreReadByTheIodOfTheirRowOrTheFallBack)
	{
		std::vector<RealFile> const files{
		    {"CT", [] { return pydicom("CT_small.dcm"); }, "VolumetricImageIOD", nullptr},
		    {"MR", [] { return pydicom("MR_small.dcm"); }, "VolumetricImageIOD", nullptr},
		    {"MR, big endian", [] { return pydicom("MR_small_bigendian.dcm"); }, "VolumetricImageIOD", nullptr},
		    {"CR", [] { return pydicom("dicomdirtests/77654033/CR1/6154"); }, "MultiFrameImageIOD", nullptr},
		    {"SC", [] { return pydicom("SC_rgb_small_odd.dcm"); }, "MultiFrameImageIOD", nullptr},
		    {"US", [] { return pydicom("ExplVR_BigEnd.dcm"); }, "MultiFrameImageIOD", nullptr},
		    {"US multi-frame", [] { return TestSupport::octaveDicomFile("US-PAL-8-10x-echo.dcm"); }, "MultiFrameImageIOD", nullptr},
		    {"Enhanced MR", enhancedMrFile, "EnhancedMultiFrameImageIOD", nullptr},
		    {"XA", [] { return TestSupport::gdcmExampleFile(); }, nullptr, "XRayAngiographicImageStorage"},
		    {"RT Dose", [] { return pydicom("rtdose.dcm"); }, nullptr, "RTDoseStorage"},
		    {"RT Plan", [] { return pydicom("rtplan.dcm"); }, nullptr, "RTPlanStorage"},
		    {"RT Ion Plan", [] { return pydicom("ExplVR_LitEndNoMeta.dcm"); }, nullptr, "RTIonPlanStorage"},
		    {"RT Structure Set", [] { return pydicom("rtstruct.dcm"); }, nullptr, "RTStructureSetStorage"},
		    {"Comprehensive SR", [] { return pydicom("test-SR.dcm"); }, nullptr, "ComprehensiveSRStorage"},
		    {"Basic Text SR", [] { return pydicom("reportsi.dcm"); }, nullptr, "BasicTextSRStorage"},
		    {"SEG", [] { return pydicom("liver_1frame.dcm"); }, nullptr, "SegmentationStorage"},
		    {"ECG", [] { return pydicom("waveform_ecg.dcm"); }, nullptr, "TwelveLeadECGWaveformStorage"},
		};
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		for (RealFile const& file : files)
		{
			SCOPED_TRACE(file.what);
			std::filesystem::path const path = file.locate();
			// Missing material is reported as a failure, not a skip, and the loop goes on with the
			// remaining files.
			if (path.empty() || !std::filesystem::exists(path))
			{
				ADD_FAILURE() << file.what << ": material not on this machine (scripts/install-deps.sh provides it)";
				continue;
			}
			std::shared_ptr<DcmDataset> dataset = LoaderTest::readDataset(path);
			ErrorRecorder recorder;
			Errors errors(recorder);
			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, &recorder, path.string());
			if (file.iod)
			{
				EXPECT_EQ(nameOf(iod.get()), file.iod);
				// A file whose class has a row must load without any recorded notice.
				EXPECT_TRUE(errors.errors.empty()) << errors.describe();
				continue;
			}
			// Every class without a row is answered by the fall-back, which is always the
			// volumetric IOD.
			EXPECT_EQ(nameOf(iod.get()), "VolumetricImageIOD");
			// Exactly one notice: the fall-back warning, with its code, its type and its full text
			// checked below.
			ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
			Error const& notice = errors.errors.front();
			EXPECT_EQ(notice.code, Error::UnsupportedSopClass);
			EXPECT_EQ(notice.type, Error::Warning);
			// The notice names the class by the short name the file table gives, then the path, in
			// this fixed wording.
			EXPECT_EQ(notice.message, std::string("Unsupported dicom SOP (") + file.sopClassName + ") in " + path.string() +
			                              ". Using fall-back loader; result may be incomplete/invalid.");
		}
	}
}
