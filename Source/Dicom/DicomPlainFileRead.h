#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dctypes.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <cstdint>
#include <optional>
#include <vector>

class DcmFileFormat;
class DcmInputStream;

namespace Tessaron::Dicom::Utils
{
	class OpenedFile;

	/// Where the attributes of a plain file lie (see `plainFile`).
	struct PlainFile
	{
		/// One attribute's header, explicit VR little endian.
		struct Attribute
		{
			DcmTagKey key;
			DcmVR vr;
			std::uint32_t length = 0;
			std::uint32_t headerBytes = 0;
			std::uint64_t valueAt = 0;
		};

		/// Where the File Meta Information ends and the dataset begins.
		std::uint64_t metaEnd = 0;
		/// The dataset's attributes in the file's order, the last one ending with the file.
		std::vector<Attribute> attributes;
	};

	/// The layout of `file` when it is plain, found from the bytes it read at its open before
	/// DCMTK reads any: a preamble and File Meta Information with its group length that name
	/// Explicit VR Little Endian, then one or more attributes of public groups from 0008 on, in
	/// ascending order up to the file's end, none a sequence, each with a standard VR other than
	/// UN and an even, defined length that holds a whole number of values, every header within
	/// those bytes; and DCMTK's parse switches at their defaults with its debug messages off (they
	/// would tell its parse's steps). Nothing for any other file.
	std::optional<PlainFile> plainFile(OpenedFile const& file);

	/// Reads the plain file `layout` describes from its start in `stream` into `fileFormat`
	/// (cleared, its transfer begun) as DCMTK's parse of the whole file reads it. DCMTK reads the
	/// meta header and each value (a large one left in the file as its parse leaves it); the
	/// layout takes the place of its parser's loop over the attributes, which reads several of
	/// DCMTK's process-wide switches under a lock and looks each tag up in the dictionary under
	/// another for every attribute: on several threads at once those locks cost more than the
	/// parse itself. False where a read goes otherwise than the layout says (the file changed
	/// since it was opened): `fileFormat` and `stream` are then in no defined state, and the file
	/// is to be parsed by DCMTK from its start.
	bool readPlainFile(DcmFileFormat& fileFormat, DcmInputStream& stream, PlainFile const& layout, Uint32 maxReadLength);
}
