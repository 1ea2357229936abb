#pragma once

#include <functional>
#include <thread>

class DcmDataDictionary;

namespace Tessaron::Dicom
{
	/// DCMTK's dictionary under its write lock, taken on this thread, for as long as this lives:
	/// also released where what is done under it throws.
	class WriteLockedDictionary
	{
	public:
		WriteLockedDictionary();
		~WriteLockedDictionary();
		WriteLockedDictionary(WriteLockedDictionary const&) = delete;
		WriteLockedDictionary& operator=(WriteLockedDictionary const&) = delete;

		DcmDataDictionary& operator*() const { return m_dictionary; }

	private:
		DcmDataDictionary& m_dictionary;
	};

	/// Adds to `dictionary` every entry of DCMTK's default data dictionary as this library was built
	/// with it: the entries DCMTK reads from its default text files, in DCMTK's order, without
	/// reading them.
	void addBuiltDictionaryEntries(DcmDataDictionary& dictionary);

	/// Sets up DCMTK's process-wide data dictionary from the entries this library was built with,
	/// where DCMTK would read its default text files, which takes several times longer. Where
	/// DCMDICTPATH names dictionaries, or where the dictionary was set up before, it is left to
	/// DCMTK: the named files are read as they always were. DCMTK can be kept from reading its
	/// default files only through its environment variable: DCMDICTPATH is set for the one lock
	/// that makes the dictionary and restored right after, so call this before anything uses the
	/// dictionary and before any other thread of the process may read the environment.
	///
	/// `addOwnEntries` (when given) adds the caller's own entries after them, under the same lock,
	/// also where the dictionary is left to DCMTK.
	///
	/// The entries go in on the returned thread, which holds the dictionary's write lock from before
	/// this returns until they are all in: whoever reads the dictionary meanwhile waits for them, and
	/// the caller's other work goes on. Join it before the process ends. Where no thread can be
	/// started, or the dictionary is left to DCMTK, it is set up when this returns and the returned
	/// thread is empty.
	using OwnEntries = std::function<void(DcmDataDictionary&)>;
	std::thread setUpDataDictionary(OwnEntries addOwnEntries);
}
