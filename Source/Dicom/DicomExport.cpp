#include <Dicom/DicomExport.h>

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomSequence.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/ReferencedInstancesExtension.h>

#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace Tessaron::Dicom
{
	namespace
	{
		/// DCMTK's site root for instances; frames of reference we have to invent live under it.
		constexpr char const* frameOfReferenceUidRoot = "1.2.276.0.7230010.3.1.4";

		std::string textOf(DcmItem& item, DcmTagKey const& tag)
		{
			return Element<std::string>(item, tag).value(std::string());
		}

		/// Adds the series with its instances to the dataset's Referenced Series Sequence, reusing
		/// the last item of that series and every instance item already present.
		void addSeriesReference(DcmDataset& dataset, std::string const& seriesInstanceUID,
		                        std::vector<std::pair<std::string, std::string>> const& instances)
		{
			std::string const none;
			Sequence<ReferencedSeriesSequenceItem> series(dataset, DCM_ReferencedSeriesSequence);

			ReferencedSeriesSequenceItem* target = nullptr;
			for (auto const& item : series)
				if (item->SeriesInstanceUID.value(none) == seriesInstanceUID)
					target = item.get();
			if (!target)
			{
				target = &series.insertItem();
				target->SeriesInstanceUID.setValue(seriesInstanceUID);
			}

			auto& instanceSequence = target->ReferencedInstanceSequence;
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

	void addMissingFrameOfReference(std::vector<DcmDataset*> const& datasets)
	{
		std::string generated;
		for (DcmDataset* dataset : datasets)
		{
			if (!dataset)
				continue;
			// Positions in the patient mean nothing without the frame they are given in; the
			// contours of an RT Structure Set are such positions too.
			bool const structureSet = dataset->tagExists(DCM_StructureSetROISequence);
			if (!dataset->tagExists(DCM_FrameOfReferenceUID) && (structureSet || dataset->tagExists(DCM_ImagePositionPatient, OFTrue)))
			{
				if (generated.empty())
					generated = Utils::generateUID(frameOfReferenceUidRoot);
				Element<std::string>(*dataset, DCM_FrameOfReferenceUID).setValue(generated);
			}
			WriterDefaults::completeFrameOfReference(*dataset);
			if (structureSet)
				fillRoiFrameOfReference(*dataset);
		}
	}

	void addReference(std::vector<DcmDataset*> const& datasets, AddReferenceArgs const& args, ErrorRecorder& recorder)
	{
		if (args.modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
		{
			std::vector<std::pair<std::string, std::string>> instances;
			for (auto const& pair : args.instances)
				if (instances.empty() || instances.back() != pair)
					instances.push_back(pair);

			std::string frameOfReference = args.frameOfReferenceUID;
			if (frameOfReference.empty())
			{
				recorder.registerError(Error::UnsupportedValue, Error::Warning,
				                       "The reference image does not provide a Frame Of Reference UID. A new UID will be generated. "
				                       "Since the reference and the exported DICOM files won't be in the same frame of reference, "
				                       "this might lead to problems in other software.",
				                       DCM_FrameOfReferenceUID);
				frameOfReference = Utils::generateUID(frameOfReferenceUidRoot);
			}

			for (DcmDataset* dataset : datasets)
			{
				if (!dataset)
					continue;
				Element<std::string> frameOfReferenceElement(*dataset, DCM_FrameOfReferenceUID);
				std::string const own = frameOfReferenceElement.value(std::string());
				if (!own.empty() && own != frameOfReference)
				{
					// A generated UID is ours to choose, so a dataset with its own frame keeps it silently.
					if (!args.frameOfReferenceUID.empty())
						recorder.registerError(Error::InconsistentInput, Error::Warning,
						                       "The dataset already contains a FrameOfReferenceUID that is different from the referenced "
						                       "dataset. The UID will not be changed. This might lead issues with other software.",
						                       DCM_FrameOfReferenceUID);
				}
				else
					frameOfReferenceElement.setValue(frameOfReference);

				addSeriesReference(*dataset, args.seriesInstanceUID, instances);
			}
		}

		if (args.modules.testFlag(ReferenceModules::ClinicalTrialSubject) && args.clinicalTrialSubject)
			for (DcmDataset* dataset : datasets)
				if (dataset)
					args.clinicalTrialSubject->saveToDicom(*dataset);
	}

	void addReference(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	                  SharedImageSet const& reference, ErrorRecorder& recorder)
	{
		AddReferenceArgs args;

		if (modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
		{
			auto const* info = reference.components().get<ImageInfoDataComponent>();
			bool usable = info && !info->seriesInstanceUid.empty();
			if (!usable)
				recorder.registerError(Error::InconsistentInput, Error::Warning,
				                       "The referenced dataset does not contain a ImageInfoDataComponent or has an empty "
				                       "SeriesInstanceUID. No reference to this dataset could be added.");

			std::vector<SourceInfoComponent const*> sources;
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
				args.frameOfReferenceUID = info->frameOfReferenceUid;
				args.seriesInstanceUID = info->seriesInstanceUid;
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

		if (args.modules)
			addReference(datasets, args, recorder);
	}

	void addReference(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	                  std::vector<DcmDataset*> const& references, ErrorRecorder& recorder)
	{
		if (references.empty() || !references.front())
			return;
		DcmDataset& first = *references.front();

		AddReferenceArgs args;
		if (modules.testFlag(ReferenceModules::FrameOfReferenceAndSeries))
		{
			args.frameOfReferenceUID = textOf(first, DCM_FrameOfReferenceUID);
			args.seriesInstanceUID = textOf(first, DCM_SeriesInstanceUID);

			bool stopped = false;
			for (DcmDataset* reference : references)
			{
				if (!reference)
					continue;
				if (textOf(*reference, DCM_FrameOfReferenceUID) != args.frameOfReferenceUID)
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "The given references have different FrameOfReferenceUIDs. Only the first UID will be "
					                       "used. This might lead to inconsistent references.",
					                       DCM_FrameOfReferenceUID);
				if (textOf(*reference, DCM_SeriesInstanceUID) != args.seriesInstanceUID)
				{
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "The given references have different SeriesInstanceUID. If you want to add reference to "
					                       "multiple series, call this addReference multiple times.",
					                       DCM_SeriesInstanceUID);
					stopped = true;
					break;
				}
				std::string classUid = textOf(*reference, DCM_SOPClassUID);
				std::string instanceUid = textOf(*reference, DCM_SOPInstanceUID);
				if (classUid.empty())
				{
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "At least one reference dataset is missing a SOPClassUID. This values is mandatory!",
					                       DCM_SOPClassUID);
					stopped = true;
					break;
				}
				if (instanceUid.empty())
				{
					recorder.registerError(Error::InconsistentInput, Error::Warning,
					                       "At least one reference dataset is missing a SOPInstanceUID. This values is mandatory!",
					                       DCM_SOPInstanceUID);
					stopped = true;
					break;
				}
				args.instances.emplace_back(std::move(classUid), std::move(instanceUid));
			}
			if (!stopped)
				args.modules.setFlag(ReferenceModules::FrameOfReferenceAndSeries);
			else
				args.instances.clear();
		}

		ClinicalTrialSubjectDataComponent trial;
		if (modules.testFlag(ReferenceModules::ClinicalTrialSubject))
		{
			trial.loadFromDicom(first);
			if (trial != ClinicalTrialSubjectDataComponent())
			{
				args.modules.setFlag(ReferenceModules::ClinicalTrialSubject);
				args.clinicalTrialSubject = &trial;
			}
		}

		if (args.modules)
			addReference(datasets, args, recorder);
	}
}
