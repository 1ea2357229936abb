// The writing road of the DICOM IO algorithm: a loaded series written to one file and to a folder
// and read back by the algorithm, user tags and references in the written files, refused targets,
// inputs without a writer, the datasets kept between runs, saves that hold a few slices at once,
// a folder written slice by slice compared with one written from datasets asked for first, a
// second save after the set changed, a 4D MR's source attributes, and an outside extension
// called one slice at a time.

#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomFileOutput.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDatasetHandler.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScriptedProgress.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (its header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using namespace WrittenFiles;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;
using Tessaron::TestSupport::firstText;

namespace
{
	bool hasFailure(DicomIoAlgorithm const& algorithm, Dicom::Error::Code code)
	{
		for (Dicom::Error const& e : algorithm.caughtErrors())
			if (e.code == code && e.type == Dicom::Error::Failure)
				return true;
		return false;
	}

	class DicomWrite : public testing::Test
	{
	protected:
		void SetUp() override
		{
			spec = SeriesSpec::ct(12, 10, 4);
			spec.pixelSpacing = {0.8, 0.6};
			spec.spacingBetweenSlices = 2.5;
			spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 30 * x - 20 * y + 100 * slice - 300; };
			spec.seedUids(11);
			TestSupport::writeSeries(spec, folder / "source");
			source = readImageSet(folder / "source");
			ASSERT_TRUE(source);
		}

		ScopedSettingsStore store;
		TempFolder folder{"tessaron-write"};
		SeriesSpec spec;
		std::unique_ptr<SharedImageSet> source;
	};
}

// Loaded series → algorithm in write mode with user tags and a reference to the source → one
// multi-frame file or a folder of slices → read back by the algorithm and by DCMTK.
TEST_F(DicomWrite, LoadedSeriesWritesToFileAndFolderAndReadsBack)
{
	struct Case
	{
		char const* what;
		bool folderFlag;
		char const* target;
		std::size_t files;
	};
	Case const cases[] = {{"one multi-frame file", false, "out/volume.dcm", 1}, {"folder of slices", true, "slices", 4}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		DicomIoAlgorithm writer(source.get(), {source.get()}, IoAlgorithm::Write, c.folderFlag);
		Properties config;
		config.setParam("compression", static_cast<int>(Dicom::Compression::JpegLsLossless));
		Properties* tags = config.subProperties("Tags", true);
		tags->setParam("InstitutionName", "Write Road Hospital");
		tags->setParam("SeriesDescription", "written by the algorithm");
		writer.configure(&config);
		std::filesystem::path const target = folder / c.target;
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		for (Dicom::Error const& e : writer.caughtErrors())
			EXPECT_NE(e.type, Dicom::Error::Failure) << e.message;

		std::vector<std::filesystem::path> const files =
		    c.folderFlag ? filesIn(target) : std::vector<std::filesystem::path>{target};
		ASSERT_EQ(files.size(), c.files);
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			DcmDataset& dataset = *format.getDataset();
			EXPECT_EQ(firstText(*format.getMetaInfo(), DCM_TransferSyntaxUID), "1.2.840.10008.1.2.4.80");
			EXPECT_EQ(firstText(dataset, DCM_InstitutionName), "Write Road Hospital");
			EXPECT_EQ(firstText(dataset, DCM_SeriesDescription), "written by the algorithm");
			DcmItem* series = nullptr;
			ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_ReferencedSeriesSequence, series, 0).good());
			EXPECT_EQ(firstText(*series, DCM_SeriesInstanceUID), spec.seriesInstanceUid);
			DcmItem* instance = nullptr;
			EXPECT_TRUE(series->findAndGetSequenceItem(DCM_ReferencedInstanceSequence, instance, 3).good());
			EXPECT_FALSE(series->findAndGetSequenceItem(DCM_ReferencedInstanceSequence, instance, 4).good());
		}

		auto readBack = readImageSet(target);
		ASSERT_TRUE(readBack);
		ASSERT_EQ(readBack->size(), 1);
		SharedImage const& image = *readBack->get(0);
		SharedImage const& expected = *source->get(0);
		ASSERT_EQ(image.descriptor().dimensions(), expected.descriptor().dimensions());
		EXPECT_LT((image.descriptor().spacing() - expected.descriptor().spacing()).cwiseAbs().maxCoeff(), 1e-4);
		EXPECT_LT((image.matrix() - expected.matrix()).cwiseAbs().maxCoeff(), 1e-4) << image.matrix() << "\n" << expected.matrix();
		ImageDescriptor const d = image.descriptor();
		for (int k = 0; k < d.slices; ++k)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					std::size_t const i = (static_cast<std::size_t>(k) * d.height + y) * d.width + x;
					ASSERT_EQ(image.mem()->valueDouble(i) / d.scale - d.shift, spec.modalityValue(x, y, k)) << x << "," << y << "," << k;
				}
	}
}

// Every refused target is a failure status with a recorded Failure, never success.
TEST_F(DicomWrite, UnwritableTargetsFailWithARecordedError)
{
	std::ofstream(folder / "plain-file") << "not a folder";
	std::filesystem::create_directories(folder / "existing-folder");
	struct Case
	{
		char const* what;
		bool folderFlag;
		std::string location;
		Dicom::Error::Code code;
		std::string filenameFormat = "";
		int status = -1;   ///< RefusedStatus: refused by configure, before anything is read
	};
	Case const cases[] = {
	    {"file below a regular file", false, (folder / "plain-file" / "sub" / "out.dcm").string(), Dicom::Error::Unexpected},
	    {"one file onto a folder", false, (folder / "existing-folder").string(), Dicom::Error::InvalidLocation},
	    {"slices into a regular file", true, (folder / "plain-file").string(), Dicom::Error::InvalidLocation},
	    {"unsupported scheme", false, "http://127.0.0.1:9/out.dcm", Dicom::Error::InvalidLocation},
	    {"PACS that does not answer", false, "pacs://127.0.0.1:9/NOBODY", Dicom::Error::ConnectionFailed},
	    // Would write two folders above the target; nothing may be made anywhere.
	    {"format leaving the folder", true, (folder / "a" / "b" / "out").string(), Dicom::Error::InvalidLocation,
	     "../../escaped$$", DicomIoAlgorithm::RefusedStatus},
	    {"format that does not parse", true, (folder / "a" / "b" / "out").string(), Dicom::Error::InvalidLocation, "A$0",
	     DicomIoAlgorithm::RefusedStatus},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		DicomIoAlgorithm writer(source.get(), IoAlgorithm::Write, c.folderFlag);
		Properties config;
		config.setParam("filenameFormat", c.filenameFormat);
		writer.configure(&config);
		EXPECT_EQ(writer.status(), c.status);
		writer.setLocation(c.location);
		writer.compute();
		EXPECT_EQ(writer.status(), c.status);
		EXPECT_TRUE(hasFailure(writer, c.code));
	}
	EXPECT_FALSE(std::filesystem::exists(folder / "a"));
}

// User attributes describe the object but never redefine its pixels, class, number or placement:
// those at the top level are refused with one Warning naming them and the files stay what the
// writer made; inside a sequence item the same attributes are written as given.
TEST_F(DicomWrite, UserTagsCannotRedefineTheImage)
{
	for (bool folderFlag : {false, true})
	{
		SCOPED_TRACE(folderFlag ? "folder" : "file");
		DicomIoAlgorithm writer(source.get(), IoAlgorithm::Write, folderFlag);
		Properties config;
		Properties* tags = config.subProperties("Tags", true);
		tags->setParam("Rows", "3");
		tags->setParam("0028,0011", "5");   // Columns, by its number
		tags->setParam("BitsAllocated", "8");
		tags->setParam("SOPClassUID", "1.2.840.10008.5.1.4.1.1.7");
		tags->setParam("TransferSyntaxUID", "1.2.840.10008.1.2.4.50");
		tags->setParam("InstitutionName", "Tag Hospital");
		tags->subProperties("IconImageSequence", true)->setParam("Rows", "4");
		writer.configure(&config);
		std::filesystem::path const target = folder / (folderFlag ? "tagged-slices" : "tagged.dcm");
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);

		std::vector<Dicom::Error> refusals;
		for (Dicom::Error const& e : writer.caughtErrors())
			if (e.code == Dicom::Error::UnsupportedValue && e.type == Dicom::Error::Warning)
				refusals.push_back(e);
		ASSERT_EQ(refusals.size(), 1u);
		for (char const* name : {"Rows", "0028,0011", "BitsAllocated", "SOPClassUID", "TransferSyntaxUID"})
			EXPECT_NE(refusals[0].message.find(name), std::string::npos) << name << ": " << refusals[0].message;
		EXPECT_EQ(refusals[0].message.find("InstitutionName"), std::string::npos);

		std::vector<std::filesystem::path> const files = folderFlag ? filesIn(target) : std::vector<std::filesystem::path>{target};
		ASSERT_EQ(files.size(), folderFlag ? 4u : 1u);
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			DcmDataset& dataset = *format.getDataset();
			EXPECT_EQ(firstText(dataset, DCM_Rows), "12");
			EXPECT_EQ(firstText(dataset, DCM_Columns), "10");
			EXPECT_EQ(firstText(dataset, DCM_BitsAllocated), "16");
			EXPECT_NE(firstText(dataset, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.7");
			EXPECT_FALSE(dataset.tagExists(DCM_TransferSyntaxUID));
			EXPECT_EQ(firstText(*format.getMetaInfo(), DCM_TransferSyntaxUID), "1.2.840.10008.1.2");
			EXPECT_EQ(firstText(dataset, DCM_InstitutionName), "Tag Hospital");
			DcmItem* icon = nullptr;
			ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_IconImageSequence, icon, 0).good());
			EXPECT_EQ(firstText(*icon, DCM_Rows), "4");
		}
		expectReadsBackEqual(target.string(), *source);
	}
}

// The frame of reference of written image and Segmentation datasets: a referenced image set's
// when the data has none of its own (without the warning about a different one), otherwise one
// new frame shared by all files of the export.
TEST_F(DicomWrite, FrameOfReferenceComesFromTheReferenceElseOneNewForAll)
{
	// The source's pixels and geometry without any DICOM metadata.
	SharedImage const& loaded = *source->get(0);
	auto image = std::make_unique<SharedImage>(loaded.descriptor());
	for (std::size_t v = 0; v < loaded.descriptor().valueCount(); ++v)
		image->mem()->setValueDouble(v, loaded.mem()->valueDouble(v));
	image->setMatrix(loaded.matrix());
	image->setModality(source->modality());
	SharedImageSet plain(std::move(image));
	plain.setModality(source->modality());

	ImageDescriptor labels = loaded.descriptor();
	labels.pixelType = ImageDescriptor::UByte;
	labels.channels = 1;
	auto labelImage = std::make_unique<SharedImage>(labels);
	for (std::size_t v = 0; v < labels.valueCount(); ++v)
		labelImage->mem()->setValueDouble(v, v % 3 == 0 ? 1.0 : 0.0);
	labelImage->setMatrix(loaded.matrix());
	labelImage->setModality(Data::LABEL);
	SharedImageSet labelMap(std::move(labelImage));
	labelMap.setModality(Data::LABEL);

	struct Case
	{
		char const* what;
		SharedImageSet* data;
		bool folderFlag;
		bool referenced;
		std::size_t files;
	};
	Case const cases[] = {{"image file with reference", &plain, false, true, 1},
	                      {"image slices with reference", &plain, true, true, 4},
	                      {"image slices without reference", &plain, true, false, 4},
	                      {"segmentation with reference", &labelMap, false, true, 1},
	                      {"segmentation without reference", &labelMap, false, false, 1}};
	std::set<std::string> generated;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::vector<SharedImageSet*> references;
		if (c.referenced)
			references.push_back(source.get());
		DicomIoAlgorithm writer(DataList{c.data}, references, IoAlgorithm::Write, c.folderFlag, nullptr);
		std::filesystem::path const target = folder / "frames" / std::to_string(&c - cases) / (c.folderFlag ? "slices" : "one.dcm");
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		for (Dicom::Error const& e : writer.caughtErrors())
			EXPECT_FALSE(e.tag == Dicom::TagProxy(DCM_FrameOfReferenceUID)) << e.message;

		std::vector<std::filesystem::path> const files = c.folderFlag ? filesIn(target) : std::vector<std::filesystem::path>{target};
		ASSERT_EQ(files.size(), c.files);
		std::set<std::string> frames;
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			frames.insert(firstText(*format.getDataset(), DCM_FrameOfReferenceUID));
			EXPECT_TRUE(format.getDataset()->tagExists(DCM_PositionReferenceIndicator));
		}
		ASSERT_EQ(frames.size(), 1u);
		std::string const frame = *frames.begin();
		if (c.referenced)
			EXPECT_EQ(frame, spec.frameOfReferenceUid);
		else
		{
			EXPECT_FALSE(frame.empty());
			EXPECT_NE(frame, spec.frameOfReferenceUid);
			EXPECT_TRUE(generated.insert(frame).second) << "two exports share " << frame;
		}
	}
}

// Inputs the road cannot convert as one kind: nothing is written and the status says there was
// nothing; a label map with no segment gives nothing either, without the "same time" message.
TEST_F(DicomWrite, InputsWithoutAWriterWriteNothing)
{
	auto emptyLabelMap = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UByte, 4, 4)));
	emptyLabelMap->setModality(Data::LABEL);
	PointCloud cloud(3);
	PointCloud structure(3);
	structure.components().getOrCreate<Dicom::RTStructureDataComponent>();
	struct Case
	{
		char const* what;
		DataList data;
		bool mixed;   // the "same time" message is logged
	};
	Case const cases[] = {
	    {"label map without segments", DataList{emptyLabelMap.get()}, false},
	    {"RT structure and image", DataList{&structure, source.get()}, true},
	    {"label map and image", DataList{emptyLabelMap.get(), source.get()}, true},
	    {"point cloud without RT structure data", DataList{&cloud}, true},
	    {"nothing", DataList(), true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		CapturingLogSink log;
		DicomIoAlgorithm writer(c.data, {}, IoAlgorithm::Write, false, nullptr);
		std::filesystem::path const target = folder / "nothing.dcm";
		writer.setLocation(target.string());
		writer.compute();
		EXPECT_EQ(writer.status(), 2);
		EXPECT_FALSE(std::filesystem::exists(target));
		EXPECT_EQ(log.count(Log::Error, "DICOM", "DicomIoAlgorithm cannot export labelmaps, rtstructs and/or images at the same time."),
		          c.mixed ? 1 : 0);
	}
}

// A label map over the loaded series becomes one Segmentation, RT structure point clouds one RT
// Structure Set; the algorithm reads each back as what was written.
TEST_F(DicomWrite, LabelMapsAndRTStructuresWriteAndReadBack)
{
	ImageDescriptor descriptor = source->get(-1)->descriptor();
	descriptor.pixelType = ImageDescriptor::UByte;
	descriptor.channels = 1;
	auto image = std::make_unique<SharedImage>(descriptor);
	auto* bytes = dynamic_cast<TypedImage<unsigned char>*>(image->mem());
	ASSERT_TRUE(bytes);
	std::size_t const voxels = static_cast<std::size_t>(descriptor.width) * descriptor.height * descriptor.slices;
	for (std::size_t i = 0; i < voxels; ++i)
		bytes->pointer()[i] = static_cast<unsigned char>((i % 7 == 0) ? 1 : (i % 5 == 0 ? 2 : 0));
	image->setMatrix(source->get(-1)->matrix());
	image->setModality(Data::LABEL);
	SharedImageSet labelMap(std::move(image));
	labelMap.setModality(Data::LABEL);

	DicomIoAlgorithm segWriter(&labelMap, {}, IoAlgorithm::Write, false);
	segWriter.setLocation((folder / "seg.dcm").string());
	segWriter.compute();
	ASSERT_EQ(segWriter.status(), 0);
	std::unique_ptr<SharedImageSet> back = readImageSet(folder / "seg.dcm");
	ASSERT_TRUE(back);
	EXPECT_EQ(back->modality(), Data::LABEL);
	auto const* backBytes = dynamic_cast<TypedImage<unsigned char> const*>(back->get(-1)->mem());
	ASSERT_TRUE(backBytes);
	ASSERT_EQ(back->get(-1)->descriptor().slices, descriptor.slices);
	EXPECT_TRUE(std::equal(bytes->pointer(), bytes->pointer() + voxels, backBytes->pointer()));
	EXPECT_TRUE(back->get(-1)->matrix().isApprox(labelMap.get(-1)->matrix(), 1e-6));

	using Contour = Dicom::RTStructureDataComponent::Contour;
	PointCloud structure(0, 0, "Outline");
	structure.setName("Outline");
	structure.setPoints({{0, 0, 5}, {4, 0, 5}, {4, 3, 5}, {0, 3, 5}});
	auto* rt = structure.components().getOrCreate<Dicom::RTStructureDataComponent>();
	rt->contours = {{0, 4, Contour::CLOSED_PLANAR}};
	rt->color = Vector3d(0, 1, 0);
	rt->referencedFrameOfReferenceUID = "1.2.826.0.1.3680043.8.498.31";

	DicomIoAlgorithm rtWriter(DataList{&structure}, {}, IoAlgorithm::Write, false, nullptr);
	rtWriter.setLocation((folder / "rt.dcm").string());
	rtWriter.compute();
	ASSERT_EQ(rtWriter.status(), 0);
	// The plug-in registers the RT structure handler at start-up; read with the handler itself.
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile((folder / "rt.dcm").string().c_str()).good());
	OwningDataList output = Dicom::RTStructureDatasetHandler().loadFromDataset(*file.getDataset(), nullptr, nullptr);
	ASSERT_EQ(output.size(), 1u);
	auto* cloud = dynamic_cast<PointCloud*>(output[0]);
	ASSERT_TRUE(cloud);
	EXPECT_EQ(cloud->name(), "Outline");
	EXPECT_EQ(cloud->points(), structure.points());
	auto const* backRt = cloud->components().get<Dicom::RTStructureDataComponent>();
	ASSERT_TRUE(backRt);
	// A structure made here is numbered by its position, and keeps that number from now on.
	Dicom::RTStructureDataComponent expected = *rt;
	expected.roiNumber = 0;
	EXPECT_EQ(*backRt, expected);
}

// A missing referenced file is a warning and the rest is still written; a second run saves the
// same datasets without converting the input again.
TEST_F(DicomWrite, MissingReferencedFileWarnsAndDatasetsSurviveARun)
{
	CapturingLogSink log;
	DicomIoAlgorithm writer(source.get(), {}, IoAlgorithm::Write, true);
	std::string const missing = (folder / "missing.dcm").string();
	std::string const present = filesIn(folder / "source").front().string();
	writer.setReferencedFiles({missing, present});
	writer.setLocation((folder / "first").string());
	writer.compute();
	EXPECT_EQ(writer.status(), 0);
	std::string const warning = "Could not add file as a reference because it cannot be loaded: " + missing;
	auto const errors = writer.caughtErrors();
	auto const found = std::find_if(errors.begin(), errors.end(), [&](Dicom::Error const& e) { return e.message == warning; });
	ASSERT_NE(found, errors.end());
	EXPECT_EQ(found->code, Dicom::Error::LoadFailed);
	EXPECT_EQ(found->type, Dicom::Error::Warning);
	// Logged by the summary of the conversion, not again by the summary after saving.
	EXPECT_EQ(log.count(Log::Warn, "DICOM", warning), 1);

	writer.setLocation((folder / "second").string());
	writer.compute();
	EXPECT_EQ(writer.status(), 0);
	EXPECT_TRUE(writer.caughtErrors().empty());

	auto const first = filesIn(folder / "first");
	auto const second = filesIn(folder / "second");
	ASSERT_EQ(first.size(), 4u);
	ASSERT_EQ(second.size(), 4u);
	for (std::size_t i = 0; i < first.size(); ++i)
	{
		DcmFileFormat a, b;
		ASSERT_TRUE(a.loadFile(first[i].c_str()).good());
		ASSERT_TRUE(b.loadFile(second[i].c_str()).good());
		EXPECT_EQ(firstText(*a.getDataset(), DCM_SOPInstanceUID), firstText(*b.getDataset(), DCM_SOPInstanceUID));
		DcmItem* series = nullptr;
		ASSERT_TRUE(a.getDataset()->findAndGetSequenceItem(DCM_ReferencedSeriesSequence, series, 0).good());
		EXPECT_EQ(firstText(*series, DCM_SeriesInstanceUID), spec.seriesInstanceUid);
	}
}

// Several image sets: only the first is written, and the log says so.
TEST_F(DicomWrite, OnlyTheFirstOfSeveralImageSetsIsWritten)
{
	auto second = readImageSet(folder / "source");
	ASSERT_TRUE(second);
	CapturingLogSink log;
	DicomIoAlgorithm writer({source.get(), second.get()}, {}, IoAlgorithm::Write, true);
	writer.setLocation((folder / "out").string());
	writer.compute();
	EXPECT_EQ(writer.status(), 0);
	EXPECT_EQ(log.count(Log::Error, "DICOM",
	                    "DicomIoAlgorithm can only export multiple labelmaps at once, but not multiple images. Only the first "
	                    "image will be used."),
	          1);
	EXPECT_EQ(filesIn(folder / "out").size(), 4u);
}

// What identifies each instance or gives the stored values and the geometry their meaning is the
// writer's: a user value for it is refused with a Warning naming it and the files keep what the
// writer made. SOP Instance UID is the user's only for a single instance; the Frame of Reference
// UID belongs to the whole set and reaches every file.
TEST_F(DicomWrite, UserTagsCannotRedefineInstancesValuesOrGeometry)
{
	struct Refused
	{
		char const* name;
		char const* value;
		DcmTagKey tag;
	};
	Refused const refused[] = {
	    {"PlanarConfiguration", "1", DCM_PlanarConfiguration},
	    {"RescaleSlope", "2", DCM_RescaleSlope},
	    {"0028,1052", "5", DCM_RescaleIntercept},
	    {"RescaleType", "OD", DCM_RescaleType},
	    {"PixelSpacing", "9\\9", DCM_PixelSpacing},
	    {"MediaStorageSOPInstanceUID", "1.2.3.5", DCM_MediaStorageSOPInstanceUID},
	    {"DimensionOrganizationUID", "1.2.3.6", DCM_DimensionOrganizationUID},
	};
	for (bool folderFlag : {false, true})
	{
		SCOPED_TRACE(folderFlag ? "folder" : "file");
		DicomIoAlgorithm writer(source.get(), IoAlgorithm::Write, folderFlag);
		Properties config;
		Properties* tags = config.subProperties("Tags", true);
		for (Refused const& r : refused)
			tags->setParam(r.name, r.value);
		tags->setParam("SOPInstanceUID", "1.2.3.4");
		tags->setParam("FrameOfReferenceUID", "1.2.3.77");
		// The thickness is the source's to tell, and the user's to mend: it is written.
		tags->setParam("SliceThickness", "7");
		writer.configure(&config);
		std::filesystem::path const target = folder / (folderFlag ? "defined-slices" : "defined.dcm");
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);

		std::vector<std::string> warnings;
		for (Dicom::Error const& e : writer.caughtErrors())
			if (e.code == Dicom::Error::UnsupportedValue && e.type == Dicom::Error::Warning)
				warnings.push_back(e.message);
		std::sort(warnings.begin(), warnings.end());
		ASSERT_EQ(warnings.size(), folderFlag ? 2u : 1u);
		for (Refused const& r : refused)
			EXPECT_NE(warnings[0].find(r.name), std::string::npos) << r.name << ": " << warnings[0];
		EXPECT_EQ(warnings[0].find(" SOPInstanceUID"), std::string::npos) << warnings[0];
		if (folderFlag)
		{
			EXPECT_EQ(warnings[1], "These user attributes identify one instance and were not written to the 4 instances: SOPInstanceUID");
		}

		std::vector<std::filesystem::path> const files = folderFlag ? filesIn(target) : std::vector<std::filesystem::path>{target};
		ASSERT_EQ(files.size(), folderFlag ? 4u : 1u);
		std::set<std::string> instances;
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			DcmDataset& dataset = *format.getDataset();
			for (Refused const& r : refused)
			{
				EXPECT_NE(firstText(dataset, r.tag), r.value) << r.name;
				EXPECT_NE(firstText(*format.getMetaInfo(), r.tag), r.value) << r.name;
			}
			instances.insert(firstText(dataset, DCM_SOPInstanceUID));
			EXPECT_EQ(firstText(*format.getMetaInfo(), DCM_MediaStorageSOPInstanceUID), firstText(dataset, DCM_SOPInstanceUID));
			EXPECT_EQ(firstText(dataset, DCM_FrameOfReferenceUID), "1.2.3.77");
			EXPECT_EQ(firstText(dataset, DCM_SliceThickness), "7");
		}
		ASSERT_EQ(instances.size(), files.size());
		EXPECT_EQ(instances.count("1.2.3.4"), folderFlag ? 0u : 1u);
		expectReadsBackEqual(target.string(), *source);
	}
}

// The written window is the one the source had, in modality values whatever the rescale of the
// stored pixels (a LINEAR pair as its exact equivalent); a source without a window and a colour
// image get none, so that a viewer picks its own rather than a window nobody set.
TEST_F(DicomWrite, WindowIsWrittenOnlyWhereTheSourceHadOne)
{
	SeriesSpec windowed = SeriesSpec::ct(6, 5, 2);
	windowed.rescaleSlope = 2.0;
	windowed.rescaleIntercept = -1024.0;
	windowed.extra = [](DcmDataset& d, int) {
		d.putAndInsertString(DCM_WindowCenter, "40");
		d.putAndInsertString(DCM_WindowWidth, "400");
		d.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
	};
	windowed.seedUids(12);
	TestSupport::writeSeries(windowed, folder / "windowed");

	struct Case
	{
		char const* what;
		std::filesystem::path source;
		char const* center;    // null: no window written
		char const* width;
		std::vector<bool> roads;    // folder flags: colour has no writer for slices
	};
	Case const cases[] = {
	    {"CT with slope 2, intercept -1024 and a window", folder / "windowed", "40", "400", {false, true}},
	    {"MR_small with a LINEAR window", TestSupport::pydicomTestFile("MR_small.dcm"), "599.5", "1599", {false, true}},
	    {"CT_small without a window", TestSupport::pydicomTestFile("CT_small.dcm"), nullptr, nullptr, {false, true}},
	    {"RGB", TestSupport::pydicomTestFile("SC_rgb_small_odd.dcm"), nullptr, nullptr, {false}},
	};
	for (Case const& c : cases)
	{
		TESSARON_REQUIRE_FILE(c.source);
		std::unique_ptr<SharedImageSet> set = readImageSet(c.source);
		ASSERT_TRUE(set) << c.what;
		for (bool folderFlag : c.roads)
		{
			SCOPED_TRACE(std::string(c.what) + (folderFlag ? ", folder" : ", file"));
			DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, folderFlag);
			std::filesystem::path const target =
			    folder / "windows" / std::to_string(&c - cases) / (folderFlag ? "slices" : "one.dcm");
			writer.setLocation(target.string());
			writer.compute();
			std::string errors;
			for (Dicom::Error const& e : writer.caughtErrors())
				errors += e.message + "\n";
			ASSERT_EQ(writer.status(), 0) << errors;
			std::vector<std::filesystem::path> const files = folderFlag ? filesIn(target) : std::vector<std::filesystem::path>{target};
			ASSERT_FALSE(files.empty());
			for (auto const& file : files)
			{
				DcmFileFormat format;
				ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
				DcmDataset& dataset = *format.getDataset();
				if (!c.center)
				{
					EXPECT_FALSE(dataset.tagExists(DCM_WindowCenter, OFTrue)) << file;
					EXPECT_FALSE(dataset.tagExists(DCM_WindowWidth, OFTrue)) << file;
					EXPECT_FALSE(dataset.tagExists(DCM_VOILUTFunction, OFTrue)) << file;
					continue;
				}
				// An enhanced object has them in its shared functional group.
				auto const anywhere = [&dataset](DcmTagKey const& tag) {
					OFString text;
					dataset.findAndGetOFStringArray(tag, text, OFTrue);
					return std::string(text.c_str());
				};
				EXPECT_EQ(anywhere(DCM_WindowCenter), c.center) << file;
				EXPECT_EQ(anywhere(DCM_WindowWidth), c.width) << file;
				EXPECT_EQ(anywhere(DCM_VOILUTFunction), "LINEAR_EXACT") << file;
			}
		}
	}
}

namespace
{
	/// Bytes the process holds on the heap now (the sanitizer's count in a sanitized build).
	std::size_t heapInUse()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		return __sanitizer_get_current_allocated_bytes();
#else
		struct mallinfo2 const info = mallinfo2();
		return info.uordblks + info.hblkhd;
#endif
	}

	/// Samples the heap at every report and poll of the algorithm's tasks.
	class HeapWatchingProgress : public ScriptedProgress
	{
	public:
		std::size_t peak() const { return m_peak; }

	protected:
		void taskStarted(Task const& task) override
		{
			sample();
			ScriptedProgress::taskStarted(task);
		}
		void taskChanged(Task const& task) override
		{
			sample();
			ScriptedProgress::taskChanged(task);
		}
		void polled() const override
		{
			sample();
			ScriptedProgress::polled();
		}

	private:
		void sample() const
		{
			std::size_t const now = heapInUse();
			std::size_t seen = m_peak.load();
			while (now > seen && !m_peak.compare_exchange_weak(seen, now))
			{
			}
		}

		mutable std::atomic<std::size_t> m_peak{0};
	};

	/// A CT volume of `slices` slices of `side` x `side` 16-bit values, each slice with its own values.
	std::unique_ptr<SharedImageSet> patternedVolume(int side, int slices)
	{
		ImageDescriptor descriptor(ImageDescriptor::Short, side, side, slices);
		descriptor.setSpacing(Vector3d(0.7, 0.7, 1.5), true);
		auto image = std::make_unique<SharedImage>(descriptor);
		auto* values = static_cast<std::int16_t*>(image->mem()->data());
		for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
			values[i] = static_cast<std::int16_t>((i * 7919) % 3001 - 1000);
		image->setModality(Data::CT);
		auto set = std::make_unique<SharedImageSet>(std::move(image));
		set->setModality(Data::CT);
		return set;
	}

	/// A CT volume of `slices` slices of 512 x 512, large enough to take the writer threads' roads.
	std::unique_ptr<SharedImageSet> largeSlices(int slices)
	{
		return patternedVolume(512, slices);
	}
}

// A folder save builds, encodes and writes a few slices at a time and lets each go once its file
// is written: while it runs, the heap never holds the pixels of more than a few slices per writer
// thread beyond what it held before. Encoders run on one writer per processor, each holding a
// slice and its encoded copy; the set is twice that bound. Uncompressed files are written from
// the image's memory: not one slice is copied, and the heap holds less than a slice beyond the
// output buffers of the writers writing at once (the file's gathered small pieces and DCMTK's
// write cache), which all writers hold together whenever the machine is busy.
TEST_F(DicomWrite, FolderSaveHoldsTheSlicesOfOnlyAFewFilesAtOnce)
{
	std::size_t const writers = std::max(4u, std::thread::hardware_concurrency());
	std::size_t const bound = 2 * writers + 4;
	int const slices = static_cast<int>(2 * bound);
	constexpr std::size_t sliceBytes = 512 * 512 * 2;
	std::unique_ptr<SharedImageSet> const set = largeSlices(slices);
	for (Dicom::Compression const compression : {Dicom::Compression::LittleEndianImplicit, Dicom::Compression::JpegLsLossless})
	{
		SCOPED_TRACE(static_cast<int>(compression));
		std::filesystem::path const target = folder / ("large" + std::to_string(static_cast<int>(compression)));
		HeapWatchingProgress progress;
		{
			DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
			Properties config;
			config.setParam("compression", static_cast<int>(compression));
			writer.configure(&config);
			writer.setProgress(&progress);
			writer.setLocation(target.string());
			std::size_t const before = heapInUse();
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
			std::size_t const held = progress.peak() > before ? progress.peak() - before : 0;
			std::size_t const outputBuffers =
			    static_cast<std::size_t>(Dicom::ExportDetail::writerThreads(slices, EXS_LittleEndianImplicit)) * Dicom::fileWriteBufferBytes;
			std::size_t const limit =
			    compression == Dicom::Compression::LittleEndianImplicit ? outputBuffers + sliceBytes : bound * sliceBytes;
			EXPECT_LT(held, limit) << held / sliceBytes << " slices held";
		}
		EXPECT_EQ(filesIn(target).size(), static_cast<std::size_t>(slices));
	}
}

// Besides the slices in flight, a folder save holds only what it keeps of each written file (its
// attributes, encoded): not a dataset and a writer object per slice. Many tiny slices make that
// difference show; the bound allows a few kilobytes per slice.
TEST_F(DicomWrite, FolderSaveHoldsNoDatasetPerSliceWhileItWrites)
{
	constexpr int slices = 600;
	constexpr std::size_t perSlice = 4096;
	ImageDescriptor descriptor(ImageDescriptor::Short, 4, 4, slices);
	descriptor.setSpacing(Vector3d(0.7, 0.7, 1.5), true);
	auto image = std::make_unique<SharedImage>(descriptor);
	image->setModality(Data::CT);
	SharedImageSet set(std::move(image));
	set.setModality(Data::CT);

	HeapWatchingProgress progress;
	DicomIoAlgorithm writer(&set, IoAlgorithm::Write, true);
	writer.setProgress(&progress);
	writer.setLocation((folder / "tiny").string());
	std::size_t const before = heapInUse();
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	std::size_t const held = progress.peak() > before ? progress.peak() - before : 0;
	EXPECT_LT(held, slices * perSlice) << held / slices << " bytes per slice held";
	EXPECT_EQ(filesIn(folder / "tiny").size(), static_cast<std::size_t>(slices));
}

// A folder save writes 16-bit uncompressed slices from the image's own memory (8-bit ones are
// copied, odd lengths padded): every sample of every slice arrives in each byte order, 16-bit
// samples as OW.
TEST_F(DicomWrite, FolderSaveWritesEverySampleOfEachSliceInEveryByteOrder)
{
	struct Case
	{
		char const* name;
		int pixelType, width, height;
	};
	for (Case const& c : {Case{"8-bit", ImageDescriptor::UByte, 6, 4}, Case{"8-bit odd", ImageDescriptor::UByte, 3, 3},
	                      Case{"16-bit signed", ImageDescriptor::Short, 5, 3}, Case{"16-bit unsigned", ImageDescriptor::UShort, 4, 4}})
		for (Dicom::Compression const compression : {Dicom::Compression::LittleEndianImplicit, Dicom::Compression::LittleEndianExplicit,
		                                             Dicom::Compression::BigEndianExplicit})
		{
			SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(compression)));
			constexpr int slices = 5;
			ImageDescriptor descriptor(c.pixelType, c.width, c.height, slices);
			descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
			auto image = std::make_unique<SharedImage>(descriptor);
			int const top = c.pixelType == ImageDescriptor::UByte ? 251 : 30011;
			for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
				image->mem()->setValueDouble(i, static_cast<double>((i * 7919) % static_cast<std::size_t>(top)));
			image->setModality(Data::CT);
			SharedImageSet set(std::move(image));
			set.setModality(Data::CT);

			std::filesystem::path const target = folder / (std::string(c.name) + std::to_string(static_cast<int>(compression)));
			ASSERT_EQ(saveWith(set, target, true, compression), 0);

			std::vector<std::filesystem::path> const files = filesIn(target);
			ASSERT_EQ(files.size(), static_cast<std::size_t>(slices));
			std::size_t const perSlice = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
			for (std::size_t k = 0; k < files.size(); ++k)
			{
				DcmFileFormat format;
				ASSERT_TRUE(format.loadFile(files[k].c_str()).good()) << files[k];
				DcmElement* element = nullptr;
				ASSERT_TRUE(format.getDataset()->findAndGetElement(DCM_PixelData, element).good());
				bool const bytes8 = c.pixelType == ImageDescriptor::UByte;
				if (!bytes8)
				{
					EXPECT_EQ(element->getVR(), EVR_OW) << files[k];
				}
				MemImage const& memory = *set.get(0)->mem();
				for (std::size_t i = 0; i < perSlice; ++i)
				{
					double const expected = memory.valueDouble(k * perSlice + i);
					double written = 0.0;
					if (bytes8)
					{
						Uint8 const* bytes = nullptr;
						ASSERT_TRUE(format.getDataset()->findAndGetUint8Array(DCM_PixelData, bytes).good() && bytes);
						written = bytes[i];
					}
					else
					{
						Uint16 const* words = nullptr;
						ASSERT_TRUE(format.getDataset()->findAndGetUint16Array(DCM_PixelData, words).good() && words);
						written = c.pixelType == ImageDescriptor::Short ? static_cast<Sint16>(words[i]) : words[i];
					}
					ASSERT_EQ(written, expected) << files[k] << " sample " << i;
				}
			}
		}
}

// The values every file of a set shares are fixed before the first file is written, whatever
// the order in which the writer threads finish: one Study, Series and Frame of Reference UID,
// and Instance Numbers 1 to N in the order of the file names; every instance is its own.
TEST_F(DicomWrite, EveryFileOfAStreamedSaveSharesTheSetsValues)
{
	std::unique_ptr<SharedImageSet> const set = largeSlices(24);
	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
	std::filesystem::path const target = folder / "shared";
	writer.setLocation(target.string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);

	std::vector<std::filesystem::path> const files = filesIn(target);
	ASSERT_EQ(files.size(), 24u);
	std::set<std::string> studies, series, frames, instances;
	std::vector<double> positions;
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(files[i].c_str()).good()) << files[i];
		DcmDataset& dataset = *format.getDataset();
		studies.insert(firstText(dataset, DCM_StudyInstanceUID));
		series.insert(firstText(dataset, DCM_SeriesInstanceUID));
		frames.insert(firstText(dataset, DCM_FrameOfReferenceUID));
		instances.insert(firstText(dataset, DCM_SOPInstanceUID));
		EXPECT_EQ(firstText(dataset, DCM_InstanceNumber), std::to_string(i + 1)) << files[i];
		Float64 z = 0.0;
		EXPECT_TRUE(dataset.findAndGetFloat64(DCM_ImagePositionPatient, z, 2).good());
		positions.push_back(z);
	}
	EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
	EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());
	EXPECT_EQ(studies.size(), 1u);
	EXPECT_EQ(series.size(), 1u);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_FALSE(frames.begin()->empty());
	EXPECT_EQ(instances.size(), files.size());
}

// Who asks for the datasets gets every one with its pixel data, and a save then writes exactly
// those; a second save of a streamed set writes the same instances again.
TEST_F(DicomWrite, DatasetsAskedForHoldTheirPixelsAndStreamedInstancesSurviveARun)
{
	std::unique_ptr<SharedImageSet> const set = largeSlices(6);
	DicomIoAlgorithm asked(set.get(), IoAlgorithm::Write, true);
	std::vector<std::shared_ptr<DcmDataset>> const& datasets = asked.createDatasetsToWrite();
	ASSERT_EQ(datasets.size(), 6u);
	std::vector<std::string> listed;
	for (auto const& dataset : datasets)
	{
		DcmElement* pixels = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixels).good());
		EXPECT_EQ(pixels->getLength(), 512u * 512u * 2u);
		listed.push_back(firstText(*dataset, DCM_SOPInstanceUID));
	}
	asked.setLocation((folder / "asked").string());
	asked.compute();
	ASSERT_EQ(asked.status(), 0);

	DicomIoAlgorithm streamed(set.get(), IoAlgorithm::Write, true);
	for (char const* name : {"first", "second"})
	{
		streamed.setLocation((folder / name).string());
		streamed.compute();
		ASSERT_EQ(streamed.status(), 0);
	}
	std::vector<std::filesystem::path> const askedFiles = filesIn(folder / "asked");
	std::vector<std::filesystem::path> const first = filesIn(folder / "first");
	std::vector<std::filesystem::path> const second = filesIn(folder / "second");
	ASSERT_EQ(askedFiles.size(), 6u);
	ASSERT_EQ(first.size(), 6u);
	ASSERT_EQ(second.size(), 6u);
	for (std::size_t i = 0; i < 6; ++i)
	{
		DcmFileFormat a, b, c;
		ASSERT_TRUE(a.loadFile(askedFiles[i].c_str()).good());
		ASSERT_TRUE(b.loadFile(first[i].c_str()).good());
		ASSERT_TRUE(c.loadFile(second[i].c_str()).good());
		EXPECT_EQ(firstText(*a.getDataset(), DCM_SOPInstanceUID), listed[i]);
		EXPECT_EQ(firstText(*b.getDataset(), DCM_SOPInstanceUID), firstText(*c.getDataset(), DCM_SOPInstanceUID));
		Uint16 const* one = nullptr;
		Uint16 const* other = nullptr;
		ASSERT_TRUE(b.getDataset()->findAndGetUint16Array(DCM_PixelData, one).good());
		ASSERT_TRUE(c.getDataset()->findAndGetUint16Array(DCM_PixelData, other).good());
		EXPECT_TRUE(std::equal(one, one + 512 * 512, other));
		auto const* expected = static_cast<std::uint16_t const*>(set->get(0)->mem()->data()) + i * 512 * 512;
		EXPECT_TRUE(std::equal(one, one + 512 * 512, expected));
	}
}

namespace
{
	/// What a folder save wrote: per SOP Instance UID, the stored Pixel Data bytes.
	std::map<std::string, std::string> pixelsByInstance(std::filesystem::path const& target)
	{
		std::map<std::string, std::string> written;
		for (auto const& file : filesIn(target))
		{
			DcmFileFormat format;
			EXPECT_TRUE(format.loadFile(file.c_str()).good()) << file;
			DcmDataset& dataset = *format.getDataset();
			Uint16 rows = 0, columns = 0, bitsAllocated = 0, samples = 0;
			dataset.findAndGetUint16(DCM_Rows, rows);
			dataset.findAndGetUint16(DCM_Columns, columns);
			dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
			dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
			DcmElement* element = nullptr;
			Uint8* bytes = nullptr;
			EXPECT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good() && element->getUint8Array(bytes).good() && bytes)
			    << file;
			std::size_t const declared = std::size_t(rows) * columns * samples * bitsAllocated / 8;
			std::size_t const length = element && bytes ? element->getLength() : 0;
			// Never a Pixel Data shorter than the image the file declares.
			EXPECT_GE(length, declared) << file;
			written[firstText(dataset, DCM_SOPInstanceUID)] = std::string(reinterpret_cast<char const*>(bytes), length);
		}
		return written;
	}
}

// A second save of a folder written slice by slice writes the instances of the first again. The
// image set it was made from may have changed in between, been given another image or been
// destroyed: the second save then writes what the first wrote, or refuses with a Failure, but
// never other pixels under the first save's instance UIDs, never a Pixel Data shorter than its
// image, and never reads freed memory (the sanitizer build would stop here).
TEST_F(DicomWrite, SecondSaveAfterTheSetChangedWritesTheFirstSavesPixelsOrRefuses)
{
	enum class Change
	{
		Values,
		SmallerImage,
		Destroyed
	};
	struct Case
	{
		char const* what;
		Change change;
		bool written;   ///< the second save writes the first's files again, else it refuses
	};
	// A folder is written slice by slice; one file is one multi-frame dataset whose frames the
	// save lends from the set's two images.
	for (bool const intoFolder : {true, false})
		for (Case const& c : {Case{"values changed", Change::Values, false}, Case{"image replaced by 16x16x1", Change::SmallerImage, true},
		                      Case{"set destroyed", Change::Destroyed, true}})
		{
			SCOPED_TRACE(std::string(c.what) + (intoFolder ? ", folder" : ", one file"));
			std::unique_ptr<SharedImageSet> set = patternedVolume(64, 4);
			ImageDescriptor const descriptor = set->get(0)->descriptor();
			auto second = std::make_unique<SharedImage>(descriptor);
			for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
				static_cast<std::int16_t*>(second->mem()->data())[i] = static_cast<std::int16_t>(i % 700);
			second->setModality(Data::CT);
			set->add(std::move(second));
			std::string values;
			for (int image = 0; image < set->size(); ++image)
				values.append(static_cast<char const*>(set->mem(image)->data()), set->mem(image)->byteSize());

			std::filesystem::path const root =
			    folder / "again" / (intoFolder ? "folder" : "file") / std::to_string(static_cast<int>(c.change));
			auto const target = [&](char const* name) {
				if (intoFolder)
					return root / name;
				std::filesystem::create_directories(root / name);
				return root / name / "set.dcm";
			};
			DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, intoFolder);
			writer.setLocation(target("first").string());
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
			std::map<std::string, std::string> const first = pixelsByInstance(root / "first");
			ASSERT_EQ(first.size(), intoFolder ? 8u : 1u);
			if (!intoFolder)
			{
				EXPECT_TRUE(first.begin()->second == values) << "the file does not hold both images' values in order";
			}

			switch (c.change)
			{
			case Change::Values:
				for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
					static_cast<std::int16_t*>(set->mem(0)->data())[i] = static_cast<std::int16_t>(i % 50);
				break;
			case Change::SmallerImage:
			{
				ImageDescriptor small(ImageDescriptor::Short, 16, 16, 1);
				small.setSpacing(Vector3d(0.7, 0.7, 1.5), true);
				auto smaller = std::make_unique<SharedImage>(small);
				smaller->setModality(Data::CT);
				set->remove(0);
				set->add(std::move(smaller));
				break;
			}
			case Change::Destroyed:
				set.reset();
				break;
			}

			writer.setLocation(target("second").string());
			writer.compute();
			std::map<std::string, std::string> const again = pixelsByInstance(root / "second");
			for (auto const& [instance, pixels] : again)
				if (auto const same = first.find(instance); same != first.end())
				{
					EXPECT_TRUE(pixels == same->second) << "other pixels under " << instance;
				}
			if (c.written)
			{
				EXPECT_EQ(writer.status(), 0);
				EXPECT_EQ(again, first);
			}
			else
			{
				EXPECT_EQ(writer.status(), -1);
				EXPECT_TRUE(hasFailure(writer, Dicom::Error::InconsistentInput));
				EXPECT_TRUE(again.empty());
			}
		}
}

namespace
{
	/// UIDs a save makes anew: the instances, and the study, series and frame of reference of a
	/// set that brings none of its own, wherever the files name them.
	bool isMadeBySave(DcmTagKey const& tag)
	{
		return tag == DCM_SOPInstanceUID || tag == DCM_MediaStorageSOPInstanceUID || tag == DCM_StudyInstanceUID ||
		       tag == DCM_SeriesInstanceUID || tag == DCM_FrameOfReferenceUID || tag == DCM_ReferencedSOPInstanceUID ||
		       tag == DCM_ReferencedFrameOfReferenceUID;
	}

	/// The bytes of Pixel Data as stored: the fragments of an encapsulated syntax (each closed by
	/// '|'), else the native value.
	std::string storedPixels(DcmElement& element, E_TransferSyntax xfer)
	{
		std::string bytes;
		auto* pixels = dynamic_cast<DcmPixelData*>(&element);
		DcmPixelSequence* fragments = nullptr;
		if (pixels && DcmXfer(xfer).isEncapsulated() && pixels->getEncapsulatedRepresentation(xfer, nullptr, fragments).good() &&
		    fragments)
		{
			for (unsigned long i = 0; i < fragments->card(); ++i)
			{
				DcmPixelItem* fragment = nullptr;
				Uint8* data = nullptr;
				if (fragments->getItem(fragment, i).good() && fragment->getUint8Array(data).good() && data)
					bytes.append(reinterpret_cast<char const*>(data), fragment->getLength());
				bytes += '|';
			}
			return bytes;
		}
		Uint8* data = nullptr;
		if (element.getUint8Array(data).good() && data)
			bytes.assign(reinterpret_cast<char const*>(data), element.getLength());
		return bytes;
	}

	/// Compares the files two saves of one set wrote, attribute by attribute and in the meta
	/// header too. Unless exact, a UID a save makes (`isMadeBySave`) may differ, but one save's
	/// value then stands for the same other value everywhere and neither value comes from the
	/// input material. Dates and times are compared as they are: the writer stamps none with the
	/// moment of the save.
	class SaveComparison
	{
	public:
		SaveComparison(bool exact, std::set<std::string> inputUids) : m_exact(exact), m_inputUids(std::move(inputUids)) {}

		void compareFiles(std::filesystem::path const& one, std::filesystem::path const& other)
		{
			DcmFileFormat a, b;
			if (a.loadFile(one.c_str()).bad() || b.loadFile(other.c_str()).bad())
			{
				m_differences.push_back(one.filename().string() + ": unreadable");
				return;
			}
			std::string const name = one.filename().string() + " ";
			compareItems(*a.getMetaInfo(), *b.getMetaInfo(), name + "meta ", EXS_LittleEndianExplicit);
			compareItems(*a.getDataset(), *b.getDataset(), name, a.getDataset()->getOriginalXfer());
		}

		std::string differences() const
		{
			std::string text;
			for (std::size_t i = 0; i < m_differences.size() && i < 40; ++i)
				text += m_differences[i] + "\n";
			return text;
		}
		bool same() const { return m_differences.empty(); }

	private:
		void compareItems(DcmItem& a, DcmItem& b, std::string const& path, E_TransferSyntax xfer)
		{
			unsigned long i = 0, j = 0;
			while (i < a.card() || j < b.card())
			{
				DcmElement* x = i < a.card() ? a.getElement(i) : nullptr;
				DcmElement* y = j < b.card() ? b.getElement(j) : nullptr;
				if (!y || (x && x->getTag() < y->getTag()))
				{
					m_differences.push_back(path + nameOf(*x) + " only in the first");
					++i;
				}
				else if (!x || y->getTag() < x->getTag())
				{
					m_differences.push_back(path + nameOf(*y) + " only in the second");
					++j;
				}
				else
				{
					compareElements(*x, *y, path, xfer);
					++i;
					++j;
				}
			}
		}

		void compareElements(DcmElement& x, DcmElement& y, std::string const& path, E_TransferSyntax xfer)
		{
			std::string const where = path + nameOf(x);
			if (x.getVR() != y.getVR())
				m_differences.push_back(where + ": VR " + DcmVR(x.getVR()).getVRName() + " / " + DcmVR(y.getVR()).getVRName());
			else if (x.getTag() == DCM_PixelData)
			{
				std::string const pixels = storedPixels(x, xfer);
				if (pixels.empty() || pixels != storedPixels(y, xfer))
					m_differences.push_back(where + ": the pixels are missing or differ");
			}
			else if (x.ident() == EVR_SQ)
			{
				auto& one = static_cast<DcmSequenceOfItems&>(x);
				auto& other = static_cast<DcmSequenceOfItems&>(y);
				if (one.card() != other.card())
					m_differences.push_back(where + ": " + std::to_string(one.card()) + " / " + std::to_string(other.card()) + " items");
				for (unsigned long k = 0; k < one.card() && k < other.card(); ++k)
					compareItems(*one.getItem(k), *other.getItem(k), where + "[" + std::to_string(k) + "] ", xfer);
			}
			else
			{
				OFString one, other;
				x.getOFStringArray(one);
				y.getOFStringArray(other);
				if (!m_exact && x.getVR() == EVR_UI && isMadeBySave(x.getTag()))
					compareMadeUids(one.c_str(), other.c_str(), where);
				else if (one != other)
					m_differences.push_back(where + ": \"" + one.c_str() + "\" / \"" + other.c_str() + "\"");
			}
		}

		void compareMadeUids(std::string const& one, std::string const& other, std::string const& where)
		{
			if (one != other && (m_inputUids.count(one) || m_inputUids.count(other)))
				m_differences.push_back(where + ": the input's " + one + " / " + other);
			auto const forward = m_firstToSecond.emplace(one, other).first;
			auto const backward = m_secondToFirst.emplace(other, one).first;
			if (forward->second != other || backward->second != one)
				m_differences.push_back(where + ": " + one + " / " + other + " where elsewhere " + one + " / " + forward->second +
				                        " and " + backward->second + " / " + other);
		}

		static std::string nameOf(DcmElement& element)
		{
			DcmTag tag(element.getTag());
			return std::string(tag.getTagName()) + tag.toString().c_str();
		}

		bool const m_exact;
		std::set<std::string> const m_inputUids;
		std::map<std::string, std::string> m_firstToSecond;
		std::map<std::string, std::string> m_secondToFirst;
		std::vector<std::string> m_differences;
	};

	/// Every UID value anywhere in the files.
	void collectUids(DcmItem& item, std::set<std::string>& uids)
	{
		for (unsigned long i = 0; i < item.card(); ++i)
		{
			DcmElement* element = item.getElement(i);
			if (element->ident() == EVR_SQ)
			{
				auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
				for (unsigned long k = 0; k < sequence.card(); ++k)
					collectUids(*sequence.getItem(k), uids);
			}
			else if (element->getVR() == EVR_UI)
			{
				OFString value;
				element->getOFStringArray(value);
				uids.insert(value.c_str());
			}
		}
	}

	std::set<std::string> uidsIn(std::vector<std::filesystem::path> const& files)
	{
		std::set<std::string> uids;
		for (auto const& file : files)
		{
			DcmFileFormat format;
			EXPECT_TRUE(format.loadFile(file.c_str()).good()) << file;
			collectUids(*format.getMetaInfo(), uids);
			collectUids(*format.getDataset(), uids);
		}
		return uids;
	}

	/// One study, series and frame of reference for the whole folder, every instance its own and
	/// named so in its meta header.
	void expectOneSetOfIdentifiers(std::vector<std::filesystem::path> const& files)
	{
		std::set<std::string> studies, series, frames, instances;
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			DcmDataset& dataset = *format.getDataset();
			studies.insert(firstText(dataset, DCM_StudyInstanceUID));
			series.insert(firstText(dataset, DCM_SeriesInstanceUID));
			frames.insert(firstText(dataset, DCM_FrameOfReferenceUID));
			instances.insert(firstText(dataset, DCM_SOPInstanceUID));
			EXPECT_EQ(firstText(*format.getMetaInfo(), DCM_MediaStorageSOPInstanceUID), firstText(dataset, DCM_SOPInstanceUID)) << file;
		}
		EXPECT_EQ(studies.size(), 1u);
		EXPECT_EQ(series.size(), 1u);
		EXPECT_EQ(frames.size(), 1u);
		EXPECT_EQ(instances.size(), files.size());
	}

	/// The reports a save delivered, sorted, each as "type: message" with the save's own target
	/// named "<target>".
	std::vector<std::string> reportsOf(std::vector<Dicom::Error> const& errors, std::string const& target)
	{
		std::vector<std::string> reports;
		for (Dicom::Error const& e : errors)
		{
			std::string message = e.message;
			for (std::size_t at = target.empty() ? std::string::npos : message.find(target); at != std::string::npos;
			     at = message.find(target, at))
				message.replace(at, target.size(), "<target>");
			reports.push_back(std::to_string(e.type) + ": " + message);
		}
		std::sort(reports.begin(), reports.end());
		return reports;
	}

	std::string joined(std::vector<std::string> const& lines)
	{
		std::string text;
		for (std::string const& line : lines)
			text += line + "\n";
		return text;
	}
}

// A folder save that makes each file's dataset while it writes (nobody asked for the datasets
// beforehand) writes what a save of the datasets asked for writes: the same files with the same
// attributes and stored pixels, and the same reports, but for the identifiers and times each save
// makes anew, which stay consistent within each folder. A second save of the same algorithm
// writes the very same instances again.
TEST_F(DicomWrite, StreamedSaveWritesWhatTheDatasetListWrites)
{
	// A CT series with a rescale and a window, so that the acquisition attributes of its source
	// datasets, the rescale and the window reach the files.
	SeriesSpec ct = SeriesSpec::ct(10, 8, 8);
	ct.pixelSpacing = {0.7, 0.9};
	ct.rescaleIntercept = -1024.0;
	ct.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 900 + 40 * x - 25 * y + 60 * slice; };
	ct.extra = [](DcmDataset& dataset, int) {
		dataset.putAndInsertString(DCM_WindowCenter, "40");
		dataset.putAndInsertString(DCM_WindowWidth, "400");
	};
	ct.seedUids(31);
	TestSupport::writeSeries(ct, folder / "ct");
	std::unique_ptr<SharedImageSet> const ctSet = readImageSet(folder / "ct");
	ASSERT_TRUE(ctSet);

	// Two time points of three slices each: two images in the set.
	SeriesSpec mr = SeriesSpec::mr(7, 6, 6);
	mr.sliceOffsets = {0, 2, 4, 0, 2, 4};
	mr.acquisitionTimes = {"101500", "101500", "101500", "101510", "101510", "101510"};
	mr.extra = [](DcmDataset& dataset, int slice) {
		dataset.putAndInsertString(DCM_TemporalPositionIdentifier, slice < 3 ? "1" : "2");
		dataset.putAndInsertString(DCM_NumberOfTemporalPositions, "2");
	};
	mr.seedUids(32);
	TestSupport::writeSeries(mr, folder / "mr");
	std::unique_ptr<SharedImageSet> const mrSet = readImageSet(folder / "mr");
	ASSERT_TRUE(mrSet);
	ASSERT_EQ(mrSet->size(), 2);

	// Float values of a different range on every slice: written as 16-bit values with a rescale
	// per slice.
	ImageDescriptor descriptor(ImageDescriptor::Float, 9, 7, 6);
	descriptor.setSpacing(Vector3d(0.6, 0.8, 2.0), true);
	auto floatImage = std::make_unique<SharedImage>(descriptor);
	for (int s = 0; s < descriptor.slices; ++s)
		for (int y = 0; y < descriptor.height; ++y)
			for (int x = 0; x < descriptor.width; ++x)
				floatImage->mem()->setValueDouble(static_cast<std::size_t>((s * descriptor.height + y) * descriptor.width + x),
				                                  (s + 1) * 0.37 * x - 2.5 * y + 100.0 * s);
	floatImage->setModality(Data::CT);
	SharedImageSet floats(std::move(floatImage));
	floats.setModality(Data::CT);

	std::set<std::string> inputUids = uidsIn(filesIn(folder / "ct"));
	inputUids.merge(uidsIn(filesIn(folder / "mr")));

	struct Case
	{
		char const* what;
		SharedImageSet* set;
		bool tagsAndReferences;
		Dicom::Compression compression;
	};
	Case const cases[] = {
	    {"loaded CT", ctSet.get(), false, Dicom::Compression::LittleEndianExplicit},
	    {"loaded CT with user tags and references", ctSet.get(), true, Dicom::Compression::LittleEndianExplicit},
	    {"float CT", &floats, false, Dicom::Compression::LittleEndianExplicit},
	    {"4D MR", mrSet.get(), false, Dicom::Compression::LittleEndianExplicit},
	    {"loaded CT in JPEG-LS", ctSet.get(), false, Dicom::Compression::JpegLsLossless},
	};
	std::string const missingReference = (folder / "missing.dcm").string();
	std::string const presentReference = filesIn(folder / "ct").front().string();
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::filesystem::path const root = folder / "saves" / std::to_string(&c - cases);
		std::vector<Dicom::Error> errors;
		auto const prepare = [&](DicomIoAlgorithm& writer) {
			Properties config;
			config.setParam("compression", static_cast<int>(c.compression));
			if (c.tagsAndReferences)
			{
				Properties* tags = config.subProperties("Tags", true);
				tags->setParam("InstitutionName", "Streamed Road Hospital");
				tags->setParam("SeriesDescription", "saved two ways");
				tags->setParam("Rows", "3");   // refused: a Warning on both roads
				tags->subProperties("RequestAttributesSequence", true)->setParam("RequestedProcedureID", "RP7");
				writer.setReferencedImages({ctSet.get()});
				writer.setReferencedFiles({missingReference, presentReference});
			}
			writer.configure(&config);
			writer.registerErrorHandler([&errors](Dicom::Error const& e) { errors.push_back(e); });
		};

		DicomIoAlgorithm listed(c.set, IoAlgorithm::Write, true);
		prepare(listed);
		ASSERT_FALSE(listed.createDatasetsToWrite().empty());
		listed.setLocation((root / "listed").string());
		listed.compute();
		ASSERT_EQ(listed.status(), 0) << joined(reportsOf(errors, ""));
		std::vector<std::string> const listedReports = reportsOf(errors, (root / "listed").string());
		errors.clear();

		DicomIoAlgorithm streamed(c.set, IoAlgorithm::Write, true);
		prepare(streamed);
		streamed.setLocation((root / "streamed").string());
		streamed.compute();
		ASSERT_EQ(streamed.status(), 0) << joined(reportsOf(errors, ""));
		std::vector<std::string> const streamedReports = reportsOf(errors, (root / "streamed").string());
		errors.clear();
		EXPECT_EQ(joined(streamedReports), joined(listedReports));

		streamed.setLocation((root / "again").string());
		streamed.compute();
		ASSERT_EQ(streamed.status(), 0) << joined(reportsOf(errors, ""));

		std::vector<std::filesystem::path> const listedFiles = filesIn(root / "listed");
		std::vector<std::filesystem::path> const streamedFiles = filesIn(root / "streamed");
		std::vector<std::filesystem::path> const againFiles = filesIn(root / "again");
		ASSERT_FALSE(listedFiles.empty());
		ASSERT_EQ(namesIn(root / "streamed"), namesIn(root / "listed"));
		ASSERT_EQ(namesIn(root / "again"), namesIn(root / "listed"));
		expectOneSetOfIdentifiers(listedFiles);
		expectOneSetOfIdentifiers(streamedFiles);

		SaveComparison twoRoads(false, inputUids);
		SaveComparison twoRuns(true, {});
		for (std::size_t i = 0; i < listedFiles.size(); ++i)
		{
			twoRoads.compareFiles(listedFiles[i], streamedFiles[i]);
			twoRuns.compareFiles(streamedFiles[i], againFiles[i]);
		}
		EXPECT_TRUE(twoRoads.same()) << twoRoads.differences();
		EXPECT_TRUE(twoRuns.same()) << twoRuns.differences();
	}
}

// A 4D MR saved slice by slice into a folder: every file carries the acquisition attributes of its
// own source slice, time point by time point, so a slice of the second time point never takes the
// Echo Time of the first.
TEST_F(DicomWrite, FourDimensionalMRSlicesKeepTheirOwnSourceAttributes)
{
	SeriesSpec mr = SeriesSpec::mr(6, 5, 9);
	mr.sliceOffsets = {0, 3, 6, 0, 3, 6, 0, 3, 6};
	mr.acquisitionTimes = {"090000", "090000", "090000", "090020", "090020", "090020", "090040", "090040", "090040"};
	// Echo Time and Inversion Time differ by time point and by slice: 10x the time point plus the slice.
	auto const echoOf = [](int timePoint, int slice) { return std::to_string(10 * timePoint + slice); };
	mr.extra = [&echoOf](DcmDataset& dataset, int slice) {
		int const timePoint = slice / 3 + 1;
		dataset.putAndInsertString(DCM_TemporalPositionIdentifier, std::to_string(timePoint).c_str());
		dataset.putAndInsertString(DCM_NumberOfTemporalPositions, "3");
		dataset.putAndInsertString(DCM_EchoTime, echoOf(timePoint, slice % 3).c_str());
		dataset.putAndInsertString(DCM_InversionTime, std::to_string(500 + 100 * timePoint + slice % 3).c_str());
	};
	mr.seedUids(53);
	TestSupport::writeSeries(mr, folder / "mr4d");
	std::unique_ptr<SharedImageSet> const set = readImageSet(folder / "mr4d");
	ASSERT_TRUE(set);
	ASSERT_EQ(set->size(), 3);

	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
	writer.setLocation((folder / "mr4d-saved").string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);

	std::vector<std::filesystem::path> const files = filesIn(folder / "mr4d-saved");
	ASSERT_EQ(files.size(), 9u);
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(files[i].c_str()).good()) << files[i];
		DcmDataset& dataset = *format.getDataset();
		// Files come image by image (time point by time point), slice by slice.
		int const timePoint = static_cast<int>(i / 3) + 1;
		int const slice = static_cast<int>(i % 3);
		EXPECT_EQ(firstText(dataset, DCM_TemporalPositionIdentifier), std::to_string(timePoint)) << files[i];
		EXPECT_EQ(firstText(dataset, DCM_EchoTime), echoOf(timePoint, slice)) << files[i];
		EXPECT_EQ(firstText(dataset, DCM_InversionTime), std::to_string(500 + 100 * timePoint + slice)) << files[i];
	}
}

namespace
{
	/// An extension added from outside that notes how many of its calls overlap, reports a
	/// Warning per slice and writes the slice it saw into the dataset.
	class OverlapCountingExtension : public Dicom::Extension
	{
	public:
		struct Counts
		{
			std::atomic<int> inFlight{0};
			std::atomic<int> mostAtOnce{0};
			std::atomic<int> calls{0};
		};

		std::unique_ptr<Extension> clone() const override { return std::make_unique<OverlapCountingExtension>(*this); }
		std::string name() const override { return "Overlap counter"; }
		std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override { return {}; }
		void save(Dicom::FrameDescriptor const& frame, SharedImageSet const&) const override
		{
			int const now = ++counts->inFlight;
			for (int seen = counts->mostAtOnce.load(); now > seen && !counts->mostAtOnce.compare_exchange_weak(seen, now);)
			{
			}
			++counts->calls;
			// Long enough for the other writer threads to arrive if they may.
			std::this_thread::sleep_for(std::chrono::milliseconds(3));
			std::string const slice = "slice " + std::to_string(frame.frameIndex);
			frame.iod->dataset()->putAndInsertString(DCM_ImageComments, slice.c_str());
			registerError(Dicom::Error::Unspecified, Dicom::Error::Warning, "Overlap counter saw " + slice);
			--counts->inFlight;
		}

		std::shared_ptr<Counts> counts = std::make_shared<Counts>();
	};
}

// A folder save makes its slices on several writer threads, but an extension added from outside
// is called by one of them at a time, and what it reports during a call reaches the save's
// errors; what it writes lands in the dataset of its own slice.
TEST_F(DicomWrite, AnExtensionAddedFromOutsideIsCalledOneAtATime)
{
	constexpr int slices = 24;
	std::unique_ptr<SharedImageSet> const set = patternedVolume(32, slices);

	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
	auto extension = std::make_unique<OverlapCountingExtension>();
	std::shared_ptr<OverlapCountingExtension::Counts> const counts = extension->counts;
	writer.registry()->addExtension(std::move(extension));
	writer.setLocation((folder / "extension").string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);

	EXPECT_EQ(counts->calls.load(), slices);
	EXPECT_EQ(counts->mostAtOnce.load(), 1);
	std::set<std::string> reports;
	for (Dicom::Error const& e : writer.caughtErrors())
		if (e.message.rfind("Overlap counter saw ", 0) == 0)
			reports.insert(e.message);
	EXPECT_EQ(reports.size(), static_cast<std::size_t>(slices));
	std::vector<std::filesystem::path> const files = filesIn(folder / "extension");
	ASSERT_EQ(files.size(), static_cast<std::size_t>(slices));
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(files[i].c_str()).good()) << files[i];
		EXPECT_EQ(firstText(*format.getDataset(), DCM_ImageComments), "slice " + std::to_string(i)) << files[i];
	}
}
