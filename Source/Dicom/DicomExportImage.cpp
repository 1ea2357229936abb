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
#include <dcmtk/dcmdata/dcdeftag.h>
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

	namespace
	{
		/// Reports of the writer IODs whose pixel data come later: the check of their modules
		/// finds no Pixel Data yet, which means nothing; the rest goes to `target`.
		class PixelsComeLater : public ErrorRecorder
		{
		public:
			explicit PixelsComeLater(ErrorRecorder const& target) : m_target(target) {}
			using ErrorRecorder::registerError;
			void registerError(Error const& error) const override
			{
				if (error.code == Error::MissingElement && error.tag == TagProxy(DCM_PixelData))
					return;
				m_target.registerError(error);
			}

		private:
			ErrorRecorder const& m_target;
		};

		/// A slice whose pixels cannot be stored leaves no dataset of the set behind.
		void recordPixelsRefused(ErrorRecorder const& recorder, int image, int slice)
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       "The pixel data of image " + std::to_string(image) + ", slice " + std::to_string(slice) +
			                           " cannot be written. Nothing of the image set is written.");
		}
	}

	namespace ExportDetail
	{
		/// The steps of writeImageSet over one storable set; `deferred` (may be null) receives the
		/// pixel data left for later.
		class SetWriter
		{
		public:
			SetWriter(SharedImageSet& set, IOD_Registry& registry, std::string const& writerName, ErrorRecorder const& recorder,
			          DeferredPixels* deferred)
			    : m_set(set), m_registry(registry), m_writerName(writerName), m_recorder(recorder), m_deferred(deferred)
			{
				if (m_deferred)
				{
					m_deferred->m_iodRecorder = std::make_unique<PixelsComeLater>(recorder);
					m_deferred->m_set = &set;
					m_deferred->m_registry = &registry;
					m_deferred->m_writerName = writerName;
				}
			}

			/// One dataset holding every slice; empty when the writer or a slice's pixels are refused.
			std::vector<OwnedDatasetIodPair> writeAllSlicesIntoOne(Progress::Task& task, std::string const& studyUid,
			                                                       std::string const& seriesUid, int totalSlices)
			{
				std::vector<OwnedDatasetIodPair> pairs;
				if (!createPair(pairs, m_recorder) || !fitsTheClass(*pairs.front().iod, m_set, m_recorder))
					return {};
				OwnedDatasetIodPair& pair = pairs.front();
				for (int image = 0; image < m_set.size(); ++image)
					for (int slice = 0; slice < sliceCount(m_set, image); ++slice)
					{
						task.incrementStep();
						pair.iod->save(m_set, image, slice);
						if (!pair.iod->savePixelData(m_set, image, slice))
						{
							recordPixelsRefused(m_recorder, image, slice);
							return {};
						}
						replaceInvalidUids(*pair.iod, studyUid, seriesUid);
					}
				// What the source datasets still know; only the classic single-frame classes take it.
				if (totalSlices == 1)
					SourceAttributes(m_set).completeSlice(*pair.dataset, m_set, 0, 0);
				pair.iod->checkErrors();
				if (m_deferred)
					m_deferred->m_slices.resize(1);
				return pairs;
			}

			/// One dataset per slice, image by image; with `deferred`, without their pixel data.
			/// Empty when the writer or a slice's pixels are refused.
			std::vector<OwnedDatasetIodPair> writeDatasetPerSlice(Progress::Task& task, std::string const& studyUid,
			                                                      std::string const& seriesUid, int totalSlices)
			{
				std::vector<OwnedDatasetIodPair> pairs;
				pairs.reserve(static_cast<std::size_t>(totalSlices));
				ErrorRecorder const& iodRecorder = m_deferred ? *m_deferred->m_iodRecorder : m_recorder;
				SourceAttributes const sources(m_set);
				int frame = 0;
				for (int image = 0; image < m_set.size(); ++image)
					for (int slice = 0; slice < sliceCount(m_set, image); ++slice, ++frame)
					{
						task.incrementStep();
						if (!createPair(pairs, iodRecorder))
							return {};
						OwnedDatasetIodPair& pair = pairs.back();
						pair.iod->save(m_set, image, slice);
						if (m_deferred)
							m_deferred->m_slices.push_back({image, slice});
						else if (!pair.iod->savePixelData(m_set, image, slice))
						{
							recordPixelsRefused(m_recorder, image, slice);
							return {};
						}
						replaceInvalidUids(*pair.iod, studyUid, seriesUid);
						sources.completeSlice(*pair.dataset, m_set, image, frame);
						pair.iod->checkErrors();
					}
				return pairs;
			}

			/// Every enabled extension of the registry over every slice, extension by extension; a
			/// standard exception of one slice becomes a Warning and the next slice goes on.
			void runExtensions(std::vector<OwnedDatasetIodPair>& pairs, bool multiFrame) const
			{
				for (Extension* extension : m_registry.extensions())
				{
					if (!extension || !extension->enabled)
						continue;
					std::string const name = extension->name();
					logMessage(0, "DICOM", "Running writer extension: " + name);
					int frame = 0;
					for (int image = 0; image < m_set.size(); ++image)
					{
						SharedImage const* shared = m_set.get(image);
						for (int slice = 0; slice < sliceCount(m_set, image); ++slice, ++frame)
						{
							OwnedDatasetIodPair& pair = multiFrame ? pairs.front() : pairs[static_cast<std::size_t>(frame)];
							FrameDescriptor descriptor;
							descriptor.iod = pair.iod.get();
							descriptor.frameIndex = frame;
							descriptor.descriptor = shared->descriptor();
							descriptor.transformation = m_set.matrix(image);
							descriptor.hasTransformation = true;
							descriptor.imageIndex = image;
							descriptor.sliceIndex = slice;
							try
							{
								extension->save(descriptor, m_set);
							}
							catch (std::exception const& e)
							{
								m_recorder.registerError(Error::Unexpected, Error::Warning,
								                         "Writer extension '" + name + "' failed: " + e.what());
							}
						}
					}
				}
			}

			/// The set's 16-bit copies live as long as pixel data are left to put; the IODs of
			/// datasets whose pixels come later are made again for them.
			void leavePixelsForLater(std::vector<OwnedDatasetIodPair>& pairs, std::unique_ptr<SharedImageSet> converted)
			{
				if (!m_deferred)
					return;
				m_deferred->m_converted = std::move(converted);
				for (std::size_t i = 0; i < pairs.size() && i < m_deferred->m_slices.size(); ++i)
					if (m_deferred->m_slices[i].image >= 0)
						pairs[i].iod.reset();
			}

		private:
			/// Appends a new dataset with the writer IOD over it, which forwards to `iodRecorder`
			/// for as long as it lives; false when the registry refuses (it has reported why).
			bool createPair(std::vector<OwnedDatasetIodPair>& pairs, ErrorRecorder const& iodRecorder) const
			{
				OwnedDatasetIodPair pair;
				pair.dataset = std::make_unique<DcmDataset>();
				pair.iod = m_registry.createWriterIOD(m_writerName, *pair.dataset, m_set, &iodRecorder);
				if (!pair.iod)
					return false;
				pair.iod->forwardErrors(&iodRecorder);
				pairs.push_back(std::move(pair));
				return true;
			}

			SharedImageSet& m_set;
			IOD_Registry& m_registry;
			std::string const& m_writerName;
			ErrorRecorder const& m_recorder;
			DeferredPixels* m_deferred;
		};
	}

	ExportDetail::DeferredPixels::DeferredPixels() = default;
	ExportDetail::DeferredPixels::~DeferredPixels() = default;

	bool ExportDetail::DeferredPixels::put(std::size_t index, OwnedDatasetIodPair& pair, ErrorRecorder const& recorder) const
	{
		if (index >= m_slices.size() || m_slices[index].image < 0)
			return true;
		Slice const& slice = m_slices[index];
		PixelsComeLater const iodRecorder(recorder);
		std::unique_ptr<IOD> iod;
		if (m_set && m_registry && pair.dataset)
			iod = m_registry->createWriterIOD(m_writerName, *pair.dataset, *m_set, &iodRecorder);
		if (iod)
			iod->forwardErrors(&iodRecorder);
		if (!iod || !iod->savePixelData(*m_set, slice.image, slice.slice))
		{
			recordPixelsRefused(iodRecorder, slice.image, slice.slice);
			return false;
		}
		return true;
	}

	void ExportDetail::DeferredPixels::drop(std::size_t index, OwnedDatasetIodPair& pair) const
	{
		if (index < m_slices.size() && m_slices[index].image >= 0 && pair.dataset)
			pair.dataset->findAndDeleteElement(DCM_PixelData);
	}

	std::vector<ExportDetail::OwnedDatasetIodPair> ExportDetail::writeImageSet(SharedImageSet& sourceSet, IOD_Registry& registry,
	                                                                          std::string const& writerName, ErrorRecorder const& recorder,
	                                                                          std::string const& studyUid, std::string const& seriesUid,
	                                                                          Progress* progress, DeferredPixels* deferred)
	{
		bool const multiFrame = registry.isMultiFrameIOD(writerName);
		// Float and 32-bit images are written from 16-bit copies.
		StorableImageSet storable =
		    makeStorable(sourceSet, recorder, multiFrame && !holdsRescalePerFrame(registry, writerName, sourceSet));
		if (!storable.set)
			return {};
		SharedImageSet& imageSet = *storable.set;

		int totalSlices = 0;
		for (int image = 0; image < imageSet.size(); ++image)
			totalSlices += sliceCount(imageSet, image);
		Progress::Task task(progress, totalSlices, "Creating Datasets...");

		// The IODs forward to the recorder for as long as they live; callers keep the recorder
		// alive longer than the pairs.
		SetWriter writer(imageSet, registry, writerName, recorder, deferred);
		std::vector<OwnedDatasetIodPair> pairs = multiFrame ? writer.writeAllSlicesIntoOne(task, studyUid, seriesUid, totalSlices)
		                                                    : writer.writeDatasetPerSlice(task, studyUid, seriesUid, totalSlices);
		if (pairs.empty())
			return {};
		writeFrameRescales(pairs, multiFrame, storable.frameRescales);
		writer.runExtensions(pairs, multiFrame);
		writer.leavePixelsForLater(pairs, std::move(storable.converted));
		return pairs;
	}

	std::vector<ExportDetail::OwnedDatasetIodPair> ExportDetail::exportImageSet(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                                           ExportFileType fileType, IOD_Registry& registryRef,
	                                                                           Progress* progress, DeferredPixels* deferred)
	{
		if (imageSet.modality() == Data::LABEL)
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure, "Modality LABEL must be exported with DicomSegIoAlgorithm.");
			return {};
		}

		IOD_Registry* const registry = &registryRef;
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
		return ExportDetail::writeImageSet(imageSet, *registry, writerName, recorder, Utils::generateUID(studyUidRoot),
		                                   Utils::generateUID(seriesUidRoot), progress, deferred);
	}

	std::vector<std::unique_ptr<DcmDataset>> exportToDataset(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                         ExportFileType fileType, IOD_Registry* registry, Progress* progress)
	{
		std::unique_ptr<IOD_Registry> defaultRegistry;
		if (!registry)
		{
			defaultRegistry = IOD_Registry::createDefault();
			registry = defaultRegistry.get();
		}
		// The IODs die before a default registry does.
		std::vector<OwnedDatasetIodPair> pairs = ExportDetail::exportImageSet(imageSet, recorder, fileType, *registry, progress, nullptr);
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
