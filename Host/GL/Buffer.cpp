/*
 * Records buffer operations through Recorder::current() instead of calling GL: each call becomes a
 * named record with its arguments as text and the buffer as its object, and uploads also carry one
 * array of values per attribute. Handles come from one process-wide counter, so each constructed
 * or copied buffer gets its own.
 */
#include <Host/GL/Buffer.h>

#include <Host/GL/Recorder.h>

#include <atomic>

namespace Tessaron
{
	namespace GL
	{
		namespace
		{
			// Atomic, so buffers made on different threads still draw distinct handles.
			std::atomic<unsigned> g_nextHandle{1};
		}

		Buffer::Buffer(int target, int usage)
		    : m_target(target)
		    , m_usage(usage)
		    , m_handle(g_nextHandle++)
		{
		}

		Buffer::Buffer(Buffer const& other)
		    : m_target(other.m_target)
		    , m_usage(other.m_usage)
		    , m_handle(g_nextHandle++)
		{
		}

		// Leaves m_handle alone: the target keeps its own handle and only takes the other's
		// settings.
		Buffer& Buffer::operator=(Buffer const& other)
		{
			m_target = other.m_target;
			m_usage = other.m_usage;
			return *this;
		}

		Buffer::~Buffer() = default;

		void Buffer::bind() const
		{
			Recorder::current().record("Buffer.bind", {argText(m_target)}, this);
		}

		void Buffer::unbind() const
		{
			Recorder::current().record("Buffer.unbind", {argText(m_target)}, this);
		}

		VertexBuffer::VertexBuffer(int usage)
		    : Buffer(34962, usage)
		{
		}

		VertexBuffer::~VertexBuffer() = default;

		int VertexBuffer::numVertices() const
		{
			// The first attribute's count stands for all of them; no attributes means nothing to
			// draw.
			return m_attributes.empty() ? 0 : m_attributes.front().count;
		}

		void VertexBuffer::upload(std::vector<Attribute> attributes)
		{
			m_attributes = std::move(attributes);
			// The count of attributes comes first, then count, components and type for each: two
			// attributes give seven args.
			std::vector<std::string> args{argText(static_cast<int>(m_attributes.size()))};
			std::vector<std::vector<double>> arrays;
			for (auto const& a : m_attributes)
			{
				args.push_back(argText(a.count));
				args.push_back(argText(a.components));
				args.push_back(argText(a.type));
				arrays.push_back(a.values);
			}
			Recorder::current().record("VertexBuffer.setData", std::move(args), static_cast<Buffer const*>(this), std::move(arrays));
		}

		void VertexBuffer::draw(int primitive, int count) const
		{
			Recorder::current().record("VertexBuffer.draw", {argText(primitive), argText(count)}, static_cast<Buffer const*>(this));
		}

		void VertexBuffer::draw(int primitive) const
		{
			// A buffer with no attributes records a draw of 0 vertices.
			draw(primitive, numVertices());
		}
	}
}
