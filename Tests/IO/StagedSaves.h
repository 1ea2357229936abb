#pragma once

// Saves driven step by step through SaveTarget, for the tests of what a save leaves when it fails
// or is cut short.

#include <Dicom/DicomSaveTarget.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace StagedSaves
{
	/// Writes `text` as the staged file `name` of `staged`, as a save's writer does: its path.
	inline std::string writeStaged(Tessaron::Dicom::SaveTarget& staged, std::string const& name, std::string const& text)
	{
		Tessaron::Dicom::StagedFile const file = staged.stage(name);
		std::string const failure = file.write([&text](int descriptor) {
			return ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? std::string() : "short write";
		});
		EXPECT_EQ(failure, "") << file.path();
		return file.path();
	}

	/// Runs `work` in a forked child and waits for it: the child's exit code (-1 when it did not
	/// exit). The child ends with _exit, as a killed process would, without running destructors.
	inline int inChild(std::function<void()> const& work)
	{
		pid_t const child = ::fork();
		if (child == 0)
		{
			work();
			::_exit(0);
		}
		int status = 0;
		::waitpid(child, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	/// The temporary folders of saves in `folder`.
	inline std::vector<std::filesystem::path> stagingFoldersIn(std::filesystem::path const& folder)
	{
		std::vector<std::filesystem::path> found;
		if (std::filesystem::is_directory(folder))
			for (auto const& entry : std::filesystem::directory_iterator(folder))
				if (entry.path().filename().string().rfind(".tessaron-save-", 0) == 0)
					found.push_back(entry.path());
		std::sort(found.begin(), found.end());
		return found;
	}

	inline std::string contentOf(std::filesystem::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	/// The folder `target` with the files `names`, each holding `mark` and its name.
	inline void writeMarkedFiles(std::filesystem::path const& target, std::vector<std::string> const& names, std::string const& mark)
	{
		std::filesystem::create_directories(target);
		for (std::string const& name : names)
			std::ofstream(target / name) << mark << " " << name;
	}
}
