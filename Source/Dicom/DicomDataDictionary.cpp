#include <Dicom/DicomDataDictionary.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <cstdlib>

namespace Tessaron::Dicom
{
	namespace
	{
		struct BuiltEntry
		{
			Uint16 group;
			Uint16 element;
			Uint16 upperGroup;
			Uint16 upperElement;
			int groupRestriction;
			int elementRestriction;
			int vr;
			int vmMin;
			int vmMax;
			char const* name;
			char const* version;
			char const* privateCreator;
		};

		constexpr BuiltEntry builtEntries[] = {
#include "DicomDataDictionaryTable.inc"
		};

		/// An empty dictionary file: DCMTK reads it in place of its default files, and finds no
		/// entries beyond the few it always has.
		constexpr char const* noDictionaryFile = "/dev/null";
	}

	void addBuiltDictionaryEntries(DcmDataDictionary& dictionary)
	{
		// The strings are not copied: they are this library's constants, and it is never unloaded
		// (the host opens plug-ins with RTLD_NODELETE).
		for (BuiltEntry const& built : builtEntries)
		{
			auto* entry = new DcmDictEntry(built.group, built.element, built.upperGroup, built.upperElement,
			                               DcmVR(static_cast<DcmEVR>(built.vr)), built.name, built.vmMin, built.vmMax, built.version,
			                               OFFalse, built.privateCreator);
			entry->setGroupRangeRestriction(static_cast<DcmDictRangeRestriction>(built.groupRestriction));
			entry->setElementRangeRestriction(static_cast<DcmDictRangeRestriction>(built.elementRestriction));
			dictionary.addEntry(entry);
		}
	}

	void setUpDataDictionary()
	{
		// An empty DCMDICTPATH means DCMTK's default files too.
		char const* const named = std::getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
		bool const setButEmpty = named != nullptr;
		if (named && *named)
			return;
		// DCMTK reads the files DCMDICTPATH names when its dictionary is first asked for.
		setenv(DCM_DICT_ENVIRONMENT_VARIABLE, noDictionaryFile, 1);
		DcmDataDictionary& dictionary = dcmDataDict.wrlock();
		if (setButEmpty)
			setenv(DCM_DICT_ENVIRONMENT_VARIABLE, "", 1);
		else
			unsetenv(DCM_DICT_ENVIRONMENT_VARIABLE);
		if (dictionary.numberOfEntries() == 0)
			addBuiltDictionaryEntries(dictionary);
		dcmDataDict.wrunlock();
	}
}
