#pragma once

// What the writing tests look at in the files they wrote.

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomLoader.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace WrittenFiles
{
	/// What our algorithm reads from a file or folder: the only image set, or null.
	inline std::unique_ptr<Tessaron::SharedImageSet> readImageSet(std::filesystem::path const& location)
	{
		Tessaron::DicomIoAlgorithm reader;
		reader.setLocation(location.string());
		reader.compute();
		Tessaron::OwningDataList output = reader.takeOutput();
		if (output.size() != 1 || !dynamic_cast<Tessaron::SharedImageSet*>(output[0]))
			return nullptr;
		return std::unique_ptr<Tessaron::SharedImageSet>(static_cast<Tessaron::SharedImageSet*>(output.extractFirst().release()));
	}

	/// The entries of `folder`, sorted; empty when it is not a folder.
	inline std::vector<std::filesystem::path> filesIn(std::filesystem::path const& folder)
	{
		std::vector<std::filesystem::path> files;
		if (std::filesystem::is_directory(folder))
			for (auto const& entry : std::filesystem::directory_iterator(folder))
				files.push_back(entry.path());
		std::sort(files.begin(), files.end());
		return files;
	}

	/// The file names of `folder`'s entries, sorted.
	inline std::vector<std::string> namesIn(std::filesystem::path const& folder)
	{
		std::vector<std::string> names;
		for (auto const& file : filesIn(folder))
			names.push_back(file.filename().string());
		return names;
	}

	/// The Transfer Syntax UID of the file's meta header, or "(unreadable)".
	inline std::string transferSyntaxOf(std::filesystem::path const& file)
	{
		DcmFileFormat format;
		if (format.loadFile(file.c_str()).bad())
			return "(unreadable)";
		OFString uid;
		format.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid);
		return uid.c_str();
	}

	/// The text of `tag` in the file's dataset, or "(unreadable)".
	inline std::string textOf(std::filesystem::path const& file, DcmTagKey const& tag)
	{
		DcmFileFormat format;
		if (format.loadFile(file.c_str()).bad())
			return "(unreadable)";
		OFString value;
		format.getDataset()->findAndGetOFString(tag, value);
		return value.c_str();
	}

	/// The modality values of every image of the set, image by image, slice by slice.
	inline std::vector<double> modalityValuesOf(Tessaron::SharedImageSet const& set)
	{
		std::vector<double> values;
		for (int i = 0; i < set.size(); ++i)
		{
			Tessaron::MemImage const& memory = *set.mem(i);
			Tessaron::ImageDescriptor const& d = memory.descriptor();
			for (std::size_t v = 0; v < d.valueCount(); ++v)
				values.push_back(d.storageToReal(memory.valueDouble(v)));
		}
		return values;
	}

	/// Loads `location` (file or folder) and compares it with `expected`: one image set of one
	/// image with the same dimensions, spacing, matrix and modality values.
	inline void expectReadsBackEqual(std::string const& location, Tessaron::SharedImageSet const& expected)
	{
		Tessaron::DicomLoader loader(location);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << location;
		ASSERT_EQ(sets.front()->size(), 1);
		Tessaron::SharedImage const& image = *sets.front()->get(0);
		Tessaron::SharedImage const& original = *expected.get(0);
		Tessaron::ImageDescriptor const d = image.descriptor();
		Tessaron::ImageDescriptor const e = original.descriptor();
		ASSERT_EQ(d.dimensions(), e.dimensions());
		EXPECT_LT((d.spacing() - e.spacing()).cwiseAbs().maxCoeff(), 1e-4);
		EXPECT_LT((image.matrix() - original.matrix()).cwiseAbs().maxCoeff(), 1e-4) << image.matrix() << "\n" << original.matrix();
		for (std::size_t i = 0; i < d.valueCount(); ++i)
			ASSERT_EQ(image.mem()->valueDouble(i) / d.scale - d.shift, original.mem()->valueDouble(i) / e.scale - e.shift) << i;
	}

	/// Saves `set` through the writing algorithm (a folder with `folder`) in `compression` to
	/// `target`; the algorithm's status.
	inline int saveWith(Tessaron::SharedImageSet& set, std::filesystem::path const& target, bool folder,
	                    Tessaron::Dicom::Compression compression)
	{
		Tessaron::DicomIoAlgorithm writer(&set, Tessaron::IoAlgorithm::Write, folder);
		Tessaron::Properties config;
		config.setParam("compression", static_cast<int>(compression));
		writer.configure(&config);
		writer.setLocation(target.string());
		writer.compute();
		return writer.status();
	}
}
