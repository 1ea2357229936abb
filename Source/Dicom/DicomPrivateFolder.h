#pragma once

#include <cstddef>
#include <string>

namespace Tessaron::Dicom::Utils
{
	/// The folder "Tessaron-<user id>" in `base` (a shared temporary folder), for files no other
	/// user may read or plant: created with mode 0700 when missing; an existing one is used only
	/// when it is a real folder (not a symbolic link) owned by this user, and is then closed to
	/// others. Empty on failure, with the reason in `error` when given.
	std::string privateFolder(std::string const& base, std::string* error = nullptr);

	/// Creates `path` as a new file with mode 0600 (never through an existing name or symbolic
	/// link) and writes the bytes. False on any failure; a partly written file is removed.
	bool writeNewPrivateFile(std::string const& path, void const* data, std::size_t size);
}
