#pragma once

// Internal to the plug-in: how a save's file is written into a file it already holds open.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <string>

namespace Tessaron::Dicom
{
	/// Small pieces of a file being written (tags, lengths, short values) are gathered up to this
	/// size before they go to the file; larger ones (pixel data) go at once.
	constexpr std::size_t gatheredWriteBytes = 64 * 1024;

	/// The buffers one writeFileFormat call holds while it writes: the gathered small pieces and
	/// DCMTK's write cache.
	constexpr std::size_t fileWriteBufferBytes = gatheredWriteBytes + DcmWriteCacheBufsize;

	/// Writes `file` as DCMTK's saveFile writes it (a new File Meta Information header, undefined
	/// lengths, group lengths recalculated, no padding) in `xfer` into the open file `descriptor`,
	/// which stays open. Every write(2) is checked: empty, or why the file is not whole (the
	/// system's reason, such as "No space left on device", else DCMTK's).
	std::string writeFileFormat(DcmFileFormat& file, int descriptor, E_TransferSyntax xfer);
}
