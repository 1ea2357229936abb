#pragma once

// Datasets read from files and frames placed as the loader places them, for suites that link
// the plug-in.

#include <Dicom/DicomIOD.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace Tessaron::TestSupport
{
	/// The dataset of a file, every value in memory (as the loader gets it from the cache); a file
	/// that does not load fails the calling test.
	inline std::shared_ptr<DcmDataset> readDataset(std::filesystem::path const& path)
	{
		DcmFileFormat file;
		EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
		EXPECT_TRUE(file.loadAllDataIntoMemory().good()) << path;
		return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
	}

	/// A frame of `iod` as the loader hands it on after assigning it to an image and slice; the
	/// frame points at `iod`, which must outlive it.
	inline Dicom::FrameDescriptor frameAt(Dicom::IOD& iod, int imageIndex, int sliceIndex, int frameIndex = 0)
	{
		Dicom::FrameDescriptor frame;
		frame.iod = &iod;
		frame.frameIndex = frameIndex;
		frame.imageIndex = imageIndex;
		frame.sliceIndex = sliceIndex;
		return frame;
	}
}
