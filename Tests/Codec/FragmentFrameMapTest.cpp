// The one fragment-to-frame map of the plug-in: which fragments make up which frame, from the
// fragments' lengths, which of them start a code stream, and the Basic Offset Table.

#include <dcmcodec/FragmentFrameMap.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace
{
	using DJ2K::FragmentRange;

	struct MapCase
	{
		char const* name;
		std::uint64_t frames;
		std::vector<std::uint64_t> lengths;
		std::vector<bool> starts;  ///< empty: starts cannot be told
		std::vector<std::uint32_t> table;
		std::vector<std::pair<std::size_t, std::size_t>> want;  ///< empty: not assigned
	};

	void PrintTo(MapCase const& c, std::ostream* out) { *out << c.name; }

	std::vector<std::uint8_t> tableBytes(std::vector<std::uint32_t> const& entries)
	{
		std::vector<std::uint8_t> bytes;
		for (std::uint32_t const entry : entries)
			for (int shift = 0; shift < 32; shift += 8)
				bytes.push_back(static_cast<std::uint8_t>(entry >> shift));
		return bytes;
	}

	// Four fragments of 10, 20, 30 and 40 bytes start at 0, 18, 46 and 84 of the item values.
	std::vector<std::uint64_t> const four{10, 20, 30, 40};

	MapCase const cases[] = {
	    {"OneFrameTakesEveryFragment", 1, four, {true, false, false, false}, {}, {{0, 4}}},
	    {"OneFragmentPerFrame", 4, four, {}, {}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
	    {"ByCodeStreamStarts", 2, four, {true, false, true, false}, {}, {{0, 2}, {2, 4}}},
	    {"ByTheOffsetTableWithoutSignatures", 2, four, {}, {0, 46}, {{0, 2}, {2, 4}}},
	    // A decoder of the whole dataset reads the streams one after another, whatever the table says.
	    {"StartsBeforeASoundLookingTable", 2, four, {true, false, true, false}, {0, 84}, {{0, 2}, {2, 4}}},
	    {"TableWhenTheStartsDoNotCount", 2, four, {true, true, true, false}, {0, 46}, {{0, 2}, {2, 4}}},
	    {"TablePointingBetweenFragments", 2, four, {}, {0, 40}, {}},
	    {"TableNotStartingAtTheFirst", 2, four, {}, {18, 46}, {}},
	    {"TableOutOfOrder", 3, four, {}, {0, 84, 46}, {}},
	    {"NoTableNoStarts", 2, four, {}, {}, {}},
	    // A fragment inside a frame that looks like a start (an RLE header) makes one too many.
	    {"AFalseStartWithoutATableAssignsNothing", 2, four, {true, false, true, true}, {}, {}},
	    {"MoreFramesThanFragments", 5, four, {}, {}, {}},
	};

	class FragmentFrameMap : public testing::TestWithParam<MapCase>
	{
	};
}

TEST_P(FragmentFrameMap, AssignsFragmentsAsTheWholeDatasetDecodeReadsThem)
{
	MapCase const& c = GetParam();
	DJ2K::FragmentReader reader;
	reader.lengths = c.lengths;
	if (!c.starts.empty())
		reader.startsFrame = [&](std::size_t k) -> std::optional<bool> { return c.starts[k]; };
	reader.offsetTable = [&]() -> std::optional<std::vector<std::uint8_t>> { return tableBytes(c.table); };
	std::vector<std::pair<std::size_t, std::size_t>> got;
	for (FragmentRange const& range : DJ2K::mapFragmentsToFrames(c.frames, reader))
		got.emplace_back(range.first, range.end);
	EXPECT_EQ(got, c.want);
}

// A reader that cannot read a fragment's start assigns nothing (the reader names why), not even
// by a sound offset table.
TEST(FragmentFrameMapReading, AFragmentThatCannotBeReadAssignsNothing)
{
	DJ2K::FragmentReader reader;
	reader.lengths = four;
	reader.startsFrame = [](std::size_t k) -> std::optional<bool> {
		if (k == 2)
			return std::nullopt;
		return k == 0;
	};
	reader.offsetTable = []() -> std::optional<std::vector<std::uint8_t>> { return tableBytes({0, 46}); };
	EXPECT_TRUE(DJ2K::mapFragmentsToFrames(2, reader).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FragmentFrameMap, testing::ValuesIn(cases),
                         [](testing::TestParamInfo<MapCase> const& info) { return info.param.name; });
