/*
 * Tests for Properties, a named block of typed parameters with optional defaults, attributes and
 * ordered sub-blocks, and for its JSON round trip through PropertiesJson. The central table stores
 * one value of each kind and reads it into each kind of C++ target. A read must succeed only when
 * the value converts without loss, and otherwise must leave the target unchanged. Further tests
 * cover text formatting, attribute parsing, insertion order, defaults applied across nested
 * blocks, deep copies, and a JSON reader that changes the target only when all of the input is
 * valid.
 */
#include <Host/Core/Properties.h>
#include <Host/Core/PropertiesJson.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace Tessaron;

namespace
{
	enum class Shade
	{
		Light = 1,
		Dark = 3
	};

	using Value = Properties::Value;

	// Every reading target the settings and components use, each with a sentinel that a failed
	// read must leave in place.
	enum class Target
	{
		Bool,
		Int,
		UInt,
		UInt8,
		Int64,
		UInt64,
		Double,
		Float,
		String,
		IntList,
		UInt64List,
		StringList,
		Bytes,
		Vec2,
		Vec3,
		Enum
	};

	template <class T>
	std::optional<std::string> readWithSentinel(Properties const& p, T sentinel)
	{
		// The target starts at a distinct value, so a failed read that writes into the target
		// anyway is caught.
		T out = sentinel;
		if (p.param("x", out))
			return Properties::valueText(Properties::toValue(out));
		EXPECT_TRUE(out == sentinel) << "a failed read changed the target";
		return std::nullopt;
	}

	std::optional<std::string> readAs(Properties const& p, Target target)
	{
		switch (target)
		{
			case Target::Bool: return readWithSentinel<bool>(p, false);
			case Target::Int: return readWithSentinel<int>(p, -77);
			case Target::UInt: return readWithSentinel<unsigned>(p, 77u);
			case Target::UInt8: return readWithSentinel<std::uint8_t>(p, 7);
			case Target::Int64: return readWithSentinel<std::int64_t>(p, -77);
			case Target::UInt64: return readWithSentinel<std::uint64_t>(p, 77u);
			case Target::Double: return readWithSentinel<double>(p, -7.5);
			case Target::Float: return readWithSentinel<float>(p, -7.5f);
			case Target::String: return readWithSentinel<std::string>(p, "sentinel");
			case Target::IntList: return readWithSentinel<std::vector<int>>(p, {-7});
			case Target::UInt64List: return readWithSentinel<std::vector<std::uint64_t>>(p, {7});
			case Target::StringList: return readWithSentinel<std::vector<std::string>>(p, {"sentinel"});
			case Target::Bytes: return readWithSentinel<std::vector<unsigned char>>(p, {7});
			case Target::Vec2: return readWithSentinel<Vector2d>(p, Vector2d(-7, -7));
			case Target::Vec3: return readWithSentinel<Vector3d>(p, Vector3d(-7, -7, -7));
			case Target::Enum: return readWithSentinel<Shade>(p, Shade::Light);
		}
		// Never reached for a valid Target. The switch covers every enumerator, but a function
		// that returns a value still needs a return after it.
		return std::nullopt;
	}

	struct ReadCase
	{
		char const* what;
		Value stored;
		Target target;
		// The value to store, the target type to read it into, and the text the read must produce.
		std::optional<std::string> expected;    // nullopt: the read fails
	};

	// 2^53 + 1 is the smallest positive integer that a double cannot hold, so reading it into a
	// double must fail instead of rounding.
	std::uint64_t const big = (std::uint64_t(1) << 53) + 1;    // not exactly representable as double
}

TEST(Properties, AbsentKeyKeepsTheTargetForEveryType)
{
	Properties p;
	p.setParam("other", 5);
	// The loop walks Target by its integer value. This relies on the enumerators running from 0
	// with Enum as the last.
	for (int t = 0; t <= int(Target::Enum); ++t)
		EXPECT_EQ(readAs(p, Target(t)), std::nullopt) << "target " << t;
}

TEST(Properties, ReadsOnlyWhatFitsTheTarget)
{
	// Each row stores one value under "x" and reads it back into one target type. Text converts to
	// a number only if the whole string parses: "12" works, but "12abc" and " 12" fail. Numbers
	// convert only within the target's range and without losing a fraction, so 2.0 becomes int 2,
	// while 2.5, -1 as unsigned and 300 as uint8 fail. Lists convert element by element and fail
	// if any element does not convert. Vectors need exactly the right number of elements, and an
	// enum is read only from an integer.
	ReadCase const cases[] = {
	    {"int as int", Value(42), Target::Int, "42"},
	    {"text that is no number", Value(std::string("abc")), Target::Int, std::nullopt},
	    {"whole numeric text", Value(std::string("12")), Target::Int, "12"},
	    {"text with trailing garbage", Value(std::string("12abc")), Target::Int, std::nullopt},
	    {"text with a leading blank", Value(std::string(" 12")), Target::Int, std::nullopt},
	    {"numeric text as double", Value(std::string("2.5")), Target::Double, "2.5"},
	    {"integral double as int", Value(2.0), Target::Int, "2"},
	    {"fractional double as int", Value(2.5), Target::Int, std::nullopt},
	    {"negative as unsigned", Value(-1), Target::UInt, std::nullopt},
	    {"300 as uint8", Value(300), Target::UInt8, std::nullopt},
	    {"255 as uint8", Value(255u), Target::UInt8, "255"},
	    {"uint64 beyond int", Value(std::uint64_t(1) << 40), Target::Int, std::nullopt},
	    {"uint64 as int64", Value(std::uint64_t(1) << 40), Target::Int64, "1099511627776"},
	    {"largest uint64", Value(std::numeric_limits<std::uint64_t>::max()), Target::UInt64, "18446744073709551615"},
	    {"uint64 not exact as double", Value(big), Target::Double, std::nullopt},
	    {"1 as bool", Value(1), Target::Bool, "1"},
	    {"2 as bool", Value(2), Target::Bool, std::nullopt},
	    {"text true as bool", Value(std::string("true")), Target::Bool, "1"},
	    {"bool as int", Value(true), Target::Int, "1"},
	    {"double as text", Value(0.1), Target::String, "0.1"},
	    {"int as text", Value(-7), Target::String, "-7"},
	    {"list as text", Value(std::vector<int>{1, 2}), Target::String, std::nullopt},
	    {"text as list", Value(std::string("1 2")), Target::IntList, std::nullopt},
	    {"double as float", Value(0.5), Target::Float, "0.5"},
	    {"int list as uint64 list", Value(std::vector<int>{1, 2, 3}), Target::UInt64List, "1 2 3"},
	    {"negative in uint64 list", Value(std::vector<int>{1, -1}), Target::UInt64List, std::nullopt},
	    {"text list as int list", Value(std::vector<std::string>{"4", "5"}), Target::IntList, "4 5"},
	    {"bad text in int list", Value(std::vector<std::string>{"4", "x"}), Target::IntList, std::nullopt},
	    {"int list as text list", Value(std::vector<int>{4, 5}), Target::StringList, "4 5"},
	    {"bytes as int list", Value(std::vector<unsigned char>{1, 255}), Target::IntList, "1 255"},
	    {"256 as byte", Value(std::vector<int>{256}), Target::Bytes, std::nullopt},
	    {"three doubles as Vector3d", Value(std::vector<double>{1, 2.5, 3}), Target::Vec3, "1 2.5 3"},
	    {"two doubles as Vector3d", Value(std::vector<double>{1, 2}), Target::Vec3, std::nullopt},
	    {"uint64 pair as Vector2d", Value(std::vector<std::uint64_t>{1, 2}), Target::Vec2, "1 2"},
	    {"Vector3d as int list", Properties::toValue(Vector3d(1, 2, 3)), Target::IntList, "1 2 3"},
	    {"scalar as Vector2d", Value(1.0), Target::Vec2, std::nullopt},
	    {"int as enum", Value(3), Target::Enum, "3"},
	    {"text as enum", Value(std::string("Dark")), Target::Enum, std::nullopt},
	};
	for (auto const& c : cases)
	{
		Properties p;
		p.setParamValue("x", c.stored);
		EXPECT_EQ(readAs(p, c.target), c.expected) << c.what;
	}
}

TEST(Properties, ParamTextFormatsValues)
{
	struct Case
	{
		Value value;
		char const* text;
	} const cases[] = {
	    {Value(true), "1"},
	    {Value(false), "0"},
	    {Value(-12), "-12"},
	    {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
	    {Value(0.1), "0.1"},
	    {Value(1.0 / 3.0), "0.3333333333333333"},
	    {Value(1e-300), "1e-300"},
	    {Value(std::string("a b")), "a b"},
	    {Value(std::vector<std::string>{"a", "", "c"}), "a  c"},
	    {Value(std::vector<unsigned char>{0, 9, 200}), "0 9 200"},
	    {Properties::toValue(Vector3d(1, 0.5, -2)), "1 0.5 -2"},
	};
	for (auto const& c : cases)
	{
		Properties p;
		p.setParamValue("x", c.value);
		// Doubles print the shortest text that reads back to the same value, for example
		// 0.3333333333333333 with 16 digits. List items are separated by single spaces, so an
		// empty string item produces a double space.
		EXPECT_EQ(p.paramText("x"), c.text);
	}
	// Asking for the text of an absent key gives an empty string and does not fail.
	EXPECT_EQ(Properties().paramText("absent"), "");
}

TEST(Properties, SetParamKeepsPositionDefaultAndAttributes)
{
	Properties p;
	p.setParam("a", 1, 5);
	p.setParamType("a", 8);
	p.setParamAttributes("a", "label: 'A'");
	p.setParam("b", std::string("x"));
	// Setting an existing key again changes only its value. Its position, default, type and
	// attributes stay as they were.
	p.setParam("a", 7);

	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(p.paramValue<int>("a"), 7);
	EXPECT_EQ(p.paramType("a"), 8);
	EXPECT_EQ(p.paramAttribute("a", "label"), "A");
	int d = 0;
	ASSERT_TRUE(p.paramDefault("a", d));
	EXPECT_EQ(d, 5);
	EXPECT_FALSE(p.hasParamDefault("b"));

	// The first removal returns true, and removing a key that is already gone returns false.
	EXPECT_TRUE(p.removeParam("a"));
	EXPECT_FALSE(p.removeParam("a"));
	EXPECT_FALSE(p.hasParam("a"));
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"b"}));
}

TEST(Properties, TypesKeepTheirStoredKind)
{
	Properties p;
	p.setParam("bool", true);
	p.setParam("int", 1);
	p.setParam("unsigned", 104u);
	p.setParam("uint64", std::uint64_t(1) << 40);
	p.setParam("enum", Shade::Dark);
	p.setParam("text", "t");
	p.setParamRange("offsets", std::vector<std::uint64_t>{0, 10, 20});
	p.setParam("bytes", std::vector<unsigned char>{1, 2});
	p.setParam("spacing", Vector2d(0.5, 0.25));
	p.setParam("color", Vector3d(1, 0, 0));

	using K = Properties::Kind;
	std::vector<K> kinds;
	for (auto const& param : p.params())
		kinds.push_back(param.kind());
	// An enum is stored as Int and a string literal as String. setParamRange stores a uint64
	// vector as UInt64List, and an unsigned char vector is stored as ByteList.
	EXPECT_EQ(kinds, (std::vector<K>{K::Bool, K::Int, K::UInt, K::UInt64, K::Int, K::String, K::UInt64List, K::ByteList,
	                                 K::Vector2, K::Vector3}));
}

TEST(Properties, SubBlocksKeepInsertionOrder)
{
	Properties p;
	for (int i = 0; i < 12; ++i)
		p.subProperties(std::to_string(i), true)->setParam("index", i);

	std::vector<std::string> names;
	for (Properties const* sub : std::as_const(p).subProperties())
		names.push_back(sub->name());
	// Order follows insertion, not string sorting: "10" and "11" come after "9".
	EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
	EXPECT_EQ(p.subProperties("10")->paramValue<int>("index"), 10);
}

TEST(Properties, GetOrCreateReusesWhileAddDuplicates)
{
	Properties p;
	Properties* first = p.subProperties("server", true);
	first->setParam("port", 104);
	// The get-or-create form returns the existing block under that name, while addSubProperties
	// always appends a new block, even if one with the same name exists.
	EXPECT_EQ(p.subProperties("server", true), first);
	EXPECT_EQ(p.subPropertiesAll("server").size(), 1u);

	Properties* second = p.addSubProperties("server");
	EXPECT_NE(second, first);
	EXPECT_EQ(p.subPropertiesAll("server"), (std::vector<Properties*>{first, second}));
	// A lookup by name returns the first block with that name, and a name that is absent gives
	// nullptr.
	EXPECT_EQ(p.subProperties("server"), first);
	EXPECT_EQ(p.subProperties("none"), nullptr);
	EXPECT_EQ(p.subProperties().size(), 2u);

	// Removal by name takes out every block with that name and returns how many it removed.
	EXPECT_EQ(p.removeSubProperties("server"), 2);
	EXPECT_TRUE(p.subProperties().empty());
}

TEST(Properties, SetToDefaultParamsRecurses)
{
	Properties p;
	p.setParam("top", 1, 10);
	p.setParam("plain", 2);
	Properties* item = p.addSubProperties("0");
	item->setParam("nested", std::string("changed"), std::string("default"));
	item->addSubProperties("deeper")->setParam("flag", true, false);

	p.setToDefaultParams();

	// Parameters that have a default take it, including those in nested blocks at any depth. A
	// parameter without a default keeps its value.
	EXPECT_EQ(p.paramValue<int>("top"), 10);
	EXPECT_EQ(p.paramValue<int>("plain"), 2);
	EXPECT_EQ(item->paramValue<std::string>("nested"), "default");
	EXPECT_EQ(item->subProperties("deeper")->paramValue<bool>("flag"), false);
}

TEST(Properties, AttributeTextParses)
{
	using A = Properties::Attributes;
	struct Case
	{
		char const* text;
		A expected;
	} const cases[] = {
	    {"label: 'Reconstruct volume', useroption: r", A{{"label", "Reconstruct volume"}, {"useroption", "r"}}},
	    {"useroption: rw", A{{"useroption", "rw"}}},
	    {"label: 'a, b: c', min: 0", A{{"label", "a, b: c"}, {"min", "0"}}},
	    {"  key :  \"quoted\"  ", A{{"key", "quoted"}}},
	    {"flag", A{{"flag", ""}}},
	    {"", A{}},
	};
	for (auto const& c : cases)
	{
		Properties p;
		p.setParam("x", 1);
		p.setParamAttributes("x", "stale: 1");
		// Every row first sets "stale: 1". The parsed text must replace the earlier attributes
		// entirely, not merge with them.
		EXPECT_TRUE(p.setParamAttributes("x", c.text));
		EXPECT_EQ(p.paramAttributes("x"), c.expected) << c.text;
	}
	EXPECT_FALSE(Properties().setParamAttributes("absent", "a: b"));
}

TEST(Properties, AddParamAttributeAppendsOrReplacesInPlace)
{
	Properties p;
	p.setParam("x", 1);
	p.setParamAttributes("x", "label: 'X', useroption: r");
	p.addParamAttribute("x", "min", "0");
	p.addParamAttribute("x", "useroption", "rw");
	// An existing key keeps its position and takes the new value. A new key is appended at the
	// end. An absent parameter returns false.
	EXPECT_EQ(p.paramAttributes("x"), (Properties::Attributes{{"label", "X"}, {"useroption", "rw"}, {"min", "0"}}));
	EXPECT_FALSE(p.addParamAttribute("absent", "a", "b"));
}

TEST(Properties, CopyFromIsDeepAndKeepsTheName)
{
	Properties source("Source");
	source.setAttributes({{"label", "DICOM"}});
	source.setParam("a", 1);
	source.addSubProperties("child")->setParam("b", 2);

	Properties tags("Tags");
	tags.setParam("old", 0);
	// The target keeps its own name, but its old parameters go and it takes the source's
	// attributes, parameters and sub-blocks.
	tags.copyFrom(source);
	EXPECT_EQ(tags.name(), "Tags");
	EXPECT_EQ(tags.paramNames(), (std::vector<std::string>{"a"}));
	EXPECT_EQ(tags.attribute("label"), "DICOM");

	// Changing the copied sub-block must leave the source unchanged, which shows the sub-blocks
	// are deep copies.
	tags.subProperties("child")->setParam("b", 3);
	EXPECT_EQ(source.subProperties("child")->paramValue<int>("b"), 2);

	Properties copy = source;
	EXPECT_EQ(copy, source);
	Properties moved = std::move(copy);
	EXPECT_EQ(moved, source);
}

TEST(Properties, JsonRestoresTheBlockExactly)
{
	Properties p("Tessaron::Example");
	p.setAttributes({{"label", "DICOM"}});
	p.setParam("flag", true, false);
	p.setParam("count", 1, 0);
	p.setParam("level", Shade::Dark, Shade::Light);
	p.setParamType("level", 8);
	p.setParamAttributes("level", "values: 'Light, Dark', keys: '1,3'");
	p.setParam("port", 104u);
	p.setParam("bufferHash", std::numeric_limits<std::uint64_t>::max());
	p.setParam("ratio", std::numeric_limits<double>::infinity());
	p.setParam("third", 1.0 / 3.0);
	p.setParam("name", std::string("ä \"quoted\""));
	p.setParam("labelValues", std::vector<int>{-1, 2});
	p.setParamRange("datasetOffsets", std::vector<std::uint64_t>{0, std::uint64_t(1) << 40});
	p.setParam("sourceUris", std::vector<std::string>{"file:///a b", ""});
	p.setParam("encryptedContent", std::vector<unsigned char>{0, 15, 255});
	p.setParam("window", std::vector<double>{-1.5, 2});
	p.setParam("imagerSpacing", Vector2d(0.1, 0.2));
	p.setParam("color", Vector3d(1, 0.5, 0), Vector3d(0, 0, 0));
	p.setParam("rgba", Vector4d(1, 2, 3, 4));
	p.setParam("mixed", 5u);
	// The default has a different kind from the value: unsigned 5 against int -1. The round trip
	// must keep each kind separately.
	p.setParamDefault("mixed", -1);
	// Two sub-blocks share the name "PACS", and one block is empty. The JSON must keep duplicates
	// and empty blocks.
	Properties* servers = p.addSubProperties("pacsServers");
	servers->addSubProperties("PACS")->setParam("pacsServerPort", 104u);
	servers->addSubProperties("PACS")->setParam("pacsServerPort", 11112u);
	p.addSubProperties("empty");

	std::string text = PropertiesJson::write(p);
	// The target starts with a different name and no content, and after reading it must compare
	// equal to the written block.
	Properties back("unchanged");
	std::string error;
	ASSERT_TRUE(PropertiesJson::read(text, back, &error)) << error;
	EXPECT_EQ(back, p) << text;
}

TEST(Properties, MalformedJsonLeavesTheTargetAlone)
{
	// Each text fails for a different reason: it is not closed, the top level is not an object, a
	// value does not fit its kind, a kind is unknown, a vector has the wrong length, or an error
	// sits inside a nested block. The value 4294967296 is 2^32.
	char const* const texts[] = {
	    "{",
	    "[]",
	    R"({"params": [{"name": "a", "kind": "int", "value": "x"}]})",
	    R"({"params": [{"name": "a", "kind": "int", "value": 4294967296}]})",
	    R"({"params": [{"name": "a", "kind": "vector3", "value": [1, 2]}]})",
	    R"({"params": [{"name": "a", "kind": "nonsense", "value": 1}]})",
	    R"({"params": [{"name": "a", "kind": "bytes", "value": "abc"}]})",
	    R"({"blocks": [{"params": [{"name": "a", "kind": "bool", "value": 1}]}]})",
	};
	for (char const* text : texts)
	{
		Properties target("target");
		target.setParam("kept", 1);
		Properties before = target;
		std::string error;
		EXPECT_FALSE(PropertiesJson::read(text, target, &error)) << text;
		EXPECT_FALSE(error.empty()) << text;
		// Even when the error sits deep inside the input, the target must be exactly as before.
		// The reader may change the target only after the whole text is valid.
		EXPECT_EQ(target, before) << text;
	}
}
