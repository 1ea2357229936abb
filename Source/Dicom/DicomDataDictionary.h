#pragma once

class DcmDataDictionary;

namespace Tessaron::Dicom
{
	/// Adds to `dictionary` every entry of DCMTK's default data dictionary as this library was built
	/// with it: the entries DCMTK reads from its default text files, in DCMTK's order, without
	/// reading them.
	void addBuiltDictionaryEntries(DcmDataDictionary& dictionary);

	/// Sets up DCMTK's process-wide data dictionary from the entries this library was built with,
	/// where DCMTK would read its default text files, which takes several times longer. Call it
	/// before anything uses the dictionary and before the plug-in starts threads of its own. Where
	/// DCMDICTPATH names dictionaries, or where the dictionary was set up before, it is left to
	/// DCMTK: the named files are read as they always were.
	void setUpDataDictionary();
}
