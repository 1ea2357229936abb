#pragma once

// Helpers of the loader tests: datasets from fixture specs and files, the errors a loader
// delivers, and the real values of loaded images.

#include "ImagePixelTestUtils.h"

#include <Dicom/DicomError.h>
#include <Dicom/DicomLoader.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>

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

	/// The dataset of a file, every value in memory (as the loader gets it from the cache).
	inline std::shared_ptr<DcmDataset> readDataset(std::filesystem::path const& path)
	{
		DcmFileFormat file;
		EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
		EXPECT_TRUE(file.loadAllDataIntoMemory().good()) << path;
		return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
	}

	/// Every error the recorder delivers from now on (and those it had buffered).
	struct Errors
	{
		explicit Errors(Dicom::ErrorRecorder& recorder)
		{
			recorder.registerErrorHandler([this](Dicom::Error const& e) { list.push_back(e); });
		}
		std::size_t count(Dicom::Error::Code code, Dicom::Error::Type type) const
		{
			std::size_t n = 0;
			for (auto const& e : list)
				n += (e.code == code && e.type == type) ? 1 : 0;
			return n;
		}
		std::size_t count(Dicom::Error::Type type) const
		{
			std::size_t n = 0;
			for (auto const& e : list)
				n += e.type == type ? 1 : 0;
			return n;
		}
		std::size_t withMessage(std::string const& message) const
		{
			std::size_t n = 0;
			for (auto const& e : list)
				n += e.message == message ? 1 : 0;
			return n;
		}
		std::string describe() const
		{
			std::string text;
			for (auto const& e : list)
				text += std::to_string(e.code) + "/" + std::to_string(e.type) + " " + e.message + "\n";
			return text;
		}
		std::vector<Dicom::Error> list;
	};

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
