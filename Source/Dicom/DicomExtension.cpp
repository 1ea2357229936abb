/*
 * Supplies the module extension base's defaulted members, so a copy carries both the enabled flag
 * and the error recorder's state.
 */
#include <Dicom/DicomExtension.h>

#include <Host/Lib/Data.h>

namespace Tessaron::Dicom
{
	Extension::Extension() = default;

	Extension::Extension(Extension const& other) = default;

	Extension& Extension::operator=(Extension const& other) = default;

	Extension::~Extension() = default;

	bool Extension::showInWriterUI() const { return true; }
}
