#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Tessaron
{
	/// Text helpers over bytes. Case functions are ASCII-only: other bytes (UTF-8 included) pass
	/// through unchanged. All functions are reentrant.
	namespace String
	{
		/// Options of `split` and `splitRef`, combinable as flags.
		enum SplitOptions
		{
			KeepEmpty = 0,         ///< every piece, empty ones included
			SkipEmpty = 1,         ///< drop empty pieces
			SkipEmptyParts = 2,    ///< same as SkipEmpty
			Trim = 4               ///< trim blanks (" \t\f\v\r\n") from each piece, before dropping empty ones
		};

		/// Splits at every occurrence of the whole `delimiter`; an empty delimiter gives the text as
		/// one piece. With no option, "" gives one empty piece and "a$" two.
		std::vector<std::string> split(std::string_view text, std::string_view delimiter, int options = KeepEmpty);
		/// As `split`, but the pieces view `text`, which must outlive them.
		std::vector<std::string_view> splitRef(std::string_view text, std::string_view delimiter, int options = KeepEmpty);

		inline constexpr char const* whitespace = " \t\f\v\r\n";

		/// The text without the given characters at both ends.
		std::string trimCopy(std::string_view text, std::string_view chars = whitespace);
		/// Trims in place.
		void trim(std::string& text, std::string_view chars = whitespace);

		void toLower(std::string& text);
		void toUpper(std::string& text);
		std::string toLowerCopy(std::string_view text);
		std::string toUpperCopy(std::string_view text);

		bool startsWith(std::string_view text, std::string_view prefix);
		bool endsWith(std::string_view text, std::string_view suffix);
		/// ASCII case-blind.
		bool iStartsWith(std::string_view text, std::string_view prefix);
		/// ASCII case-blind.
		bool iEquals(std::string_view a, std::string_view b);

		/// Replaces every non-overlapping occurrence, left to right; an empty `from` changes nothing.
		std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

		/// The items with `separator` between them; one item gives itself, none gives "".
		std::string join(std::vector<std::string> const& items, std::string_view separator);

		/// <0, 0 or >0. Runs of digits compare by numeric value (leading zeros ignored, any length),
		/// everything else byte by byte; texts that tie this way fall back to plain byte order, so
		/// only equal texts give 0. "IM1" < "IM2" < "IM10".
		int naturalCompare(std::string_view a, std::string_view b);
	}
}
