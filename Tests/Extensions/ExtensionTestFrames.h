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

	using TestSupport::frameAt;

	/// `images` zeroed images of the descriptor.
	inline std::unique_ptr<SharedImageSet> imageSet(ImageDescriptor const& descriptor, int images = 1)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
			set->add(std::make_unique<SharedImage>(descriptor));
		return set;
	}

	using Errors = TestSupport::RecordedErrors;

	using TestSupport::readDataset;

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
