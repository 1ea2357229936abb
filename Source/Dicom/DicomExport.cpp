/*
 * Writes reference and frame-of-reference data into DICOM datasets being exported.
 * PreparedReference::of gathers, once, the UIDs of a referenced image set or of referenced
 * datasets and the clinical trial subject, and addTo writes them into any number of datasets.
 * SetCompletion::prepare filters the user attributes, prepares the references and makes one spare
 * frame UID. complete then applies the attributes, the references and completeFrameOfReference to
 * each dataset, in that order. The free functions are one-shot wrappers; input problems go to the
 * ErrorRecorder as Warnings, internal inconsistencies only to the log.
 */
#include <Dicom/DicomExport.h>

#include <Dicom/DicomExportDetail.h>

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DatasetCache.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomSequence.h>
#include <Dicom/DicomSharedDataset.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/ReferencedInstancesExtension.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <set>

namespace Tessaron::Dicom
{
	namespace
	{
		/// DCMTK's site root for instances; frames of reference we have to invent live under it.
		constexpr char const* frameOfReferenceUidRoot = "1.2.276.0.7230010.3.1.4";

		// An absent value yields the empty default, and callers test for empty to detect it.
		std::string textOf(DcmItem& item, DcmTagKey const& tag)
		{
			return Element<std::string>(item, tag).value(std::string());
		}

		/// The UIDs a referenced dataset is known by.
		struct ReferenceUids
		{
			std::string frameOfReference;
			std::string series;
			std::string sopClass;
			std::string sopInstance;
		};

		/// Read under the dataset's lock when a cache shares it, and released before anything is
		/// reported on them: a recorder may be that cache, whose stores hold its own lock while they
		/// wait for a dataset's.
		ReferenceUids uidsOf(DcmDataset& reference)
		{
			// All four UIDs are read under one lock, so they come from one state of the dataset.
			SharedDataset::Lock const lock(reference);
			return {textOf(reference, DCM_FrameOfReferenceUID), textOf(reference, DCM_SeriesInstanceUID),
			        textOf(reference, DCM_SOPClassUID), textOf(reference, DCM_SOPInstanceUID)};
		}

		/// Adds the series with its instances to the dataset's Referenced Series Sequence, reusing
		/// the last item of that series and every instance item already present.
		void addSeriesReference(DcmDataset& dataset, std::string const& seriesInstanceUID,
		                        std::vector<std::pair<std::string, std::string>> const& instances)
		{
			// An item without the UID reads as this empty default, so it never matches a non-empty
			// UID.
			std::string const none;
			Sequence<ReferencedSeriesSequenceItem> series(dataset, DCM_ReferencedSeriesSequence);

			ReferencedSeriesSequenceItem* target = nullptr;
			// The loop does not stop at a match, so a later item with the same series UID replaces
			// an earlier one as the target.
			for (auto const& item : series)
				if (item->SeriesInstanceUID.value(none) == seriesInstanceUID)
					target = item.get();
			if (!target)
			{
				// A new item is made only when no item carries the UID, so repeated calls for one
				// series extend one item.
				target = &series.insertItem();
				target->SeriesInstanceUID.setValue(seriesInstanceUID);
			}

			auto& instanceSequence = target->ReferencedInstanceSequence;
			// Each pair is compared with the items already in the sequence, and a match is skipped
			// rather than written twice.
			for (auto const& [classUid, instanceUid] : instances)
			{
				bool present = false;
				for (auto const& item : instanceSequence)
					if (item->ReferencedSOPClassUID.value(none) == classUid && item->ReferencedSOPInstanceUID.value(none) == instanceUid)
					{
						present = true;
						break;
					}
				if (present)
					continue;
				auto& added = instanceSequence.insertItem();
				added.ReferencedSOPClassUID.setValue(classUid);
				added.ReferencedSOPInstanceUID.setValue(instanceUid);
			}
		}
	}

	namespace
	{
		/// Every ROI that names no frame of reference is given the dataset's, and every ROI's frame
		/// is listed among the referenced frames.
		void fillRoiFrameOfReference(DcmDataset& dataset)
		{
			OFString frame;
			DcmSequenceOfItems* rois = nullptr;
			// Without a frame UID on the dataset, or without an ROI sequence, there is nothing to
			// copy and the dataset is left unchanged.
			if (dataset.findAndGetOFString(DCM_FrameOfReferenceUID, frame).bad() || frame.empty() ||
			    dataset.findAndGetSequence(DCM_StructureSetROISequence, rois).bad() || !rois)
				return;
			for (unsigned long i = 0; i < rois->card(); ++i)
			{
				DcmItem* roi = rois->getItem(i);
				OFString own;
				// An empty item stands for a structure without data; it stays empty.
				if (roi && roi->card() > 0 && (roi->findAndGetOFString(DCM_ReferencedFrameOfReferenceUID, own).bad() || own.empty()))
					roi->putAndInsertOFStringArray(DCM_ReferencedFrameOfReferenceUID, frame);
			}
			// Every frame an ROI refers to must be listed among the set's referenced frames.
			if (!listRoiFramesOfReference(dataset))
				logMessage(Log::Error, "DICOM", "Could not list the frames of reference of the ROIs");
		}
	}

	// OFTrue makes the Image Position (Patient) search go into sequence items too, so a position
	// nested at any depth makes a frame necessary.
	bool ExportDetail::lacksFrameOfReference(DcmDataset& dataset)
	{
		// Positions in the patient mean nothing without the frame they are given in; the
		// contours of an RT Structure Set are such positions too.
		return !dataset.tagExists(DCM_FrameOfReferenceUID) &&
		       (dataset.tagExists(DCM_StructureSetROISequence) || dataset.tagExists(DCM_ImagePositionPatient, OFTrue));
	}

	void ExportDetail::completeFrameOfReference(DcmDataset& dataset, std::string const& newUid)
	{
		// newUid is written only when a frame is needed and absent. Writer defaults and the ROI
		// filling still run for every dataset.
		if (lacksFrameOfReference(dataset))
			Element<std::string>(dataset, DCM_FrameOfReferenceUID).setValue(newUid);
		WriterDefaults::completeFrameOfReference(dataset);
		if (dataset.tagExists(DCM_StructureSetROISequence))
			fillRoiFrameOfReference(dataset);
	}

	std::string ExportDetail::newFrameOfReferenceUid() { return Utils::generateUID(frameOfReferenceUidRoot); }

	void addMissingFrameOfReference(std::vector<DcmDataset*> const& datasets)
	{
		// One UID is generated for the first dataset that lacks a frame and reused for all later
		// ones, so they share a frame. For example, with A (has a frame), B and C (lack one), B
		// and C get the same new UID, and A is completed with an empty string that is never
		// written because A does not lack a frame.
		std::string generated;
		for (DcmDataset* dataset : datasets)
		{
			if (!dataset)
				continue;
			if (generated.empty() && ExportDetail::lacksFrameOfReference(*dataset))
				generated = ExportDetail::newFrameOfReferenceUid();
			ExportDetail::completeFrameOfReference(*dataset, generated);
		}
	}

	ExportDetail::PreparedReference::PreparedReference() = default;
	ExportDetail::PreparedReference::PreparedReference(PreparedReference&&) noexcept = default;
	ExportDetail::PreparedReference& ExportDetail::PreparedReference::operator=(PreparedReference&&) noexcept = default;
	ExportDetail::PreparedReference::~PreparedReference() = default;

	ExportDetail::PreparedReference::PreparedReference(AddReferenceArgs const& args, ErrorRecorder const& recorder) : m_args(args)
	{
		// The trial component is copied and args repointed to the copy, so the prepared reference
		// outlives the caller's component. of() relies on this when it passes a local.
		if (args.clinicalTrialSubject)
		{
			m_trial = std::make_unique<ClinicalTrialSubjectDataComponent>(*args.clinicalTrialSubject);
			m_args.clinicalTrialSubject = m_trial.get();
		}
		// Without this module the instances and the frame UID are kept as given.
		if (!m_args.modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
			return;
		// Only adjacent repeats are dropped here: [a, a, b, a] becomes [a, b, a].
		// addSeriesReference skips the remaining duplicates when writing.
		m_args.instances.clear();
		for (auto const& pair : args.instances)
			if (m_args.instances.empty() || m_args.instances.back() != pair)
				m_args.instances.push_back(pair);
		// The empty UID is replaced once here, so every dataset this reference is added to gets
		// the same generated frame.
		if (m_args.frameOfReferenceUID.empty())
		{
			recorder.registerError(Error::UnsupportedValue, Error::Warning,
			                       "The reference image does not provide a Frame Of Reference UID. A new UID will be generated. "
			                       "Since the reference and the exported DICOM files won't be in the same frame of reference, "
			                       "this might lead to problems in other software.",
			                       DCM_FrameOfReferenceUID);
			m_args.frameOfReferenceUID = newFrameOfReferenceUid();
			m_frameGenerated = true;
		}
	}

	void ExportDetail::PreparedReference::addTo(DcmDataset& dataset, ErrorRecorder const& recorder) const
	{
		if (m_args.modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
		{
			Element<std::string> frameOfReferenceElement(dataset, DCM_FrameOfReferenceUID);
			std::string const own = frameOfReferenceElement.value(std::string());
			// A dataset with a different non-empty frame keeps it. An empty or equal frame is
			// written with the reference's frame.
			if (!own.empty() && own != m_args.frameOfReferenceUID)
			{
				// A generated UID is ours to choose, so a dataset with its own frame keeps it silently.
				if (!m_frameGenerated)
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "The dataset already contains a FrameOfReferenceUID that is different from the referenced "
					                       "dataset. The UID will not be changed. This might lead issues with other software.",
					                       DCM_FrameOfReferenceUID);
			}
			else
				frameOfReferenceElement.setValue(m_args.frameOfReferenceUID);

			// The series reference is added even when the dataset kept its own frame.
			addSeriesReference(dataset, m_args.seriesInstanceUID, m_args.instances);
		}

		// Both the flag and a component are needed; of() sets the flag only together with the
		// pointer.
		if (m_args.modules.testFlag(ReferenceModules::ClinicalTrialSubject) && m_args.clinicalTrialSubject)
			m_args.clinicalTrialSubject->saveToDicom(dataset);
	}

	void ExportDetail::PreparedReference::addTo(std::vector<DcmDataset*> const& datasets, ErrorRecorder const& recorder) const
	{
		for (DcmDataset* dataset : datasets)
			if (dataset)
				addTo(*dataset, recorder);
	}

	namespace
	{
		/// Top-level attributes that the writer makes itself besides those in `readOnlyTags`:
		/// given by a user they would make several instances one, scramble the pixels (Planar
		/// Configuration) or change what the stored values and the geometry mean.
		std::set<DcmTagKey, Utils::DcmTagKeyStlComp> const writerDefinedTags = {
		    DCM_PlanarConfiguration,
		    DCM_RescaleSlope,
		    DCM_RescaleIntercept,
		    DCM_RescaleType,
		    DCM_PixelSpacing,
		    DCM_MediaStorageSOPInstanceUID,
		    DCM_DimensionOrganizationUID,
		};

		/// The user attributes less the top-level ones in `readOnlyTags` and `writerDefinedTags`
		/// (what describes the pixel data, the object's class, number and placement): written
		/// over what the writer made, they would give a file that contradicts its own pixels. SOP
		/// Instance UID names one instance, so it is refused when `instances` is more than one.
		/// The refused names are reported in one Warning per reason; attributes inside sequence
		/// items are left as they are.
		Properties writableUserTags(Properties const& tags, std::size_t instances, ErrorRecorder const& recorder)
		{
			// Starts as a full copy and removes only refused names, so names that are not known
			// tags are passed on unchanged.
			Properties writable(tags);
			std::string refused;
			std::string perInstance;
			for (Properties::Param const& param : tags.params())
			{
				DcmTag tag;
				if (DcmTag::findTagFromName(param.name.c_str(), tag).bad())
					continue;
				std::string* list = nullptr;
				// For example, with 3 datasets a SOPInstanceUID entry is refused as per-instance,
				// while with 1 dataset it is kept.
				if (Utils::readOnlyTags.count(tag) || writerDefinedTags.count(tag))
					list = &refused;
				else if (DcmTagKey(tag) == DCM_SOPInstanceUID && instances > 1)
					list = &perInstance;
				else
					continue;
				writable.removeParam(param.name);
				*list += (list->empty() ? "" : ", ") + param.name;
			}
			if (!refused.empty())
				recorder.registerError(Error::UnsupportedValue, Error::Warning,
				                       "These user attributes define the written image and were not written: " + refused);
			if (!perInstance.empty())
				recorder.registerError(Error::UnsupportedValue, Error::Warning,
				                       "These user attributes identify one instance and were not written to the " +
				                           std::to_string(instances) + " instances: " + perInstance,
				                       DCM_SOPInstanceUID);
			return writable;
		}
	}

	ExportDetail::SetCompletion::SetCompletion() = default;
	ExportDetail::SetCompletion::SetCompletion(SetCompletion&&) noexcept = default;
	ExportDetail::SetCompletion& ExportDetail::SetCompletion::operator=(SetCompletion&&) noexcept = default;
	ExportDetail::SetCompletion::~SetCompletion() = default;

	ExportDetail::SetCompletion ExportDetail::SetCompletion::prepare(SetCompletionRequest const& request, std::size_t datasets,
	                                                                 ErrorRecorder const& recorder)
	{
		SetCompletion completion;
		// Marks a prepared completion; a default-constructed one does nothing in complete().
		completion.m_completes = true;
		// With no datasets, the filtering and its Warnings are skipped.
		if (datasets > 0 && request.tags)
			completion.m_tags = writableUserTags(*request.tags, datasets, recorder);

		// Both modules are requested for every reference; of() sets only those the reference can
		// supply.
		auto const bothModules = ReferenceModules::FrameOfReferenceAndSeries | ReferenceModules::ClinicalTrialSubject;
		for (SharedImageSet* reference : request.referencedImages)
		{
			if (!reference)
				continue;
			logMessage(Log::Info, "", "Adding a reference to " + reference->name());
			completion.m_references.push_back(PreparedReference::of(bothModules, *reference, recorder));
		}

		std::vector<std::shared_ptr<DcmDataset>> loaded;
		for (std::string const& path : request.referencedFiles)
		{
			// Without a cache no file can be loaded, so every path is reported as a load failure.
			if (auto dataset = request.cache ? request.cache->loadFromFile(path, nullptr, false) : nullptr)
				loaded.push_back(std::move(dataset));
			else
				recorder.registerError(Error::LoadFailed, Error::Warning,
				                       "Could not add file as a reference because it cannot be loaded: " + path);
		}
		// All loaded files form one reference, so they must share one series; of() stops at the
		// first that differs.
		if (!loaded.empty())
		{
			std::vector<DcmDataset*> references;
			for (auto const& dataset : loaded)
				references.push_back(dataset.get());
			completion.m_references.push_back(PreparedReference::of(bothModules, references, recorder));
		}
		// One spare UID per prepare, so every dataset completed from it that lacks a frame gets
		// the same one.
		completion.m_newFrameOfReference = newFrameOfReferenceUid();
		return completion;
	}

	void ExportDetail::SetCompletion::complete(DcmDataset& dataset, ErrorRecorder const& recorder) const
	{
		if (!m_completes)
			return;
		Utils::convertPropertiesToDataset(m_tags, dataset);
		for (PreparedReference const& reference : m_references)
			reference.addTo(dataset, recorder);
		completeFrameOfReference(dataset, m_newFrameOfReference);
	}

	void addReference(std::vector<DcmDataset*> const& datasets, AddReferenceArgs const& args, ErrorRecorder& recorder)
	{
		// The temporary is prepared once and applied to every dataset before it is destroyed.
		ExportDetail::PreparedReference(args, recorder).addTo(datasets, recorder);
	}

	void addReference(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	                  SharedImageSet const& reference, ErrorRecorder& recorder)
	{
		ExportDetail::PreparedReference::of(modules, reference, recorder).addTo(datasets, recorder);
	}

	void addReference(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	                  std::vector<DcmDataset*> const& references, ErrorRecorder& recorder)
	{
		ExportDetail::PreparedReference::of(modules, references, recorder).addTo(datasets, recorder);
	}

	ExportDetail::PreparedReference ExportDetail::PreparedReference::of(Flags<ReferenceModules> modules, SharedImageSet const& reference,
	                                                                    ErrorRecorder const& recorder)
	{
		AddReferenceArgs args;
		if (modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
		{
			auto const* info = reference.components().get<ImageInfoDataComponent>();
			// usable decides whether frame and series are written. It needs an image info with a
			// series UID and, below, at least one acceptable source component.
			bool usable = info && !info->seriesInstanceUid.empty();
			if (!usable)
				recorder.registerError(Error::InconsistentInput, Error::Warning,
				                       "The referenced dataset does not contain a ImageInfoDataComponent or has an empty "
				                       "SeriesInstanceUID. No reference to this dataset could be added.");

			std::vector<SourceInfoComponent const*> sources;
			// An element without a source component is skipped silently. One with empty or unequal
			// UID lists is logged and skipped.
			for (int i = 0; i < reference.size(); ++i)
			{
				DataComponentList const* components = reference.elementwiseComponents().components(i);
				SourceInfoComponent const* source = components ? components->get<SourceInfoComponent>() : nullptr;
				if (!source)
					continue;
				if (source->sopClassUIDs.empty() || source->sopInstanceUIDs.empty())
				{
					logMessage(Log::Error, "Dicom.Export",
					           "The Dicom::SourceInfoComponent contains empty UIDs. This this should not happen and the component "
					           "should be removed if it doesn't contain any values.");
					continue;
				}
				if (source->sopClassUIDs.size() != source->sopInstanceUIDs.size())
				{
					logMessage(Log::Error, "Dicom.Export",
					           "The Dicom::SourceInfoComponent contains a different number of sopClassUIDs and sopInstanceUIDs. "
					           "The component will be ignored.");
					continue;
				}
				sources.push_back(source);
			}

			// When only some elements have a component, this only warns, and the reference lists
			// the instances of those elements.
			if (sources.empty())
			{
				recorder.registerError(Error::InconsistentInput, Error::Warning,
				                       "The referenced dataset does not contain Dicom::SourceInfoComponents with non-empty "
				                       "SOPClassUIDs. No reference to this dataset could be added.");
				usable = false;
			}
			else if (static_cast<int>(sources.size()) != reference.size())
				recorder.registerError(Error::InconsistentInput, Error::Warning,
				                       "The referenced dataset does not contain one Dicom::SourceInfoComponent per image. "
				                       "References might be incomplete.");

			if (usable)
			{
				args.modules.setFlag(ReferenceModules::FrameOfReferenceAndSeries);
				// info is non-null here, because usable requires it.
				args.frameOfReferenceUID = info->frameOfReferenceUid;
				args.seriesInstanceUID = info->seriesInstanceUid;
				// Pairs are taken index by index from the equal-length lists. A pair with an empty
				// UID is logged and left out.
				for (SourceInfoComponent const* source : sources)
					for (std::size_t i = 0; i < source->sopClassUIDs.size(); ++i)
					{
						if (source->sopClassUIDs[i].empty() || source->sopInstanceUIDs[i].empty())
						{
							logMessage(Log::Error, "Dicom.Export",
							           "A Dicom::SourceInfoComponent contains empty UIDs. Empty UIDs will be ignored and should "
							           "never be added!");
							continue;
						}
						args.instances.emplace_back(source->sopClassUIDs[i], source->sopInstanceUIDs[i]);
					}
			}
		}

		if (modules.testFlag(ReferenceModules::ClinicalTrialSubject))
			if (auto const* trial = reference.components().get<ClinicalTrialSubjectDataComponent>())
			{
				args.modules.setFlag(ReferenceModules::ClinicalTrialSubject);
				args.clinicalTrialSubject = trial;
			}

		return PreparedReference(args, recorder);
	}

	ExportDetail::PreparedReference ExportDetail::PreparedReference::of(Flags<ReferenceModules> modules,
	                                                                    std::vector<DcmDataset*> const& references,
	                                                                    ErrorRecorder const& recorder)
	{
		// An empty list or a null first dataset gives a default reference that sets no module and
		// raises no Warning.
		if (references.empty() || !references.front())
			return {};
		DcmDataset& first = *references.front();

		// A reference a cache shares is read by its other holders meanwhile: each is read under its
		// lock (uidsOf), and what it tells is reported once the lock is released.
		AddReferenceArgs args;
		if (modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
		{
			// The first dataset's frame and series become the reference's, and every dataset is
			// compared against them.
			ReferenceUids const firstUids = uidsOf(first);
			args.frameOfReferenceUID = firstUids.frameOfReference;
			args.seriesInstanceUID = firstUids.series;

			bool stopped = false;
			// The loop includes the first dataset, so its own SOP UIDs are checked and listed too.
			for (DcmDataset* reference : references)
			{
				if (!reference)
					continue;
				ReferenceUids uids = uidsOf(*reference);
				// A different frame only warns, and the dataset is still listed. A different
				// series or a missing SOP UID stops the loop.
				if (uids.frameOfReference != args.frameOfReferenceUID)
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "The given references have different FrameOfReferenceUIDs. Only the first UID will be "
					                       "used. This might lead to inconsistent references.",
					                       DCM_FrameOfReferenceUID);
				if (uids.series != args.seriesInstanceUID)
				{
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "The given references have different SeriesInstanceUID. If you want to add reference to "
					                       "multiple series, call this addReference multiple times.",
					                       DCM_SeriesInstanceUID);
					stopped = true;
					break;
				}
				if (uids.sopClass.empty())
				{
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "At least one reference dataset is missing a SOPClassUID. This values is mandatory!",
					                       DCM_SOPClassUID);
					stopped = true;
					break;
				}
				if (uids.sopInstance.empty())
				{
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "At least one reference dataset is missing a SOPInstanceUID. This values is mandatory!",
					                       DCM_SOPInstanceUID);
					stopped = true;
					break;
				}
				args.instances.emplace_back(std::move(uids.sopClass), std::move(uids.sopInstance));
			}
			// After a stop, no instance is kept and the flag stays unset, so no frame or series is
			// written from these references.
			if (!stopped)
				args.modules.setFlag(ReferenceModules::FrameOfReferenceAndSeries);
			else
				args.instances.clear();
		}

		ClinicalTrialSubjectDataComponent trial;
		if (modules.testFlag(ReferenceModules::ClinicalTrialSubject))
		{
			{
				// The lock is held only while loading; the comparison below works on the local
				// copy.
				SharedDataset::Lock const lock(first);
				trial.loadFromDicom(first);
			}
			// Only a component that differs from an empty one is passed on. The constructor copies
			// it, since trial is a local.
			if (trial != ClinicalTrialSubjectDataComponent())
			{
				args.modules.setFlag(ReferenceModules::ClinicalTrialSubject);
				args.clinicalTrialSubject = &trial;
			}
		}

		return PreparedReference(args, recorder);
	}
}
