/*
 * Builds a Modality Worklist C-FIND identifier and runs that query through DicomPacsCommunication,
 * collecting each answer its callback delivers into the returned list.
 */
#include <Dicom/ModalityWorklist.h>

#include <Dicom/DicomLog.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <stdexcept>

namespace Tessaron::Dicom
{
	std::unique_ptr<DcmDataset> ModalityWorklist::createMinimalRequest()
	{
		auto dataset = std::make_unique<DcmDataset>();
		DcmItem* item = nullptr;
		// Index 0 creates the sequence's first item when absent; the seven step attributes go into
		// it, the rest at the top level.
		OFCondition condition = dataset->findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, item, 0);
		if (condition.bad() || !item)
		{
			logMessage(Log::Error, "", std::string("Could not create ScheduledProcedureStepSequence: ") + condition.text());
			return nullptr;
		}
		// Each attribute is inserted empty, replacing any existing one, so the server matches it
		// universally and returns its value.
		for (DcmTagKey const& tag :
		     {DCM_ScheduledStationAETitle, DCM_ScheduledProcedureStepStartDate, DCM_ScheduledProcedureStepStartTime, DCM_Modality,
		      DCM_ScheduledPerformingPhysicianName, DCM_ScheduledProcedureStepDescription, DCM_ScheduledProcedureStepID})
			item->insertEmptyElement(tag, true);
		for (DcmTagKey const& tag :
		     {DCM_RequestedProcedureID, DCM_RequestedProcedureDescription, DCM_StudyInstanceUID, DCM_RequestedProcedurePriority,
		      DCM_PatientTransportArrangements, DCM_AccessionNumber, DCM_RequestingPhysician, DCM_ReferringPhysicianName,
		      DCM_AdmissionID, DCM_CurrentPatientLocation, DCM_ReferencedPatientSequence, DCM_PatientName, DCM_PatientID,
		      DCM_PatientBirthDate, DCM_PatientSex, DCM_PatientWeight, DCM_ConfidentialityConstraintOnPatientDataDescription,
		      DCM_PatientState, DCM_PregnancyStatus, DCM_MedicalAlerts, DCM_Allergies, DCM_SpecialNeeds})
			dataset->insertEmptyElement(tag, true);
		return dataset;
	}

	std::vector<std::unique_ptr<DcmDataset>> ModalityWorklist::getWorklist(DicomPacsConfiguration configuration,
	                                                                        DcmDataset& request, std::atomic<bool>* abort)
	{
		std::vector<std::unique_ptr<DcmDataset>> result;
		try
		{
			DicomPacsCommunication pacs(configuration);
			// Errors reported by the communication are logged under "DICOM" and do not end the
			// query here.
			pacs.registerErrorHandler([](Error const& error) { logMessage(Log::Error, "DICOM", error.message); });
			pacs.sendFindRequest(DicomPacsCommunication::ModalityWorklistInformationModel, request,
			                     [&result](std::unique_ptr<DcmDataset> dataset) { result.push_back(std::move(dataset)); }, abort);
		}
		catch (std::runtime_error const& e)
		{
			// A std::runtime_error from setup or the query discards the answers gathered so far:
			// the caller gets an empty list. Other exception types pass through.
			logMessage(Log::Error, "", std::string("Modality Worklist C-FIND failed with ") + e.what());
			return {};
		}
		return result;
	}
}
