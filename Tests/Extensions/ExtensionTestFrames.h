#pragma once

// Helpers of the extension tests: IODs over in-memory datasets, frames handed to an extension as
// the loader or the writer would, image sets of given size, the errors an extension records, and
// loading through a DicomLoader whose registry holds one extension only.

#include <Dicom/DicomError.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tessaron::ExtensionTest
{
	/// A dataset and the loader IOD the default tables choose for it (the dataset outlives the IOD).
	struct IodOver
	{
		explicit IodOver(std::shared_ptr<DcmDataset> data)
		    : dataset(std::move(data))
		    , iod(Dicom::IOD_Registry::createEmpty()->createLoaderIOD(*dataset, nullptr, "test"))
		{
		}
		explicit IodOver(std::unique_ptr<DcmDataset> data)
		    : IodOver(std::shared_ptr<DcmDataset>(std::move(data)))
		{
		}

		std::shared_ptr<DcmDataset> dataset;
		std::unique_ptr<Dicom::IOD> iod;
	};

	/// A frame as the loader hands it to an extension after assigning it to an image and slice.
	inline Dicom::FrameDescriptor frameOf(Dicom::IOD& iod, int imageIndex, int sliceIndex, int frameIndex = 0)
	{
		Dicom::FrameDescriptor frame;
		frame.iod = &iod;
		frame.frameIndex = frameIndex;
		frame.imageIndex = imageIndex;
		frame.sliceIndex = sliceIndex;
		return frame;
	}

	/// `images` zeroed images of the descriptor.
	inline std::unique_ptr<SharedImageSet> imageSet(ImageDescriptor const& descriptor, int images = 1)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
			set->add(std::make_unique<SharedImage>(descriptor));
		return set;
	}

	/// Every error the recorder delivers from now on (and those it had buffered).
	struct Errors
	{
		explicit Errors(Dicom::ErrorRecorder& recorder)
		{
			recorder.registerErrorHandler([this](Dicom::Error const& e) { list.push_back(e); });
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
				text += std::to_string(e.code) + "/" + std::to_string(e.type) + " " + e.tag.toString() + " " + e.message + "\n";
			return text;
		}
		std::vector<Dicom::Error> list;
	};

	/// The dataset of a file, every value in memory.
	inline std::shared_ptr<DcmDataset> readDataset(std::filesystem::path const& path)
	{
		DcmFileFormat file;
		EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
		EXPECT_TRUE(file.loadAllDataIntoMemory().good()) << path;
		return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
	}

	/// What loading through a registry with one extension gave.
	struct Loaded
	{
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		std::vector<Dicom::Error> errors;
	};

	/// Loads the datasets with a DicomLoader whose registry holds only `extension`.
	inline Loaded loadWith(std::unique_ptr<Dicom::Extension> extension, std::vector<std::shared_ptr<DcmDataset>> const& datasets)
	{
		std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createEmpty();
		registry->addExtension(std::move(extension));
		Loaded loaded;
		DicomLoader loader(datasets, nullptr, std::vector<std::string>(), registry);
		loader.registerErrorHandler([&loaded](Dicom::Error const& e) { loaded.errors.push_back(e); });
		loaded.sets = loader.loadImages();
		return loaded;
	}
}
