// DCMTK as the peer of PeerLoadSaveBenchmark's folder saves: writes the files of a series folder
// as they are (durable: each file synced after its saveFile, then the folder), as JPEG-LS lossless
// with DCMTK's own JPEG-LS encoder, or re-writes them one by one, and prints the figures of that
// phase for the benchmark (PeerFigures.h). A program of its own because no process of the plug-in
// maps DCMTK's JPEG-LS codec and the CharLS 1 it bundles.
//
// Usage: tessaron-dcmtk-peer save SERIES-FOLDER SLICES TARGET-FOLDER explicit|durable|jpegls|rewrite

#include "../PeerFigures.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	/// Waits until what was written to `path` (a file or a folder) is on the disk.
	bool synced(fs::path const& path)
	{
		int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (descriptor < 0)
			return false;
		bool const done = ::fsync(descriptor) == 0;
		return ::close(descriptor) == 0 && done;
	}

	/// DCMTK: every file parsed whole beforehand, then one saveFile per dataset (JPEG-LS: the
	/// dcmjpls encoder with dcmcjpls's default options, lossless); `durable`: each file synced
	/// right after its saveFile, and the folder after the last.
	PeerRuns::Figures saveDcmtk(fs::path const& folder, fs::path const& target, int slices, bool jpegLs, bool durable)
	{
		std::vector<std::unique_ptr<DcmFileFormat>> formats;
		for (std::string const& file : PeerRuns::seriesFiles(folder))
		{
			auto format = std::make_unique<DcmFileFormat>();
			OFCondition const loaded = format->loadFile(file.c_str());
			if (loaded.bad())
				return PeerRuns::failed("DCMTK could not load " + file + " (" + loaded.text() + ")");
			format->loadAllDataIntoMemory();
			formats.push_back(std::move(format));
		}
		if (static_cast<int>(formats.size()) != slices)
			return PeerRuns::failed("the series folder does not hold every slice");
		// The raw encoder, dcmcjpls's default (the cooked one of DCMTK 3.6.7 may write past its
		// buffer when it pads an odd-length bitstream).
		if (jpegLs)
			DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse);
		fs::create_directory(target);
		malloc_trim(0);

		PeerRuns::Phase const phase;
		E_TransferSyntax const syntax = jpegLs ? EXS_JPEGLSLossless : EXS_LittleEndianExplicit;
		DJLSRepresentationParameter const lossless(2, OFTrue);
		for (std::size_t k = 0; k < formats.size(); ++k)
		{
			if (jpegLs)
			{
				OFCondition const encoded = formats[k]->getDataset()->chooseRepresentation(syntax, &lossless);
				if (encoded.bad())
					return PeerRuns::failed(std::string("dcmjpls could not encode a slice (") + encoded.text() + ")");
			}
			std::string const file = PeerRuns::fileName(target, k);
			OFCondition const saved = formats[k]->saveFile(file.c_str(), syntax);
			if (saved.bad())
				return PeerRuns::failed(std::string("DCMTK could not save a slice (") + saved.text() + ")");
			if (durable && !synced(file))
				return PeerRuns::failed("could not sync " + file);
		}
		if (durable && !synced(target))
			return PeerRuns::failed("could not sync " + target.string());
		return phase.finish();
	}

	/// DCMTK re-writing the folder file by file: loadFile and saveFile of each in turn, one
	/// dataset alive at a time.
	PeerRuns::Figures rewriteDcmtk(fs::path const& folder, fs::path const& target, int slices)
	{
		std::vector<std::string> const files = PeerRuns::seriesFiles(folder);
		if (static_cast<int>(files.size()) != slices)
			return PeerRuns::failed("the series folder does not hold every slice");
		fs::create_directory(target);
		PeerRuns::Phase const phase;
		for (std::size_t k = 0; k < files.size(); ++k)
		{
			DcmFileFormat format;
			OFCondition const loaded = format.loadFile(files[k].c_str());
			if (loaded.bad())
				return PeerRuns::failed("DCMTK could not load " + files[k] + " (" + loaded.text() + ")");
			OFCondition const saved = format.saveFile(PeerRuns::fileName(target, k).c_str(), EXS_LittleEndianExplicit);
			if (saved.bad())
				return PeerRuns::failed(std::string("DCMTK could not save a slice (") + saved.text() + ")");
		}
		return phase.finish();
	}
}

int main(int argc, char** argv)
{
	std::vector<std::string> const arguments(argv + 1, argv + argc);
	if (arguments.size() == 5 && arguments[0] == "save" && arguments[4] == "rewrite")
		return PeerRuns::report(rewriteDcmtk(arguments[1], arguments[3], std::atoi(arguments[2].c_str())));
	if (arguments.size() == 5 && arguments[0] == "save" &&
	    (arguments[4] == "explicit" || arguments[4] == "durable" || arguments[4] == "jpegls"))
		return PeerRuns::report(saveDcmtk(arguments[1], arguments[3], std::atoi(arguments[2].c_str()), arguments[4] == "jpegls",
		                                  arguments[4] == "durable"));
	std::fprintf(stderr, "usage: %s save SERIES-FOLDER SLICES TARGET-FOLDER explicit|durable|jpegls|rewrite\n", argv[0]);
	return 2;
}
