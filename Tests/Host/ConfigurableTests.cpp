/*
 * Tests Configurable owners and their Parameter members. Each Parameter registers with the owner
 * passed to its constructor, and the owner's parameters() list, configure and configuration all
 * walk those registrations. The test types model common layouts: a virtual clone, a nested owner,
 * a vector of owners placed before a later parameter, and a hand-written copy constructor.
 * Together they check that after a copy, move or assignment each owner lists only parameters
 * inside its own object, in declaration order. Other tests cover change signals, reading from and
 * writing to Properties, and unregistration when a Parameter is destroyed.
 */
#include <Host/Core/Configurable.h>
#include <Host/Testing/CapturingLogSink.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
	enum class Profile
	{
		None = 0,
		Relaxed = 1,
		Strict = 2
	};

	// Shaped like a data component: parameters as members, cloned through a virtual copy.
	class Component : public Configurable
	{
	public:
		// Type, label and the "values" attribute are set here, after the members exist; the
		// configuration test expects them written out, with the label and values placed after any
		// attribute already stored under the key.
		Component()
		{
			profile.setType(8);
			profile.setLabel("Profile");
			profile.setAttribute("values", "None, Relaxed, Strict");
		}
		// Cloning goes through the implicit copy constructor, so CloneOutlivesItsSource checks
		// that the copied Parameters refer to the clone and not to the source, which is destroyed
		// right after.
		virtual std::unique_ptr<Component> clone() const { return std::make_unique<Component>(*this); }

		Parameter<std::string> name{"name", "initial", *this};
		Parameter<int> count{"count", 3, *this};
		Parameter<Profile> profile{"profile", Profile::None, *this};
		Parameter<std::vector<int>> labels{"labels", {1, 2}, *this};
		Parameter<double> weight{"weight", 0.5, *this};
		std::vector<char> padding = std::vector<char>(100);
	};

	// Nested: an owner that holds another owner next to its own parameters.
	class Outer : public Configurable
	{
	public:
		Parameter<int> before{"before", 1, *this};
		// inner is itself a Configurable; its parameters must go to inner's list and not to
		// Outer's, which is expected to hold only before and after.
		Component inner;
		Parameter<int> after{"after", 2, *this};
	};

	// Many owners copied between an owner's base and its later parameters.
	class Crowded : public Configurable
	{
	public:
		// 100 Components sit between Crowded's Configurable base and last; after a copy, last must
		// still be the only entry in the copy's own list.
		std::vector<Component> items = std::vector<Component>(100);
		Parameter<int> last{"last", 0, *this};
	};

	// A copy constructor that builds its parameter afresh instead of copying it.
	class Rebuilding : public Configurable
	{
	public:
		Rebuilding() = default;
		// Copies the base, then constructs value afresh with *this as owner, so the copy registers
		// value itself; the test expects exactly one entry, not two.
		Rebuilding(Rebuilding const& other)
		    : Configurable(other)
		    , value("value", other.value.value(), *this)
		{
		}
		Parameter<int> value{"value", 0, *this};
	};

	// True when p points into the size bytes starting at object; used to prove that a listed
	// parameter is a member of that object rather than of a copy's source.
	bool liesWithin(void const* p, void const* object, std::size_t size)
	{
		auto a = static_cast<char const*>(p);
		auto b = static_cast<char const*>(object);
		return a >= b && a < b + size;
	}

	// Collects parameter names in list order, e.g. name, count, profile, labels, weight for a
	// Component.
	std::vector<std::string> names(Configurable const& c)
	{
		std::vector<std::string> result;
		for (auto const& p : c.parameters())
			result.push_back(p.param->name());
		return result;
	}
}

TEST(Parameter, SignalFiresOnlyOnChange)
{
	Component c;
	std::vector<int> seen;
	c.count.signalValueChanged.connect([&](int const& v) { seen.push_back(v); });

	c.count = 3;              // unchanged
	c.count.setValue(4);      // changed
	c.count = 4;              // unchanged
	c.count = 5;              // changed
	// Resets count from 5 to its default 3, which fires; the second call finds 3 already and stays
	// silent.
	c.configureDefaults();    // back to 3
	c.configureDefaults();    // unchanged

	Component other;
	other.count = 5;
	// Assigning another Parameter fires like a plain value, and here count goes from 3 to 5.
	c.count = other.count;    // changed, through the copy assignment of parameters
	c.count = other.count;    // unchanged

	EXPECT_EQ(seen, (std::vector<int>{4, 5, 3, 5}));
}

TEST(Parameter, CopyAssignmentCopiesTheValueAndKeepsTheDefault)
{
	Configurable a;
	Configurable b;
	Parameter<int> x("x", 1, a);
	Parameter<int> y("y", 2, b);
	y = 9;
	// Only the current value moves across; x keeps its own name and its default of 1.
	x = y;
	EXPECT_EQ(x.value(), 9);
	EXPECT_EQ(x.defaultValue(), 1);
	EXPECT_EQ(x.name(), "x");
}

TEST(Parameter, ConfigureReadsPresentKeysAndKeepsTheRest)
{
	Component c;
	Properties p;
	p.setParam("count", 7);
	p.setParam("profile", 2);
	// A string that cannot be read as double is rejected with one warning and weight stays 0.5;
	// keys absent from p, such as name, are left untouched.
	p.setParam("weight", std::string("not a number"));
	{
		CapturingLogSink log;
		c.configure(&p);
		EXPECT_EQ(log.count(Log::Warn, "Core.Parameter", "Parameter weight: the value 'not a number' does not read as double"), 1);
	}
	EXPECT_EQ(c.count.value(), 7);
	EXPECT_EQ(c.profile.value(), Profile::Strict);
	EXPECT_EQ(c.weight.value(), 0.5);
	EXPECT_EQ(c.name.value(), "initial");

	// A null Properties is accepted and changes nothing.
	c.configure(nullptr);
	EXPECT_EQ(c.count.value(), 7);
}

TEST(Parameter, ConfigurationWritesValueDefaultTypeAndAttributes)
{
	Component c;
	c.count = 8;
	Properties p;
	// profile already exists in p with an attribute, so it stays first in paramNames and the
	// remaining parameters follow in declaration order.
	p.setParam("profile", 0);
	p.setParamAttributes("profile", "useroption: r");
	c.configuration(&p);

	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"profile", "name", "count", "labels", "weight"}));
	EXPECT_EQ(p.paramValue<int>("count"), 8);
	int d = 0;
	ASSERT_TRUE(p.paramDefault("count", d));
	EXPECT_EQ(d, 3);
	// The enum is stored with Int kind; paramType reads back the number given to setType in the
	// constructor.
	EXPECT_EQ(p.findParam("profile")->kind(), Properties::Kind::Int);
	EXPECT_EQ(p.paramType("profile"), 8);
	EXPECT_EQ(p.paramAttributes("profile"),
	          (Properties::Attributes{{"useroption", "r"}, {"label", "Profile"}, {"values", "None, Relaxed, Strict"}}));
	// A vector parameter is written as space-separated text.
	EXPECT_EQ(p.paramText("labels"), "1 2");
}

TEST(Configurable, CloneOutlivesItsSource)
{
	auto source = std::make_unique<Component>();
	source->name = "source";
	source->count = 11;
	source->labels = std::vector<int>{7, 8, 9};
	// The source is destroyed after cloning, so any parameter still pointing at it would be used
	// after free in the later configuration call.
	std::unique_ptr<Component> clone = source->clone();
	source.reset();

	clone->count = 12;
	Properties p;
	clone->configuration(&p);
	EXPECT_EQ(p.paramValue<std::string>("name"), "source");
	EXPECT_EQ(p.paramValue<int>("count"), 12);
	EXPECT_EQ(p.paramText("labels"), "7 8 9");
	EXPECT_EQ(p.paramType("profile"), 8);

	ASSERT_EQ(names(*clone), (std::vector<std::string>{"name", "count", "profile", "labels", "weight"}));
	for (auto const& param : clone->parameters())
	{
		// Each listed parameter must lie inside the clone and report the clone as its owner.
		EXPECT_TRUE(liesWithin(param.param, clone.get(), sizeof(Component)));
		EXPECT_EQ(param.param->owner(), clone.get());
	}
}

TEST(Configurable, MovedElementsOfAVectorNameTheirOwnParameters)
{
	std::vector<Component> items;
	for (int i = 0; i < 20; ++i)
	{
		// Growth reallocates the vector and moves earlier Components; each moved element must
		// still list parameters inside itself.
		items.emplace_back();
		items.back().count = i;
	}
	for (int i = 0; i < 20; ++i)
	{
		Properties p;
		items[i].configuration(&p);
		EXPECT_EQ(p.paramValue<int>("count"), i);
		for (auto const& param : items[i].parameters())
			EXPECT_TRUE(liesWithin(param.param, &items[i], sizeof(Component)));
	}
	// erase shifts elements down by move assignment, so items[0] takes the former items[1]'s count
	// of 1.
	items.erase(items.begin());    // move assignment: values move down, lists stay
	Properties p;
	items[0].configuration(&p);
	EXPECT_EQ(p.paramValue<int>("count"), 1);
}

TEST(Configurable, NestedOwnersCopyBothLists)
{
	auto source = std::make_unique<Outer>();
	source->after = 5;
	source->inner.count = 6;
	// The source is freed right after the copy, so both copied lists must point into copy only.
	Outer copy(*source);
	source.reset();

	EXPECT_EQ(names(copy), (std::vector<std::string>{"before", "after"}));
	EXPECT_EQ(names(copy.inner), (std::vector<std::string>{"name", "count", "profile", "labels", "weight"}));
	Properties outer;
	Properties inner;
	copy.configuration(&outer);
	copy.inner.configuration(&inner);
	EXPECT_EQ(outer.paramValue<int>("after"), 5);
	EXPECT_EQ(inner.paramValue<int>("count"), 6);
}

TEST(Configurable, ManyNestedCopiesKeepTheOwnersLaterParameters)
{
	Crowded source;
	source.last = 8;
	Crowded copy(source);
	// The 100 items' parameters must not have joined the copy's own list.
	ASSERT_EQ(copy.parameters().size(), 1u);
	EXPECT_EQ(copy.parameters()[0].param, &copy.last);
	EXPECT_EQ(copy.items[99].parameters()[0].param, &copy.items[99].name);
}

TEST(Configurable, RebuiltParameterIsListedOnce)
{
	Rebuilding a;
	a.value = 4;
	Rebuilding b(a);
	ASSERT_EQ(b.parameters().size(), 1u);
	EXPECT_EQ(b.parameters()[0].param, &b.value);
	Properties p;
	b.configuration(&p);
	EXPECT_EQ(p.paramValue<int>("value"), 4);
}

TEST(Configurable, AssignmentCopiesValuesAndKeepsTheList)
{
	Component a;
	Component b;
	a.count = 42;
	int signals = 0;
	b.count.signalValueChanged.connect([&](int const&) { ++signals; });
	b = a;
	EXPECT_EQ(b.count.value(), 42);
	// Assignment changes count from 3 to 42 and fires the signal connected on b exactly once; b's
	// connection survives the assignment.
	EXPECT_EQ(signals, 1);
	for (auto const& param : b.parameters())
		EXPECT_TRUE(liesWithin(param.param, &b, sizeof(Component)));
}

TEST(Configurable, DestroyedParameterLeavesTheList)
{
	Configurable owner;
	// Heap-allocated so it can be destroyed before its owner; resetting it must remove it both
	// from the list and from lookup by name.
	auto first = std::make_unique<Parameter<int>>("first", 1, owner);
	Parameter<bool> second("second", true, owner);
	EXPECT_EQ(names(owner), (std::vector<std::string>{"first", "second"}));
	first.reset();
	EXPECT_EQ(names(owner), (std::vector<std::string>{"second"}));
	EXPECT_EQ(owner.parameter("second"), &second);
	EXPECT_EQ(owner.parameter("first"), nullptr);
}

TEST(Configurable, StandaloneParameterCopyIsUnowned)
{
	Component c;
	// A Parameter copy-constructed outside any owner has no owner but takes the value; c's list
	// still has its 5 entries.
	Parameter<int> loose(c.count);
	EXPECT_EQ(loose.owner(), nullptr);
	EXPECT_EQ(loose.value(), 3);
	EXPECT_EQ(c.parameters().size(), 5u);
}
