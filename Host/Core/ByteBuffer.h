#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Tessaron
{
	class ByteBufferView;

	/// An owned block of bytes. Copies are deep. An empty buffer has a null data pointer; a buffer
	/// made by `notMapped(n)` has a null data pointer and size n: it stands for a file that exists
	/// but could not be read into memory. Not thread-safe; distinct buffers are independent.
	class ByteBuffer
	{
	public:
		ByteBuffer() = default;
		/// Allocates `size` zero bytes; throws std::bad_alloc when that fails.
		explicit ByteBuffer(std::size_t size);
		/// Copies `size` bytes from `data`.
		ByteBuffer(char const* data, std::size_t size);
		ByteBuffer(ByteBuffer const& other);
		ByteBuffer(ByteBuffer&& other) noexcept;
		ByteBuffer& operator=(ByteBuffer const& other);
		ByteBuffer& operator=(ByteBuffer&& other) noexcept;
		~ByteBuffer();

		/// A buffer without data that reports `size` bytes.
		static ByteBuffer notMapped(std::size_t size);

		char* data() { return m_data.get(); }
		char const* data() const { return m_data.get(); }
		std::size_t size() const { return m_size; }
		bool empty() const { return m_size == 0; }
		/// False only for the `notMapped` state.
		bool isMapped() const { return m_data || m_size == 0; }

		/// Keeps the first min(size, new size) bytes; new bytes are zero.
		void resize(std::size_t size);

		ByteBufferView view() const;

		/// Byte-wise equality; two not-mapped buffers of the same size are equal.
		bool operator==(ByteBuffer const& other) const;
		bool operator!=(ByteBuffer const& other) const { return !(*this == other); }

	private:
		std::unique_ptr<char[]> m_data;
		std::size_t m_size = 0;
	};

	/// A non-owning view of bytes; the viewed memory must outlive it.
	class ByteBufferView
	{
	public:
		ByteBufferView() = default;
		ByteBufferView(char const* data, std::size_t size) : m_data(data), m_size(size) {}
		ByteBufferView(ByteBuffer const& buffer) : m_data(buffer.data()), m_size(buffer.size()) {}

		char const* data() const { return m_data; }
		std::size_t size() const { return m_size; }
		bool empty() const { return m_size == 0; }

		/// A deep copy into an owned buffer.
		ByteBuffer copy() const { return ByteBuffer(m_data, m_size); }

	private:
		char const* m_data = nullptr;
		std::size_t m_size = 0;
	};

	inline ByteBufferView ByteBuffer::view() const { return ByteBufferView(*this); }

	/// A byte count. KB = 1024 bytes, MB = 1024 KB. Arithmetic is exact integer arithmetic on the
	/// byte count; a difference that would be negative is 0.
	class ByteSize
	{
	public:
		constexpr ByteSize() = default;
		constexpr explicit ByteSize(std::uint64_t bytes) : m_bytes(bytes) {}

		static constexpr ByteSize fromKB(std::uint64_t kb) { return ByteSize(kb * 1024u); }
		static constexpr ByteSize fromMB(std::uint64_t mb) { return ByteSize(mb * 1024u * 1024u); }

		constexpr std::uint64_t bytes() const { return m_bytes; }
		/// Whole kilobytes, rounded down.
		constexpr std::uint64_t numKB() const { return m_bytes / 1024u; }
		/// Whole megabytes, rounded down.
		constexpr std::uint64_t numMB() const { return m_bytes / (1024u * 1024u); }

		constexpr ByteSize operator+(ByteSize o) const { return ByteSize(m_bytes + o.m_bytes); }
		constexpr ByteSize operator-(ByteSize o) const { return ByteSize(m_bytes > o.m_bytes ? m_bytes - o.m_bytes : 0); }
		ByteSize& operator+=(ByteSize o) { return *this = *this + o; }
		ByteSize& operator-=(ByteSize o) { return *this = *this - o; }

		constexpr bool operator==(ByteSize o) const { return m_bytes == o.m_bytes; }
		constexpr bool operator!=(ByteSize o) const { return m_bytes != o.m_bytes; }
		constexpr bool operator<(ByteSize o) const { return m_bytes < o.m_bytes; }
		constexpr bool operator<=(ByteSize o) const { return m_bytes <= o.m_bytes; }
		constexpr bool operator>(ByteSize o) const { return m_bytes > o.m_bytes; }
		constexpr bool operator>=(ByteSize o) const { return m_bytes >= o.m_bytes; }

	private:
		std::uint64_t m_bytes = 0;
	};
}
