/*
 * Opens a video file only as a record: compute checks that the configured location is a regular
 * file and outputs one VideoStream carrying its size with status 0, or nothing with status 1. A
 * process-wide Scripting object, guarded by one mutex, is shared by every instance. Tests use its
 * script to suppress output and read back each Properties block passed to configure. takeOutput
 * moves out what the last compute produced.
 */
#include <Host/Lib/VideoStreamIoFileAlgorithm.h>

#include <Host/Core/Filesystem.h>
#include <Host/Lib/VideoStream.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace Tessaron
{
	namespace
	{
		struct Scripting
		{
			std::mutex mutex;
			VideoStreamIoFileAlgorithm::Script script;
			std::vector<Properties> configurations;
		};

		Scripting& scripting()
		{
			// A function-local static is built on first use, and its initialisation is
			// thread-safe, so any instance on any thread reaches the same object.
			static Scripting instance;
			return instance;
		}
	}

	VideoStreamIoFileAlgorithm::VideoStreamIoFileAlgorithm()
	    : IoAlgorithm(Read, 1)
	{
		m_mode.setLabel("Mode");
	}

	VideoStreamIoFileAlgorithm::~VideoStreamIoFileAlgorithm() = default;

	// Accepts only an empty input list; with a null out-pointer it answers without creating
	// anything, otherwise the caller receives a new heap instance.
	bool VideoStreamIoFileAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
	{
		if (!data.empty())
			return false;
		if (algorithm)
			*algorithm = new VideoStreamIoFileAlgorithm;
		return true;
	}

	void VideoStreamIoFileAlgorithm::configure(Properties const* properties)
	{
		if (properties)
		{
			auto& s = scripting();
			std::lock_guard<std::mutex> lock(s.mutex);
			// The copy is stored before the base configures the parameters, so the block is
			// recorded whatever the base then does with it.
			s.configurations.push_back(*properties);
		}
		IoAlgorithm::configure(properties);
	}

	void VideoStreamIoFileAlgorithm::compute()
	{
		// Drops any output an earlier compute left untaken, so a failing compute never hands out a
		// stale stream.
		m_output = OwningDataList();
		bool noOutput = false;
		{
			auto& s = scripting();
			std::lock_guard<std::mutex> lock(s.mutex);
			// Only the flag is copied under the lock, so the file checks below run without holding
			// it.
			noOutput = s.script.noOutput;
		}
		Filesystem::Path const path(location());
		// A nonzero mode, a missing path or a folder each end with status 1 and an empty output.
		if (noOutput || m_mode != 0 || !path.isFile())
		{
			setStatus(1);
			return;
		}
		std::error_code ec;
		// The non-throwing overload: if the size cannot be read, the stream is still produced,
		// with size 0.
		auto const size = std::filesystem::file_size(path.string(), ec);
		m_output.add(std::make_unique<VideoStream>(path, ByteSize(ec ? 0 : size)));
		setStatus(0);
	}

	OwningDataList VideoStreamIoFileAlgorithm::takeOutput()
	{
		return std::move(m_output);
	}

	void VideoStreamIoFileAlgorithm::setScript(Script script)
	{
		auto& s = scripting();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.script = script;
	}

	void VideoStreamIoFileAlgorithm::resetForTesting()
	{
		auto& s = scripting();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.script = Script();
		s.configurations.clear();
	}

	std::vector<Properties> VideoStreamIoFileAlgorithm::recordedConfigurations()
	{
		auto& s = scripting();
		std::lock_guard<std::mutex> lock(s.mutex);
		return s.configurations;
	}

	StreamAlgorithmFactory::StreamAlgorithmFactory()
	    : AlgorithmFactory("Stream")
	{
		registerAlgorithm<VideoStreamIoFileAlgorithm>("VideoStreamIoFile", "IO;Video File Stream", Descriptor::IoAttribute);
	}

	StreamAlgorithmFactory::~StreamAlgorithmFactory() = default;
}
