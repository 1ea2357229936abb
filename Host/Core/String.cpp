/*
 * Text helpers on string views and strings: splitting, trimming, case changes, prefix and suffix
 * tests, replacement, joining and a natural order. Case folding touches only A to Z, and split
 * copies the pieces of splitRef.
 */
#include <Host/Core/String.h>

#include <algorithm>

namespace Tessaron::String
{
	namespace
	{
		char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
		char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
		bool isDigit(char c) { return c >= '0' && c <= '9'; }

		std::string_view trimView(std::string_view text, std::string_view chars)
		{
			auto first = text.find_first_not_of(chars);
			if (first == std::string_view::npos)
				return {};
			auto last = text.find_last_not_of(chars);
			return text.substr(first, last - first + 1);
		}
	}

	// Pieces are views into text, which must outlive them. Trim runs before the empty test, so "a,
	// ,b" split at "," with Trim and SkipEmpty gives "a" and "b"; a trailing delimiter adds a
	// final empty piece.
	std::vector<std::string_view> splitRef(std::string_view text, std::string_view delimiter, int options)
	{
		std::vector<std::string_view> pieces;
		auto add = [&](std::string_view piece) {
			if (options & Trim)
				piece = trimView(piece, whitespace);
			if (piece.empty() && (options & (SkipEmpty | SkipEmptyParts)))
				return;
			pieces.push_back(piece);
		};
		// An empty delimiter would match at every position, so the whole text becomes one piece.
		if (delimiter.empty())
		{
			add(text);
			return pieces;
		}
		std::size_t start = 0;
		while (true)
		{
			auto pos = text.find(delimiter, start);
			if (pos == std::string_view::npos)
			{
				add(text.substr(start));
				break;
			}
			add(text.substr(start, pos - start));
			start = pos + delimiter.size();
		}
		return pieces;
	}

	std::vector<std::string> split(std::string_view text, std::string_view delimiter, int options)
	{
		auto refs = splitRef(text, delimiter, options);
		return std::vector<std::string>(refs.begin(), refs.end());
	}

	std::string trimCopy(std::string_view text, std::string_view chars) { return std::string(trimView(text, chars)); }

	void trim(std::string& text, std::string_view chars)
	{
		auto last = text.find_last_not_of(chars);
		// Cuts the tail first; text of nothing but trimmed characters becomes empty, and the head
		// erase then removes nothing.
		text.erase(last == std::string::npos ? 0 : last + 1);
		text.erase(0, text.find_first_not_of(chars));
	}

	void toLower(std::string& text) { std::transform(text.begin(), text.end(), text.begin(), lower); }
	void toUpper(std::string& text) { std::transform(text.begin(), text.end(), text.begin(), upper); }

	std::string toLowerCopy(std::string_view text)
	{
		std::string copy(text);
		toLower(copy);
		return copy;
	}

	std::string toUpperCopy(std::string_view text)
	{
		std::string copy(text);
		toUpper(copy);
		return copy;
	}

	// substr clamps at the end, so a text shorter than the prefix compares unequal.
	bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

	bool endsWith(std::string_view text, std::string_view suffix)
	{
		return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
	}

	bool iStartsWith(std::string_view text, std::string_view prefix)
	{
		return text.size() >= prefix.size() && iEquals(text.substr(0, prefix.size()), prefix);
	}

	bool iEquals(std::string_view a, std::string_view b)
	{
		return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
	}

	std::string replaceAll(std::string_view text, std::string_view from, std::string_view to)
	{
		// An empty pattern would match forever; the text comes back unchanged.
		if (from.empty())
			return std::string(text);
		std::string out;
		std::size_t start = 0;
		for (auto pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start))
		{
			out.append(text.substr(start, pos - start));
			out.append(to);
			// Searching resumes after the match, so replacements never overlap: "aaa" with "aa"
			// replaced by "b" gives "ba".
			start = pos + from.size();
		}
		out.append(text.substr(start));
		return out;
	}

	std::string join(std::vector<std::string> const& items, std::string_view separator)
	{
		std::string out;
		for (std::size_t i = 0; i < items.size(); ++i)
		{
			if (i)
				out.append(separator);
			out.append(items[i]);
		}
		return out;
	}

	// Runs of digits compare by value as text, so any length works without overflow: "file9" sorts
	// before "file10" because "9" is shorter than "10".
	int naturalCompare(std::string_view a, std::string_view b)
	{
		std::size_t i = 0, j = 0;
		while (i < a.size() && j < b.size())
		{
			if (isDigit(a[i]) && isDigit(b[j]))
			{
				std::size_t ei = i, ej = j;
				while (ei < a.size() && isDigit(a[ei]))
					++ei;
				while (ej < b.size() && isDigit(b[ej]))
					++ej;
				auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
				// Leading zeros are dropped; an all-zero run becomes empty, as the min catches
				// npos.
				na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
				nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
				if (na.size() != nb.size())
					return na.size() < nb.size() ? -1 : 1;
				if (int c = na.compare(nb))
					return c < 0 ? -1 : 1;
				i = ei;
				j = ej;
			}
			else
			{
				if (a[i] != b[j])
					return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
				++i;
				++j;
			}
		}
		// When one string ends first with all else equal, the shorter is less.
		if (i < a.size() || j < b.size())
			return i < a.size() ? 1 : -1;
		// Strings equal by value but written differently, as "a01" and "a1", fall back to plain
		// byte order, so "a01" is less.
		int c = a.compare(b);
		return c < 0 ? -1 : (c > 0 ? 1 : 0);
	}
}
