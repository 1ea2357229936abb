#pragma once

#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Filesystem.h>
#include <Host/Lib/Data.h>

#include <string>

namespace Tessaron
{
	/// A video opened from a file. This host does not decode video: the stream only names its
	/// file and the file's size in bytes at opening. The file is not owned; whoever must delete it
	/// connects to `signalDeleted`. Not thread-safe.
	class VideoStream : public Data
	{
	public:
		/// The name defaults to the file name.
		VideoStream(Filesystem::Path path, ByteSize size, std::string name = std::string());
		~VideoStream() override;

		Kind kind() const override { return STREAM; }

		Filesystem::Path const& path() const { return m_path; }
		ByteSize size() const { return m_size; }

	private:
		Filesystem::Path m_path;
		ByteSize m_size;
	};
}
