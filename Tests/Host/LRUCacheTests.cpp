/*
 * Tests the least-recently-used cache: a lookup moves an entry to the front, eviction runs from
 * the back whenever the total cost goes over the maximum, and each removal is reported through
 * removalSignal, which Recorder collects in order as a string of keys. Also checks that
 * transformed keeps order and that ByteSize arithmetic is exact.
 */
#include <Host/Core/LRUCache.h>

#include <gtest/gtest.h>

#include <string>

using namespace Tessaron;

namespace
{
	using Cache = Container::LRUCache<std::string, int>;

	struct Recorder
	{
		explicit Recorder(Cache& cache)
		{
			cache.removalSignal.connect([this](std::string const& key) { removed += key; });
		}
		std::string removed;
	};

	// Inserts each character as a one-letter key whose value is the character's code, all at the
	// same cost.
	void fill(Cache& cache, std::string const& keys, std::uint64_t cost = 1)
	{
		for (char k : keys)
			cache.insert(std::string(1, k), k, ByteSize(cost));
	}
}

TEST(LRUCache, LookupMovesToFrontAndEvictionRunsFromTheBack)
{
	Cache cache(ByteSize(10));
	Recorder recorder(cache);
	fill(cache, "ABC");
	ASSERT_NE(cache.get("A"), nullptr);
	EXPECT_EQ(*cache.get("A"), 'A');
	// Each insertion goes to the front, giving C, B, A; the lookup of A moves it ahead of C.
	EXPECT_EQ(cache.keys(), (std::vector<std::string>{"A", "C", "B"}));

	// At cost 1 only one entry fits, so B and then C leave from the back; at 0 none fits.
	cache.setMaxCost(ByteSize(1));
	EXPECT_EQ(recorder.removed, "BC");
	cache.setMaxCost(ByteSize(0));
	EXPECT_EQ(recorder.removed, "BCA");
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_EQ(cache.totalCost(), ByteSize(0));
}

TEST(LRUCache, OversizeEntryEmptiesTheStore)
{
	Cache cache(ByteSize(10));
	Recorder recorder(cache);
	fill(cache, "AB", 3);
	// Cost 11 is over the maximum of 10: A and B are evicted first and then D itself, leaving
	// nothing.
	cache.insert("D", 1, ByteSize(11));
	EXPECT_EQ(recorder.removed, "ABD");
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_EQ(cache.totalCost(), ByteSize(0));

	cache.insert("E", 1, ByteSize(10));    // exactly at the limit stays
	EXPECT_TRUE(cache.contains("E"));
}

TEST(LRUCache, ClearAndBlockedSignalAreSilent)
{
	Cache cache(ByteSize(10));
	Recorder recorder(cache);
	fill(cache, "ABC");
	// clear removes entries without signalling, as the recorder's final contents show.
	cache.clear();
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_EQ(cache.totalCost(), ByteSize(0));

	fill(cache, "XYZ");
	cache.removalSignal.setBlocked(true);
	// With the signal blocked, the evictions of X and Y go unrecorded; only the later erase of Z
	// is recorded, and erasing it a second time returns false.
	cache.setMaxCost(ByteSize(1));
	EXPECT_EQ(cache.keys(), std::vector<std::string>{"Z"});
	cache.removalSignal.setBlocked(false);
	EXPECT_TRUE(cache.erase("Z"));
	EXPECT_FALSE(cache.erase("Z"));
	EXPECT_EQ(recorder.removed, "Z");
}

TEST(LRUCache, ContainsKeepsOrderAndReinsertReplaces)
{
	Cache cache(ByteSize::fromKB(3));
	Recorder recorder(cache);
	cache.insert("A", 1, ByteSize::fromKB(1));
	cache.insert("B", 2, ByteSize::fromKB(1));
	EXPECT_TRUE(cache.contains("A"));
	cache.insert("A", 3, ByteSize(512));    // replaces: erased (signalled) and put in front
	EXPECT_EQ(recorder.removed, "A");
	EXPECT_EQ(cache.keys(), (std::vector<std::string>{"A", "B"}));
	EXPECT_EQ(*cache.get("A"), 3);
	// 1024 for B plus 512 for the new A makes 1536 of the 3072 allowed.
	EXPECT_EQ(cache.totalCost(), ByteSize(1536));

	// Adding 2048 would make 3584; evicting B from the back brings it to 2560, within the maximum,
	// so A stays.
	cache.insert("C", 4, ByteSize::fromKB(2));
	EXPECT_EQ(recorder.removed, "AB");    // one eviction, of the least recently used
	EXPECT_EQ(cache.keys(), (std::vector<std::string>{"C", "A"}));
}

TEST(LRUCache, ContainsDoesNotReorder)
{
	Cache cache(ByteSize(3));
	Recorder recorder(cache);
	fill(cache, "ABC");
	// contains leaves A at the back, so lowering the maximum evicts it first.
	EXPECT_TRUE(cache.contains("A"));
	EXPECT_FALSE(cache.contains("Q"));
	cache.setMaxCost(ByteSize(2));
	EXPECT_EQ(recorder.removed, "A");
}

TEST(Container, TransformedKeepsOrder)
{
	std::vector<int> const in = {3, 1, 2};
	auto out = Container::transformed(in, [](int v) { return std::to_string(v * 10); });
	EXPECT_EQ(out, (std::vector<std::string>{"30", "10", "20"}));
	EXPECT_TRUE(Container::transformed(std::vector<int>{}, [](int v) { return v; }).empty());
}

TEST(ByteSize, SumsAreExactAndUnitsAreWhole)
{
	ByteSize total;
	for (int i = 0; i < 3; ++i)
		total += ByteSize(512 * 1024);
	EXPECT_EQ(total, ByteSize::fromKB(1536));
	// 1536 KB divided by 1024 is exactly 1.5, while numMB truncates to whole megabytes.
	EXPECT_EQ(total.numKB() / 1024.0, 1.5);
	EXPECT_EQ(total.numMB(), 1u);
	EXPECT_EQ(ByteSize::fromMB(2048).bytes(), 2147483648u);
	// Subtraction stops at zero and does not wrap.
	EXPECT_EQ((ByteSize(5) - ByteSize(7)).bytes(), 0u);
	EXPECT_LT(ByteSize::fromKB(1023), ByteSize::fromMB(1));
}
