#pragma once

// The loader's frame-by-frame decode of compressed files next to DCMTK's whole-dataset decode of
// the same files, and the first difference between the two.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPlugin.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tessaron::LoaderTest
{
	/// The plug-in's codecs, and DCMTK's RLE encoder for the fixtures.
	inline void registerAllCodecs()
	{
		static bool const registered = [] {
			PixelTest::registerDecoders();
			Dicom::registerCodecs();
			DcmRLEEncoderRegistration::registerCodecs();
			return true;
		}();
		(void)registered;
	}

	/// What one load gave: its image sets and every record, in order.
	struct Loaded
	{
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		std::vector<Dicom::Error> records;

		std::string describe() const
		{
			std::string text;
			for (Dicom::Error const& e : records)
				text += std::to_string(static_cast<int>(e.type)) + " " + e.message + "\n";
			return text;
		}
		bool says(Dicom::Error::Type type, std::string const& words) const
		{
			for (Dicom::Error const& e : records)
				if (e.type == type && e.message.find(words) != std::string::npos)
					return true;
			return false;
		}
	};

	inline Loaded loadWith(DicomLoader& loader)
	{
		Errors errors(loader);
		Loaded loaded;
		loaded.sets = loader.loadImages();
		loaded.records = errors.errors;
		return loaded;
	}

	/// The image sets of `location` (a file or folder), read as the loader reads it: pixels left in
	/// the files, compressed frames decoded one by one.
	inline Loaded loadByFrames(std::filesystem::path const& location)
	{
		DicomLoader loader(location.string());
		return loadWith(loader);
	}

	/// The image sets of `files`, each decoded whole by DCMTK in this process
	/// (DcmDataset::chooseRepresentation) before the loader gets it, as the loader used to decode
	/// them; a file DCMTK cannot decode gives no image set and a record naming it.
	inline Loaded loadDecodedWhole(std::vector<std::filesystem::path> const& files)
	{
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<std::string> names;
		Loaded refused;
		for (std::filesystem::path const& file : files)
		{
			auto format = std::make_unique<DcmFileFormat>();
			OFCondition status = format->loadFile(file.c_str());
			if (status.good())
				status = format->loadAllDataIntoMemory();
			std::shared_ptr<DcmDataset> dataset(format->getAndRemoveDataset());
			if (status.good())
				status = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
			if (status.bad())
			{
				refused.records.emplace_back(Dicom::Error::LoadFailed, Dicom::Error::Failure,
				                             "DCMTK cannot decode " + file.string() + ": " + status.text());
				continue;
			}
			dataset->removeAllButCurrentRepresentations();
			datasets.push_back(std::move(dataset));
			names.push_back(file.string());
		}
		if (datasets.empty())
			return refused;
		DicomLoader loader(datasets, nullptr, names);
		Loaded loaded = loadWith(loader);
		loaded.records.insert(loaded.records.begin(), refused.records.begin(), refused.records.end());
		return loaded;
	}

	/// Every file of `folder`, in the order the folder lists them.
	inline std::vector<std::filesystem::path> filesOf(std::filesystem::path const& folder)
	{
		std::vector<std::filesystem::path> files;
		for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
			files.push_back(entry.path());
		return files;
	}

	/// What two loads are compared by: the images' layout (pixel type, size, channels, rescale)
	/// and every stored byte, or the real value of every sample alone (a decode that widens 8-bit
	/// samples into a 16-bit image holds the values of one that keeps them in bytes).
	enum class Compare
	{
		LayoutAndBytes,
		Values
	};

	/// The first difference between two loads, "" when they agree.
	inline std::string difference(Loaded const& got, Loaded const& want, Compare compare = Compare::LayoutAndBytes)
	{
		if (got.sets.size() != want.sets.size())
			return std::to_string(got.sets.size()) + " image sets instead of " + std::to_string(want.sets.size()) + "\n" +
			       got.describe();
		for (std::size_t s = 0; s < got.sets.size(); ++s)
		{
			if (got.sets[s]->size() != want.sets[s]->size())
				return "set " + std::to_string(s) + ": " + std::to_string(got.sets[s]->size()) + " images";
			for (int i = 0; i < got.sets[s]->size(); ++i)
			{
				std::string const where = "set " + std::to_string(s) + " image " + std::to_string(i);
				MemImage const& a = *got.sets[s]->mem(i);
				MemImage const& b = *want.sets[s]->mem(i);
				ImageDescriptor const& d = a.descriptor();
				ImageDescriptor const& e = b.descriptor();
				if (d.width != e.width || d.height != e.height || d.slices != e.slices || d.channels != e.channels)
					return where + ": another size";
				if (compare == Compare::Values)
				{
					std::size_t const count = static_cast<std::size_t>(d.width) * d.height * d.slices * d.channels;
					for (std::size_t k = 0; k < count; ++k)
						if (d.storageToReal(a.valueDouble(k)) != e.storageToReal(b.valueDouble(k)))
							return where + ": value " + std::to_string(k) + " is " + std::to_string(d.storageToReal(a.valueDouble(k))) +
							       " instead of " + std::to_string(e.storageToReal(b.valueDouble(k)));
					continue;
				}
				if (d.pixelType != e.pixelType || d.shift != e.shift || d.scale != e.scale)
					return where + ": another layout";
				auto const* p = static_cast<std::uint8_t const*>(a.data());
				auto const* q = static_cast<std::uint8_t const*>(b.data());
				for (std::size_t k = 0; k < d.byteSize(); ++k)
					if (p[k] != q[k])
						return where + ": byte " + std::to_string(k) + " is " + std::to_string(p[k]) + " instead of " +
						       std::to_string(q[k]);
			}
		}
		return "";
	}
}
