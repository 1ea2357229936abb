#include <Host/Core/String.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tessaron;

TEST(String, SplitTable)
{
	struct Case
	{
		char const* text;
		char const* delimiter;
		int options;
		std::vector<std::string> pieces;
	};
	Case const cases[] = {
		{"CT$00$", "$", 0, {"CT", "00", ""}},
		{"A$0", "$", 0, {"A", "0"}},
		{"", "$", 0, {""}},
		{"", ";", 1, {}},
		{"IO;DICOM File", ";", 1, {"IO", "DICOM File"}},
		{"DICOM File", ";", 1, {"DICOM File"}},
		{"a####b", "##", 2, {"a", "b"}},
		{"a####b", "##", 0, {"a", "", "b"}},
		{"a\\b\\\\c", "\\", 0, {"a", "b", "", "c"}},
		{" multipart/related ; type=x ;", ";", 4, {"multipart/related", "type=x", ""}},
		{" a ; ; b ", ";", 4 | 1, {"a", "b"}},
		{"a#b", "##", 0, {"a#b"}},
		{"abc", "", 0, {"abc"}},
	};
	for (auto const& c : cases)
	{
		EXPECT_EQ(String::split(c.text, c.delimiter, c.options), c.pieces) << '"' << c.text << "\" options " << c.options;
		auto refs = String::splitRef(c.text, c.delimiter, c.options);
		EXPECT_EQ(std::vector<std::string>(refs.begin(), refs.end()), c.pieces) << c.text;
	}
}

TEST(String, NaturalCompareOrdersDigitRunsByValue)
{
	std::vector<std::string> names = {"IM10", "IM2", "IM1", "IM02", "im1", "IM1a", "IM", "IM100"};
	std::sort(names.begin(), names.end(), [](auto const& a, auto const& b) { return String::naturalCompare(a, b) < 0; });
	std::vector<std::string> const expected = {"IM", "IM1", "IM1a", "IM02", "IM2", "IM10", "IM100", "im1"};
	EXPECT_EQ(names, expected);

	EXPECT_EQ(String::naturalCompare("IM7", "IM7"), 0);
	EXPECT_LT(String::naturalCompare("IM1", "IM2"), 0);
	EXPECT_GT(String::naturalCompare("IM10", "IM2"), 0);
	EXPECT_NE(String::naturalCompare("IM02", "IM2"), 0);    // equal value, different text: never 0
	EXPECT_LT(String::naturalCompare("x99999999999999999999998", "x99999999999999999999999"), 0);
}

TEST(String, TrimCaseAndReplaceHelpers)
{
	EXPECT_EQ(String::trimCopy("12.5mm3.0", "0123456789."), "mm");
	EXPECT_EQ(String::trimCopy(" \t\f\v\r\nx y\n"), "x y");
	EXPECT_EQ(String::trimCopy(" \t "), "");
	std::string s = "  true \n";
	String::trim(s);
	EXPECT_EQ(s, "true");

	std::string mixed = "Grüße aus Köln";
	String::toUpper(mixed);
	EXPECT_EQ(mixed, "GRüßE AUS KöLN");    // bytes beyond ASCII pass through
	EXPECT_EQ(String::toLowerCopy("CT Abdomen"), "ct abdomen");
	EXPECT_TRUE(String::iEquals("True", "tRUE"));
	EXPECT_FALSE(String::iEquals("true", "true "));
	EXPECT_TRUE(String::iStartsWith("Multipart/Related; x", "multipart/related"));
	EXPECT_FALSE(String::iStartsWith("multi", "multipart"));
	EXPECT_TRUE(String::startsWith("pacs://h", "pacs://"));
	EXPECT_FALSE(String::startsWith("PACS://h", "pacs://"));

	EXPECT_EQ(String::replaceAll("a.b.c", ".", "::"), "a::b::c");
	EXPECT_EQ(String::replaceAll("aaa", "aa", "b"), "ba");
	EXPECT_EQ(String::replaceAll("abc", "", "x"), "abc");

	EXPECT_EQ(String::join({}, ", "), "");
	EXPECT_EQ(String::join({"one"}, ", "), "one");
	EXPECT_EQ(String::join({"a", "", "c"}, "\\"), "a\\\\c");
}
