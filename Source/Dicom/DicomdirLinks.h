#pragma once

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>

#include <optional>
#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// The Referenced File IDs (all values with their "\\" separators, as stored) of the IMAGE
	/// records four levels below the root of the DICOMDIR at `path` (patient, study, series, image),
	/// in the order its links give. The records are reached by following the offsets stored in the
	/// file, from the Offset of the First Directory Record of the Root Directory Entity through each
	/// record's Offset of the Next Directory Record and Offset of Referenced Lower-Level Directory
	/// Entity; nothing else of the file is read.
	///
	/// Media are written by many tools and broken in transit, so a link is checked before it is
	/// followed. Each of the following is a Warning to `errors` naming `path` and the record (its
	/// number in the Directory Record Sequence counted from 1, its type and its offset):
	/// - a link that points into the middle of a record, before the first one or beyond the end of
	///   the file is not followed;
	/// - a link to a record already reached (a loop, or a record linked twice) is not followed again,
	///   so every record is visited at most once and the walk always ends;
	/// - records no link reaches (records marked not in use and multi-referenced records, which need
	///   no link, are not counted);
	/// - IMAGE records at another level than the fourth, which are not followed;
	/// - a file without directory records, one without PATIENT record at its root level, and one
	///   from which no image file is named at all.
	/// At most 10 broken links are named one by one; the rest are counted in one more Warning.
	/// A file DCMTK cannot parse is one Failure. May throw what DCMTK throws on malformed input.
	std::vector<std::string> dicomdirImageFileIds(std::string const& path, ErrorRecorder const& errors);

	/// The components of a Referenced File ID ("\\"-separated), or nothing when the ID is not one a
	/// file set may hold: at most 8 components, none empty, each of letters (either case), digits
	/// and "_" only. This keeps "." and ".." out, and with them every path outside the file set.
	std::optional<std::vector<std::string>> fileIdComponents(std::string const& fileId);

	/// The path of a file ID's components below `folder`: each component names the entry of that
	/// exact name when there is one, else the first entry (in byte order) whose name differs from it
	/// only in letter case, as on media mounted or copied in lower case. A component without any
	/// match is kept as written (its file then fails to load and says so).
	std::string resolveFileId(Filesystem::Path const& folder, std::vector<std::string> const& components);
}
