#pragma once

#include <Host/Core/Types.h>

#include <vector>

namespace Tessaron
{
	namespace Math
	{
		/// CIE L*a*b* (D65 white, L in 0..100) to sRGB (components nominally in 0..1).
		/// Nothing is clamped: out-of-gamut colours give components outside 0..1, and
		/// RGBtoLAB(LABtoRGB(x)) == x to within 1e-6.
		Vector3d LABtoRGB(Vector3d const& lab);
		/// sRGB (0..1, not clamped) to CIE L*a*b* with the D65 white.
		Vector3d RGBtoLAB(Vector3d const& rgb);

		/// `count` pairwise distinct RGB colours (components in 0..1), always the same list for the
		/// same arguments. Successive colours differ strongly in hue; brightness and saturation
		/// cycle as well. With `shuffle` the same colours come in a fixed pseudo-random order.
		/// A count <= 0 gives an empty list.
		std::vector<Vector3d> generateUniqueColors(int count, bool shuffle = false);
	}
}
