// GDCM as the peer of PeerLoadSaveBenchmark: loads a series folder into one buffer, or saves
// its files as JPEG-LS or JPEG 2000 lossless, and prints the figures of that phase for the
// benchmark (PeerFigures.h). A program of its own because GDCM's CharLS and the one DCMTK
// bundles export the same symbols: in one process DCMTK's JPEG-LS codec would call GDCM's.
//
// Usage: tessaron-gdcm-peer load SERIES-FOLDER SLICES
//        tessaron-gdcm-peer save SERIES-FOLDER SLICES TARGET-FOLDER jpegls|j2k

#include "../PeerFigures.h"

#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmIPPSorter.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	/// GDCM: IPPSorter, then each file decoded into its place in one buffer.
	PeerRuns::Figures load(fs::path const& folder, int slices)
	{
		std::vector<std::string> const files = PeerRuns::seriesFiles(folder);
		PeerRuns::Phase const phase;
		gdcm::IPPSorter sorter;
		sorter.SetComputeZSpacing(true);
		if (!sorter.Sort(files))
			return PeerRuns::failed("gdcm::IPPSorter refused the series");
		std::vector<std::string> const& sorted = sorter.GetFilenames();
		if (static_cast<int>(sorted.size()) != slices)
			return PeerRuns::failed("gdcm::IPPSorter lost slices");
		std::unique_ptr<char[]> volume;
		unsigned long sliceLength = 0;
		for (std::size_t k = 0; k < sorted.size(); ++k)
		{
			gdcm::ImageReader reader;
			reader.SetFileName(sorted[k].c_str());
			if (!reader.Read())
				return PeerRuns::failed("gdcm::ImageReader refused " + sorted[k]);
			gdcm::Image const& image = reader.GetImage();
			if (!volume)
			{
				sliceLength = image.GetBufferLength();
				volume.reset(new char[sliceLength * sorted.size()]);
			}
			if (image.GetBufferLength() != sliceLength || !image.GetBuffer(volume.get() + k * sliceLength))
				return PeerRuns::failed("GDCM could not decode " + sorted[k]);
		}
		return phase.finish();
	}

	/// GDCM: every file read beforehand, then one gdcm::ImageChangeTransferSyntax and
	/// gdcm::ImageWriter per image.
	PeerRuns::Figures save(fs::path const& folder, fs::path const& target, int slices, bool jpegLs)
	{
		std::vector<std::unique_ptr<gdcm::ImageReader>> readers;
		for (std::string const& file : PeerRuns::seriesFiles(folder))
		{
			auto reader = std::make_unique<gdcm::ImageReader>();
			reader->SetFileName(file.c_str());
			if (!reader->Read())
				return PeerRuns::failed("gdcm::ImageReader refused " + file);
			readers.push_back(std::move(reader));
		}
		if (static_cast<int>(readers.size()) != slices)
			return PeerRuns::failed("the series folder does not hold every slice");
		fs::create_directory(target);
		malloc_trim(0);

		PeerRuns::Phase const phase;
		for (std::size_t k = 0; k < readers.size(); ++k)
		{
			gdcm::ImageChangeTransferSyntax change;
			change.SetTransferSyntax(jpegLs ? gdcm::TransferSyntax::JPEGLSLossless : gdcm::TransferSyntax::JPEG2000Lossless);
			change.SetInput(readers[k]->GetImage());
			if (!change.Change())
				return PeerRuns::failed("GDCM could not encode a slice");
			gdcm::ImageWriter writer;
			writer.SetFileName(PeerRuns::fileName(target, k).c_str());
			writer.SetFile(readers[k]->GetFile());
			writer.SetImage(change.GetOutput());
			if (!writer.Write())
				return PeerRuns::failed("GDCM could not write a slice");
		}
		return phase.finish();
	}

}

int main(int argc, char** argv)
{
	std::vector<std::string> const arguments(argv + 1, argv + argc);
	if (arguments.size() == 3 && arguments[0] == "load")
		return PeerRuns::report(load(arguments[1], std::atoi(arguments[2].c_str())));
	if (arguments.size() == 5 && arguments[0] == "save" && (arguments[4] == "jpegls" || arguments[4] == "j2k"))
		return PeerRuns::report(save(arguments[1], arguments[3], std::atoi(arguments[2].c_str()), arguments[4] == "jpegls"));
	std::fprintf(stderr, "usage: %s load SERIES-FOLDER SLICES | save SERIES-FOLDER SLICES TARGET-FOLDER jpegls|j2k\n", argv[0]);
	return 2;
}
