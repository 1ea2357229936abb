/*
 * Checks the DICOM parsers and formatters for DA, TM and DT text, then sex codes, name text and
 * UID generation. Each parser returns a value and an optional Error. A tolerated non-standard form
 * gives both, a refused one gives only the error, and empty or blank input gives neither.
 * expectReport compares that error with an expected Report field by field and requires it to carry
 * no tag. The formatters are checked against fixed text and by feeding their output back to the
 * parsers.
 */
#include <Dicom/DicomUtils.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using namespace std::chrono_literals;

namespace
{
	// What a parser must report beside (or instead of) the value.
	struct Report
	{
		Error::Code code;
		Error::Type type;
		std::string message;
		bool prefixOnly = false;  // the message ends with text the C++ library chooses
	};

	// The presence check is an ASSERT, so a missing or unexpected error ends the check before
	// either optional is dereferenced; on failure it prints what was actually reported.
	void expectReport(std::optional<Error> const& actual, std::optional<Report> const& expected, std::string const& input)
	{
		ASSERT_EQ(actual.has_value(), expected.has_value()) << input << ": " << (actual ? actual->message : "no error");
		if (!expected)
			return;
		EXPECT_EQ(actual->code, expected->code) << input;
		EXPECT_EQ(actual->type, expected->type) << input;
		EXPECT_EQ(actual->tag, TagProxy()) << input;
		if (expected->prefixOnly)
			EXPECT_EQ(actual->message.rfind(expected->message, 0), 0u) << input << ": " << actual->message;
		else
			EXPECT_EQ(actual->message, expected->message) << input;
	}

	date::year_month_day ymd(int y, unsigned m, unsigned d) { return date::year{y} / date::month{m} / date::day{d}; }

	// The text in the message is the input with symbols stripped, as the 2020.13.45 case shows.
	Report refusedDate(std::string const& text)
	{
		return {Error::InvalidValue, Error::Warning, "The given value is not a valid DA value: " + text};
	}

	Report const nonStandardSymbols{Error::NonStandardData, Error::Minor,
	                                "DA contains non-standard symbols that will be ignored."};
	Report const ddmmyyyy{Error::NonStandardData, Error::Minor,
	                      "Non-standard date format ddmmyyyy. The date might be wrong."};
	Report const yymmdd{Error::NonStandardData, Error::Minor, "Non-standard date format yymmdd. The date might be wrong."};
	Report const ddmmyy{Error::NonStandardData, Error::Minor, "Non-standard date format ddmmyy. The date might be wrong."};
	Report const colons{Error::InvalidValue, Error::Minor,
	                    "Parsing non-compliant TM value representation format HH:mm:ss."};
	Report const emptyFraction{Error::InvalidValue, Error::Minor,
	                           "Parsing non-compliant TM value representation format with decimal point but empty "
	                           "fractional part."};
	Report const badTimeShape{Error::InvalidValue, Error::Warning, "Invalid format for TM value representation."};
	Report const timeNonDigits{Error::InvalidValue, Error::Warning, "TM value contains non-digits"};

	std::chrono::microseconds hms(int h, int m, int s, int us = 0)
	{
		return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) + std::chrono::microseconds(us);
	}

	// Turns the day at midnight UTC into microseconds since the epoch and adds the time, which is
	// the form the DateTime parser returns.
	Utils::DateTime utc(date::year_month_day day, std::chrono::microseconds time = {})
	{
		return Utils::DateTime(std::chrono::duration_cast<std::chrono::microseconds>(date::sys_days(day).time_since_epoch()) + time);
	}
}

TEST(DicomDate, ParsesStandardAndToleratedFormsAndRefusesTheRest)
{
	struct Case
	{
		std::string text;
		std::optional<date::year_month_day> value;
		std::optional<Report> report;
	};
	// Surrounding whitespace is trimmed, and dots and colons are dropped with a Minor report.
	// Eight digits that are no valid yyyymmdd date are tried as ddmmyyyy, and six digits are tried
	// as yymmdd, then ddmmyy: 311299 has no day 99 as yymmdd, so it is read as ddmmyy and gives
	// 1999-12-31. Two-digit year 99 maps to 1999 and 29 to 2029. A day that does not exist in its
	// month is refused.
	std::vector<Case> const cases = {
	    {"20240229", ymd(2024, 2, 29), std::nullopt},
	    {"20230229", std::nullopt, refusedDate("20230229")},
	    {"20200230", std::nullopt, refusedDate("20200230")},
	    {" 20200102\t\r\n", ymd(2020, 1, 2), std::nullopt},
	    {"2020.01.02", ymd(2020, 1, 2), nonStandardSymbols},
	    {"2020:01:02", ymd(2020, 1, 2), nonStandardSymbols},
	    {"31122020", ymd(2020, 12, 31), ddmmyyyy},
	    {"31.12.2020", ymd(2020, 12, 31), ddmmyyyy},
	    {"01020220", ymd(102, 2, 20), std::nullopt},  // the standard reading is tried first
	    {"01022020", ymd(2020, 2, 1), ddmmyyyy},
	    {"991231", ymd(1999, 12, 31), yymmdd},
	    {"291231", ymd(2029, 12, 31), yymmdd},
	    {"311299", ymd(1999, 12, 31), ddmmyy},
	    {"2020010", std::nullopt, refusedDate("2020010")},
	    {"2020-01-02", std::nullopt, refusedDate("2020-01-02")},
	    {"2020.13.45", std::nullopt, refusedDate("20201345")},
	    {"abcdefgh", std::nullopt, Report{Error::InvalidValue, Error::Warning,
	                                      "The given value is not a valid DA value: abcdefgh (", true}},
	    {"", std::nullopt, std::nullopt},
	    {" \t ", std::nullopt, std::nullopt},
	};
	for (Case const& c : cases)
	{
		auto const [value, error] = Utils::parseDICOMDate(c.text);
		EXPECT_EQ(value, c.value) << c.text;
		expectReport(error, c.report, c.text);
	}
}

TEST(DicomDate, FormatsValidDatesAndGivesNothingForInvalidOnes)
{
	EXPECT_EQ(Utils::formatDICOMDate(ymd(2020, 1, 2)), "20200102");
	EXPECT_EQ(Utils::formatDICOMDate(ymd(102, 2, 20)), "01020220");
	EXPECT_EQ(Utils::formatDICOMDate(ymd(2023, 2, 29)), "");
	// An invalid day formats as empty text. For these valid days, formatting then parsing must
	// give the day back, including year 1.
	for (auto const day : {ymd(1999, 12, 31), ymd(2024, 2, 29), ymd(1, 1, 1)})
		EXPECT_EQ(std::get<0>(Utils::parseDICOMDate(Utils::formatDICOMDate(day))), day);
}

TEST(DicomTime, ParsesLeftAlignedComponentsWithoutLimitingTheirRanges)
{
	struct Case
	{
		std::string text;
		std::optional<std::chrono::microseconds> value;
		std::optional<Report> report;
	};
	// Components are read two digits at a time from the left, and up to six fraction digits are
	// scaled to microseconds, so .5 is 500000. Refused are an odd digit count, a seventh fraction
	// digit, extra dots, and hh:mm with colons. Hours, minutes and seconds are not range-checked.
	std::vector<Case> const cases = {
	    {"12", hms(12, 0, 0), std::nullopt},
	    {"1230", hms(12, 30, 0), std::nullopt},
	    {"123045", hms(12, 30, 45), std::nullopt},
	    {"123045.5", hms(12, 30, 45, 500000), std::nullopt},
	    {"123045.123456", hms(12, 30, 45, 123456), std::nullopt},
	    {" 123045.000001 ", hms(12, 30, 45, 1), std::nullopt},
	    {"12:30:45", hms(12, 30, 45), colons},
	    {"123045.", hms(12, 30, 45), emptyFraction},
	    {"12:30:45.", hms(12, 30, 45), emptyFraction},
	    {"12:30:45.25", hms(12, 30, 45, 250000), colons},
	    {"990000", hms(99, 0, 0), std::nullopt},  // also a duration: no 24-hour limit
	    {"006099", hms(0, 60, 99), std::nullopt},
	    {"123", std::nullopt, badTimeShape},
	    {"1234567", std::nullopt, badTimeShape},
	    {"120000.1234567", std::nullopt, badTimeShape},
	    {"1.2.3", std::nullopt, badTimeShape},
	    {"12:30", std::nullopt, badTimeShape},
	    {"ab", std::nullopt, timeNonDigits},
	    {"12ab", std::nullopt, timeNonDigits},
	    {"", std::nullopt, std::nullopt},
	};
	for (Case const& c : cases)
	{
		auto const [value, error] = Utils::parseDICOMTime(c.text);
		EXPECT_EQ(value, c.value) << c.text;
		expectReport(error, c.report, c.text);
	}
}

TEST(DicomTime, FormatsWithAFractionOnlyWhenThereIsOne)
{
	struct Case
	{
		std::chrono::microseconds time;
		std::string text;
	};
	// A non-zero fraction is printed with all six digits and a zero one is left out; hours past 23
	// print as they are, and each text must parse back to the same duration.
	std::vector<Case> const cases = {
	    {0us, "000000"},
	    {1us, "000000.000001"},
	    {hms(12, 34, 56, 789000), "123456.789000"},
	    {hms(25, 0, 0), "250000"},
	    {hms(23, 59, 59, 999999), "235959.999999"},
	};
	for (Case const& c : cases)
	{
		EXPECT_EQ(Utils::formatDICOMTime(c.time), c.text);
		EXPECT_EQ(std::get<0>(Utils::parseDICOMTime(c.text)), c.time) << c.text;
	}
}

TEST(DicomDateTime, ParsesToUtcWithTheOffsetRemoved)
{
	struct Case
	{
		std::string text;
		std::optional<Utils::DateTime> value;
		std::optional<Report> report;
	};
	auto const day = ymd(2020, 1, 2);
	// A two- or four-digit offset is subtracted to give UTC, so 12:00 at +0100 is 11:00 and a bare
	// date at +0100 becomes 23:00 of the day before. The date part gets the DA parser's reports
	// and refusals. A time with an odd digit count, like 123, is completed with zeros.
	std::vector<Case> const cases = {
	    {"20200102", utc(day), std::nullopt},
	    {"2020010212", utc(day, hms(12, 0, 0)), std::nullopt},
	    {"20200102123000.5", utc(day, hms(12, 30, 0, 500000)), std::nullopt},
	    {"20200102120000+0100", utc(day, hms(11, 0, 0)), std::nullopt},
	    {"20200102120000-0130", utc(day, hms(13, 30, 0)), std::nullopt},
	    {"20200102120000+01", utc(day, hms(11, 0, 0)), std::nullopt},
	    {"20200102+0100", utc(ymd(2020, 1, 1), hms(23, 0, 0)), std::nullopt},
	    {"2020010212:30:00", utc(day, hms(12, 30, 0)), colons},
	    {"31122020", utc(ymd(2020, 12, 31)), ddmmyyyy},
	    {"2020010", std::nullopt,
	     Report{Error::UnsupportedValue, Error::Warning, "DateTime without a day component are currently not supported"}},
	    {"20200102120000+1", std::nullopt,
	     Report{Error::InvalidValue, Error::Warning, "Invalid DateTime timezone. Must be either 2 or 4 digits but got: +1"}},
	    {"20200102120000+ab", std::nullopt,
	     Report{Error::InvalidValue, Error::Warning, "Invalid DateTime timezone. Must be either 2 or 4 digits but got: +ab"}},
	    {"20201302120000", std::nullopt, refusedDate("20201302")},
	    {"20200102123", utc(day, hms(12, 30, 0)), std::nullopt},  // completed with zeros
	    {"", std::nullopt, std::nullopt},
	};
	for (Case const& c : cases)
	{
		auto const [value, error] = Utils::parseDICOMDateTime(c.text);
		EXPECT_EQ(value, c.value) << c.text;
		expectReport(error, c.report, c.text);
	}
}

TEST(DicomValueText, MapsSexCodesAndMakesNamesReadable)
{
	// Single letters F, M and O become words, m in lower case too; any other text, U and full
	// words included, comes back unchanged.
	EXPECT_EQ(Utils::parseDICOMSex("F"), "female");
	EXPECT_EQ(Utils::parseDICOMSex("m"), "male");
	EXPECT_EQ(Utils::parseDICOMSex("O"), "other");
	EXPECT_EQ(Utils::parseDICOMSex("MALE"), "MALE");
	EXPECT_EQ(Utils::parseDICOMSex("U"), "U");
	EXPECT_EQ(Utils::parseDICOMSex(""), "");

	// Carets become spaces, and leading, trailing and repeated separators and whitespace are
	// dropped.
	EXPECT_EQ(Utils::formatStr("Doe^John"), "Doe John");
	EXPECT_EQ(Utils::formatStr("^Doe^^ \t"), "Doe");
	EXPECT_EQ(Utils::formatStr(""), "");
}

TEST(DicomUid, GeneratesNewUidsUnderTheGivenRoot)
{
	// A valid UID here is 1 to 64 characters, all digits or dots.
	auto const isUid = [](std::string const& uid) {
		return !uid.empty() && uid.size() <= 64 && uid.find_first_not_of("0123456789.") == std::string::npos;
	};
	std::set<std::string> seen;
	// Fifty calls must give fifty distinct UIDs, each under the default root followed by a dot.
	for (int i = 0; i < 50; ++i)
	{
		std::string const uid = Utils::generateUID();
		EXPECT_TRUE(isUid(uid)) << uid;
		EXPECT_EQ(uid.rfind("1.2.276.0.7230010.3.1.4.", 0), 0u) << uid;
		seen.insert(uid);
	}
	EXPECT_EQ(seen.size(), 50u);

	// A given root must come first, followed by a dot and a generated suffix.
	std::string const rooted = Utils::generateUID("1.2.826.0.1.3680043.2.1125");
	EXPECT_TRUE(isUid(rooted)) << rooted;
	EXPECT_EQ(rooted.rfind("1.2.826.0.1.3680043.2.1125.", 0), 0u) << rooted;
}
