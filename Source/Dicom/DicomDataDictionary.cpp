#include <Dicom/DicomDataDictionary.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <cstdlib>
#include <future>
#include <system_error>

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

	namespace
	{
		/// The built entries, unless the dictionary was set up before (a second start of the plug-in),
		/// then the caller's own.
		void fillDictionary(DcmDataDictionary& dictionary, OwnEntries const& addOwnEntries)
		{
			if (dictionary.numberOfEntries() == 0)
				addBuiltDictionaryEntries(dictionary);
			if (addOwnEntries)
				addOwnEntries(dictionary);
		}
	}

	WriteLockedDictionary::WriteLockedDictionary()
	    : m_dictionary(dcmDataDict.wrlock())
	{
	}

	WriteLockedDictionary::~WriteLockedDictionary() { dcmDataDict.wrunlock(); }

	std::thread setUpDataDictionary(OwnEntries addOwnEntries)
	{
		// An empty DCMDICTPATH means DCMTK's default files too.
		char const* const named = std::getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
		bool const setButEmpty = named != nullptr;
		if (named && *named)
		{
			if (addOwnEntries)
			{
				WriteLockedDictionary const dictionary;
				addOwnEntries(*dictionary);
			}
			return {};
		}
		auto const restoreEnvironment = [setButEmpty] {
			if (setButEmpty)
				setenv(DCM_DICT_ENVIRONMENT_VARIABLE, "", 1);
			else
				unsetenv(DCM_DICT_ENVIRONMENT_VARIABLE);
		};
		// DCMTK reads the files DCMDICTPATH names when its dictionary is first asked for, in the
		// first lock of it.
		setenv(DCM_DICT_ENVIRONMENT_VARIABLE, noDictionaryFile, 1);
		std::promise<void> locked;
		std::future<void> const lockTaken = locked.get_future();
		try
		{
			std::thread filler([locked = std::move(locked), addOwnEntries]() mutable {
				WriteLockedDictionary const dictionary;
				locked.set_value();
				try
				{
					fillDictionary(*dictionary, addOwnEntries);
				}
				catch (std::exception const&)
				{
					// Out of memory at start-up: the dictionary holds what went in.
				}
			});
			lockTaken.wait();
			restoreEnvironment();
			return filler;
		}
		catch (std::system_error const&)
		{
			// No thread to be had: the entries go in here.
		}
		WriteLockedDictionary const dictionary;
		restoreEnvironment();
		fillDictionary(*dictionary, addOwnEntries);
		return {};
	}
}
