/*
 * Converts between DICOM text values and calendar and clock types, with a few smaller helpers for
 * sex codes, person names and UIDs. DA, TM and DT texts are parsed into year_month_day,
 * microseconds since midnight and a UTC instant, and dates and times are formatted back. The DT
 * parser first pads its text. It then hands the date and time slices to the DA and TM parsers and
 * applies the time-zone offset itself. All digits are read by stoi on fixed slices, and each
 * parser catches its logic_error exceptions and returns an Error instead of throwing.
 */
#include <Dicom/DicomUtils.h>

#include <Host/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		// stoi of a substring: leading blanks and a sign are accepted, reading stops at the first
		// non-digit, and std::invalid_argument / std::out_of_range report unreadable numbers.
		int number(std::string const& text, std::size_t position, std::size_t length)
		{
			// The slice is copied before conversion, so a length past the end is shortened. A
			// position beyond the end throws std::out_of_range, which the callers catch as
			// logic_error.
			return std::stoi(text.substr(position, length), nullptr, 10);
		}

		// Month and day keep their low eight bits (a negative number never makes a valid month or
		// day); the year is a 16-bit signed number, as the calendar type stores it.
		date::year_month_day makeDate(int year, int month, int day)
		{
			return date::year{static_cast<std::int16_t>(year)} / date::month{static_cast<std::uint8_t>(month)} /
			       date::day{static_cast<std::uint8_t>(day)};
		}

		// Two-digit years pivot at 30: 29 gives 2029 and 30 gives 1930.
		int twoDigitYear(int year) { return year < 30 ? 2000 + year : 1900 + year; }

		Error notice(Error::Code code, std::string const& message) { return Error(code, Error::Minor, message); }

		// Consecutive or trailing separators yield empty strings: "12." gives {"12", ""}, which
		// lets parseDICOMTime tell a decimal point without digits from no point at all. An empty
		// text gives one empty part, so front() is always valid.
		std::vector<std::string> splitKeepingEmpty(std::string const& text, char separator)
		{
			std::vector<std::string> parts;
			std::size_t start = 0;
			for (;;)
			{
				std::size_t const end = text.find(separator, start);
				parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
				if (end == std::string::npos)
					return parts;
				start = end + 1;
			}
		}

		// Times are summed as int64 microsecond counts; a single day is 86 400 000 000 µs, well
		// beyond 32 bits.
		constexpr std::int64_t microsecondsPerSecond = 1000000;
		constexpr std::int64_t microsecondsPerMinute = 60 * microsecondsPerSecond;
		constexpr std::int64_t microsecondsPerHour = 60 * microsecondsPerMinute;
		constexpr std::int64_t microsecondsPerDay = 24 * microsecondsPerHour;
	}

	std::tuple<std::optional<date::year_month_day>, std::optional<Error>> parseDICOMDate(std::string value)
	{
		String::trim(value);
		if (value.empty())
			return {std::nullopt, std::nullopt};

		std::optional<Error> message;
		// Separators are stripped before the length check, so "2020.01.31" becomes "20200131" and
		// is read as YYYYMMDD with this notice.
		if (value.find_first_of(".:") != std::string::npos)
		{
			value.erase(std::remove(value.begin(), value.end(), '.'), value.end());
			value.erase(std::remove(value.begin(), value.end(), ':'), value.end());
			message = notice(Error::NonStandardData, "DA contains non-standard symbols that will be ignored.");
		}

		try
		{
			// YYYYMMDD is tried first and ddmmyyyy only when it fails. "31122020" gives year 3112
			// and month 20, which is not ok(), so the second read gives 31 December 2020. A
			// non-digit already throws in the first read.
			if (value.size() == 8)
			{
				auto const standard = makeDate(number(value, 0, 4), number(value, 4, 2), number(value, 6, 2));
				if (standard.ok())
					return {standard, message};
				auto const dayFirst = makeDate(number(value, 4, 4), number(value, 2, 2), number(value, 0, 2));
				if (dayFirst.ok())
					return {dayFirst, notice(Error::NonStandardData,
					                         "Non-standard date format ddmmyyyy. The date might be wrong.")};
			}
			else if (value.size() == 6)
			{
				// yymmdd wins whenever it makes a valid date, so "010203" is 2001-02-03 and not 1
				// February 2003.
				auto const yearFirst =
				    makeDate(twoDigitYear(number(value, 0, 2)), number(value, 2, 2), number(value, 4, 2));
				if (yearFirst.ok())
					return {yearFirst,
					        notice(Error::NonStandardData, "Non-standard date format yymmdd. The date might be wrong.")};
				auto const dayFirst =
				    makeDate(twoDigitYear(number(value, 4, 2)), number(value, 2, 2), number(value, 0, 2));
				if (dayFirst.ok())
					return {dayFirst,
					        notice(Error::NonStandardData, "Non-standard date format ddmmyy. The date might be wrong.")};
			}
		}
		catch (std::logic_error const& e)
		{
			// std::invalid_argument and std::out_of_range from stoi both derive from logic_error,
			// so unreadable digits end here with the library's message appended.
			return {std::nullopt, Error(Error::InvalidValue, Error::Warning,
			                            fmt::format("The given value is not a valid DA value: {} ({})", value, e.what()))};
		}
		// Lengths other than 6 and 8, and slices that parse but form no valid date in any accepted
		// order, are refused here.
		return {std::nullopt,
		        Error(Error::InvalidValue, Error::Warning, fmt::format("The given value is not a valid DA value: {}", value))};
	}

	std::tuple<std::optional<std::chrono::microseconds>, std::optional<Error>> parseDICOMTime(std::string value)
	{
		String::trim(value);
		if (value.empty())
			return {std::nullopt, std::nullopt};

		std::vector<std::string> parts = splitKeepingEmpty(value, '.');
		std::optional<Error> message;
		std::string& whole = parts.front();
		// Colons are removed only in the exact HH:mm:ss shape. Other placements stay in the text
		// and end in a refusal from the length check or the digit reads.
		if (whole.size() == 8 && whole[2] == ':' && whole[5] == ':')
		{
			message = notice(Error::InvalidValue, "Parsing non-compliant TM value representation format HH:mm:ss.");
			whole.erase(std::remove(whole.begin(), whole.end(), ':'), whole.end());
		}
		if (parts.size() == 2 && parts[1].empty())
			message = notice(Error::InvalidValue,
			                 "Parsing non-compliant TM value representation format with decimal point but empty "
			                 "fractional part.");

		// A whole part of even length up to six passes (HH, HHMM, HHMMSS, or empty as in ".5"),
		// with at most six fraction digits.
		if (parts.size() > 2 || whole.size() > 6 || whole.size() % 2 != 0 || (parts.size() == 2 && parts[1].size() > 6))
			return {std::nullopt, Error(Error::InvalidValue, Error::Warning, "Invalid format for TM value representation.")};

		try
		{
			std::int64_t time = 0;
			if (whole.size() >= 2)
				time += number(whole, 0, 2) * microsecondsPerHour;
			if (whole.size() >= 4)
				time += number(whole, 2, 2) * microsecondsPerMinute;
			if (whole.size() == 6)
				time += number(whole, 4, 2) * microsecondsPerSecond;
			if (parts.size() == 2)
			{
				// The fraction is left-aligned in six zeros, so ".5" becomes "500000" µs and
				// ".000123" stays 123 µs. Trace: "1230.5" gives 12 h + 30 min + 0.5 s = 45 000 500
				// 000 µs.
				std::string fraction = "000000";
				fraction.replace(0, parts[1].size(), parts[1]);
				time += number(fraction, 0, fraction.size());
			}
			return {std::chrono::microseconds(time), message};
		}
		catch (std::logic_error const&)
		{
			return {std::nullopt, Error(Error::InvalidValue, Error::Warning, "TM value contains non-digits")};
		}
	}

	std::tuple<std::optional<DateTime>, std::optional<Error>> parseDICOMDateTime(std::string value)
	{
		String::trim(value);
		if (value.empty())
			return {std::nullopt, std::nullopt};
		if (value.size() < 8)
			return {std::nullopt, Error(Error::UnsupportedValue, Error::Warning,
			                            "DateTime without a day component are currently not supported")};

		std::size_t offsetStart = value.find('+');
		if (offsetStart == std::string::npos)
			offsetStart = value.find('-');
		// A short value is completed with zeros to a full date and time; with an offset only the part
		// before the offset is completed, so that the offset keeps its place at the end.
		std::size_t const localLength = offsetStart == std::string::npos ? value.size() : offsetStart;
		if (localLength >= 8 && localLength < 14)
		{
			// Example: "2020010112+0100" has localLength 10. Four zeros go in at 10, giving
			// "20200101120000+0100", and the offset then starts at 14.
			value.insert(localLength, 14 - localLength, '0');
			if (offsetStart != std::string::npos)
				offsetStart = 14;
		}

		auto const [day, dateError] = parseDICOMDate(value.substr(0, 8));
		if (!day)
			return {std::nullopt, dateError};

		std::size_t const timeEnd = offsetStart == std::string::npos ? value.size() : offsetStart;
		auto const [time, timeError] = parseDICOMTime(timeEnd > 8 ? value.substr(8, timeEnd - 8) : std::string());
		if (!time)
			return {std::nullopt, timeError};

		std::int64_t offsetMinutes = 0;
		if (offsetStart != std::string::npos)
		{
			std::string const offset = value.substr(offsetStart);
			Error const invalidOffset(Error::InvalidValue, Error::Warning,
			                          "Invalid DateTime timezone. Must be either 2 or 4 digits but got: " + offset);
			// Only '-' makes the offset negative, and lengths 3 and 5 are the accepted forms.
			// "+0100" gives 60 minutes and "-0530" gives -330.
			int const sign = offset[0] == '-' ? -1 : 1;
			try
			{
				if (offset.size() == 5)
					offsetMinutes = sign * (number(offset, 1, 2) * 60 + number(offset, 3, 2));
				else if (offset.size() == 3)
					offsetMinutes = sign * number(offset, 1, 2) * 60;
				else
					return {std::nullopt, invalidOffset};
			}
			catch (std::logic_error const&)
			{
				return {std::nullopt, invalidOffset};
			}
		}

		// The date becomes whole days since 1970-01-01, the local time is added and the offset
		// subtracted. So 2020-01-01 12:00 at +0100 becomes 11:00 UTC.
		std::int64_t const days = date::sys_days(*day).time_since_epoch().count();
		DateTime const instant{std::chrono::microseconds(days * microsecondsPerDay + time->count() -
		                                                 offsetMinutes * microsecondsPerMinute)};
		return {instant, timeError ? timeError : dateError};
	}

	std::string formatDICOMDate(date::year_month_day const& value)
	{
		if (!value.ok())
			return std::string();
		return fmt::format("{:04}{:02}{:02}", static_cast<int>(value.year()), static_cast<unsigned>(value.month()),
		                   static_cast<unsigned>(value.day()));
	}

	std::string formatDICOMTime(std::chrono::microseconds value)
	{
		// The count is split by repeated division. For example, 3 723 004 005 µs gives 1 h, 2 min,
		// 3 s, 4 ms and 5 µs, formatted "010203.004005".
		std::int64_t rest = value.count();
		std::int64_t const hours = rest / microsecondsPerHour;
		rest -= hours * microsecondsPerHour;
		std::int64_t const minutes = rest / microsecondsPerMinute;
		rest -= minutes * microsecondsPerMinute;
		std::int64_t const seconds = rest / microsecondsPerSecond;
		rest -= seconds * microsecondsPerSecond;
		std::int64_t const milliseconds = rest / 1000;
		std::int64_t const microseconds = rest - milliseconds * 1000;
		if (milliseconds <= 0 && microseconds <= 0)
			return fmt::format("{:02}{:02}{:02}", hours, minutes, seconds);
		return fmt::format("{:02}{:02}{:02}.{:03}{:03}", hours, minutes, seconds, milliseconds, microseconds);
	}

	std::string parseDICOMSex(std::string const& value)
	{
		// iEquals ignores case, so "m" and "M" both give "male", while a longer text such as
		// "MALE" comes back as given.
		if (String::iEquals(value, "m"))
			return "male";
		if (String::iEquals(value, "f"))
			return "female";
		if (String::iEquals(value, "o"))
			return "other";
		return value;
	}

	std::string formatStr(std::string const& value)
	{
		std::string text = value;
		// "Doe^John" becomes "Doe John"; empty trailing components, as in "Doe^^^", leave only
		// blanks that the trim removes.
		std::replace(text.begin(), text.end(), '^', ' ');
		String::trim(text);
		return text;
	}

	std::string generateUID(std::string const& root)
	{
		// 65 bytes hold a UID of up to 64 characters plus the terminating zero.
		char uid[65] = {};
		dcmGenerateUniqueIdentifier(uid, root.empty() ? SITE_INSTANCE_UID_ROOT : root.c_str());
		return uid;
	}
}
