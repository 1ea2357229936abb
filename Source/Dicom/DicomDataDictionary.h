#pragma once

class DcmDataDictionary;

namespace Tessaron::Dicom
{
	/// Adds to `dictionary` every entry of DCMTK's default data dictionary as this library was built
	/// with it: the entries DCMTK reads from its default text files, in DCMTK's order, without
	/// reading them.
	void addBuiltDictionaryEntries(DcmDataDictionary& dictionary);

	/// Sets up DCMTK's process-wide data dictionary from the entries this library was built with,
	/// where DCMTK would read its default text files, which takes several times longer. Where
	/// DCMDICTPATH names dictionaries, or where the dictionary was set up before, it is left to
	/// DCMTK: the named files are read as they always were. DCMTK can be kept from reading its
	/// default files only through its environment variable: DCMDICTPATH is set for the one call
	/// that makes the dictionary and restored right after, so call this before anything uses the
	/// dictionary and before any thread of the process may read the environment.
	void setUpDataDictionary();
}
