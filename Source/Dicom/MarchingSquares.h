#pragma once

#include <Host/Core/Types.h>

#include <cstdint>
#include <map>
#include <vector>

namespace Tessaron
{
	/// Iso-contours of a 2D grid of values as polylines (marching squares).
	///
	/// The grid is a bare row-major buffer of `width` x `height` values; grid point (x, y) lies at
	/// offset + (x, y) * scale (component-wise). A value equal to the iso-value counts as below it;
	/// a saddle cell joins its two high corners only when the cell's mean is above the iso-value.
	/// Closed contours repeat their first point at the end; contours that leave the grid stay open.
	/// Orientation is not normalised. Stateless: every call owns its working data, so concurrent
	/// calls on different outputs are safe.
	class MarchingSquares
	{
	public:
		/// One straight piece of contour inside one cell. Edges: 0 top, 1 right, 2 bottom, 3 left.
		struct EdgeSegment
		{
			std::int32_t cellIndex = -1;
			/// Cells whose segment joins this one, in the order the links were made.
			std::vector<std::int32_t> links;
			std::uint8_t edgeA = 0;
			std::uint8_t edgeB = 0;
			Vector2d pointA = Vector2d::Zero();
			Vector2d pointB = Vector2d::Zero();
		};

		/// Segments per cell index (one, or two in a saddle cell).
		using SegmentStore = std::map<std::int32_t, std::vector<EdgeSegment>>;
		using Polyline = std::vector<Vector2d>;

		/// Appends one polyline per contour of `data` at `isoValue` to `polylines` (never cleared).
		/// Grids narrower or lower than 2 give nothing. Only unsigned bytes are instantiated.
		template <class T>
		static void run(T const* data, int width, int height, double isoValue, std::vector<Polyline>& polylines,
		                Vector2d const& offset = Vector2d::Zero(), Vector2d const& scale = Vector2d::Ones());

		/// Links `segment` to its neighbouring cell on the left (direction 0) or above (1), on both sides.
		static void linkNeighbor(EdgeSegment& segment, int direction, SegmentStore& store, int width, int height);

		/// The segment still in `store` that continues `current`; `exitIndex` is the point of `current`
		/// (0 A, 1 B) and `entryIndex` the point of `next` where they meet. False when there is none.
		static bool getNeighbor(EdgeSegment const& current, EdgeSegment& next, int& exitIndex, int& entryIndex,
		                        SegmentStore const& store, int width, int height);

		/// Follows the chain from `start`, removing its segments from `store`, and appends the points.
		static void tracePath(EdgeSegment const& start, SegmentStore& store, Polyline& polyline, int width, int height);
	};

	extern template void MarchingSquares::run<unsigned char>(unsigned char const*, int, int, double,
	                                                         std::vector<MarchingSquares::Polyline>&,
	                                                         Vector2d const&, Vector2d const&);
}
