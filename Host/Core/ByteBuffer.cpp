/*
 * Implements ByteBuffer as a unique_ptr array plus a size, where a null pointer with a nonzero
 * size is the not-mapped state. Copies allocate fresh memory. Moves hand over the pointer and zero
 * the source's size, leaving the source empty.
 */
#include <Host/Core/ByteBuffer.h>

#include <algorithm>
#include <cstring>

namespace Tessaron
{
	ByteBuffer::ByteBuffer(std::size_t size)
		: m_data(size ? new char[size]() : nullptr)
		, m_size(size)
	{
	}

	// A null `data` gives an empty buffer whatever `size` says.
	ByteBuffer::ByteBuffer(char const* data, std::size_t size)
		: ByteBuffer(data ? size : 0)
	{
		if (m_size)
			std::memcpy(m_data.get(), data, m_size);
	}

	ByteBuffer::ByteBuffer(ByteBuffer const& other)
		: m_size(other.m_size)
	{
		// Copying a not-mapped buffer keeps its size and null pointer, so the copy stays not
		// mapped.
		if (other.m_data)
		{
			m_data.reset(new char[m_size]);
			std::memcpy(m_data.get(), other.m_data.get(), m_size);
		}
	}

	ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
		: m_data(std::move(other.m_data))
		, m_size(other.m_size)
	{
		other.m_size = 0;
	}

	ByteBuffer& ByteBuffer::operator=(ByteBuffer const& other)
	{
		if (this != &other)
			*this = ByteBuffer(other);
		return *this;
	}

	ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
	{
		m_data = std::move(other.m_data);
		m_size = other.m_size;
		other.m_size = 0;
		return *this;
	}

	ByteBuffer::~ByteBuffer() = default;

	ByteBuffer ByteBuffer::notMapped(std::size_t size)
	{
		ByteBuffer buffer;
		buffer.m_size = size;
		return buffer;
	}

	void ByteBuffer::resize(std::size_t size)
	{
		ByteBuffer resized(size);
		// A not-mapped buffer has nothing to copy, so resizing it yields zeros and makes it
		// mapped.
		if (m_data && size)
			std::memcpy(resized.data(), m_data.get(), std::min(size, m_size));
		*this = std::move(resized);
	}

	bool ByteBuffer::operator==(ByteBuffer const& other) const
	{
		if (m_size != other.m_size || isMapped() != other.isMapped())
			return false;
		// Sizes and mapping already agree here, so a null pointer means both are empty or both not
		// mapped.
		return !m_data || std::memcmp(m_data.get(), other.m_data.get(), m_size) == 0;
	}
}
