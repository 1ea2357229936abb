/*
 * Stores a video file's path and byte size; the base, built before m_path takes the path, is named
 * after the file when no name is given.
 */
#include <Host/Lib/VideoStream.h>

namespace Tessaron
{
	VideoStream::VideoStream(Filesystem::Path path, ByteSize size, std::string name)
	    : Data(name.empty() ? path.filename() : std::move(name))
	    , m_path(std::move(path))
	    , m_size(size)
	{
	}

	VideoStream::~VideoStream() = default;
}
