#pragma once

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>

#include <vector>

namespace Tessaron
{
	/// Opens a video file as a `VideoStream`, offered as "Stream.VideoStreamIoFile" by
	/// `StreamAlgorithmFactory`. Configured with "location" (the file) and "mode" (0 reads; the
	/// only mode this host knows). Takes no input data. Compute outputs one stream, status 0,
	/// when the location is an existing regular file; otherwise nothing, status 1. The file is
	/// not decoded, copied or deleted.
	/// Tests can make it produce nothing and read every configuration it received; both are
	/// process-wide and thread-safe.
	class VideoStreamIoFileAlgorithm : public IoAlgorithm
	{
	public:
		struct Script
		{
			bool noOutput = false;   ///< compute ends with status 1 and no output
		};

		VideoStreamIoFileAlgorithm();
		~VideoStreamIoFileAlgorithm() override;

		/// True for an empty input.
		static bool createCompatible(DataList const& data, Algorithm** algorithm);

		/// Records a copy of the block (when not null), then configures the parameters.
		void configure(Properties const* properties) override;
		void compute() override;
		OwningDataList takeOutput() override;

		int streamMode() const { return m_mode; }

		static void setScript(Script script);
		/// No script, no recorded configurations.
		static void resetForTesting();
		/// Every block passed to `configure` of any instance, in order.
		static std::vector<Properties> recordedConfigurations();

	private:
		Parameter<int> m_mode{"mode", 0, *this};
		OwningDataList m_output;
	};

	/// The host factory "Stream": "Stream.VideoStreamIoFile" ("IO;Video File Stream", an IO algorithm).
	class StreamAlgorithmFactory : public AlgorithmFactory
	{
	public:
		StreamAlgorithmFactory();
		~StreamAlgorithmFactory() override;
	};
}
