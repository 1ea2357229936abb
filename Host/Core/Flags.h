#pragma once

#include <type_traits>

namespace Tessaron
{
	/// A set of bit flags of the enumeration E (whose enumerators are single bits or masks).
	template <class E>
	class Flags
	{
	public:
		using Underlying = std::underlying_type_t<E>;

		constexpr Flags() = default;
		constexpr Flags(E flag) : m_bits(static_cast<Underlying>(flag)) {}
		constexpr explicit Flags(Underlying bits, int) : m_bits(bits) {}

		/// True when every bit of `flag` is set (for a zero flag: when no bit is set).
		constexpr bool testFlag(E flag) const
		{
			auto f = static_cast<Underlying>(flag);
			return f == 0 ? m_bits == 0 : (m_bits & f) == f;
		}
		Flags& setFlag(E flag, bool on = true)
		{
			m_bits = on ? (m_bits | static_cast<Underlying>(flag)) : (m_bits & ~static_cast<Underlying>(flag));
			return *this;
		}

		constexpr Flags operator|(Flags other) const { return Flags(m_bits | other.m_bits, 0); }
		constexpr Flags operator|(E flag) const { return *this | Flags(flag); }
		constexpr Flags operator&(Flags other) const { return Flags(m_bits & other.m_bits, 0); }
		constexpr Flags operator&(E flag) const { return *this & Flags(flag); }
		Flags& operator|=(Flags other) { return *this = *this | other; }
		Flags& operator&=(Flags other) { return *this = *this & other; }

		constexpr bool operator==(Flags other) const { return m_bits == other.m_bits; }
		constexpr bool operator!=(Flags other) const { return m_bits != other.m_bits; }
		constexpr explicit operator bool() const { return m_bits != 0; }
		constexpr Underlying bits() const { return m_bits; }

	private:
		Underlying m_bits = 0;
	};
}
