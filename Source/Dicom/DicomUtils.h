#pragma once

// Free helpers of the plug-in, grouped by the kind of value they handle. They hold no state, never
// throw for bad data (parsers return an Error beside the value) and may be called from any thread.

#include <Dicom/DicomError.h>

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

namespace Tessaron::Dicom::Utils
{
	// ---------------------------------------------------------------------------------------------
	// DA, TM and DT values
	//
	// The parsers trim " \t\f\v\r\n" and return (value, error): both empty for an empty text; a value
	// alone; a value with a Minor notice when a tolerated non-standard form was read; an error alone
	// when the text was refused. The error's tag is (0000,0000): callers that know the attribute
	// fill it in.

	/// Microseconds since 1970-01-01 00:00:00 UTC.
	using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

	/// YYYYMMDD. Also accepted, each with a notice: "." and ":" anywhere (removed), ddmmyyyy when
	/// YYYYMMDD gives no valid date, yymmdd and then ddmmyy for six characters (years below 30 are
	/// 20yy, others 19yy). Only real Gregorian dates pass (20230229 is refused).
	std::tuple<std::optional<date::year_month_day>, std::optional<Error>> parseDICOMDate(std::string value);

	/// HHMMSS.FFFFFF from the left (HH, HHMM, HHMMSS, each with up to six fraction digits), as time
	/// since midnight. HH:mm:ss and a "." without fraction digits are read with a notice.
	/// Hours, minutes and seconds are not limited to a day (990000 is 99 hours), so that the value
	/// also serves as a duration.
	std::tuple<std::optional<std::chrono::microseconds>, std::optional<Error>> parseDICOMTime(std::string value);

	/// YYYYMMDD[HH[MM[SS[.F{1,6}]]]][&ZZXX] as a UTC instant; the offset (+HH or +HHMM, or "-") is
	/// subtracted, a missing one counts as UTC. A value without a full date is not supported.
	/// The notice of the time part wins over that of the date part.
	std::tuple<std::optional<DateTime>, std::optional<Error>> parseDICOMDateTime(std::string value);

	/// YYYYMMDD, zero-padded; empty for an invalid date.
	std::string formatDICOMDate(date::year_month_day const& value);

	/// HHMMSS, or HHMMSS.FFFFFF when there is a fraction. Hours are not reduced modulo 24.
	std::string formatDICOMTime(std::chrono::microseconds value);

	// ---------------------------------------------------------------------------------------------
	// Names and coded values

	/// Patient's Sex as a word: "M", "F", "O" in any case give "male", "female", "other"; any other
	/// text is returned unchanged.
	std::string parseDICOMSex(std::string const& value);

	/// Person-name text made readable: every "^" becomes a blank, then the ends are trimmed.
	std::string formatStr(std::string const& value);

	// ---------------------------------------------------------------------------------------------
	// UIDs

	/// A new UID from DCMTK's generator under `root` (empty: DCMTK's instance root
	/// "1.2.276.0.7230010.3.1.4"); at most 64 characters, unique per call.
	std::string generateUID(std::string const& root = std::string());
}
