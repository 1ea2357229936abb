/*
 * Converts between sRGB and CIE L*a*b* via linear RGB and XYZ, and builds repeatable palettes from
 * HSV. Matrices and the white point are computed once in function-local statics, with the inverse
 * and the white derived from the forward matrix. Nothing clamps, and the gamma curves act on
 * magnitudes, so out-of-range values pass through.
 */
#include <Host/Lib/ColorUtils.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <random>

namespace Tessaron
{
	namespace
	{
		// sRGB primaries with the D65 white point (IEC 61966-2-1).
		Matrix3d const& rgbToXyz()
		{
			static Matrix3d const m = (Matrix3d() << 0.4124564, 0.3575761, 0.1804375,    //
									   0.2126729, 0.7151522, 0.0721750,    //
									   0.0193339, 0.1191920, 0.9503041)
										  .finished();
			return m;
		}

		Matrix3d const& xyzToRgb()
		{
			// Derived, not written out, so both directions share the forward matrix's numbers.
			static Matrix3d const m = rgbToXyz().inverse();
			return m;
		}

		// The white of the matrix above, so that RGB (1, 1, 1) is L* = 100, a* = b* = 0 exactly.
		Vector3d const& white()
		{
			// Row sums of the matrix, about (0.95047, 1.0000001, 1.08883); RGB (1, 1, 1) then
			// gives XYZ ratios of 1, so labF gives 1, L* = 116 - 16 = 100 and a* = b* = 0.
			static Vector3d const w = rgbToXyz() * Vector3d::Ones();
			return w;
		}

		constexpr double delta = 6.0 / 29.0;

		double labF(double t) { return t > delta * delta * delta ? std::cbrt(t) : t / (3.0 * delta * delta) + 4.0 / 29.0; }

		double labFInverse(double u) { return u > delta ? u * u * u : 3.0 * delta * delta * (u - 4.0 / 29.0); }

		// Companding applied to the magnitude, so that values outside 0..1 survive a round trip.
		double toLinear(double c)
		{
			double const a = std::abs(c);
			double const l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
			// Sign restored last: -0.5 becomes about -0.2141.
			return std::copysign(l, c);
		}

		double toGamma(double l)
		{
			double const a = std::abs(l);
			// The threshold is toLinear's 0.04045 mapped through its linear piece (about
			// 0.0031308), so each piece inverts its counterpart.
			double const c = a <= 0.04045 / 12.92 ? a * 12.92 : 1.055 * std::pow(a, 1.0 / 2.4) - 0.055;
			return std::copysign(c, l);
		}

		Vector3d hsvToRgb(double h, double s, double v)
		{
			double const h6 = h * 6.0;
			// The % 6 folds h = 1 onto sector 0 (f = 0 there), giving the same colour as h = 0.
			int const sector = static_cast<int>(std::floor(h6)) % 6;
			double const f = h6 - std::floor(h6);
			double const p = v * (1 - s);
			double const q = v * (1 - s * f);
			double const t = v * (1 - s * (1 - f));
			switch (sector)
			{
				case 0:
					return Vector3d(v, t, p);
				case 1:
					return Vector3d(q, v, p);
				case 2:
					return Vector3d(p, v, t);
				case 3:
					return Vector3d(p, q, v);
				case 4:
					return Vector3d(t, p, v);
				default:
					return Vector3d(v, p, q);
			}
		}
	}

	Vector3d Math::LABtoRGB(Vector3d const& lab)
	{
		double const fy = (lab[0] + 16.0) / 116.0;
		double const fx = fy + lab[1] / 500.0;
		double const fz = fy - lab[2] / 200.0;
		Vector3d const xyz(white()[0] * labFInverse(fx), white()[1] * labFInverse(fy), white()[2] * labFInverse(fz));
		Vector3d const linear = xyzToRgb() * xyz;
		return Vector3d(toGamma(linear[0]), toGamma(linear[1]), toGamma(linear[2]));
	}

	Vector3d Math::RGBtoLAB(Vector3d const& rgb)
	{
		Vector3d const linear(toLinear(rgb[0]), toLinear(rgb[1]), toLinear(rgb[2]));
		Vector3d const xyz = rgbToXyz() * linear;
		double const fx = labF(xyz[0] / white()[0]);
		double const fy = labF(xyz[1] / white()[1]);
		double const fz = labF(xyz[2] / white()[2]);
		return Vector3d(116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz));
	}

	std::vector<Vector3d> Math::generateUniqueColors(int count, bool shuffle)
	{
		std::vector<Vector3d> colors;
		if (count <= 0)
			return colors;
		colors.reserve(static_cast<std::size_t>(count));
		// Golden-ratio hue steps never repeat a hue; saturation and value cycle on top so that
		// neighbouring hues of later rounds still look different.
		constexpr double goldenRatioConjugate = 0.6180339887498949;
		constexpr double saturations[] = {0.85, 0.55, 0.7};
		constexpr double values[] = {0.95, 0.7, 0.85, 0.55};
		for (int i = 0; i < count; ++i)
		{
			// Hue steps by the golden-ratio conjugate: 0.05, 0.668, 0.286, ...; the (s, v) pair
			// repeats every 12 indices.
			double const hue = std::fmod(0.05 + i * goldenRatioConjugate, 1.0);
			colors.push_back(hsvToRgb(hue, saturations[i % 3], values[(i / 3) % 4]));
		}
		if (shuffle)
			std::shuffle(colors.begin(), colors.end(), std::mt19937(20240611u));
		return colors;
	}
}
