// Contour tracing on small hand-made masks: which contours come out, whether they close, their
// enclosed areas and, for the smallest shapes, the exact points.

#include <Dicom/MarchingSquares.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace Tessaron;
using Polyline = MarchingSquares::Polyline;

namespace
{
	// Rows of '0'/'1' (or digits) become a row-major byte grid.
	std::vector<unsigned char> grid(std::vector<std::string> const& rows)
	{
		// Each character minus '0' becomes one cell, so '2' gives the value 2. Rows are appended
		// in order, which makes the grid row-major with the width of the first row; all rows must
		// be the same length.
		std::vector<unsigned char> values;
		for (auto const& row : rows)
			for (char c : row)
				values.push_back(static_cast<unsigned char>(c - '0'));
		return values;
	}

	// The width comes from the first row and the height from the row count, so `rows` must not be
	// empty. A zero offset and unit scale leave output coordinates in pixel units, where pixel (x,
	// y) sits at the point (x, y).
	std::vector<Polyline> trace(std::vector<std::string> const& rows, double iso = 0.5)
	{
		std::vector<unsigned char> const values = grid(rows);
		std::vector<Polyline> out;
		MarchingSquares::run<unsigned char>(values.data(), static_cast<int>(rows.front().size()), static_cast<int>(rows.size()),
		                                    iso, out, Vector2d::Zero(), Vector2d::Ones());
		return out;
	}

	// Sums the cross products of consecutive points, wrapping from the last point back to the
	// first. On a closed contour the last point repeats the first, so that extra pair adds
	// nothing. Example: the single-pixel diamond (1.5,1), (2,0.5), (2.5,1), (2,1.5) gives twice =
	// 1, so the area is 0.5.
	double shoelaceArea(Polyline const& p)
	{
		double twice = 0.0;
		for (std::size_t i = 0; i < p.size(); ++i)
		{
			Vector2d const& a = p[i];
			Vector2d const& b = p[(i + 1) % p.size()];
			twice += a.x() * b.y() - b.x() * a.y();
		}
		return std::abs(twice) / 2.0;
	}

	bool isClosed(Polyline const& p)
	{
		// A contour counts as closed when it has at least two points and its first and last points
		// coincide.
		return p.size() > 1 && (p.front() - p.back()).norm() < 1e-12;
	}

	// Only used in SCOPED_TRACE, so a failing check prints the whole contour.
	std::string describe(Polyline const& p)
	{
		std::string s;
		for (auto const& v : p)
			s += "(" + std::to_string(v.x()) + ", " + std::to_string(v.y()) + ") ";
		return s;
	}
}

TEST(MarchingSquares, TracesTheOutlinesOfHandMadeMasks)
{
	struct Expected
	{
		bool closed;
		double area;    // enclosed area for closed contours
		// The count includes the repeated closing point: a single pixel gives 4 corners plus 1, so
		// 5.
		std::size_t points;
	};
	struct Case
	{
		char const* what;
		std::vector<std::string> rows;
		std::vector<Expected> contours;    // in output order
	};
	// The contour of the 3 x 3 square runs half a pixel outside it, giving a 3 x 3 box with four
	// corner triangles of 0.125 cut off: 9 - 0.5 = 8.5 over 12 distinct points plus the closing
	// one. Contours that touch the grid edge stay open, so their area is not checked.
	Case const cases[] = {
	    {"3 x 3 square", {"000000", "011100", "011100", "011100", "000000"}, {{true, 8.5, 13}}},
	    {"L-shape", {"000000", "010000", "010000", "011100", "000000"}, {{true, 4.5, 13}}},
	    {"ring with a hole", {"00000", "01110", "01010", "01110", "00000"}, {{true, 8.5, 13}, {true, 0.5, 5}}},
	    {"two islands", {"000000", "010000", "000000", "000010", "000000"}, {{true, 0.5, 5}, {true, 0.5, 5}}},
	    {"diagonal neighbours stay apart", {"0000", "0100", "0010", "0000"}, {{true, 0.5, 5}, {true, 0.5, 5}}},
	    {"pixel on the border", {"00000", "00000", "10000", "00000"}, {{false, 0.0, 3}}},
	    {"region along the top border", {"01110", "01110", "00000"}, {{false, 0.0, 7}}},
	    {"empty mask", {"000", "000"}, {}},
	    {"full mask", {"111", "111"}, {}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::vector<Polyline> const out = trace(c.rows);
		ASSERT_EQ(out.size(), c.contours.size());
		for (std::size_t i = 0; i < out.size(); ++i)
		{
			SCOPED_TRACE(describe(out[i]));
			EXPECT_EQ(isClosed(out[i]), c.contours[i].closed);
			EXPECT_EQ(out[i].size(), c.contours[i].points);
			if (c.contours[i].closed)
			{
				EXPECT_DOUBLE_EQ(shoelaceArea(out[i]), c.contours[i].area);
			}
			// Every point lies half-way between a pixel inside and one outside.
			for (auto const& p : out[i])
				EXPECT_DOUBLE_EQ(std::fmod(p.x() + p.y(), 1.0), 0.5);
		}
	}
}

TEST(MarchingSquares, GivesExactPointsForTheSmallestShapes)
{
	struct Case
	{
		char const* what;
		std::vector<std::string> rows;
		std::vector<Polyline> expected;
	};
	// The expected polylines must match exactly, including point order, starting point and contour
	// order. In the saddle case the two diagonal pixels give two separate open contours, each
	// ending on the grid's left edge.
	Case const cases[] = {
	    {"single pixel at (2, 1)", {"00000", "00100", "00000"},
	     {{{1.5, 1}, {2, 0.5}, {2.5, 1}, {2, 1.5}, {1.5, 1}}}},
	    {"width 2 with a saddle", {"00", "01", "10", "00"},
	     {{{1, 0.5}, {0.5, 1}, {1, 1.5}}, {{0, 1.5}, {0.5, 2}, {0, 2.5}}}},
	    {"pixel on the left border", {"00000", "00000", "10000", "00000"}, {{{0, 1.5}, {0.5, 2}, {0, 2.5}}}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		EXPECT_EQ(trace(c.rows), c.expected);
	}
}

TEST(MarchingSquares, AppliesOffsetAndScaleAndKeepsEarlierPolylines)
{
	std::vector<unsigned char> const values = grid({"000", "010", "000"});
	// The polyline already in `out` must survive, which shows that run appends to the vector
	// rather than clearing it.
	std::vector<Polyline> out = {{{7, 7}}};
	// A pixel-unit point maps to offset + scale * point. The diamond's point (0.5, 1) becomes (10
	// + 1, 20 + 3) = (11, 23), and (1, 0.5) becomes (12, 21.5).
	MarchingSquares::run<unsigned char>(values.data(), 3, 3, 0.5, out, Vector2d(10, 20), Vector2d(2, 3));
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0], (Polyline{{7, 7}}));
	EXPECT_EQ(out[1], (Polyline{{11, 23}, {12, 21.5}, {13, 23}, {12, 24.5}, {11, 23}}));
}

TEST(MarchingSquares, ValuesAtTheIsoValueCountAsBelowAndThinGridsGiveNothing)
{
	// A value equal to the iso-value is not above it, so a 1 at iso 1.0 gives no contour while a 2
	// gives one. A grid only one row high or one column wide gives no contour even when it holds
	// ones.
	EXPECT_TRUE(trace({"000", "010", "000"}, 1.0).empty());
	EXPECT_EQ(trace({"000", "020", "000"}, 1.0).size(), 1u);
	EXPECT_TRUE(trace({"0110"}).empty());
	EXPECT_TRUE(trace({"0", "1", "0"}).empty());
}
