/*
 * Decodes text stored in the Japanese ISO 2022 character sets into UTF-8, in place, across a DCMTK
 * item tree. convertIso2022JapaneseToUtf8 recurses through the item and the items of its
 * sequences, passing the Specific Character Set in force down to items that declare none. In each
 * item whose set names a Japanese term, every text-VR value holding ESC or high bytes is run
 * through decodeIso2022Japanese and rewritten. The decoder tracks the G0 set and the katakana
 * state through escape sequences, buffers two-byte characters as EUC-JP, and hands each run to
 * iconv. Both tree walks stop at depth 64.
 */
#include <Dicom/JapaneseText.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <iconv.h>

#include <cerrno>

namespace Tessaron::Dicom
{
	namespace
	{
		// Terms are compared exactly after trimming, so only these ISO 2022 spellings count.
		bool isJapaneseTerm(std::string const& term)
		{
			return term == "ISO 2022 IR 13" || term == "ISO 2022 IR 87" || term == "ISO 2022 IR 159";
		}

		// On failure, charset is left as it was; convertItem relies on this to keep the inherited
		// set for items that declare none.
		bool ownCharset(DcmItem& item, std::string& charset)
		{
			OFString value;
			if (Utils::topLevelStringArray(item, DCM_SpecificCharacterSet, value).bad())
				return false;
			charset.assign(value.c_str(), value.length());
			return true;
		}

		// One matching term is enough, so "ISO 2022 IR 6\ISO 2022 IR 87" counts as Japanese.
		bool namesJapanese(std::string_view charset)
		{
			for (std::string const& term : String::split(charset, "\\", String::Trim))
				if (isJapaneseTerm(term))
					return true;
			return false;
		}

		// Covers code points up to 0xFFFF in one to three bytes; the caller only passes half-width
		// katakana. Example: 0xFF61 becomes EF BD A1.
		void appendUtf8(std::string& out, unsigned code)
		{
			if (code < 0x80)
				out += static_cast<char>(code);
			else if (code < 0x800)
			{
				out += static_cast<char>(0xC0 | (code >> 6));
				out += static_cast<char>(0x80 | (code & 0x3F));
			}
			else
			{
				out += static_cast<char>(0xE0 | (code >> 12));
				out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
				out += static_cast<char>(0x80 | (code & 0x3F));
			}
		}

		/// EUC-JP bytes to UTF-8; false when iconv refuses them.
		bool eucJpToUtf8(std::string const& euc, std::string& out)
		{
			if (euc.empty())
				return true;
			// A new descriptor for each run carries no shift state between runs. It is closed
			// before the result is checked, so it is released on every path.
			iconv_t const cd = iconv_open("UTF-8", "EUC-JP");
			if (cd == reinterpret_cast<iconv_t>(-1))
				return false;
			// EUC-JP characters of 2 or 3 bytes become 3 bytes of UTF-8, so twice the input size
			// plus a margin is always enough.
			std::string buffer(euc.size() * 2 + 4, '\0');
			char* in = const_cast<char*>(euc.data());
			std::size_t inLeft = euc.size();
			char* target = buffer.data();
			std::size_t outLeft = buffer.size();
			std::size_t const result = iconv(cd, &in, &inLeft, &target, &outLeft);
			iconv_close(cd);
			// A nonzero inLeft means some input was left unconverted even without an error result;
			// then nothing is appended.
			if (result == static_cast<std::size_t>(-1) || inLeft != 0)
				return false;
			out.append(buffer.data(), buffer.size() - outLeft);
			return true;
		}

		enum class G0
		{
			Ascii,
			Romaji,
			Jis0208,
			Jis0212
		};

		// Only these string VRs are rewritten; all others keep their bytes.
		bool isTextVr(DcmEVR vr)
		{
			switch (vr)
			{
				case EVR_SH:
				case EVR_LO:
				case EVR_ST:
				case EVR_LT:
				case EVR_UC:
				case EVR_UT:
				case EVR_PN:
					return true;
				default:
					return false;
			}
		}

		// Pure 7-bit text without ESC is already valid UTF-8, so it is skipped untouched.
		bool needsDecoding(std::string_view value)
		{
			for (char c : value)
				if (c == '\x1b' || static_cast<unsigned char>(c) >= 0x80)
					return true;
			return false;
		}

		/// Calls `visit` with every item of every sequence directly in `item`, until it answers false.
		template <class Visit>
		bool forEachNestedItem(DcmItem& item, Visit visit)
		{
			// In order: getElement(i) seeks from the first element each time.
			for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
			{
				auto* const element = static_cast<DcmElement*>(object);
				if (element->ident() != EVR_SQ)
					continue;
				auto* sequence = static_cast<DcmSequenceOfItems*>(element);
				// In order: getItem(k) seeks from the first item each time (quadratic in frames).
				for (DcmObject* object = sequence->nextInContainer(nullptr); object; object = sequence->nextInContainer(object))
					if (auto* nested = dynamic_cast<DcmItem*>(object); nested && !visit(*nested))
						return false;
			}
			// True when visit never answered false; anyJapanese relies on the early false to stop
			// its search.
			return true;
		}

		// charset starts as the inherited set and is replaced only by the item's own declaration,
		// so nested items see the set in force here.
		void convertItem(DcmItem& item, std::string const& inherited, bool top, JapaneseConversion& result, int depth)
		{
			std::string charset = inherited;
			bool const own = ownCharset(item, charset);
			bool const japanese = namesJapanese(charset);
			if (japanese)
			{
				for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
				{
					auto* const element = static_cast<DcmElement*>(object);
					if (!isTextVr(element->ident()))
						continue;
					char* raw = nullptr;
					Uint32 length = 0;
					if (element->getString(raw, length).bad() || !raw || length == 0)
						continue;
					std::string_view const stored(raw, length);
					if (!needsDecoding(stored))
						continue;
					bool ok = true;
					std::string const decoded = decodeIso2022Japanese(stored, charset, ok);
					if (!ok)
					{
						result.unconvertible = true;
						continue;
					}
					element->putString(decoded.c_str(), static_cast<Uint32>(decoded.size()));
				}
				// Only an item that declared a set, or the top item, is relabelled; a nested item
				// that merely inherited the set inherits its ancestor's new "ISO_IR 192" instead.
				if (own || top)
					item.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192", OFTrue);
				// Set even when some values failed; unconvertible distinguishes that case.
				result.converted = true;
			}
			// Items below depth 64 are neither converted nor searched.
			if (depth >= 64)
				return;
			// A nested item without its own set inherits the one in force here, its values still as stored.
			forEachNestedItem(item, [&](DcmItem& nested) {
				// The charset passed down is still the Japanese one read before relabelling, so
				// nested values are decoded with the set they were stored in.
				convertItem(nested, charset, false, result, depth + 1);
				return true;
			});
		}

		bool anyJapanese(DcmItem& item, int depth)
		{
			if (declaresIso2022Japanese(item))
				return true;
			if (depth >= 64)
				return false;
			// The lambda answers false at the first item declaring a Japanese set, so
			// forEachNestedItem returns false and the negation yields true.
			return !forEachNestedItem(item, [&](DcmItem& nested) { return !anyJapanese(nested, depth + 1); });
		}
	}

	// Only the item's own declaration counts here; an inherited set does not.
	bool declaresIso2022Japanese(DcmItem& item)
	{
		std::string charset;
		return ownCharset(item, charset) && namesJapanese(charset);
	}

	bool holdsIso2022Japanese(DcmItem& item) { return anyJapanese(item, 0); }

	JapaneseConversion convertIso2022JapaneseToUtf8(DcmItem& item)
	{
		JapaneseConversion result;
		// The top item inherits nothing, so it counts as Japanese only if it declares the set
		// itself.
		convertItem(item, std::string(), true, result, 0);
		return result;
	}

	std::string decodeIso2022Japanese(std::string_view value, std::string_view charset, bool& ok)
	{
		ok = true;
		auto const terms = String::split(charset, "\\", String::Trim);
		// The first term is the set in force at the start of every value and after each delimiter.
		bool const katakanaFirst = !terms.empty() && terms.front() == "ISO 2022 IR 13";
		// With IR 13 first, a value starts with JIS X 0201 romaji in G0 and katakana available
		// through high bytes.
		G0 const initial = katakanaFirst ? G0::Romaji : G0::Ascii;
		G0 g0 = initial;
		bool katakana = katakanaFirst;

		std::string out;
		std::string pairs;  // a run of JIS X 0208/0212 characters as EUC-JP, converted at once
		// Called before every byte that is not part of a two-byte pair, so converted runs and
		// single bytes stay in order.
		auto flush = [&] {
			if (!pairs.empty() && !eucJpToUtf8(pairs, out))
				ok = false;
			pairs.clear();
		};

		std::size_t i = 0;
		while (i < value.size() && ok)
		{
			auto const byte = static_cast<unsigned char>(value[i]);
			// Recognised escapes are ESC ( B, ESC ( J, ESC ) I, ESC $ B, ESC $ @ and ESC $ ( D.
			// Any other, including one cut off at the end of the value, sets ok to false. Escape
			// bytes never reach the output.
			if (byte == 0x1B)
			{
				flush();
				std::string_view const rest = value.substr(i + 1);
				auto starts = [&](std::string_view s) { return rest.substr(0, s.size()) == s; };
				if (starts("(B"))
					g0 = G0::Ascii, i += 3;
				else if (starts("(J"))
					g0 = G0::Romaji, i += 3;
				else if (starts(")I"))
					katakana = true, i += 3;
				else if (starts("$B") || starts("$@"))
					g0 = G0::Jis0208, i += 3;
				else if (starts("$(D"))
					g0 = G0::Jis0212, i += 4;
				else
					ok = false;
				continue;
			}
			// Half-width katakana: 0xA1..0xDF map to U+FF61..U+FF9F, so 0xB1 becomes U+FF71. Any
			// high byte fails when katakana is not active.
			if (byte >= 0x80)
			{
				flush();
				if (katakana && byte >= 0xA1 && byte <= 0xDF)
					appendUtf8(out, 0xFF61 + (byte - 0xA1));
				else
					ok = false;
				++i;
				continue;
			}
			bool const twoByte = g0 == G0::Jis0208 || g0 == G0::Jis0212;
			// A JIS pair becomes EUC-JP by setting the high bit of both bytes, with an 0x8F prefix
			// for JIS X 0212; for example 0x30 0x21 becomes 0xB0 0xA1. Bytes below 0x21 in
			// two-byte mode fall through and are copied as single bytes.
			if (twoByte && byte >= 0x21 && byte <= 0x7E)
			{
				if (i + 1 >= value.size())
				{
					ok = false;
					break;
				}
				auto const second = static_cast<unsigned char>(value[i + 1]);
				if (second < 0x21 || second > 0x7E)
				{
					ok = false;
					break;
				}
				if (g0 == G0::Jis0212)
					pairs += '\x8F';
				pairs += static_cast<char>(byte | 0x80);
				pairs += static_cast<char>(second | 0x80);
				i += 2;
				continue;
			}
			// Single-byte characters, in Romaji mode too, are copied as they are.
			flush();
			out += static_cast<char>(byte);
			// Delimiters and line ends return to the set in force at the start of the value.
			if (byte == '\\' || byte == '^' || byte == '=' || byte == '\r' || byte == '\n')
			{
				g0 = initial;
				katakana = katakanaFirst;
			}
			++i;
		}
		// Converts a two-byte run that ends the value; without it, that run would be lost.
		flush();
		return out;
	}
}
