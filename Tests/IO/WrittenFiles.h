#pragma once

// What the writing tests look at in the files they wrote.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace WrittenFiles
{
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
}
