#pragma once

#include <Dicom/DicomPacsCommunication.h>

#include <atomic>
#include <memory>
#include <vector>

class DcmDataset;

namespace Tessaron::Dicom
{
	/// Queries a modality worklist server for its scheduled procedure steps. Stateless; both
	/// operations may run on any thread, each call on its own.
	class ModalityWorklist
	{
	public:
		/// A C-FIND identifier asking for the usual worklist attributes (one scheduled procedure
		/// step item with seven attributes, 22 top-level attributes), all empty: universal
		/// matching. Owned by the caller; null when the sequence cannot be created.
		static std::unique_ptr<DcmDataset> createMinimalRequest();

		/// Sends `request` as a Modality Worklist C-FIND and returns the answers in arrival order,
		/// de-identified with the record's profile. Blocks until the query has ended; storing true
		/// into `abort` (may be null) from another thread stops it. Failures are only logged
		/// (category "DICOM", Error level); the answers received before a failure are returned.
		static std::vector<std::unique_ptr<DcmDataset>> getWorklist(DicomPacsConfiguration configuration, DcmDataset& request,
		                                                            std::atomic<bool>* abort);
	};
}
