/*
 * Splits loaded datasets by their top-level SOP Class UID. The UID is read straight from the
 * dataset's own element, and each non-null dataset goes either to the taken list or to the left
 * list, in input order.
 */
#include <Dicom/DatasetHandler.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

namespace Tessaron::Dicom
{
	namespace
	{
		std::string topLevelSopClassUid(DcmDataset& dataset)
		{
			// Read directly rather than through a text accessor: a UID needs no character-set
			// conversion, and selecting must not change the dataset.
			OFString uid;
			// False keeps the search at the top level, so a matching UID inside a sequence item
			// does not count.
			DcmElement* const element = ElementBase::findIn(dataset, DCM_SOPClassUID, false);
			// A missing element and an unreadable value both give "", so a request for an empty
			// UID takes exactly these datasets.
			if (!element || element->getOFStringArray(uid, false).bad())
				return std::string();
			return std::string(uid.c_str(), uid.length());
		}
	}

	DatasetHandler::DatasetHandler() = default;

	DatasetHandler::~DatasetHandler() = default;

	DatasetHandler::Selection DatasetHandler::selectDatasetsBySopClass(Datasets const& datasets, std::string const& sopClassUid) const
	{
		Datasets left;
		Datasets taken;
		for (std::shared_ptr<DcmDataset> const& dataset : datasets)
		{
			if (!dataset)
				continue;
			if (topLevelSopClassUid(*dataset) == sopClassUid)
				taken.push_back(dataset);
			else
				left.push_back(dataset);
		}
		return Selection(std::move(left), std::move(taken));
	}
}
