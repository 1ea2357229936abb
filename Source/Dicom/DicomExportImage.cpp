/*
 * Turns a SharedImageSet into DICOM datasets through writer IODs from an IOD_Registry.
 * exportToDataset calls exportDatasets, which calls exportImageSet: it picks a writer with
 * chooseWriter, makes new study and series UIDs and hands over to writeImageSet. writeImageSet
 * either makes one dataset per slice through a SliceMaker or writes every slice as a frame of one
 * dataset through SetWriter. ExtensionCalls runs the registry's enabled extensions over each slice
 * and sends what they report to the recorder of the call under way. StreamedSlices makes per-slice
 * datasets on demand and keeps the encoded attributes of released ones, so a later make reads them
 * back and only stores the pixels again.
 */
#include <Dicom/DicomExport.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomImagePixel.h>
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
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tessaron::Dicom
{
	namespace
	{
		using ExportDetail::OwnedDatasetIodPair;

		/// DCMTK's site roots for studies and series.
		constexpr char const* studyUidRoot = "1.2.276.0.7230010.3.1.2";
		constexpr char const* seriesUidRoot = "1.2.276.0.7230010.3.1.3";

		/// A missing Frame of Reference UID is left for `addMissingFrameOfReference`, after the
		/// references: a referenced frame of reference must win over a new one.
		void replaceInvalidUids(IOD& iod, std::string const& studyUid, std::string const& seriesUid)
		{
			// Only an invalid UID is replaced, so a valid one that save() took from the source
			// stays; every slice of one call gets the same studyUid and seriesUid.
			if (!iod.commonModule.StudyInstanceUID.isValid())
				iod.commonModule.StudyInstanceUID.setValue(studyUid);
			if (!iod.commonModule.SeriesInstanceUID.isValid())
				iod.commonModule.SeriesInstanceUID.setValue(seriesUid);
			// Without a dataset the frame of reference step is skipped; the two UIDs above are
			// still set on the common module.
			DcmDataset* dataset = iod.dataset();
			if (dataset)
				WriterDefaults::completeFrameOfReference(*dataset);
		}

		// An image index with no image gives 0 slices, so the slice loops of this file skip it and
		// count nothing for it.
		int sliceCount(SharedImageSet const& imageSet, int image)
		{
			SharedImage const* shared = imageSet.get(image);
			return shared ? shared->descriptor().slices : 0;
		}

		/// Whether the class the multi-frame writer chooses for the set holds a rescale per frame
		/// (in functional groups); asked of a writer IOD over a scratch dataset.
		bool holdsRescalePerFrame(IOD_Registry& registry, std::string const& writerName, SharedImageSet& set)
		{
			// The scratch dataset and its IOD die on return. No recorder is passed, so a refusal
			// reports nothing and simply gives false.
			DcmDataset scratch;
			std::unique_ptr<IOD> const iod = registry.createWriterIOD(writerName, scratch, set, nullptr);
			// A null IOD or a class other than EnhancedMultiFrameImageIOD gives false, and
			// writeImageSet then passes true as makeStorable's last argument.
			auto const* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD const*>(iod.get());
			return enhanced && enhanced->writesFunctionalGroups();
		}

		/// An UnsupportedExport Warning when the frames of an enhanced file would load as other images
		/// than the set's (EnhancedMultiFrameImageIOD::imagesNotKept), naming the set it is a copy of
		/// (sourcePrefix) and the file: `target`, or "the file written" while that is not known.
		void reportImagesNotKept(OwnedDatasetIodPair const& pair, SharedImageSet const& written, SharedImageSet const& source,
		                         std::string const& target, ErrorRecorder const& recorder)
		{
			auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(pair.iod.get());
			// A pair whose IOD is not enhanced, or an empty answer from imagesNotKept, returns
			// without a report.
			std::string const shapes = enhanced ? enhanced->imagesNotKept(written) : std::string();
			if (shapes.empty())
				return;
			recorder.registerError(Error::UnsupportedExport, Error::Warning,
			                       ExportDetail::sourcePrefix(source) + "Loaded from " + (target.empty() ? "the file written" : target) +
			                           ", " + shapes +
			                           ": the frames of one enhanced file are grouped by their positions alone. A folder save "
			                           "(--folder) keeps each slice's Acquisition Number, by which CT and MR slices are set apart.");
		}

		/// Multi-frame True Colour Secondary Capture holds 8 bits per sample only; deeper colour is
		/// refused (recorded) rather than written invalid.
		bool fitsTheClass(IOD const& iod, SharedImageSet const& set, ErrorRecorder const& recorder)
		{
			// Every other SOP class passes unchecked.
			if (iod.sopClassUid() != UID_MultiframeTrueColorSecondaryCaptureImageStorage)
				return true;
			// Missing images are skipped, and the first image whose samples are wider than one
			// byte ends the scan; for example a typeSize of 2 reports "16 bits".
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
		/// One multi-frame dataset has one Rows and Columns for all its frames: a set whose images
		/// differ in size is refused (recorded) before anything is made of it, naming the sizes,
		/// rather than left to fail at the first frame of another size.
		bool holdsOneFrameSize(SharedImageSet const& set, ErrorRecorder const& recorder)
		{
			// The distinct sizes in the order first seen; a linear search suffices because a set
			// holds few distinct sizes.
			std::vector<std::pair<int, int>> sizes;
			for (int image = 0; image < set.size(); ++image)
				if (SharedImage const* shared = set.get(image))
				{
					std::pair<int, int> const size{shared->descriptor().width, shared->descriptor().height};
					if (std::find(sizes.begin(), sizes.end(), size) == sizes.end())
						sizes.push_back(size);
				}
			// An empty set or a set of one size passes.
			if (sizes.size() < 2)
				return true;
			std::string listed;
			// Joins the sizes as prose: three sizes 512x512, 256x256 and 128x128 give "512 x 512,
			// 256 x 256 and 128 x 128"; two give "A and B" with no comma.
			for (std::size_t i = 0; i < sizes.size(); ++i)
				listed += std::string(i == 0 ? "" : i + 1 == sizes.size() ? " and " : ", ") + std::to_string(sizes[i].first) + " x " +
				          std::to_string(sizes[i].second);
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       "The image set holds images of " + std::to_string(sizes.size()) + " sizes (" + listed +
			                           " pixels), but the frames of one file have one size: a folder save (--folder) saves "
			                           "them, one file per slice. Nothing of the image set is written; nothing at the target "
			                           "was changed.");
			return false;
		}

		/// Reports of the writer IODs whose pixel data come later: the check of their modules
		/// finds no Pixel Data yet, which means nothing; the rest goes to `target`.
		class PixelsComeLater : public ErrorRecorder
		{
		public:
			// Holds only a reference, so the target recorder must outlive this wrapper and the IOD
			// forwarding to it.
			explicit PixelsComeLater(ErrorRecorder const& target) : m_target(target) {}
			using ErrorRecorder::registerError;
			void registerError(Error const& error) const override
			{
				// Only MissingElement on Pixel Data is dropped; a missing element of any other
				// tag, and every other code, goes on to the target.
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

		/// A new writer IOD over `dataset`, forwarding to `recorder` for as long as it lives; null
		/// when the registry refuses (it has reported why).
		std::unique_ptr<IOD> createWriter(IOD_Registry& registry, std::string const& writerName, DcmDataset& dataset,
		                                  SharedImageSet& set, ErrorRecorder const& recorder)
		{
			// The recorder is given both to the registry and, through forwardErrors, to the IOD
			// itself, so it must outlive the returned IOD.
			std::unique_ptr<IOD> iod = registry.createWriterIOD(writerName, dataset, set, &recorder);
			if (iod)
				iod->forwardErrors(&recorder);
			return iod;
		}

		/// One slice's dataset of a one-dataset-per-slice writer, pixel data included, through
		/// `iod`; false (recorded) when its pixels cannot be stored.
		bool fillSliceDataset(IOD& iod, SharedImageSet& set, int image, int slice, int frame, std::string const& studyUid,
		                      std::string const& seriesUid, ExportDetail::SourceAttributes const& sources, ErrorRecorder const& recorder)
		{
			// save() runs before savePixelData, and the UIDs are replaced only afterwards, so
			// valid values set by save are kept.
			iod.save(set, image, slice);
			if (!iod.savePixelData(set, image, slice))
			{
				recordPixelsRefused(recorder, image, slice);
				return false;
			}
			// The frame argument is the slice's running index in the set, not its index within its
			// image.
			replaceInvalidUids(iod, studyUid, seriesUid);
			if (DcmDataset* dataset = iod.dataset())
				sources.completeSlice(*dataset, set, image, frame);
			// checkErrors comes last, after pixels, UIDs and source attributes are in the dataset,
			// so it sees the finished slice.
			iod.checkErrors();
			return true;
		}

	}

	namespace ExportDetail
	{
		/// The steps of writeImageSet over one storable set.
		class SetWriter
		{
		public:
			/// With `lendPixels` the one dataset's frames refer to the set's memory (ImagePixel::lendFrames).
			SetWriter(SharedImageSet& set, IOD_Registry& registry, std::string const& writerName, ErrorRecorder const& recorder,
			          ExtensionCalls const& extensions, bool lendPixels)
			    : m_set(set), m_registry(registry), m_writerName(writerName), m_recorder(recorder), m_extensions(extensions),
			      m_lendPixels(lendPixels)
			{
			}

			/// One dataset holding every slice; empty when the writer or a slice's pixels are refused.
			std::vector<OwnedDatasetIodPair> writeAllSlicesIntoOne(Progress::Task& task, std::string const& studyUid,
			                                                       std::string const& seriesUid, int totalSlices)
			{
				// pairs holds at most one entry here; returning an empty vector drops any partly
				// filled dataset.
				std::vector<OwnedDatasetIodPair> pairs;
				// The class check runs before any slice is written, so a refused colour depth
				// costs no pixel work.
				if (!createPair(pairs) || !fitsTheClass(*pairs.front().iod, m_set, m_recorder))
					return {};
				OwnedDatasetIodPair& pair = pairs.front();
				for (int image = 0; image < m_set.size(); ++image)
					for (int slice = 0; slice < sliceCount(m_set, image); ++slice)
					{
						// The progress step counts each slice before it is written, including a
						// slice that then fails.
						task.incrementStep();
						// The same IOD receives every slice in turn, image by image, and gathers
						// them as frames of the one dataset.
						pair.iod->save(m_set, image, slice);
						if (!pair.iod->savePixelData(m_set, image, slice))
						{
							recordPixelsRefused(m_recorder, image, slice);
							return {};
						}
						// Called per slice, but only the first call finds the UIDs invalid; later
						// calls leave them as set.
						replaceInvalidUids(*pair.iod, studyUid, seriesUid);
					}
				// What the source datasets still know: a single slice keeps its classic class, the
				// frames of an enhanced one their times.
				SourceAttributes const sources(m_set);
				sources.reportSlicesWithoutAttributes(m_set, m_recorder);
				// Only a set of exactly one slice gets the per-slice attributes of image 0, slice
				// 0; frame attributes are completed for every set.
				if (totalSlices == 1)
					sources.completeSlice(*pair.dataset, m_set, 0, 0);
				sources.completeFrames(*pair.dataset, m_set, m_recorder);
				pair.iod->checkErrors();
				return pairs;
			}

			/// Every enabled extension of the registry over every slice of the one dataset, extension
			/// by extension; a standard exception of one slice becomes a Warning and the next slice
			/// goes on.
			void runExtensions(OwnedDatasetIodPair& pair) const
			{
				// The extension loop is outside the slice loop: each extension sees all slices
				// before the next extension starts, unlike runOverSlice, which runs every
				// extension over one slice.
				for (Extension* extension : m_registry.extensions())
				{
					if (!extension || !extension->enabled)
						continue;
					logMessage(0, "DICOM", "Running writer extension: " + extension->name());
					// Frames count across images: image 0 with 3 slices gives frames 0 to 2, and
					// image 1, slice 0 is frame 3.
					int frame = 0;
					for (int image = 0; image < m_set.size(); ++image)
						for (int slice = 0; slice < sliceCount(m_set, image); ++slice, ++frame)
							m_extensions.run(*extension, *pair.iod, m_set, image, slice, frame, m_recorder);
				}
			}

		private:
			/// Appends a new dataset with the writer IOD over it; false when the registry refuses
			/// (it has reported why).
			bool createPair(std::vector<OwnedDatasetIodPair>& pairs) const
			{
				OwnedDatasetIodPair pair;
				pair.dataset = std::make_unique<DcmDataset>();
				pair.iod = createWriter(m_registry, m_writerName, *pair.dataset, m_set, m_recorder);
				if (!pair.iod)
					return false;
				// Lending is set before any pixel data is saved, so every slice follows the same
				// setting.
				pair.iod->imagePixel.setLendSlices(m_lendPixels);
				pairs.push_back(std::move(pair));
				return true;
			}

			// Every member is a reference to the caller's objects; a SetWriter must not outlive
			// the set, registry, writer name, recorder or extensions it was built with.
			SharedImageSet& m_set;
			IOD_Registry& m_registry;
			std::string const& m_writerName;
			ErrorRecorder const& m_recorder;
			ExtensionCalls const& m_extensions;
			bool const m_lendPixels;
		};
	}

	namespace
	{
		/// A dataset's attributes as Explicit VR Little Endian bytes; empty when DCMTK refuses.
		std::string encodeAttributes(DcmDataset& dataset)
		{
			std::string bytes;
			// EGL_recalcGL makes DCMTK recompute group lengths while encoding; a bad condition
			// yields an empty string, which release stores as if nothing were kept.
			if (Utils::writeExplicitLittleEndian(dataset, EGL_recalcGL, bytes).bad())
				return {};
			return bytes;
		}

		/// What slice `slice` of image `image` holds: its size, type and a hash of its bytes (0
		/// without memory). Equal fingerprints stand for equal pixels.
		std::uint64_t sliceFingerprint(SharedImageSet const& set, int image, int slice)
		{
			MemImage const* memory = set.mem(image);
			if (!memory || !memory->data())
				return 0;
			ImageDescriptor const& descriptor = memory->descriptor();
			// Bytes of one slice: width x height x channels x typeSize; a 512 x 512 single-channel
			// 16-bit image gives 524288 bytes.
			std::size_t const bytes = static_cast<std::size_t>(descriptor.width) * static_cast<std::size_t>(descriptor.height) *
			                          static_cast<std::size_t>(descriptor.channels) * static_cast<std::size_t>(descriptor.typeSize());
			auto const* start = static_cast<char const*>(memory->data());
			// A slice outside 0..slices-1 hashes the first slice's bytes; slice 3 of the 512 x 512
			// example starts 1572864 bytes in.
			if (slice >= 0 && slice < descriptor.slices)
				start += static_cast<std::size_t>(slice) * bytes;
			// The shape string mixes pixel type and all dimensions into the fingerprint, so equal
			// bytes under a different shape give another value.
			std::string const shape = std::to_string(descriptor.pixelType) + "/" + std::to_string(descriptor.width) + "x" +
			                          std::to_string(descriptor.height) + "x" + std::to_string(descriptor.slices) + "x" +
			                          std::to_string(descriptor.channels);
			std::hash<std::string_view> const hash;
			return hash(std::string_view(start, bytes)) * 31 + hash(shape);
		}

		/// Reads what encodeAttributes gave into the empty `dataset`.
		OFCondition decodeAttributes(std::string const& bytes, DcmDataset& dataset)
		{
			DcmInputBufferStream in;
			// The stream reads straight from bytes, which must stay alive until the read ends;
			// setEos marks the buffer as the whole input so read does not wait for more.
			in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
			in.setEos();
			// transferInit and transferEnd bracket the read, as DCMTK expects for a stream read
			// into a dataset.
			dataset.transferInit();
			OFCondition const status = dataset.read(in, EXS_LittleEndianExplicit);
			dataset.transferEnd();
			return status;
		}
	}

	ExportDetail::ExtensionCalls::ExtensionCalls(IOD_Registry& registry, ErrorRecorder const* otherwise)
	    : m_registry(registry), m_otherwise(otherwise)
	{
		// Without a fallback recorder no handlers are registered, so route is never reached
		// through an extension and its fallback is never null.
		if (!otherwise)
			return;
		// Each handler captures this, so the object must stay where it is while registered; only
		// an extension returning a non-null id is recorded for unregistering.
		for (Extension* extension : registry.extensions())
			if (extension)
				if (void* id = extension->registerErrorHandler([this](Error const& error) { route(error); }))
					m_handlers.emplace_back(extension, id);
	}

	ExportDetail::ExtensionCalls::~ExtensionCalls()
	{
		// Each handler registered by the constructor is removed, so no extension calls route on a
		// destroyed object.
		for (auto const& [recorder, id] : m_handlers)
			recorder->unregisterErrorHandler(id);
	}

	void ExportDetail::ExtensionCalls::route(Error const& error) const
	{
		// A report goes to the recorder of the run under way only when it comes from the thread
		// that started that run; reports from any other thread, or between runs, go to the
		// fallback.
		ErrorRecorder const* target = m_otherwise;
		{
			std::lock_guard<std::mutex> const lock(m_routing);
			if (m_current && m_caller == std::this_thread::get_id())
				target = m_current;
		}
		// The report is passed on outside the lock, so a recorder that reports again does not
		// deadlock on m_routing.
		target->registerError(error);
	}

	void ExportDetail::ExtensionCalls::runOverSlice(IOD& iod, SharedImageSet const& set, int image, int slice, int frame,
	                                               ErrorRecorder const& recorder) const
	{
		// Every enabled extension, in registry order, over this one slice; run turns a standard
		// exception into a Warning, so the next extension still runs.
		for (Extension* extension : m_registry.extensions())
			if (extension && extension->enabled)
				run(*extension, iod, set, image, slice, frame, recorder);
	}

	void ExportDetail::ExtensionCalls::run(Extension const& extension, IOD& iod, SharedImageSet const& set, int image, int slice,
	                                       int frame, ErrorRecorder const& recorder) const
	{
		FrameDescriptor descriptor;
		descriptor.iod = &iod;
		descriptor.frameIndex = frame;
		// The image at `image` is dereferenced unchecked, so callers pass only indices the set
		// holds.
		descriptor.descriptor = set.get(image)->descriptor();
		descriptor.transformation = set.matrix(image);
		descriptor.hasTransformation = true;
		descriptor.imageIndex = image;
		descriptor.sliceIndex = slice;

		// m_calling lets only one extension call run at a time across threads, which keeps the
		// single m_current and m_caller pair meaningful.
		std::lock_guard<std::mutex> const call(m_calling);
		/// Ends the routing of the call however it ends.
		struct Routing
		{
			ExtensionCalls const& calls;
			Routing(ExtensionCalls const& c, ErrorRecorder const& recorder) : calls(c)
			{
				std::lock_guard<std::mutex> const lock(calls.m_routing);
				calls.m_caller = std::this_thread::get_id();
				calls.m_current = &recorder;
			}
			~Routing()
			{
				std::lock_guard<std::mutex> const lock(calls.m_routing);
				calls.m_current = nullptr;
			}
		} const routing(*this, recorder);
		try
		{
			extension.save(descriptor, set);
		}
		catch (std::exception const& e)
		{
			recorder.registerError(Error::Unexpected, Error::Warning, "Writer extension '" + extension.name() + "' failed: " + e.what());
		}
	}

	// Only stores the registry and writer name; prepare fills the rest.
	ExportDetail::SliceMaker::SliceMaker(IOD_Registry& registry, std::string const& writerName)
	    : m_registry(registry), m_writerName(writerName)
	{
	}

	ExportDetail::SliceMaker::~SliceMaker() = default;

	std::unique_ptr<ExportDetail::SliceMaker> ExportDetail::SliceMaker::prepare(SharedImageSet& set, IOD_Registry& registry,
	                                                                           std::string const& writerName,
	                                                                           std::string const& studyUid,
	                                                                           std::string const& seriesUid, bool hold,
	                                                                           ErrorRecorder const& recorder)
	{
		// A null storable set means makeStorable refused and has reported why.
		StorableImageSet storable = makeStorable(set, recorder, false);
		if (!storable.set)
			return nullptr;
		reportWhatTheCopyDoesNotCarry(set, recorder);
		std::unique_ptr<SliceMaker> maker(new SliceMaker(registry, writerName));
		// A converted copy is always held; otherwise only with `hold` is the result of
		// sharingImages kept, and m_set then points at it instead of the caller's set.
		if (storable.converted)
			maker->m_held = std::move(storable.converted);
		else if (hold)
			maker->m_held = sharingImages(set);
		maker->m_set = maker->m_held ? maker->m_held.get() : &set;
		maker->m_rescales = std::move(storable.frameRescales);
		maker->m_sources = std::make_unique<SourceAttributes>(*maker->m_set);
		maker->m_sources->reportSlicesWithoutAttributes(*maker->m_set, recorder);
		maker->m_studyUid = studyUid;
		maker->m_seriesUid = seriesUid;
		// m_slices lists (image, slice) in set order; an index into it is also the slice's frame
		// number passed to extensions and source attributes.
		for (int image = 0; image < maker->m_set->size(); ++image)
			for (int slice = 0; slice < sliceCount(*maker->m_set, image); ++slice)
				maker->m_slices.push_back({image, slice});
		// Extension names are logged once here, because runOverSlice logs nothing per slice.
		for (Extension* extension : registry.extensions())
			if (extension && extension->enabled)
				logMessage(0, "DICOM", "Running writer extension: " + extension->name());
		return maker;
	}

	std::unique_ptr<IOD> ExportDetail::SliceMaker::make(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder,
	                                                   ExtensionCalls const& extensions, SetCompletion const* completion,
	                                                   bool lendPixels) const
	{
		// An index past the last slice yields null without a report.
		if (index >= m_slices.size())
			return nullptr;
		Slice const& slice = m_slices[index];
		std::unique_ptr<IOD> iod = createWriter(m_registry, m_writerName, dataset, *m_set, recorder);
		if (iod)
			iod->imagePixel.setLendSlices(lendPixels);
		// A refused writer or a slice whose pixels cannot be stored both give null; the reasons
		// are already recorded.
		if (!iod ||
		    !fillSliceDataset(*iod, *m_set, slice.image, slice.slice, static_cast<int>(index), m_studyUid, m_seriesUid, *m_sources,
		                      recorder))
			return nullptr;
		// A rescale is written only for indices that makeStorable gave one for.
		if (index < m_rescales.size())
			writeRescale(dataset, m_rescales[index]);
		// The order is fixed: slice content, rescale, extensions, then set completion, which sees
		// the dataset as the extensions left it.
		extensions.runOverSlice(*iod, *m_set, slice.image, slice.slice, static_cast<int>(index), recorder);
		if (completion)
			completion->complete(dataset, recorder);
		return iod;
	}

	bool ExportDetail::SliceMaker::storePixels(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder,
	                                           bool lendPixels) const
	{
		// The index is not checked; callers pass only indices below size().
		Slice const& slice = m_slices[index];
		// The dataset holds read-back attributes without Pixel Data; the wrapper drops the
		// writer's report of that missing element.
		PixelsComeLater const iodRecorder(recorder);
		std::unique_ptr<IOD> const iod = createWriter(m_registry, m_writerName, dataset, *m_set, iodRecorder);
		if (iod)
			iod->imagePixel.setLendSlices(lendPixels);
		// Only savePixelData runs on the new IOD, so the read-back attributes stay as they were
		// written earlier.
		if (!iod || !iod->savePixelData(*m_set, slice.image, slice.slice))
		{
			recordPixelsRefused(recorder, slice.image, slice.slice);
			return false;
		}
		return true;
	}

	std::uint64_t ExportDetail::SliceMaker::fingerprint(std::size_t index) const
	{
		// No bounds check; used with indices below size().
		return sliceFingerprint(*m_set, m_slices[index].image, m_slices[index].slice);
	}

	ExportDetail::StreamedSlices::StreamedSlices() = default;
	ExportDetail::StreamedSlices::~StreamedSlices() = default;

	std::unique_ptr<ExportDetail::StreamedSlices> ExportDetail::StreamedSlices::prepare(SharedImageSet& set, IOD_Registry& registry,
	                                                                                   std::string const& writerName,
	                                                                                   SetCompletionRequest const& request,
	                                                                                   ErrorRecorder const& recorder)
	{
		// The maker holds its own set: a later save may come after the caller's set changed or died.
		std::unique_ptr<SliceMaker> maker = SliceMaker::prepare(set, registry, writerName, Utils::generateUID(studyUidRoot),
		                                                        Utils::generateUID(seriesUidRoot), true, recorder);
		if (!maker)
			return nullptr;
		std::unique_ptr<StreamedSlices> slices(new StreamedSlices());
		slices->m_completion = std::make_unique<SetCompletion>(SetCompletion::prepare(request, maker->size(), recorder));
		slices->m_kept.resize(maker->size());
		// make_unique for an array value-initialises, so every flag starts false.
		slices->m_made = std::make_unique<std::atomic<bool>[]>(maker->size());
		slices->m_fingerprints.resize(maker->size());
		slices->m_maker = std::move(maker);
		return slices;
	}

	bool ExportDetail::StreamedSlices::make(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder,
	                                        ExtensionCalls const& extensions) const
	{
		if (index >= size())
			return false;
		// The flag is false while the slice is being made, so a release during this time keeps
		// nothing.
		m_made[index] = false;
		bool made = false;
		try
		{
			// An index never released, or whose encoding came back empty, is made anew; otherwise
			// its kept attributes are read back.
			made = m_kept[index].empty() ? makeAnew(index, dataset, recorder, extensions) : readKept(index, dataset, recorder);
		}
		catch (std::exception const& e)
		{
			// Only standard exceptions are caught; the slice then counts as not made and the
			// failure is recorded.
			SliceMaker::Slice const slice = m_maker->slice(index);
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "The dataset of image " + std::to_string(slice.image) + ", slice " + std::to_string(slice.slice) +
			                           " could not be made (" + e.what() + ").");
		}
		m_made[index] = made;
		return made;
	}

	bool ExportDetail::StreamedSlices::makeAnew(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder,
	                                            ExtensionCalls const& extensions) const
	{
		// Written at once and let go: the pixels need no copy.
		if (!m_maker->make(index, dataset, recorder, extensions, m_completion.get(), true))
			return false;
		// The fingerprint is taken only after a successful make, to compare against in readKept.
		m_fingerprints[index] = m_maker->fingerprint(index);
		return true;
	}

	bool ExportDetail::StreamedSlices::readKept(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder) const
	{
		SliceMaker::Slice const slice = m_maker->slice(index);
		// Pixels that changed since the first make are refused, since re-storing them would reuse
		// the earlier instance UIDs.
		if (m_maker->fingerprint(index) != m_fingerprints[index])
		{
			recorder.registerError(Error::InconsistentInput, Error::Failure,
			                       "The pixels of image " + std::to_string(slice.image) + ", slice " + std::to_string(slice.slice) +
			                           " changed after an earlier save wrote them; they are not written again under that save's "
			                           "instance UIDs. Release the datasets to write to save the image set as new instances.");
			return false;
		}
		OFCondition const read = decodeAttributes(m_kept[index], dataset);
		if (read.bad())
		{
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "The dataset of image " + std::to_string(slice.image) + ", slice " + std::to_string(slice.slice) +
			                           " could not be read back (" + read.text() + ").");
			return false;
		}
		// After reading back, only the pixel data is stored again; the attributes come unchanged
		// from the first make.
		return m_maker->storePixels(index, dataset, recorder, true);
	}

	void ExportDetail::StreamedSlices::release(std::size_t index, DcmDataset& dataset)
	{
		// Attributes are kept only on the first release of a made slice; later releases keep what
		// the first one encoded.
		if (index < size() && m_made[index] && m_kept[index].empty())
		{
			// Pixel Data is removed before encoding, so the kept bytes hold attributes only and
			// readKept stores the pixels again.
			dataset.findAndDeleteElement(DCM_PixelData);
			m_kept[index] = encodeAttributes(dataset);
		}
		// The dataset is cleared in every case, also for an out-of-range index or a slice that was
		// not made.
		dataset.clear();
	}

	namespace
	{
		/// The datasets of a one-dataset-per-slice writer, made by a SliceMaker over the caller's
		/// set and collected in order; empty when one cannot be made.
		std::vector<ExportDetail::OwnedDatasetIodPair> collectSlices(SharedImageSet& set, IOD_Registry& registry,
		                                                             std::string const& writerName, ErrorRecorder const& recorder,
		                                                             std::string const& studyUid, std::string const& seriesUid,
		                                                             Progress* progress, ExportDetail::ExtensionCalls const& extensions,
		                                                             ExportDetail::SetCompletion const* completion)
		{
			// With hold false the maker refers to the caller's set unless a converted copy was
			// made; the maker dies when this function returns.
			std::unique_ptr<ExportDetail::SliceMaker> const maker =
			    ExportDetail::SliceMaker::prepare(set, registry, writerName, studyUid, seriesUid, false, recorder);
			if (!maker)
				return {};
			Progress::Task task(progress, static_cast<int>(maker->size()), "Creating Datasets...");
			std::vector<ExportDetail::OwnedDatasetIodPair> pairs;
			pairs.reserve(maker->size());
			for (std::size_t index = 0; index < maker->size(); ++index)
			{
				task.incrementStep();
				ExportDetail::OwnedDatasetIodPair pair;
				pair.dataset = std::make_unique<DcmDataset>();
				// Pixels are not lent here, since the pairs outlive the maker.
				pair.iod = maker->make(index, *pair.dataset, recorder, extensions, completion, false);
				// A single failing slice drops every dataset made so far.
				if (!pair.iod)
					return {};
				pairs.push_back(std::move(pair));
			}
			return pairs;
		}
	}

	std::vector<ExportDetail::OwnedDatasetIodPair> ExportDetail::writeImageSet(SharedImageSet& sourceSet, IOD_Registry& registry,
	                                                                          std::string const& writerName, ErrorRecorder const& recorder,
	                                                                          std::string const& studyUid, std::string const& seriesUid,
	                                                                          Progress* progress, ExtensionCalls const& extensions,
	                                                                          SetCompletion const* completion, bool lendPixels,
	                                                                          std::string const& target)
	{
		// Per-slice writers skip the frame size check, since each slice gets a dataset with its
		// own Rows and Columns.
		if (!registry.isMultiFrameIOD(writerName))
			return collectSlices(sourceSet, registry, writerName, recorder, studyUid, seriesUid, progress, extensions, completion);
		if (!holdsOneFrameSize(sourceSet, recorder))
			return {};

		// Float and 32-bit images are written from 16-bit copies.
		StorableImageSet storable = makeStorable(sourceSet, recorder, !holdsRescalePerFrame(registry, writerName, sourceSet));
		if (!storable.set)
			return {};
		reportWhatTheCopyDoesNotCarry(sourceSet, recorder);
		// imageSet refers into storable, which holds it until this function returns.
		SharedImageSet& imageSet = *storable.set;

		// The total slice count sizes the progress task and decides in writeAllSlicesIntoOne
		// whether a single slice keeps its per-slice attributes.
		int totalSlices = 0;
		for (int image = 0; image < imageSet.size(); ++image)
			totalSlices += sliceCount(imageSet, image);
		Progress::Task task(progress, totalSlices, "Creating Datasets...");

		// The IODs forward to the recorder for as long as they live; callers keep the recorder
		// alive longer than the pairs.
		SetWriter writer(imageSet, registry, writerName, recorder, extensions, lendPixels);
		std::vector<OwnedDatasetIodPair> pairs = writer.writeAllSlicesIntoOne(task, studyUid, seriesUid, totalSlices);
		if (pairs.empty())
			return {};
		// Per-frame rescales are written after all frames exist.
		writeFrameRescales(pairs, true, storable.frameRescales);
		writer.runExtensions(pairs.front());
		if (completion)
			completion->complete(*pairs.front().dataset, recorder);
		// The report compares the dataset with the set it was written from; the message names the
		// caller's set.
		reportImagesNotKept(pairs.front(), imageSet, sourceSet, target, recorder);
		return pairs;
	}

	std::string ExportDetail::chooseWriter(SharedImageSet& imageSet, ErrorRecorder const& recorder, ExportFileType fileType,
	                                       IOD_Registry& registry)
	{
		// A LABEL set is refused before the registry is asked.
		if (imageSet.modality() == Data::LABEL)
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure, "Modality LABEL must be exported with DicomSegIoAlgorithm.");
			return {};
		}

		std::vector<std::string> const writers = registry.availableWriterIODs(imageSet, &recorder);
		if (writers.empty())
		{
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       "The image cannot be exported as DICOM. Common reasons are an unsupported modality or "
			                       "unsupported dimensions.");
			return {};
		}

		// Any takes the registry's first writer, multi-frame or not.
		if (fileType == ExportFileType::Any)
			return writers.front();
		std::string writerName;
		if (fileType == ExportFileType::File || fileType == ExportFileType::Folder)
		{
			// File wants a multi-frame writer and Folder a per-slice one; with a single slice a
			// File takes the first writer of either kind.
			bool const wantMultiFrame = fileType == ExportFileType::File;
			// A single slice makes one dataset whatever the writer, so one file may come from a
			// slice writer too: a CT or MR slice then keeps its class and plane. (A folder still
			// needs a slice writer: 2D images have none.)
			int slices = 0;
			for (int image = 0; image < imageSet.size(); ++image)
				slices += sliceCount(imageSet, image);
			// For example, a File request with one slice takes the first writer; with 10 slices it
			// takes the first multi-frame writer.
			bool const anyWriterMakesOneFile = wantMultiFrame && slices == 1;
			for (std::string const& name : writers)
				if (anyWriterMakesOneFile || registry.isMultiFrameIOD(name) == wantMultiFrame)
				{
					writerName = name;
					break;
				}
		}
		// A file type other than Any, File or Folder leaves the name empty and is reported here,
		// its message naming Folder.
		if (writerName.empty())
			recorder.registerError(Error::UnsupportedExport, Error::Failure,
			                       std::string("Could not find writer that can export to a ") +
			                           (fileType == ExportFileType::File ? "File" : "Folder"));
		return writerName;
	}

	std::vector<ExportDetail::OwnedDatasetIodPair> ExportDetail::exportImageSet(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                                           ExportFileType fileType, IOD_Registry& registry,
	                                                                           Progress* progress, SetCompletionRequest const* request,
	                                                                           bool lendPixels)
	{
		// What the extensions report while the export lasts goes to the recorder.
		ExtensionCalls const extensions(registry, &recorder);

		std::string const writerName = chooseWriter(imageSet, recorder, fileType, registry);
		std::optional<SetCompletion> completion;
		if (request)
		{
			// One dataset for a multi-frame writer, one per slice otherwise, and 0 when no writer
			// was chosen; completion is prepared even then, before the return below.
			std::size_t datasets = 0;
			if (!writerName.empty() && registry.isMultiFrameIOD(writerName))
				datasets = 1;
			else if (!writerName.empty())
				for (int image = 0; image < imageSet.size(); ++image)
					datasets += static_cast<std::size_t>(sliceCount(imageSet, image));
			completion = SetCompletion::prepare(*request, datasets, recorder);
		}
		if (writerName.empty())
			return {};
		return ExportDetail::writeImageSet(imageSet, registry, writerName, recorder, Utils::generateUID(studyUidRoot),
		                                   Utils::generateUID(seriesUidRoot), progress, extensions,
		                                   completion ? &*completion : nullptr, lendPixels, request ? request->target : std::string());
	}

	std::vector<std::unique_ptr<DcmDataset>> ExportDetail::exportDatasets(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                                     ExportFileType fileType, IOD_Registry& registry,
	                                                                     Progress* progress, SetCompletionRequest const* request,
	                                                                     bool lendPixels)
	{
		std::vector<OwnedDatasetIodPair> pairs = exportImageSet(imageSet, recorder, fileType, registry, progress, request, lendPixels);
		std::vector<std::unique_ptr<DcmDataset>> result;
		result.reserve(pairs.size());
		for (OwnedDatasetIodPair& pair : pairs)
		{
			// Each IOD is destroyed before its dataset is moved out, since the IOD works over that
			// dataset.
			pair.iod.reset();
			result.push_back(std::move(pair.dataset));
		}
		return result;
	}

	std::vector<std::unique_ptr<DcmDataset>> exportToDataset(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                         ExportFileType fileType, IOD_Registry* registry, Progress* progress)
	{
		// A default registry is made only when none is given, and lives until this function
		// returns.
		std::unique_ptr<IOD_Registry> defaultRegistry;
		if (!registry)
		{
			defaultRegistry = IOD_Registry::createDefault();
			registry = defaultRegistry.get();
		}
		// The IODs die before a default registry does.
		return ExportDetail::exportDatasets(imageSet, recorder, fileType, *registry, progress);
	}
}
