#include <Dicom/DicomExport.h>

#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Lib/Progress.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <exception>
#include <utility>

namespace Tessaron::Dicom
{
	namespace
	{
		using ExportDetail::OwnedDatasetIodPair;

		/// Removes the export's forwarding handlers from the extensions however the export ends.
		class ForwardedHandlers
		{
		public:
			ForwardedHandlers() = default;
			ForwardedHandlers(ForwardedHandlers const&) = delete;
			ForwardedHandlers& operator=(ForwardedHandlers const&) = delete;
			~ForwardedHandlers()
			{
				for (auto const& [recorder, id] : m_handlers)
					recorder->unregisterErrorHandler(id);
			}

			void forward(ErrorRecorder& source, ErrorRecorder const& target)
			{
				if (void* id = source.forwardErrors(&target))
					m_handlers.emplace_back(&source, id);
			}

		private:
			std::vector<std::pair<ErrorRecorder*, void*>> m_handlers;
		};

		/// DCMTK's site roots for studies and series.
		constexpr char const* studyUidRoot = "1.2.276.0.7230010.3.1.2";
		constexpr char const* seriesUidRoot = "1.2.276.0.7230010.3.1.3";

		/// A missing Frame of Reference UID is left for `addMissingFrameOfReference`, after the
		/// references: a referenced frame of reference must win over a new one.
		void replaceInvalidUids(IOD& iod, std::string const& studyUid, std::string const& seriesUid)
		{
			if (!iod.commonModule.StudyInstanceUID.isValid())
				iod.commonModule.StudyInstanceUID.setValue(studyUid);
			if (!iod.commonModule.SeriesInstanceUID.isValid())
				iod.commonModule.SeriesInstanceUID.setValue(seriesUid);
			DcmDataset* dataset = iod.dataset();
			if (dataset)
				WriterDefaults::completeFrameOfReference(*dataset);
		}

		int sliceCount(SharedImageSet const& imageSet, int image)
		{
			SharedImage const* shared = imageSet.get(image);
			return shared ? shared->descriptor().slices : 0;
		}

		/// Whether the class the multi-frame writer chooses for the set holds a rescale per frame
		/// (in functional groups); asked of a writer IOD over a scratch dataset.
		bool holdsRescalePerFrame(IOD_Registry& registry, std::string const& writerName, SharedImageSet& set)
		{
			DcmDataset scratch;
			std::unique_ptr<IOD> const iod = registry.createWriterIOD(writerName, scratch, set, nullptr);
			auto const* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD const*>(iod.get());
			return enhanced && enhanced->writesFunctionalGroups();
		}

		/// Multi-frame True Colour Secondary Capture holds 8 bits per sample only; deeper colour is
		/// refused (recorded) rather than written invalid.
		bool fitsTheClass(IOD const& iod, SharedImageSet const& set, ErrorRecorder const& recorder)
		{
			if (iod.sopClassUid() != UID_MultiframeTrueColorSecondaryCaptureImageStorage)
				return true;
			for (int image = 0; image < set.size(); ++image)
				if (SharedImage const* shared = set.get(image); shared && shared->descriptor().typeSize() > 1)
				{
					recorder.registerError(Error::UnsupportedExport, Error::Failure,
					                       "The colour samples have " + std::to_string(8 * shared->descriptor().typeSize()) +
					                           " bits, but a multi-frame colour file holds 8 bits per sample. Nothing of the "
					                           "image set is written.");
					return false;
				}
			return true;
		}
	}

	std::vector<ExportDetail::OwnedDatasetIodPair> ExportDetail::writeImageSet(SharedImageSet& sourceSet, IOD_Registry& registry,
	                                                                          std::string const& writerName, ErrorRecorder const& recorder,
	                                                                          std::string const& studyUid, std::string const& seriesUid,
	                                                                          Progress* progress)
	{
		bool const multiFrame = registry.isMultiFrameIOD(writerName);
		// Float and 32-bit images are written from 16-bit copies.
		StorableImageSet const storable =
		    makeStorable(sourceSet, recorder, multiFrame && !holdsRescalePerFrame(registry, writerName, sourceSet));
		if (!storable.set)
			return {};
		SharedImageSet& imageSet = *storable.set;
		// A slice whose pixels cannot be stored leaves no dataset of the set behind.
		auto const pixelsRefused = [&](int image, int slice) {
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       "The pixel data of image " + std::to_string(image) + ", slice " + std::to_string(slice) +
			                           " cannot be written. Nothing of the image set is written.");
		};

		int totalSlices = 0;
		for (int image = 0; image < imageSet.size(); ++image)
			totalSlices += sliceCount(imageSet, image);
		Progress::Task task(progress, totalSlices, "Creating Datasets...");

		// The IODs forward to the recorder for as long as they live; callers keep the recorder
		// alive longer than the pairs.
		std::vector<OwnedDatasetIodPair> pairs;
		auto createPair = [&]() -> OwnedDatasetIodPair* {
			OwnedDatasetIodPair pair;
			pair.dataset = std::make_unique<DcmDataset>();
			pair.iod = registry.createWriterIOD(writerName, *pair.dataset, imageSet, &recorder);
			if (!pair.iod)
				return nullptr;
			pair.iod->forwardErrors(&recorder);
			pairs.push_back(std::move(pair));
			return &pairs.back();
		};

		if (multiFrame)
		{
			OwnedDatasetIodPair* pair = createPair();
			if (!pair || !fitsTheClass(*pair->iod, imageSet, recorder))
				return {};
			for (int image = 0; image < imageSet.size(); ++image)
				for (int slice = 0; slice < sliceCount(imageSet, image); ++slice)
				{
					task.incrementStep();
					pair->iod->save(imageSet, image, slice);
					if (!pair->iod->savePixelData(imageSet, image, slice))
					{
						pixelsRefused(image, slice);
						return {};
					}
					replaceInvalidUids(*pair->iod, studyUid, seriesUid);
				}
			// What the source datasets still know; only the classic single-frame classes take it.
			if (totalSlices == 1)
				ExportDetail::SourceAttributes(imageSet).completeSlice(*pair->dataset, imageSet, 0, 0);
			pair->iod->checkErrors();
		}
		else
		{
			ExportDetail::SourceAttributes const sources(imageSet);
			int frame = 0;
			for (int image = 0; image < imageSet.size(); ++image)
				for (int slice = 0; slice < sliceCount(imageSet, image); ++slice, ++frame)
				{
					task.incrementStep();
					OwnedDatasetIodPair* pair = createPair();
					if (!pair)
						return {};
					pair->iod->save(imageSet, image, slice);
					if (!pair->iod->savePixelData(imageSet, image, slice))
					{
						pixelsRefused(image, slice);
						return {};
					}
					replaceInvalidUids(*pair->iod, studyUid, seriesUid);
					sources.completeSlice(*pair->dataset, imageSet, image, frame);
					pair->iod->checkErrors();
				}
		}
		writeFrameRescales(pairs, multiFrame, storable.frameRescales);

		for (Extension* extension : registry.extensions())
		{
			if (!extension || !extension->enabled)
				continue;
			std::string const name = extension->name();
			logMessage(0, "DICOM", "Running writer extension: " + name);
			int frame = 0;
			for (int image = 0; image < imageSet.size(); ++image)
			{
				SharedImage const* shared = imageSet.get(image);
				for (int slice = 0; slice < sliceCount(imageSet, image); ++slice, ++frame)
				{
					OwnedDatasetIodPair& pair = multiFrame ? pairs.front() : pairs[static_cast<std::size_t>(frame)];
					FrameDescriptor descriptor;
					descriptor.iod = pair.iod.get();
					descriptor.frameIndex = frame;
					descriptor.descriptor = shared->descriptor();
					descriptor.transformation = imageSet.matrix(image);
					descriptor.hasTransformation = true;
					descriptor.imageIndex = image;
					descriptor.sliceIndex = slice;
					try
					{
						extension->save(descriptor, imageSet);
					}
					catch (std::exception const& e)
					{
						recorder.registerError(Error::Unexpected, Error::Warning,
						                       "Writer extension '" + name + "' failed: " + e.what());
					}
				}
			}
		}

		return pairs;
	}

	std::vector<std::unique_ptr<DcmDataset>> exportToDataset(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                         ExportFileType fileType, IOD_Registry* registry, Progress* progress)
	{
		if (imageSet.modality() == Data::LABEL)
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure, "Modality LABEL must be exported with DicomSegIoAlgorithm.");
			return {};
		}

		std::unique_ptr<IOD_Registry> defaultRegistry;
		if (!registry)
		{
			defaultRegistry = IOD_Registry::createDefault();
			registry = defaultRegistry.get();
		}

		// Declared after the default registry: its handlers leave the extensions before they die.
		ForwardedHandlers forwarded;
		std::vector<Extension*> const extensions = registry->extensions();
		for (Extension* extension : extensions)
			if (extension)
				forwarded.forward(*extension, recorder);

		std::vector<std::string> const writers = registry->availableWriterIODs(imageSet, &recorder);
		if (writers.empty())
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       "The image cannot be exported as DICOM. Common reasons are an unsupported modality or "
			                       "unsupported dimensions.");
			return {};
		}

		std::string writerName;
		if (fileType == ExportFileType::Any)
			writerName = writers.front();
		else if (fileType == ExportFileType::File || fileType == ExportFileType::Folder)
		{
			bool const wantMultiFrame = fileType == ExportFileType::File;
			// A single slice makes one dataset whatever the writer, so one file may come from a
			// slice writer too: a CT or MR slice then keeps its class and plane. (A folder still
			// needs a slice writer: 2D images have none.)
			int slices = 0;
			for (int image = 0; image < imageSet.size(); ++image)
				slices += sliceCount(imageSet, image);
			bool const anyWriterMakesOneFile = wantMultiFrame && slices == 1;
			for (std::string const& name : writers)
				if (anyWriterMakesOneFile || registry->isMultiFrameIOD(name) == wantMultiFrame)
				{
					writerName = name;
					break;
				}
		}
		if (writerName.empty())
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       std::string("Could not find writer that can export to a ") +
			                           (fileType == ExportFileType::File ? "File" : "Folder"));
			return {};
		}
		std::vector<OwnedDatasetIodPair> pairs = ExportDetail::writeImageSet(
		    imageSet, *registry, writerName, recorder, Utils::generateUID(studyUidRoot), Utils::generateUID(seriesUidRoot), progress);

		std::vector<std::unique_ptr<DcmDataset>> result;
		result.reserve(pairs.size());
		for (OwnedDatasetIodPair& pair : pairs)
		{
			pair.iod.reset();
			result.push_back(std::move(pair.dataset));
		}
		return result;
	}
}
