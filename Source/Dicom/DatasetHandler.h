#pragma once

#include <Host/Core/Configurable.h>
#include <Host/Lib/Data.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class Progress;
}

namespace Tessaron::Dicom
{
	class ErrorRecorder;

	/// A handler for datasets that are not loaded as images by the IOD machinery (RT Structure
	/// Sets, for example): it picks the datasets it understands out of a loaded list and turns each
	/// of them into host data.
	///
	/// Handler factories live in the IOD registry; the IO algorithm creates the handlers of its
	/// registry once, configures each with the sub-block of its properties named after
	/// displayName(), lets each take its datasets in turn before the rest goes to the image loader,
	/// and loads every taken dataset through its handler. Datasets are shared, never copied.
	/// Owned through unique pointers. Not thread-safe: one algorithm uses a handler at a time.
	class DatasetHandler : public Configurable
	{
	public:
		using Datasets = std::vector<std::shared_ptr<DcmDataset>>;
		/// (left, taken): the datasets left for others, then the datasets this handler takes.
		using Selection = std::tuple<Datasets, Datasets>;

		DatasetHandler();
		~DatasetHandler() override;

		/// Splits the unclaimed datasets into (left, taken). Every dataset not taken must appear in
		/// the left list, in input order: the caller replaces its list with it.
		virtual Selection selectDatasets(Datasets const& datasets) const = 0;

		/// The data built from one taken dataset, owned by the returned list. Problems go to
		/// `recorder` (may be null); `progress` (may be null) is for reporting and cancellation.
		virtual OwningDataList loadFromDataset(DcmDataset& dataset, ErrorRecorder* recorder, Progress* progress) const = 0;

		/// The handler's name; the key of its settings block, so unique among the registered
		/// handlers and stable.
		virtual std::string displayName() const = 0;

		/// (left, taken) where taken holds the datasets whose top-level SOP Class UID (0008,0016)
		/// equals `sopClassUid` exactly (an absent or empty UID reads as ""); both lists keep the
		/// input order and null entries are dropped from both. For implementations of selectDatasets.
		Selection selectDatasetsBySopClass(Datasets const& datasets, std::string const& sopClassUid) const;
	};
}
