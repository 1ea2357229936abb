// Image sets to datasets: writer choice, shared new UIDs, extensions in their save direction and
// the refusals.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>

#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/RecordedErrors.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using namespace Tessaron;
using TestSupport::RecordedErrors;

namespace
{
	/// `images` images of `slices` slices each, 6x4 signed 16-bit CT with a ramp; no image
	/// information, so the export has to invent study and series.
	std::unique_ptr<SharedImageSet> hostImageSet(int images, int slices, Data::Modality modality = Data::CT)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
		{
			ImageDescriptor descriptor(ImageDescriptor::Short, 6, 4, slices);
			descriptor.setSpacing(Vector3d(0.5, 0.75, 2.0), true);
			auto image = std::make_unique<SharedImage>(descriptor);
			// Each value is its index plus 100 per image; with 6x4 = 24 values a slice, slice 2 of
			// image 1 starts at 100 + 2*24 = 148, which the folder test reads back as each
			// dataset's first pixel.
			for (std::size_t v = 0; v < image->mem()->descriptor().valueCount(); ++v)
				image->mem()->setValueDouble(v, static_cast<double>(v) + 100.0 * i);
			set->add(std::move(image));
		}
		set->setModality(modality);
		return set;
	}

	// The status is ignored: a missing tag leaves the value empty, so this returns an empty
	// string, and any comparison against a real UID or count then fails.
	std::string text(DcmDataset& dataset, DcmTagKey const& tag)
	{
		OFString value;
		dataset.findAndGetOFString(tag, value);
		return value.c_str();
	}

	/// Records what the export hands to an extension; throws for every slice on request.
	class ProbeExtension : public Dicom::Extension
	{
	public:
		struct Call
		{
			Dicom::IOD* iod;
			int frameIndex, imageIndex, sliceIndex;
			bool hasTransformation;
		};

		// Every call of save appends to calls, so the tests can check which frames reached the
		// extension and in what order.
		ProbeExtension(std::string name, bool throws) : m_name(std::move(name)), m_throws(throws) {}
		std::unique_ptr<Extension> clone() const override { return std::make_unique<ProbeExtension>(*this); }
		std::string name() const override { return m_name; }
		std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override { return {}; }
		void save(Dicom::FrameDescriptor const& frame, SharedImageSet const&) const override
		{
			calls->push_back({frame.iod, frame.frameIndex, frame.imageIndex, frame.sliceIndex, frame.hasTransformation});
			// The error is registered before the optional throw, so a throwing probe still leaves
			// its own message for every frame it sees.
			registerError(Dicom::Error::Unspecified, Dicom::Error::Minor, m_name + " saw a frame");
			if (m_throws)
				throw std::runtime_error("broken on purpose");
		}

		// Held through a shared pointer so that a copy made by clone() appends to the same record
		// that the test reads through its raw pointer.
		std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

	private:
		std::string m_name;
		bool m_throws;
	};
}

TEST(ImageExport, RefusesLabelMapsWithoutTouchingTheRegistry)
{
	auto set = hostImageSet(1, 3, Data::LABEL);
	auto registry = Dicom::IOD_Registry::createDefault();
	auto probe = std::make_unique<ProbeExtension>("Probe", false);
	// The raw pointer is taken before the move, because afterwards only the registry owns the
	// probe and the test still needs its calls.
	auto* probed = probe.get();
	registry->addExtension(std::move(probe));
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);

	// A LABEL set is refused before any writer runs, so the probe records nothing and exactly one
	// Failure is reported.
	EXPECT_TRUE(Dicom::exportToDataset(*set, recorder, Dicom::ExportFileType::Any, registry.get()).empty());
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].code, Dicom::Error::UnsupportedExport);
	EXPECT_EQ(errors.errors[0].type, Dicom::Error::Failure);
	EXPECT_EQ(errors.errors[0].message, "Modality LABEL must be exported with DicomSegIoAlgorithm.");
	EXPECT_TRUE(probed->calls->empty());
}

TEST(ImageExport, ReportsWhenNoWriterFits)
{
	// The third case casts the number 7 to the file type and expects the same Folder message for
	// it.
	struct Case
	{
		int images;
		Dicom::ExportFileType type;
		std::string message;
	};
	// An empty set has no writer at all; a single 2D image of no particular modality has only
	// multi-frame writers.
	for (Case const& c : {Case{0, Dicom::ExportFileType::Any,
	                           "The image cannot be exported as DICOM. Common reasons are an unsupported modality or unsupported "
	                           "dimensions."},
	                      Case{1, Dicom::ExportFileType::Folder, "Could not find writer that can export to a Folder"},
	                      Case{1, static_cast<Dicom::ExportFileType>(7), "Could not find writer that can export to a Folder"}})
	{
		auto set = hostImageSet(c.images, 1, Data::OTHER);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		EXPECT_TRUE(Dicom::exportToDataset(*set, recorder, c.type).empty()) << c.message;
		EXPECT_EQ(errors.count(c.message), 1) << errors.describe();
		EXPECT_EQ(errors.count(Dicom::Error::UnsupportedExport, Dicom::Error::Failure), 1u) << errors.describe();
	}
}

TEST(ImageExport, FolderGivesOneDatasetPerSliceSharingNewStudyAndSeries)
{
	auto set = hostImageSet(2, 3);
	ScriptedProgress progress;
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);

	// Two images of three slices give six datasets; the progress task counts one step per dataset.
	auto datasets = Dicom::exportToDataset(*set, recorder, Dicom::ExportFileType::Folder, nullptr, &progress);
	ASSERT_EQ(datasets.size(), 6u) << errors.describe();
	EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();

	std::set<std::string> studies, series, instances;
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		studies.insert(text(*datasets[i], DCM_StudyInstanceUID));
		series.insert(text(*datasets[i], DCM_SeriesInstanceUID));
		instances.insert(text(*datasets[i], DCM_SOPInstanceUID));
		// Image by image, slice by slice: the ramp's first value tells the image.
		Uint16 const* pixels = nullptr;
		ASSERT_TRUE(datasets[i]->findAndGetUint16Array(DCM_PixelData, pixels).good());
		// Pixel data is read as unsigned 16-bit values and cast back to signed to match the Short
		// image. For dataset 4: image 4/3 = 1 and slice 4%3 = 1, so it expects 100 + 24 = 124.
		EXPECT_EQ(static_cast<Sint16>(pixels[0]), static_cast<Sint16>(100 * (i / 3) + 24 * (i % 3))) << i;
	}
	ASSERT_EQ(studies.size(), 1u);
	ASSERT_EQ(series.size(), 1u);
	EXPECT_EQ(instances.size(), 6u);
	// rfind from position 0 can only return 0 when the UID begins with the given root, so this is
	// a prefix check.
	EXPECT_EQ(studies.begin()->rfind("1.2.276.0.7230010.3.1.2.", 0), 0u) << *studies.begin();
	EXPECT_EQ(series.begin()->rfind("1.2.276.0.7230010.3.1.3.", 0), 0u) << *series.begin();

	ASSERT_EQ(progress.tasks().size(), 1u);
	EXPECT_EQ(progress.tasks()[0].numSteps, 6);
	EXPECT_EQ(progress.tasks()[0].descriptions.front(), "Creating Datasets...");

	// A second call invents another study.
	auto again = Dicom::exportToDataset(*set, recorder, Dicom::ExportFileType::Folder);
	// This call passes no registry or progress; a new StudyInstanceUID shows that the invented
	// UIDs are not cached between exports.
	ASSERT_FALSE(again.empty());
	EXPECT_NE(text(*again[0], DCM_StudyInstanceUID), *studies.begin());
}

TEST(ImageExport, FileGivesOneDatasetAndEveryExtensionSeesEverySlice)
{
	auto set = hostImageSet(2, 3);
	auto registry = Dicom::IOD_Registry::createDefault();
	auto throwing = std::make_unique<ProbeExtension>("Throwing", true);
	auto disabled = std::make_unique<ProbeExtension>("Disabled", false);
	auto recording = std::make_unique<ProbeExtension>("Recording", false);
	// A disabled extension is never handed a frame (its calls stay empty), but its buffered errors
	// are still forwarded.
	disabled->enabled = false;
	std::vector<ProbeExtension*> probes{throwing.get(), disabled.get(), recording.get()};
	registry->addExtension(std::move(throwing));
	registry->addExtension(std::move(disabled));
	registry->addExtension(std::move(recording));
	// The disabled one's errors still reach the recorder while the export runs.
	probes[1]->registerError(Dicom::Error::Unspecified, Dicom::Error::Minor, "buffered before");

	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto datasets = Dicom::exportToDataset(*set, recorder, Dicom::ExportFileType::File, registry.get());
	ASSERT_EQ(datasets.size(), 1u) << errors.describe();
	EXPECT_EQ(text(*datasets[0], DCM_NumberOfFrames), "6");
	EXPECT_EQ(text(*datasets[0], DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2.1");  // Enhanced CT

	// A throw from one extension becomes one Unexpected Warning per slice. The export still
	// produces its dataset, and the later extensions still run.
	EXPECT_EQ(errors.count("Writer extension 'Throwing' failed: broken on purpose"), 6) << errors.describe();
	EXPECT_EQ(errors.count(Dicom::Error::Unexpected, Dicom::Error::Warning), 6u);
	// The error buffered before the export reaches the recorder exactly once, even though its
	// extension is disabled.
	EXPECT_EQ(errors.count("buffered before"), 1);
	EXPECT_EQ(errors.count("Recording saw a frame"), 6);
	EXPECT_TRUE(probes[1]->calls->empty());

	for (ProbeExtension* probe : {probes[0], probes[2]})
	{
		ASSERT_EQ(probe->calls->size(), 6u);
		for (int n = 0; n < 6; ++n)
		{
			auto const& call = (*probe->calls)[static_cast<std::size_t>(n)];
			EXPECT_EQ(call.frameIndex, n);
			EXPECT_EQ(call.imageIndex, n / 3);
			EXPECT_EQ(call.sliceIndex, n % 3);
			EXPECT_TRUE(call.hasTransformation);
			// A single File dataset means that every slice is written through the same IOD, so all
			// six calls see the pointer of the first call.
			EXPECT_EQ(call.iod, (*probe->calls)[0].iod);
		}
	}
	// No extension keeps an error handler after the export returns, so later errors are not routed
	// to this recorder.
	for (Dicom::Extension* extension : registry->extensions())
		EXPECT_EQ(extension->numErrorHandlers(), 0u) << extension->name();
}

TEST(ImageExport, AnyTakesTheFirstOfferedWriterEvenWhenMultiFrame)
{
	// A 2D image of no particular modality: its first writer is the multi-frame "Single-Frame ".
	auto set = hostImageSet(1, 1, Data::OTHER);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	// Any does not prefer a single-frame writer. The test checks that the registry's first offered
	// writer for this image is multi-frame and that Any still yields one dataset.
	auto datasets = Dicom::exportToDataset(*set, recorder, Dicom::ExportFileType::Any);
	ASSERT_EQ(datasets.size(), 1u) << errors.describe();
	auto registry = Dicom::IOD_Registry::createDefault();
	auto const writers = registry->availableWriterIODs(*set);
	ASSERT_FALSE(writers.empty());
	EXPECT_TRUE(registry->isMultiFrameIOD(writers.front()));
}
