#pragma once

#include <memory>
#include <mutex>
#include <vector>

class DcmDataset;

namespace Tessaron::Dicom::SharedDataset
{
	/// Datasets that several holders may read at once: every dataset a `DatasetCache` stores, which
	/// it hands to any caller on any thread and whose holders keep it after it leaves the store.
	/// DCMTK moves an item's internal list position even to read it (a search, a copy), so two
	/// threads must never read one such dataset at the same time. Each shared dataset therefore
	/// has a lock of its own, for as long as it lives: it is read (and anything that must change in it is changed) under that lock
	/// (`Lock`), or
	/// copied under it (`ownCopy`) and the copy read freely. A copy holds values left in the file
	/// as references to the file, not the values themselves, so copying a parsed header is cheap.
	/// A dataset nobody marked shared is its holder's alone, and these calls leave it as it is.
	/// Every call is safe on any thread. Whoever holds a lock calls nothing out of the library (no
	/// recorder, handler, progress or log) until it releases it: a recorder may be a cache, which
	/// takes its own lock before a dataset's.

	/// Marks the dataset as shared from now on, for as long as it lives; again does nothing.
	void share(std::shared_ptr<DcmDataset> const& dataset);

	/// Whether the dataset was marked shared.
	bool isShared(DcmDataset const& dataset);

	/// Holds the lock of a shared dataset from construction to destruction; for any other
	/// dataset it holds nothing. Not to be nested for one dataset on one thread.
	class Lock
	{
	public:
		explicit Lock(DcmDataset const& dataset);
		Lock(Lock const&) = delete;
		Lock& operator=(Lock const&) = delete;
		~Lock();

	private:
		std::shared_ptr<std::mutex> m_mutex;
	};

	/// `dataset` itself when it is not shared (or null); else a copy of the caller's own, made under
	/// its lock. May throw what a copy throws (out of memory).
	std::shared_ptr<DcmDataset> ownCopy(std::shared_ptr<DcmDataset> dataset);

	/// A copy made under its lock when `dataset` is shared; null when it is not (then the caller
	/// reads the dataset itself).
	std::unique_ptr<DcmDataset> copyIfShared(DcmDataset const& dataset);

	/// Per dataset, the dataset itself, or its copy (`copyIfShared`) when it is shared, which
	/// `copies` then holds; null entries stay null.
	std::vector<DcmDataset*> ownCopies(std::vector<DcmDataset*> const& datasets, std::vector<std::unique_ptr<DcmDataset>>& copies);
}
