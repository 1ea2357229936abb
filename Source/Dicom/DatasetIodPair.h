#pragma once

#include <Dicom/DicomIOD.h>

#include <memory>
#include <utility>

namespace Tessaron::Dicom
{

	/// One dataset together with the information object built over it; the unit in which the
	/// loader keeps its datasets. The IOD is owned; the dataset is shared with the cache and other
	/// holders. Movable (the source is left empty), not copyable.
	///
	/// Members are declared dataset first, so destruction releases the IOD before the dataset and
	/// the IOD's element accessors never outlive the items they are bound to. The special members
	/// are defined inline over the complete `Dicom::IOD`.
	struct DatasetIodPair
	{
		/// Takes ownership of the IOD.
		DatasetIodPair(std::shared_ptr<DcmDataset> dataset, std::unique_ptr<IOD>&& iod)
		    : dataset(std::move(dataset))
		    , iod(std::move(iod))
		{
		}
		DatasetIodPair(DatasetIodPair&&) noexcept = default;
		DatasetIodPair& operator=(DatasetIodPair&& other) noexcept
		{
			// The old IOD must go before the dataset it is bound to is released.
			iod = std::move(other.iod);
			dataset = std::move(other.dataset);
			return *this;
		}
		DatasetIodPair(DatasetIodPair const&) = delete;
		DatasetIodPair& operator=(DatasetIodPair const&) = delete;
		~DatasetIodPair() = default;

		std::shared_ptr<DcmDataset> dataset;
		std::unique_ptr<IOD> iod;
	};
}
