#pragma once

#include <functional>
#include <vector>

namespace Tessaron
{
	namespace Math
	{
		/// Finds in an ascending list the largest index k for which `predicate(positions[k], value)`
		/// holds (by default positions[k] <= value). The answers in order of precedence: 0 for an
		/// empty list; -1 when the first position fails the predicate; the last index when the last
		/// position passes it; 0 for fewer than 3 positions; otherwise bisection of [0, n-1] with the
		/// midpoint rounded toward zero until the bounds are adjacent, giving the lower bound.
		template <class T, class V>
		struct BisectionSearch
		{
			using Predicate = std::function<bool(T const&, V const&)>;

			static int search(std::vector<T> const& positions, V const& value, Predicate const& predicate = {})
			{
				auto pass = [&](T const& position) { return predicate ? predicate(position, value) : position <= value; };
				int const n = static_cast<int>(positions.size());
				if (n == 0)
					return 0;
				if (!pass(positions.front()))
					return -1;
				if (pass(positions.back()))
					return n - 1;
				if (n < 3)
					return 0;
				int lo = 0;
				int hi = n - 1;
				while (hi - lo > 1)
				{
					int mid = (lo + hi) / 2;
					if (pass(positions[static_cast<std::size_t>(mid)]))
						lo = mid;
					else
						hi = mid;
				}
				return lo;
			}
		};
	}
}
