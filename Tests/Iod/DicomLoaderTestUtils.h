#pragma once

// Helpers of the loader tests: datasets from fixture specs and files, the errors a loader
// delivers, and the real values of loaded images.

#include "ImagePixelTestUtils.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomLoader.h>

#include <Host/Core/Filesystem.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/PluginFrames.h>
#include <Support/RecordedErrors.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tessaron::LoaderTest
{
	/// One in-memory dataset per slice of the SeriesSpec, in slice order.
	inline std::vector<std::shared_ptr<DcmDataset>> datasetsOf(TestSupport::SeriesSpec const& spec)
	{
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int k = 0; k < spec.numSlices(); ++k)
			datasets.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k)));
		return datasets;
	}

	using TestSupport::readDataset;

	/// The folder's datasets as the loader's own road reads them: their pixels left in the files,
	/// each named by its path in `names`.
	inline std::vector<std::shared_ptr<DcmDataset>> loadFolder(Dicom::DatasetCache& cache, std::filesystem::path const& folder,
	                                                           std::vector<std::string>& names)
	{
		return cache.load(Filesystem::Url::fromLocalFile(Filesystem::Path(folder.string())), &names, nullptr,
		                  Dicom::DatasetCache::ValuesRead::AllButPixels);
	}

	using Errors = TestSupport::RecordedErrors;

	/// The real value (stored / scale - shift) of flat index `index` of image `image`.
	inline double realValue(SharedImageSet const& set, int image, std::size_t index)
	{
		MemImage const* memory = set.mem(image);
		return memory->descriptor().storageToReal(memory->valueDouble(index));
	}

	/// Flat index of (x, y) in slice `slice` of a one-channel image of the given width and height.
	inline std::size_t flatIndex(TestSupport::SeriesSpec const& spec, int x, int y, int slice)
	{
		return (static_cast<std::size_t>(slice) * spec.rows + y) * spec.columns + x;
	}
}
