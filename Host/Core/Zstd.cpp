#include <Host/Core/Zstd.h>

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

namespace Tessaron::Zstd
{
	ByteBuffer compress(ByteBufferView data, int level, int tableLog)
	{
		std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
		if (!context)
			return {};
		// The checksum lets decompress refuse altered data instead of returning wrong bytes.
		ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, std::clamp(level, ZSTD_minCLevel(), ZSTD_maxCLevel()));
		ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
		ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
		if (tableLog > 0)
		{
			// zstd still shrinks the tables of data smaller than they would cover.
			ZSTD_CCtx_setParameter(context.get(), ZSTD_c_hashLog, tableLog);
			ZSTD_CCtx_setParameter(context.get(), ZSTD_c_chainLog, tableLog);
		}
		ByteBuffer out(ZSTD_compressBound(data.size()));
		std::size_t written = ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
		if (ZSTD_isError(written))
			return {};
		out.resize(written);
		return out;
	}

	std::optional<ByteBuffer> decompress(ByteBufferView data)
	{
		if (data.empty())
			return std::nullopt;
		std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
		if (!context)
			return std::nullopt;
		try
		{
			// Streaming decompression works whether or not the frames record their size, and never
			// trusts a recorded size for the allocation.
			// A recorded size is only a first guess, capped so that a forged header cannot make us
			// allocate far more than the input could plausibly expand to.
			std::size_t initial = std::max<std::size_t>(ZSTD_DStreamOutSize(), data.size() * 2);
			unsigned long long recorded = ZSTD_getFrameContentSize(data.data(), data.size());
			if (recorded != ZSTD_CONTENTSIZE_UNKNOWN && recorded != ZSTD_CONTENTSIZE_ERROR && recorded < data.size() * 1024ull + (1u << 20))
				initial = std::max<std::size_t>(static_cast<std::size_t>(recorded), ZSTD_DStreamOutSize());
			ByteBuffer out(initial);
			std::size_t produced = 0;
			auto grow = [&] {
				if (out.size() - produced < ZSTD_DStreamOutSize())
					out.resize(out.size() * 2);
			};
			ZSTD_inBuffer input{data.data(), data.size(), 0};
			std::size_t lastResult = 0;
			while (input.pos < input.size)
			{
				grow();
				ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
				lastResult = ZSTD_decompressStream(context.get(), &output, &input);
				if (ZSTD_isError(lastResult))
					return std::nullopt;
				produced += output.pos;
				if (output.pos == 0 && input.pos == input.size && lastResult != 0)
					break;
			}
			// Flush what the decoder still holds for the last frame.
			while (lastResult != 0)
			{
				grow();
				ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
				lastResult = ZSTD_decompressStream(context.get(), &output, &input);
				if (ZSTD_isError(lastResult))
					return std::nullopt;
				produced += output.pos;
				if (output.pos == 0 && lastResult != 0)
					return std::nullopt;    // truncated frame
			}
			out.resize(produced);
			return out;
		}
		catch (std::bad_alloc const&)
		{
			return std::nullopt;
		}
	}
}
