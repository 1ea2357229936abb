#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace Tessaron
{
	namespace GL
	{
		/// A GL buffer object: `target` (34962 array buffer) and `usage` (35044 static draw) are
		/// GL constants kept as given. Recorded: "Buffer.bind" and "Buffer.unbind" (target).
		/// A copy is a new buffer (its own handle) with the same settings and contents; assignment
		/// keeps the handle. Not thread-safe; used on the thread of its context.
		class Buffer
		{
		public:
			explicit Buffer(int target = 34962, int usage = 35044);
			Buffer(Buffer const& other);
			Buffer& operator=(Buffer const& other);
			virtual ~Buffer();

			void bind() const;
			void unbind() const;

			int target() const { return m_target; }
			int usage() const { return m_usage; }
			/// A handle unique in the process, standing in for the GL name.
			unsigned handle() const { return m_handle; }

		private:
			int m_target;
			int m_usage;
			unsigned m_handle;
		};

		/// The GL type constant of a scalar type: 0x1400 i8, 0x1401 u8, 0x1402 i16, 0x1403 u16,
		/// 0x1404 i32, 0x1405 u32, 0x1406 float, 0x140A double.
		template <class T>
		constexpr int glTypeOf()
		{
			if constexpr (std::is_same_v<T, double>)
				return 0x140A;
			else if constexpr (std::is_same_v<T, float>)
				return 0x1406;
			else if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
				return std::is_signed_v<T> ? 0x1400 : 0x1401;
			else if constexpr (std::is_integral_v<T> && sizeof(T) == 2)
				return std::is_signed_v<T> ? 0x1402 : 0x1403;
			else if constexpr (std::is_integral_v<T> && sizeof(T) == 4)
				return std::is_signed_v<T> ? 0x1404 : 0x1405;
			else
				static_assert(sizeof(T) == 0, "no GL type for this scalar");
		}

		/// A buffer of vertex attributes, uploaded one array per attribute, one after the other.
		/// Recorded: "VertexBuffer.setData" with args (number of attributes, then count, components
		/// and GL type of each) and one array of values per attribute; "VertexBuffer.draw"
		/// (primitive, vertex count). Not thread-safe.
		class VertexBuffer : public Buffer
		{
		public:
			struct Attribute
			{
				int count = 0;          ///< number of vertices
				int components = 1;     ///< values per vertex
				int type = 0x1406;      ///< GL type constant
				std::vector<double> values;
			};

			explicit VertexBuffer(int usage = 35044);
			VertexBuffer(VertexBuffer const& other) = default;
			VertexBuffer& operator=(VertexBuffer const& other) = default;
			~VertexBuffer() override;

			/// Replaces the contents with one attribute per array, in order. An element is a scalar
			/// (one component) or an Eigen column vector (its rows are the components); empty
			/// arrays are allowed and still count as an attribute.
			template <class... Ts, class... As>
			void setData(std::vector<Ts, As> const&... arrays)
			{
				std::vector<Attribute> attributes;
				(attributes.push_back(makeAttribute(arrays)), ...);
				upload(std::move(attributes));
			}

			std::vector<Attribute> const& attributes() const { return m_attributes; }
			/// The vertex count of the first attribute; 0 when empty.
			int numVertices() const;

			/// Draws `count` vertices as GL primitive `primitive` (2 line loop, 3 line strip, 4
			/// triangles, 6 triangle fan).
			void draw(int primitive, int count) const;
			/// Draws all vertices.
			void draw(int primitive) const;

		private:
			template <class T>
			struct Element
			{
				static constexpr int components = 1;
				using Scalar = T;
				static void append(T const& v, std::vector<double>& out) { out.push_back(static_cast<double>(v)); }
			};
			template <class S, int R, int O, int MR, int MC>
			struct Element<Eigen::Matrix<S, R, 1, O, MR, MC>>
			{
				static_assert(R > 0, "vertex attributes need a fixed number of components");
				static constexpr int components = R;
				using Scalar = S;
				static void append(Eigen::Matrix<S, R, 1, O, MR, MC> const& v, std::vector<double>& out)
				{
					for (int i = 0; i < R; ++i)
						out.push_back(static_cast<double>(v[i]));
				}
			};

			template <class T, class A>
			static Attribute makeAttribute(std::vector<T, A> const& array)
			{
				Attribute a;
				a.count = static_cast<int>(array.size());
				a.components = Element<T>::components;
				a.type = glTypeOf<typename Element<T>::Scalar>();
				a.values.reserve(array.size() * static_cast<std::size_t>(a.components));
				for (auto const& v : array)
					Element<T>::append(v, a.values);
				return a;
			}

			void upload(std::vector<Attribute> attributes);

			std::vector<Attribute> m_attributes;
		};
	}
}
