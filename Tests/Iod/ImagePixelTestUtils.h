#pragma once

// Helpers shared by the image pixel, pixel conversion and IOD base tests: decoder registration,
// in-memory pixel datasets, loading every frame of a dataset through the pixel module, and the
// FNV-1a checksum the expectation tables were computed with.

#include <Dicom/DicomError.h>
#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomModule.h>

#include <Host/Lib/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <dcmcharls/DCLSDecoderRegistration.h>
#include <dcmjp2k/DJ2KDecoderRegistration.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron::PixelTest
{
	/// The decoders the plug-in registers at start-up, with their default settings (so JPEG YBR
	/// data arrive as RGB). Registered once per process; never cleaned up.
	inline void registerDecoders()
	{
		static bool const registered = [] {
			DJDecoderRegistration::registerCodecs();
			DCLSDecoderRegistration::registerCodecs();
			DcmRLEDecoderRegistration::registerCodecs();
			DJ2KDecoderRegistration::registerCodecs();
			return true;
		}();
		(void)registered;
	}

	/// FNV-1a, 64 bit.
	inline std::uint64_t fnv1a(void const* data, std::size_t size)
	{
		auto const* bytes = static_cast<std::uint8_t const*>(data);
		std::uint64_t hash = 0xcbf29ce484222325ull;
		for (std::size_t i = 0; i < size; ++i)
		{
			hash ^= bytes[i];
			hash *= 0x100000001b3ull;
		}
		return hash;
	}

	/// Collects every error a recorder delivers.
	struct ErrorLog
	{
		void attach(Dicom::ErrorRecorder& recorder)
		{
			recorder.registerErrorHandler([this](Dicom::Error const& e) { errors.push_back(e); });
		}
		std::size_t count(Dicom::Error::Code code, Dicom::Error::Type type) const
		{
			std::size_t n = 0;
			for (auto const& e : errors)
				n += (e.code == code && e.type == type) ? 1 : 0;
			return n;
		}
		bool contains(std::string const& message) const
		{
			for (auto const& e : errors)
				if (e.message == message)
					return true;
			return false;
		}
		std::vector<Dicom::Error> errors;
	};

	/// The pixel description of an in-memory dataset.
	struct PixelSpec
	{
		int rows = 1;
		int columns = 1;
		int samplesPerPixel = 1;
		int bitsAllocated = 8;
		std::optional<int> bitsStored;  // default: bitsAllocated
		bool isSigned = false;
		std::string photometric = "MONOCHROME2";
		std::optional<int> planarConfiguration;
		std::optional<int> frames;
	};

	/// A dataset made in memory (so its original transfer syntax is unknown and the pixel data
	/// count as native) holding the description and exactly `pixelData` as Pixel Data.
	inline std::unique_ptr<DcmDataset> makePixelDataset(PixelSpec const& spec, std::vector<std::uint8_t> const& pixelData)
	{
		auto dataset = std::make_unique<DcmDataset>();
		dataset->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(spec.rows));
		dataset->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(spec.columns));
		dataset->putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(spec.samplesPerPixel));
		dataset->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(spec.bitsAllocated));
		int const stored = spec.bitsStored.value_or(spec.bitsAllocated);
		dataset->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(stored));
		dataset->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(stored - 1));
		dataset->putAndInsertUint16(DCM_PixelRepresentation, spec.isSigned ? 1 : 0);
		dataset->putAndInsertString(DCM_PhotometricInterpretation, spec.photometric.c_str());
		if (spec.planarConfiguration)
			dataset->putAndInsertUint16(DCM_PlanarConfiguration, static_cast<Uint16>(*spec.planarConfiguration));
		if (spec.frames)
			dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(*spec.frames).c_str());
		dataset->putAndInsertUint8Array(DCM_PixelData, pixelData.data(), static_cast<unsigned long>(pixelData.size()));
		return dataset;
	}

	/// 16-bit samples as little-endian bytes (the in-memory layout on this host).
	inline std::vector<std::uint8_t> wordsToBytes(std::vector<std::uint16_t> const& words)
	{
		std::vector<std::uint8_t> bytes(words.size() * 2);
		std::memcpy(bytes.data(), words.data(), bytes.size());
		return bytes;
	}

	/// The pixel module over a dataset, with its errors collected.
	struct PixelModule
	{
		explicit PixelModule(DcmItem& item)
			: list(item)
			, pixel(list, Dicom::Module::Mandatory)
		{
			log.attach(pixel);
		}
		Dicom::DatasetModuleList list;
		Dicom::ImagePixel pixel;
		ErrorLog log;
	};

	/// Every frame of a dataset loaded into one image (frame k into slice k), the way the loader
	/// uses the module. `ok` is false when any frame failed.
	struct LoadedFrames
	{
		std::unique_ptr<MemImage> image;
		bool ok = false;
		std::vector<Dicom::Error> errors;
	};

	inline LoadedFrames loadAllFrames(DcmDataset& dataset)
	{
		LoadedFrames result;
		PixelModule module(dataset);
		ImageDescriptor descriptor = module.pixel.loadDescriptor();
		Sint32 frames = 1;
		if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
			frames = 1;
		descriptor.slices = frames;
		result.image = MemImage::create(descriptor);
		if (!result.image)
			return result;
		result.ok = true;
		for (int frame = 0; frame < frames; ++frame)
			result.ok = module.pixel.copyAndConvertPixelData(*result.image, frame, frame) && result.ok;
		result.errors = module.log.errors;
		return result;
	}

	/// Reads a file, decompresses it in place into Explicit VR Little Endian as the loader does,
	/// and loads every frame. The file format is returned so that the dataset stays inspectable.
	inline LoadedFrames loadFile(std::filesystem::path const& path, std::unique_ptr<DcmFileFormat>* keep = nullptr)
	{
		registerDecoders();
		auto file = std::make_unique<DcmFileFormat>();
		OFCondition status = file->loadFile(path.string().c_str());
		EXPECT_TRUE(status.good()) << path << ": " << status.text();
		if (status.bad())
			return {};
		DcmDataset& dataset = *file->getDataset();
		status = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		EXPECT_TRUE(status.good()) << path << ": " << status.text();
		LoadedFrames result = loadAllFrames(dataset);
		if (keep)
			*keep = std::move(file);
		return result;
	}

	inline std::uint64_t checksum(MemImage const& image) { return fnv1a(image.data(), image.byteSize()); }

	template <typename T>
	std::vector<T> values(MemImage const& image)
	{
		auto const* data = static_cast<T const*>(image.data());
		return std::vector<T>(data, data + image.byteSize() / sizeof(T));
	}
}
