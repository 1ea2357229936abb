#pragma once

// Frames for the geometry and reconstruction tests, made the way the loader makes them: one
// MultiFrameImageIOD per dataset, its frames placed through the image plane module from the
// dataset's own Image Position/Orientation (Patient).

#include <Dicom/DicomImagePlane.h>
#include <Dicom/DicomModule.h>
#include <Dicom/MultiFrameImageIOD.h>
#include <Dicom/VolumeReconstruction.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tessaron::Dicom::TestFrames
{
	/// Owns datasets and their IODs; `frames` holds one placed frame per dataset frame, in dataset
	/// order. Not copyable (frames point at the IODs).
	struct PlacedSeries
	{
		std::vector<std::unique_ptr<DcmFileFormat>> files;
		std::vector<std::unique_ptr<DcmDataset>> datasets;
		std::vector<std::unique_ptr<MultiFrameImageIOD>> iods;
		std::vector<std::string> names;  ///< per IOD: file name or slice number
		VolumeReconstruction::Frames frames;

		PlacedSeries() = default;
		PlacedSeries(PlacedSeries const&) = delete;
		PlacedSeries& operator=(PlacedSeries const&) = delete;
		PlacedSeries(PlacedSeries&&) = default;
		PlacedSeries& operator=(PlacedSeries&&) = default;

		void add(DcmDataset& dataset, std::string const& name)
		{
			OFString uid;
			dataset.findAndGetOFString(DCM_SOPClassUID, uid);
			iods.push_back(std::make_unique<MultiFrameImageIOD>(dataset, uid.c_str()));
			names.push_back(name);
			for (FrameDescriptor frame : iods.back()->loadFrames())
			{
				DatasetModuleList list(dataset);
				ImagePlane plane(list, Module::Optional);
				frame.hasTransformation = plane.computeTransformation(frame.descriptor, frame.transformation);
				frames.push_back(frame);
			}
		}

		/// The name of the dataset that holds the frame.
		std::string nameOf(FrameDescriptor const& frame) const
		{
			for (std::size_t i = 0; i < iods.size(); ++i)
				if (iods[i].get() == frame.iod)
					return names[i];
			return "?";
		}

		/// Every volume as the names of its frames' datasets, in slice order.
		std::vector<std::vector<std::string>> namesOf(VolumeReconstruction::Volumes const& volumes) const
		{
			std::vector<std::vector<std::string>> result;
			for (auto const& volume : volumes)
			{
				result.emplace_back();
				for (FrameDescriptor const& frame : volume)
					result.back().push_back(nameOf(frame));
			}
			return result;
		}
	};

	/// Every slice of the SeriesSpec as its own dataset, named by its slice number "0", "1", ...
	inline PlacedSeries fromSpec(TestSupport::SeriesSpec const& spec)
	{
		PlacedSeries series;
		for (int slice = 0; slice < spec.numSlices(); ++slice)
		{
			series.datasets.push_back(TestSupport::makeSliceDataset(spec, slice));
			series.add(*series.datasets.back(), std::to_string(slice));
		}
		return series;
	}

	/// The given files, each named by its file name, in the order given.
	inline PlacedSeries fromFiles(std::vector<std::filesystem::path> const& paths)
	{
		PlacedSeries series;
		for (auto const& path : paths)
		{
			series.files.push_back(TestSupport::readFile(path));
			series.files.back()->loadAllDataIntoMemory();
			series.add(*series.files.back()->getDataset(), path.filename().string());
		}
		return series;
	}

	/// The files of a folder in name order.
	inline std::vector<std::filesystem::path> filesIn(std::filesystem::path const& folder)
	{
		std::vector<std::filesystem::path> paths;
		for (auto const& entry : std::filesystem::directory_iterator(folder))
			if (entry.is_regular_file())
				paths.push_back(entry.path());
		std::sort(paths.begin(), paths.end());
		return paths;
	}
}
