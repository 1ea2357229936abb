#pragma once

#include <Host/Core/MathUtils.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Tessaron
{
	namespace Utils
	{
		/// Base that removes copying (moving stays available to the derived class if it declares it).
		class NotCopyable
		{
		public:
			NotCopyable(NotCopyable const&) = delete;
			NotCopyable& operator=(NotCopyable const&) = delete;

		protected:
			NotCopyable() = default;
			~NotCopyable() = default;
			NotCopyable(NotCopyable&&) = default;
			NotCopyable& operator=(NotCopyable&&) = default;
		};

		/// Thrown by `Expected::value()` on an error; carries a copy of the error.
		template <class E>
		class bad_expected_access : public std::exception
		{
		public:
			explicit bad_expected_access(E error) : m_error(std::move(error)) {}
			char const* what() const noexcept override { return "Bad Expected access"; }
			E const& error() const { return m_error; }

		private:
			E m_error;
		};

		/// Wraps an error value so that `Expected` can be built from it even when T and E coincide.
		template <class E>
		struct Unexpected
		{
			E error;
		};
		template <class E>
		Unexpected<std::decay_t<E>> makeUnexpected(E&& error)
		{
			return {std::forward<E>(error)};
		}

		/// Either a value or an error. Converting constructors take a T (value) or an E (error);
		/// use `makeUnexpected` when the two types are ambiguous.
		template <class T, class E>
		class Expected
		{
		public:
			Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
			template <class U = E, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, std::decay_t<T>>>>
			Expected(E error) : m_state(std::in_place_index<1>, std::move(error))
			{
			}
			Expected(Unexpected<E> error) : m_state(std::in_place_index<1>, std::move(error.error)) {}

			bool hasValue() const { return m_state.index() == 0; }
			explicit operator bool() const { return hasValue(); }

			/// Throws bad_expected_access<E> when holding an error.
			T& value() &
			{
				check();
				return std::get<0>(m_state);
			}
			T const& value() const&
			{
				check();
				return std::get<0>(m_state);
			}
			T&& value() &&
			{
				check();
				return std::get<0>(std::move(m_state));
			}
			T valueOr(T fallback) const { return hasValue() ? std::get<0>(m_state) : std::move(fallback); }

			/// Undefined when holding a value.
			E const& error() const { return std::get<1>(m_state); }

		private:
			void check() const
			{
				if (!hasValue())
					throw bad_expected_access<E>(std::get<1>(m_state));
			}

			std::variant<T, E> m_state;
		};

		/// The value of a piecewise sampled sequence at `t`. `positions` must be ascending and as long
		/// as `values`. Below the first position the first value, at or above the last the last value;
		/// otherwise, with k the largest index whose position is <= t, interpolate(values[k],
		/// values[k+1], e) with e = (t - positions[k]) / (positions[k+1] - positions[k]). The default
		/// interpolation is e*b + (1-e)*a converted to T (truncated toward zero for integers).
		/// An empty sequence gives T().
		template <class T>
		T sampleFromSequence(std::vector<double> const& positions, std::vector<T> const& values, double t,
							 std::function<T(T const&, T const&, double)> const& interpolate = {})
		{
			if (positions.empty() || values.empty())
				return T();
			if (t <= positions.front())
				return values.front();
			if (t >= positions.back())
				return values.back();
			int k = Math::BisectionSearch<double, double>::search(positions, t);
			auto i = static_cast<std::size_t>(k < 0 ? 0 : k);
			if (i + 1 >= positions.size() || i + 1 >= values.size())
				return values[std::min(i, values.size() - 1)];
			double e = (t - positions[i]) / (positions[i + 1] - positions[i]);
			if (interpolate)
				return interpolate(values[i], values[i + 1], e);
			return static_cast<T>(e * static_cast<double>(values[i + 1]) + (1.0 - e) * static_cast<double>(values[i]));
		}
	}
}
