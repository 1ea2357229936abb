#include <Dicom/DicomSharedDataset.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <algorithm>
#include <unordered_map>

namespace Tessaron::Dicom::SharedDataset
{
	namespace
	{
		/// The shared datasets and their locks, by address. An entry whose dataset is gone is stale:
		/// a later dataset at the same address is not the one marked. Stale entries are swept when
		/// the table has doubled since the last sweep, so it stays as large as the live entries.
		class Registry
		{
		public:
			void share(std::shared_ptr<DcmDataset> const& dataset)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				Entry& entry = m_entries[dataset.get()];
				if (entry.mutex && !entry.dataset.expired())
					return;
				entry.dataset = dataset;
				entry.mutex = std::make_shared<std::mutex>();
				if (m_entries.size() >= m_sweepAt)
					sweep();
			}

			std::shared_ptr<std::mutex> lockOf(DcmDataset const* dataset)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				auto const found = m_entries.find(dataset);
				if (found == m_entries.end())
					return nullptr;
				if (found->second.dataset.expired())
				{
					m_entries.erase(found);
					return nullptr;
				}
				return found->second.mutex;
			}

		private:
			struct Entry
			{
				std::weak_ptr<DcmDataset> dataset;
				std::shared_ptr<std::mutex> mutex;
			};

			void sweep()
			{
				for (auto it = m_entries.begin(); it != m_entries.end();)
					it = it->second.dataset.expired() ? m_entries.erase(it) : std::next(it);
				m_sweepAt = std::max(minimumSweep, 2 * m_entries.size());
			}

			static constexpr std::size_t minimumSweep = 1024;

			std::mutex m_mutex;
			std::unordered_map<DcmDataset const*, Entry> m_entries;
			std::size_t m_sweepAt = minimumSweep;
		};

		/// Never destroyed: datasets may be released while the process ends.
		Registry& registry()
		{
			static Registry* const instance = new Registry;
			return *instance;
		}
	}

	void share(std::shared_ptr<DcmDataset> const& dataset)
	{
		if (dataset)
			registry().share(dataset);
	}

	bool isShared(DcmDataset const& dataset)
	{
		return registry().lockOf(&dataset) != nullptr;
	}

	Lock::Lock(DcmDataset const& dataset)
	    : m_mutex(registry().lockOf(&dataset))
	{
		if (m_mutex)
			m_mutex->lock();
	}

	Lock::~Lock()
	{
		if (m_mutex)
			m_mutex->unlock();
	}

	std::unique_ptr<DcmDataset> copyIfShared(DcmDataset const& dataset)
	{
		std::shared_ptr<std::mutex> const mutex = registry().lockOf(&dataset);
		if (!mutex)
			return nullptr;
		std::lock_guard<std::mutex> lock(*mutex);
		return std::make_unique<DcmDataset>(dataset);
	}

	std::shared_ptr<DcmDataset> ownCopy(std::shared_ptr<DcmDataset> dataset)
	{
		if (!dataset)
			return dataset;
		if (std::unique_ptr<DcmDataset> copy = copyIfShared(*dataset))
			return std::shared_ptr<DcmDataset>(std::move(copy));
		return dataset;
	}

	std::vector<DcmDataset*> ownCopies(std::vector<DcmDataset*> const& datasets, std::vector<std::unique_ptr<DcmDataset>>& copies)
	{
		std::vector<DcmDataset*> own;
		own.reserve(datasets.size());
		for (DcmDataset* dataset : datasets)
		{
			std::unique_ptr<DcmDataset> copy = dataset ? copyIfShared(*dataset) : nullptr;
			own.push_back(copy ? copy.get() : dataset);
			if (copy)
				copies.push_back(std::move(copy));
		}
		return own;
	}
}
