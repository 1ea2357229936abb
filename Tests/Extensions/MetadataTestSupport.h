#pragma once

// Helpers of the metadata extension tests (equipment, source info, referenced instances, clinical
// trial subject): text reads from datasets, writer-side IODs over fresh datasets, frames as the
// loader and the writer hand them out, and loading through a registry of chosen extensions.

#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>
#include <Dicom/VolumetricImageIOD.h>

#include <Host/Lib/ImageDescriptor.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/PluginFrames.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tessaron::MetadataTest
{
	constexpr char const* ctImageStorage = "1.2.840.10008.5.1.4.1.1.2";
	constexpr char const* enhancedCtImageStorage = "1.2.840.10008.5.1.4.1.1.2.1";

	/// The whole value (all components) of a top-level attribute, or nullopt when it is absent.
	inline std::optional<std::string> textOf(DcmItem& item, DcmTagKey const& tag)
	{
		DcmElement* element = nullptr;
		if (item.findAndGetElement(tag, element, OFFalse).bad() || !element)
			return std::nullopt;
		OFString value;
		element->getOFStringArray(value);
		return std::string(value.c_str(), value.length());
	}

	/// A dataset with an IOD over it, as the writer has while the extensions save.
	template <class Iod = Dicom::VolumetricImageIOD>
	struct WriterTarget
	{
		explicit WriterTarget(std::string const& sopClass = ctImageStorage)
		    : dataset(std::make_unique<DcmDataset>())
		    , iod(std::make_unique<Iod>(*dataset, sopClass))
		{
		}

		std::unique_ptr<DcmDataset> dataset;
		std::unique_ptr<Iod> iod;
	};

	using TestSupport::frameAt;

	/// A set of `images` zeroed 4x4 images of `slices` slices each.
	inline std::unique_ptr<SharedImageSet> imagesOf(int images, int slices)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
			set->add(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UShort, 4, 4, slices)));
		return set;
	}

	using TestSupport::readDataset;

	/// A registry that holds only the given extensions, in order.
	inline std::shared_ptr<Dicom::IOD_Registry> registryWith(std::vector<std::unique_ptr<Dicom::Extension>> extensions)
	{
		std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createEmpty();
		for (auto& extension : extensions)
			registry->addExtension(std::move(extension));
		return registry;
	}

	template <class... Extensions>
	std::shared_ptr<Dicom::IOD_Registry> registryWith()
	{
		std::vector<std::unique_ptr<Dicom::Extension>> extensions;
		(extensions.push_back(std::make_unique<Extensions>()), ...);
		return registryWith(std::move(extensions));
	}

	/// Loads in-memory datasets (named by `names` when the counts agree) through the registry.
	inline std::vector<std::unique_ptr<SharedImageSet>> load(std::vector<std::shared_ptr<DcmDataset>> const& datasets,
	                                                         std::shared_ptr<Dicom::IOD_Registry> registry,
	                                                         std::vector<std::string> const& names = {})
	{
		DicomLoader loader(datasets, nullptr, names, std::move(registry));
		return loader.loadImages();
	}
}
