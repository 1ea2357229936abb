#include <Host/Core/Flags.h>
#include <Host/Core/MathUtils.h>
#include <Host/Core/Utils.h>

#include <gtest/gtest.h>

#include <string>

using namespace Tessaron;

TEST(Expected, ValueOnErrorThrowsBadExpectedAccess)
{
	Utils::Expected<int, std::string> const good(5);
	Utils::Expected<int, std::string> const bad(std::string("HTTP 404"));
	EXPECT_TRUE(good.hasValue());
	EXPECT_EQ(good.value(), 5);
	EXPECT_FALSE(bad.hasValue());
	EXPECT_EQ(bad.error(), "HTTP 404");
	try
	{
		(void)bad.value();
		FAIL() << "no exception";
	}
	catch (Utils::bad_expected_access<std::string> const& e)
	{
		EXPECT_STREQ(e.what(), "Bad Expected access");
		EXPECT_EQ(e.error(), "HTTP 404");
	}
	Utils::Expected<int, int> const sameTypes = Utils::makeUnexpected(3);
	EXPECT_FALSE(sameTypes.hasValue());
}

TEST(BisectionSearch, AnswersTable)
{
	struct Case
	{
		std::vector<double> positions;
		double t;
		int index;
	};
	Case const cases[] = {
		{{}, 1.0, 0},
		{{1, 2, 3}, 0.5, -1},
		{{1, 2, 3}, 3.0, 2},
		{{1, 2, 3}, 7.0, 2},
		{{1, 2}, 1.5, 0},
		{{1}, 1.0, 0},
		{{0, 1, 2, 3, 4, 5, 6, 7}, 4.5, 4},
		{{0, 1, 2, 3, 4, 5, 6, 7}, 1.0, 1},
		{{0, 10, 20, 30, 40}, 39.9, 3},
	};
	for (auto const& c : cases)
		EXPECT_EQ((Math::BisectionSearch<double, double>::search(c.positions, c.t)), c.index) << c.t;
}

TEST(SampleFromSequence, ClampsAndInterpolatesTruncating)
{
	std::vector<double> const positions = {0, 1, 2, 4};
	std::vector<unsigned short> const values = {10, 20, 21, 1000};
	struct Case
	{
		double t;
		unsigned short value;
	};
	Case const cases[] = {{-5, 10}, {0, 10}, {0.5, 15}, {1.5, 20}, {2.99, 505}, {3, 510}, {4, 1000}, {9, 1000}};
	for (auto const& c : cases)
		EXPECT_EQ(Utils::sampleFromSequence<unsigned short>(positions, values, c.t), c.value) << c.t;

	auto nearest = [](unsigned short const& a, unsigned short const& b, double e) { return e < 0.5 ? a : b; };
	EXPECT_EQ(Utils::sampleFromSequence<unsigned short>(positions, values, 3.5, nearest), 1000);
}

namespace
{
	enum class Module : unsigned
	{
		None = 0,
		Patient = 1,
		Study = 2,
		Series = 4
	};
}

TEST(Flags, CombineAndTest)
{
	Flags<Module> f = Flags<Module>(Module::Patient) | Module::Series;
	EXPECT_TRUE(f.testFlag(Module::Patient));
	EXPECT_TRUE(f.testFlag(Module::Series));
	EXPECT_FALSE(f.testFlag(Module::Study));
	EXPECT_FALSE(f.testFlag(Module::None));
	EXPECT_TRUE(Flags<Module>().testFlag(Module::None));
	f.setFlag(Module::Patient, false);
	EXPECT_EQ(f, Flags<Module>(Module::Series));
}
