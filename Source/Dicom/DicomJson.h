#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <nlohmann/json.hpp>

namespace Tessaron::Dicom::WebDetail
{
	/// One object of the DICOM JSON model (tag keys of eight hexadecimal digits, "vr", "Value") as
	/// a new item, converted to UTF-8. Tolerant: a member that cannot be converted is left out and
	/// reported at level Error under "DicomWeb"; never throws for bad content. Sequences and the
	/// binary VRs are not converted; "InlineBinary" and "BulkDataURI" are never read. Element VRs
	/// come from DCMTK's dictionary; "vr" only chooses how "Value" is read. Reentrant.
	DcmItem convertJsonToDcmItem(nlohmann::json const& object);
}
