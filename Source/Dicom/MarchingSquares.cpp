/*
 * Builds contours in two passes. The first pass visits cells row by row and turns each cell whose
 * corners straddle the iso-value into one or two segments, stored by cell index. Each segment is
 * linked both ways to the cell on its left or above, both visited earlier. The second pass
 * repeatedly takes the lowest remaining cell's segment, walks its links forward and then backward,
 * removing what it walks, and joins both walks into one polyline until the store is empty.
 */
#include <Dicom/MarchingSquares.h>

#include <Dicom/DicomLog.h>

#include <algorithm>
#include <cstdlib>

namespace Tessaron
{
	namespace
	{
		bool isOpposite(int a, int b)
		{
			return std::abs(a - b) == 2;
		}

		bool hasEdge(MarchingSquares::EdgeSegment const& segment, int edge)
		{
			return segment.edgeA == edge || segment.edgeB == edge;
		}

		// A cell holding one segment is dropped whole without comparing edges, and an emptied list
		// is erased, so lookups only find cells that still have segments.
		void removeSegment(MarchingSquares::SegmentStore& store, MarchingSquares::EdgeSegment const& segment)
		{
			auto it = store.find(segment.cellIndex);
			if (it == store.end())
				return;
			auto& list = it->second;
			if (list.size() == 1)
			{
				store.erase(it);
				return;
			}
			auto match = std::find_if(list.begin(), list.end(), [&](auto const& s) {
				return s.edgeA == segment.edgeA && s.edgeB == segment.edgeB;
			});
			if (match != list.end())
				list.erase(match);
			if (list.empty())
				store.erase(it);
		}
	}

	template <class T>
	void MarchingSquares::run(T const* data, int width, int height, double isoValue, std::vector<Polyline>& polylines,
	                          Vector2d const& offset, Vector2d const& scale)
	{
		// Bit j of the case is set when corner j (0 top-left, 1 top-right, 2 bottom-right, 3
		// bottom-left) is above the iso-value, and the row gives the two crossed edges; e.g. case
		// 1 crosses top and left. Rows 5 and 10 are saddles handled below.
		static int const edgeTable[16][2] = {{-1, -1}, {0, 3}, {0, 1}, {1, 3}, {1, 2}, {-1, -1}, {0, 2}, {2, 3},
		                                     {2, 3},   {0, 2}, {-1, -1}, {1, 2}, {1, 3}, {0, 1}, {0, 3}, {-1, -1}};
		if (!data || width < 2 || height < 2)
			return;

		SegmentStore store;
		for (int r = 0; r < height - 1; ++r)
		{
			for (int c = 0; c < width - 1; ++c)
			{
				int const cornerX[4] = {c, c + 1, c + 1, c};
				int const cornerY[4] = {r, r, r + 1, r + 1};
				double s[4];
				Vector2d p[4];
				int caseIndex = 0;
				for (int k = 0; k < 4; ++k)
				{
					s[k] = static_cast<double>(data[static_cast<std::size_t>(cornerY[k]) * width + cornerX[k]]);
					p[k] = offset + Vector2d(cornerX[k], cornerY[k]).cwiseProduct(scale);
					if (s[k] > isoValue)
						caseIndex |= 1 << k;
				}
				if (caseIndex == 0 || caseIndex == 15)
					continue;

				int const cell = r * (width - 1) + c;
				auto pointOnEdge = [&](int e) -> Vector2d {
					int const a = e;
					int const b = (e + 1) % 4;
					// The listed edges always join corners on opposite sides of the iso-value, so
					// the denominator is not zero; values 100 and 200 at iso 150 give t = 0.5, the
					// midpoint.
					double const t = (isoValue - s[a]) / (s[b] - s[a]);
					return p[a] * (1.0 - t) + p[b] * t;
				};
				auto makeSegment = [&](int edgeA, int edgeB) {
					EdgeSegment segment;
					segment.cellIndex = cell;
					segment.edgeA = static_cast<std::uint8_t>(edgeA);
					segment.edgeB = static_cast<std::uint8_t>(edgeB);
					segment.pointA = pointOnEdge(edgeA);
					segment.pointB = pointOnEdge(edgeB);
					return segment;
				};

				bool const above0 = s[0] > isoValue;
				if (caseIndex != 5 && caseIndex != 10)
				{
					EdgeSegment segment = makeSegment(edgeTable[caseIndex][0], edgeTable[caseIndex][1]);
					// Only the left and top edges face cells already stored, so right and bottom
					// links are made later from the neighbour's side.
					if (c > 0 && above0 != (s[3] > isoValue))
						linkNeighbor(segment, 0, store, width, height);
					if (r > 0 && above0 != (s[1] > isoValue))
						linkNeighbor(segment, 1, store, width, height);
					store[cell].push_back(std::move(segment));
					continue;
				}

				// Saddle: the centre decides whether the two high corners are joined through the cell.
				double const centre = (s[0] + s[1] + s[2] + s[3]) * 0.25;
				// Case 5 with a high centre, or case 10 with a low one, cuts off the top-right and
				// bottom-left corners; otherwise top-left and bottom-right are cut off. A saddle
				// crosses all four edges, so only the grid border is checked.
				if ((caseIndex == 5 && centre > isoValue) || (caseIndex == 10 && centre <= isoValue))
				{
					EdgeSegment top = makeSegment(0, 1);
					if (r > 0)
						linkNeighbor(top, 1, store, width, height);
					EdgeSegment bottom = makeSegment(2, 3);
					if (c > 0)
						linkNeighbor(bottom, 0, store, width, height);
					store[cell].push_back(std::move(top));
					store[cell].push_back(std::move(bottom));
				}
				else
				{
					EdgeSegment left = makeSegment(0, 3);
					if (r > 0)
						linkNeighbor(left, 1, store, width, height);
					if (c > 0)
						linkNeighbor(left, 0, store, width, height);
					store[cell].push_back(std::move(left));
					store[cell].push_back(makeSegment(1, 2));
				}
			}
		}

		while (!store.empty())
		{
			// The map is ordered, so the seed is the first segment of the lowest cell index left.
			EdgeSegment const seed = store.begin()->second.front();
			Polyline forward;
			tracePath(seed, store, forward, width, height);

			Polyline backward;
			EdgeSegment next;
			int exitIndex = 0;
			int entryIndex = 0;
			// The seed is already removed, but its copy keeps its links, so a neighbour still
			// stored is the contour's other direction; a closed contour was used up forward and
			// finds none.
			if (getNeighbor(seed, next, exitIndex, entryIndex, store, width, height))
				tracePath(next, store, backward, width, height);

			Polyline contour;
			contour.reserve(forward.size() + backward.size());
			if (!backward.empty())
				contour.insert(contour.end(), backward.rbegin(), backward.rend() - 1);
			contour.insert(contour.end(), forward.begin(), forward.end());
			polylines.push_back(std::move(contour));
		}
	}

	void MarchingSquares::linkNeighbor(EdgeSegment& segment, int direction, SegmentStore& store, int width, int /*height*/)
	{
		// The cell above is one row of width - 1 cells back: width 5, cell 6 gives cell 2.
		std::int32_t const neighbour = direction == 0 ? segment.cellIndex - 1 : segment.cellIndex - (width - 1);
		segment.links.push_back(neighbour);
		auto it = store.find(neighbour);
		if (it == store.end() || it->second.empty())
			return;
		auto& list = it->second;
		// A single segment is back-linked without checking edges; in a saddle cell the one on the
		// shared edge (right, or bottom) gets the link.
		if (list.size() == 1)
		{
			list.front().links.push_back(segment.cellIndex);
			return;
		}
		int const sharedEdge = direction == 0 ? 1 : 2;
		for (auto& candidate : list)
		{
			if (hasEdge(candidate, sharedEdge))
			{
				candidate.links.push_back(segment.cellIndex);
				return;
			}
		}
	}

	bool MarchingSquares::getNeighbor(EdgeSegment const& current, EdgeSegment& next, int& exitIndex, int& entryIndex,
	                                  SegmentStore const& store, int width, int /*height*/)
	{
		if (current.links.empty() || store.empty())
			return false;
		int const cellsPerRow = width - 1;
		int const column = current.cellIndex % cellsPerRow;
		int const row = current.cellIndex / cellsPerRow;

		EdgeSegment const* found = nullptr;
		for (std::int32_t link : current.links)
		{
			auto it = store.find(link);
			if (it == store.end() || it->second.empty())
				continue;
			int const linkColumn = link % cellsPerRow;
			int const linkRow = link / cellsPerRow;
			int facing = -1;
			// facing is current's edge toward the linked cell, and the neighbour must cross the
			// opposite edge: a left link gives facing 3, wanted 1. Gone or non-adjacent cells are
			// skipped, so the first usable link decides.
			if (linkRow == row && linkColumn == column - 1)
				facing = 3;
			else if (linkRow == row && linkColumn == column + 1)
				facing = 1;
			else if (linkRow == row - 1 && linkColumn == column)
				facing = 0;
			else if (linkRow == row + 1 && linkColumn == column)
				facing = 2;
			if (facing < 0)
				continue;
			int const wanted = (facing + 2) % 4;
			for (auto const& candidate : it->second)
			{
				if (hasEdge(candidate, wanted))
				{
					found = &candidate;
					break;
				}
			}
			if (found)
				break;
		}
		if (!found)
			return false;

		// The exit and entry points come from an edge pair lying opposite across the shared
		// border; with no such pair they keep the caller's values.
		int tests = 0;
		int const edges[2] = {current.edgeA, current.edgeB};
		int const nextEdges[2] = {found->edgeA, found->edgeB};
		for (int i = 0; i < 2; ++i)
		{
			for (int j = 0; j < 2; ++j)
			{
				if (isOpposite(edges[i], nextEdges[j]))
				{
					exitIndex = i;
					entryIndex = j;
					++tests;
				}
			}
		}
		if (tests == 2)
		{
			// Both ends of a straight-through segment face the neighbour's edges: the points decide.
			Vector2d const* points[2] = {&current.pointA, &current.pointB};
			Vector2d const* nextPoints[2] = {&found->pointA, &found->pointB};
			int matches = 0;
			for (int i = 0; i < 2; ++i)
			{
				for (int j = 0; j < 2; ++j)
				{
					// The pair of points within 1e-6 wins; with none or several, only a Debug
					// message is logged and the last pair found is kept.
					if ((*points[i] - *nextPoints[j]).norm() <= 1e-6)
					{
						exitIndex = i;
						entryIndex = j;
						++matches;
					}
				}
			}
			if (matches != 1)
				Dicom::logMessage(Log::Debug, "", "MarchingSquares: Ambiguous case");
		}
		next = *found;
		return true;
	}

	void MarchingSquares::tracePath(EdgeSegment const& start, SegmentStore& store, Polyline& polyline, int width, int height)
	{
		EdgeSegment current = start;
		bool first = true;
		int entryIndex = 0;
		for (;;)
		{
			// Removed before the lookup, so the walk never steps back; a closed contour stops at
			// its removed start and appends the start point again.
			removeSegment(store, current);
			EdgeSegment next;
			int exitIndex = 0;
			int nextEntry = 0;
			if (getNeighbor(current, next, exitIndex, nextEntry, store, width, height))
			{
				if (first)
					polyline.push_back(exitIndex == 0 ? current.pointB : current.pointA);
				polyline.push_back(exitIndex == 0 ? current.pointA : current.pointB);
				current = std::move(next);
				entryIndex = nextEntry;
				first = false;
				continue;
			}
			if (first)
			{
				polyline.push_back(current.pointA);
				polyline.push_back(current.pointB);
			}
			else
			{
				polyline.push_back(entryIndex == 0 ? current.pointB : current.pointA);
			}
			return;
		}
	}

	template void MarchingSquares::run<unsigned char>(unsigned char const*, int, int, double, std::vector<MarchingSquares::Polyline>&,
	                                                  Vector2d const&, Vector2d const&);
}
