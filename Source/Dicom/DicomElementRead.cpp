// Readers of Element<T>: one per value type. Numeric and array readers choose DCMTK's accessor by
// the VR of the accessor's own tag; text readers deliver UTF-8.

#include <Dicom/DicomElement.h>

#include <Dicom/DicomLog.h>
#include <Dicom/JapaneseText.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrpobw.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace Tessaron::Dicom
{
	namespace
	{
		[[noreturn]] void throwInvalidVr(HeldTag const& tag) { throw value_error(tag.tag(), std::string("Invalid VR ") + tag.getVRName()); }

		void throwIfBad(OFCondition const& condition, HeldTag const& tag)
		{
			if (condition.bad())
				throw value_error(tag.tag(), condition);
		}

		bool declaresUtf8(DcmItem& item)
		{
			// The raw value, trimmed of the blanks that DCMTK's character-set selection ignores; no
			// copy, since every text read asks this first.
			DcmElement* const element = ElementBase::findIn(item, DCM_SpecificCharacterSet, false);
			if (!element)
			{
				// A nested item without a set of its own holds text in the set of its parent.
				DcmItem* parent = item.getParentItem();
				return parent && parent != &item && declaresUtf8(*parent);
			}
			char* raw = nullptr;
			if (element->getString(raw).bad() || !raw)
				return false;
			std::string_view charset(raw);
			std::size_t const first = charset.find_first_not_of(' ');
			if (first == std::string_view::npos)
				return false;
			charset = charset.substr(first, charset.find_last_not_of(' ') - first + 1);
			return charset == "ISO_IR 192";
		}

		bool declaresGb18030(DcmItem& item)
		{
			OFString charset;
			DcmElement* const element = ElementBase::findIn(item, DCM_SpecificCharacterSet, false);
			if (!element || element->getOFStringArray(charset).bad())
				return false;
			for (auto const& part : String::split(charset.c_str(), "\\"))
				if (part == "GB18030")
					return true;
			return false;
		}

		enum class Utf8State
		{
			Declared,   ///< the item already declared "ISO_IR 192"; nothing was changed
			Converted,  ///< DCMTK converted the item to UTF-8 in place
			Failed      ///< DCMTK could not convert the item
		};

		Utf8State bringToUtf8(DcmItem& item)
		{
			// Tested without building a converter: selecting one costs an iconv set-up, and the
			// readers ask on every read.
			if (declaresUtf8(item))
				return Utf8State::Declared;
			// DCMTK's iconv cannot take the Japanese ISO 2022 sets: those items are decoded here, and
			// never fall back to Latin-1; what DCMTK then converts is the rest (other nested sets).
			if (holdsIso2022Japanese(item))
			{
				if (convertIso2022JapaneseToUtf8(item).unconvertible)
					logFormat(Log::Warn, "", "Some Japanese text could not be converted to UTF-8 and is kept as stored");
				item.convertToUTF8();
				return Utf8State::Converted;
			}
			return item.convertToUTF8().good() ? Utf8State::Converted : Utf8State::Failed;
		}

		/// ISO 8859-1 gives every byte the code point of its value: those from 0x80 take two bytes
		/// in UTF-8.
		std::string latin1ToUtf8(std::string const& text)
		{
			std::string utf8;
			utf8.reserve(text.size() * 2);
			for (unsigned char const byte : text)
			{
				if (byte < 0x80)
					utf8 += static_cast<char>(byte);
				else
				{
					utf8 += static_cast<char>(0xC0 | (byte >> 6));
					utf8 += static_cast<char>(0x80 | (byte & 0x3F));
				}
			}
			return utf8;
		}

		/// Reads value position 0 of the found attribute as text; unreadable throws the condition form.
		std::string readFirstText(DcmElement& element, HeldTag const& tag)
		{
			OFString text;
			throwIfBad(element.getOFString(text, 0), tag);
			return std::string(text.c_str(), text.length());
		}

		/// The value as it reads after a conversion; the text read before when it no longer reads.
		std::string rereadText(DcmItem& item, HeldTag const& tag, bool searchIntoSub, std::string const& before)
		{
			OFString text;
			DcmElement* const element = ElementBase::findIn(item, tag.key(), searchIntoSub);
			if (!element || element->getOFString(text, 0).bad())
				return before;
			return std::string(text.c_str(), text.length());
		}

		/// An array value and its count as DCMTK's findAndGet...Array give them: counted in the
		/// bytes of the value; none and a zero count when the read fails.
		template <typename V>
		OFCondition readArray(DcmElement& element, OFCondition (DcmElement::*get)(V*&), V const*& values, unsigned long& count)
		{
			V* array = nullptr;
			OFCondition const condition = (element.*get)(array);
			values = condition.good() ? array : nullptr;
			count = condition.good() ? element.getLength() / sizeof(V) : 0;
			return condition;
		}

		template <typename Out, typename In>
		std::vector<Out> toVector(In const* values, unsigned long count)
		{
			if (!values)
				return {};
			return std::vector<Out>(values, values + count);
		}

		int modalityNumber(std::string const& text)
		{
			static char const* const xray[] = {"CR", "DR", "DX", "XA", "IO", "PX", "RF", "FL"};
			for (char const* term : xray)
				if (text == term)
					return 1;
			if (text == "CT")
				return 2;
			if (text == "MR")
				return 3;
			if (text == "US" || text == "IVUS")
				return 4;
			if (text == "NM" || text == "PT")
				return 6;
			if (text == "OCT" || text == "OPT")
				return 7;
			if (text == "SEG")
				return 8;
			return 0;
		}
	}

	bool ensureUtf8(DcmItem& item) { return bringToUtf8(item) != Utf8State::Failed; }

	namespace Utils
	{
		namespace
		{
			/// The white space a stream skips in the classic locale.
			bool isClassicSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

			bool isDigit(char c) { return c >= '0' && c <= '9'; }

			/// The C locale, for turning text into numbers whatever the process's locale is (DICOM
			/// numbers always use "."). Made once, never changed.
			locale_t classicNumbers()
			{
				static locale_t const classic = newlocale(LC_ALL_MASK, "C", nullptr);
				return classic;
			}

			/// The number a classic-locale stream reads at `at` (white space already skipped), with
			/// `at` moved past the characters it took; nothing when the stream's read fails: no
			/// digits, a number cut short ("1e", "-"), or one beyond the type's range.
			template <typename T>
			std::optional<T> readNumber(std::string_view text, std::size_t& at);

			template <>
			std::optional<int> readNumber<int>(std::string_view text, std::size_t& at)
			{
				bool const negative = at < text.size() && text[at] == '-';
				if (at < text.size() && (text[at] == '-' || text[at] == '+'))
					++at;
				std::size_t const digits = at;
				// The magnitude is capped just beyond int's: more digits cannot bring it back.
				std::uint64_t magnitude = 0;
				for (; at < text.size() && isDigit(text[at]); ++at)
					magnitude = std::min<std::uint64_t>(magnitude * 10 + static_cast<std::uint64_t>(text[at] - '0'), std::uint64_t(1) << 32);
				if (at == digits)
					return std::nullopt;
				std::uint64_t const limit = negative ? std::uint64_t(1) << 31 : (std::uint64_t(1) << 31) - 1;
				if (magnitude > limit)
					return std::nullopt;
				return negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
			}

			template <>
			std::optional<double> readNumber<double>(std::string_view text, std::size_t& at)
			{
				// What a stream takes: a sign, then digits with at most one "." and, once there is a
				// digit, at most one exponent mark with its own sign.
				std::size_t const start = at;
				if (at < text.size() && (text[at] == '-' || text[at] == '+'))
					++at;
				bool mantissa = false, point = false, exponent = false;
				while (at < text.size())
				{
					char const c = text[at];
					if (isDigit(c))
						mantissa = true;
					else if (c == '.' && !point && !exponent)
						point = true;
					else if ((c == 'e' || c == 'E') && !exponent && mantissa)
					{
						exponent = true;
						if (at + 1 < text.size() && (text[at + 1] == '+' || text[at + 1] == '-'))
							++at;
					}
					else
						break;
					++at;
				}
				// Then the whole of what it took must be a number, and a finite one.
				std::string const taken(text.substr(start, at - start));
				char* end = nullptr;
				double const value = strtod_l(taken.c_str(), &end, classicNumbers());
				if (taken.empty() || end != taken.c_str() + taken.size() || std::isinf(value))
					return std::nullopt;
				return value;
			}
		}

		template <typename T>
		std::vector<T> splitString(std::string const& text)
		{
			// As a stream in the classic locale reads them: a number, then any one character, until
			// a read fails or the text ends.
			std::vector<T> values;
			values.reserve(1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\')));
			std::size_t at = 0;
			while (true)
			{
				while (at < text.size() && isClassicSpace(text[at]))
					++at;
				if (at == text.size())
					break;
				std::optional<T> const value = readNumber<T>(text, at);
				if (!value)
					break;
				values.push_back(*value);
				if (at == text.size())
					break;
				++at;
			}
			return values;
		}

		template std::vector<int> splitString<int>(std::string const&);
		template std::vector<double> splitString<double>(std::string const&);
	}

	template <>
	int Element<int>::value() const
	{
		switch (m_tag.getEVR())
		{
			case EVR_IS:
			case EVR_SL:
			{
				Sint32 value = 0;
				throwIfBad(foundElement().getSint32(value, 0), m_tag);
				return value;
			}
			case EVR_xs:
				// "US or SS" attributes written as SS hold signed values, which DCMTK will not hand
				// out as Uint16.
				if (DcmElement& element = foundElement(); element.ident() == EVR_SS)
				{
					Sint16 value = 0;
					throwIfBad(element.getSint16(value, 0), m_tag);
					return value;
				}
				[[fallthrough]];
			case EVR_OW:
			case EVR_US:
			case EVR_ox:
			{
				Uint16 value = 0;
				throwIfBad(foundElement().getUint16(value, 0), m_tag);
				return value;
			}
			case EVR_SS:
			{
				Sint16 value = 0;
				throwIfBad(foundElement().getSint16(value, 0), m_tag);
				return value;
			}
			case EVR_UL:
			{
				Uint32 value = 0;
				throwIfBad(foundElement().getUint32(value, 0), m_tag);
				return static_cast<std::int32_t>(value);  // bit for bit: above 2^31-1 comes out negative
			}
			default:
				throwInvalidVr(m_tag);
		}
	}

	template <>
	bool Element<bool>::value() const
	{
		Uint16 value = 0;
		DcmElement* const element = findElement();
		if (!element || element->getUint16(value, 0).bad())
			throw value_error(m_tag.tag());
		return value != 0;
	}

	template <>
	double Element<double>::value() const
	{
		switch (m_tag.getEVR())
		{
			case EVR_DS:
			case EVR_FD:
			case EVR_OD:
			{
				Float64 value = 0;
				throwIfBad(foundElement().getFloat64(value, 0), m_tag);
				return value;
			}
			case EVR_FL:
			case EVR_OF:
			{
				Float32 value = 0;
				throwIfBad(foundElement().getFloat32(value, 0), m_tag);
				return value;
			}
			default:
				throwInvalidVr(m_tag);
		}
	}

	namespace
	{
		/// All numbers of a two-number attribute and the condition of the DCMTK read; only DS, IS,
		/// FL, OF and FD are understood (others give no numbers and a null VR flag).
		struct NumberList
		{
			std::vector<double> values;
			OFCondition condition = EC_Normal;
			bool knownVr = true;
		};

		NumberList readNumbers(DcmElement* element, HeldTag const& tag)
		{
			NumberList result;
			if (!element)
				result.condition = EC_TagNotFound;
			switch (tag.getEVR())
			{
				case EVR_DS:
				case EVR_IS:
				{
					OFString text;
					if (element)
						result.condition = element->getOFStringArray(text);
					if (result.condition.good())
						result.values = Utils::splitString<double>(text.c_str());
					break;
				}
				case EVR_FL:
				case EVR_OF:
				{
					Float32 const* values = nullptr;
					unsigned long count = 0;
					if (element)
						result.condition = readArray(*element, &DcmElement::getFloat32Array, values, count);
					if (result.condition.good())
						result.values = toVector<double>(values, count);
					break;
				}
				case EVR_FD:
				{
					Float64 const* values = nullptr;
					unsigned long count = 0;
					if (element)
						result.condition = readArray(*element, &DcmElement::getFloat64Array, values, count);
					if (result.condition.good())
						result.values = toVector<double>(values, count);
					break;
				}
				default:
					result.knownVr = false;
					break;
			}
			return result;
		}
	}

	template <>
	Eigen::Vector2d Element<Eigen::Vector2d>::value() const
	{
		NumberList const numbers = readNumbers(findElement(), m_tag);
		if (!numbers.knownVr)
			throwInvalidVr(m_tag);
		if (numbers.values.size() < 2)
		{
			logFormat(Log::Debug, "", "Invalid number of values (expected 2 got {}): ({} {})", numbers.values.size(),
					  m_tag.tag().getTagName(), m_tag.toString().c_str());
			throw value_error(m_tag.tag(), numbers.condition);
		}
		return Eigen::Vector2d(numbers.values[0], numbers.values[1]);
	}

	template <>
	bool Element<Eigen::Vector2d>::isValid() const
	{
		// Counts the values instead of testing existence: more than two values is not valid here,
		// although value() accepts them.
		NumberList const numbers = readNumbers(findElement(), m_tag);
		if (numbers.values.size() != 2)
			return false;
		return accepts(value());
	}

	template <>
	bool Element<Eigen::Vector2d>::isValidFound() const
	{
		return isValid();
	}

	template <>
	DcmPixelData* Element<DcmPixelData*>::value() const
	{
		DcmElement* const element = findElement();
		if (!element)
			throw value_error(m_tag.tag());
		return dynamic_cast<DcmPixelData*>(element);
	}

	template <>
	std::vector<int> Element<std::vector<int>>::value() const
	{
		unsigned long count = 0;
		switch (m_tag.getEVR())
		{
			case EVR_xs:
				if (DcmElement& element = foundElement(); element.ident() == EVR_SS)
				{
					Sint16 const* values = nullptr;
					throwIfBad(readArray(element, &DcmElement::getSint16Array, values, count), m_tag);
					return toVector<int>(values, count);
				}
				[[fallthrough]];
			case EVR_AT:
			case EVR_OW:
			case EVR_US:
			case EVR_ox:
			{
				Uint16 const* values = nullptr;
				throwIfBad(readArray(foundElement(), &DcmElement::getUint16Array, values, count), m_tag);
				return toVector<int>(values, count);
			}
			case EVR_IS:
			{
				OFString text;
				throwIfBad(foundElement().getOFStringArray(text), m_tag);
				return Utils::splitString<int>(text.c_str());
			}
			case EVR_OB:
			{
				Uint8 const* values = nullptr;
				throwIfBad(readArray(foundElement(), &DcmElement::getUint8Array, values, count), m_tag);
				return toVector<int>(values, count);
			}
			case EVR_SL:
			{
				Sint32 const* values = nullptr;
				throwIfBad(readArray(foundElement(), &DcmElement::getSint32Array, values, count), m_tag);
				return toVector<int>(values, count);
			}
			case EVR_SS:
			{
				Sint16 const* values = nullptr;
				throwIfBad(readArray(foundElement(), &DcmElement::getSint16Array, values, count), m_tag);
				return toVector<int>(values, count);
			}
			case EVR_UL:
			{
				Uint32 const* values = nullptr;
				throwIfBad(readArray(foundElement(), &DcmElement::getUint32Array, values, count), m_tag);
				std::vector<int> result;
				if (values)
					for (unsigned long i = 0; i < count; ++i)
						result.push_back(static_cast<std::int32_t>(values[i]));
				return result;
			}
			default:
				throwInvalidVr(m_tag);
		}
	}

	template <>
	std::vector<double> Element<std::vector<double>>::value() const
	{
		unsigned long count = 0;
		switch (m_tag.getEVR())
		{
			case EVR_DS:
			case EVR_IS:
			{
				OFString text;
				DcmElement* const element = findElement();
				if (!element || element->getOFStringArray(text).bad())
					throw value_error(m_tag.tag());
				return Utils::splitString<double>(text.c_str());
			}
			case EVR_FD:
			case EVR_OD:
			{
				Float64 const* values = nullptr;
				DcmElement* const element = findElement();
				if (!element || readArray(*element, &DcmElement::getFloat64Array, values, count).bad())
					throw value_error(m_tag.tag());
				return toVector<double>(values, count);
			}
			case EVR_FL:
			case EVR_OF:
			{
				Float32 const* values = nullptr;
				DcmElement* const element = findElement();
				if (!element || readArray(*element, &DcmElement::getFloat32Array, values, count).bad())
					throw value_error(m_tag.tag());
				return toVector<double>(values, count);
			}
			default:
				throwInvalidVr(m_tag);
		}
	}

	template <>
	std::vector<unsigned short> Element<std::vector<unsigned short>>::value() const
	{
		switch (m_tag.getEVR())
		{
			case EVR_AT:
			case EVR_OW:
			case EVR_US:
			case EVR_ox:
			case EVR_xs:
			case EVR_lt:
			{
				DcmElement& element = foundElement();
				Uint16* words = nullptr;
				throwIfBad(element.getUint16Array(words), m_tag);
				// Counted in 16-bit words of the value, never beyond it: an OB/OW element that holds
				// OB has half as many words as bytes, an AT value two words per tag.
				unsigned long const count = words ? element.getLength() / sizeof(Uint16) : 0;
				return toVector<unsigned short>(words, count);
			}
			case EVR_OB:
			{
				Uint8 const* values = nullptr;
				unsigned long count = 0;
				throwIfBad(readArray(foundElement(), &DcmElement::getUint8Array, values, count), m_tag);
				return toVector<unsigned short>(values, count);
			}
			default:
				throwInvalidVr(m_tag);
		}
	}

	template <>
	std::vector<unsigned char> Element<std::vector<unsigned char>>::value() const
	{
		if (m_tag.getEVR() != EVR_OB)
			throwInvalidVr(m_tag);
		Uint8 const* values = nullptr;
		unsigned long count = 0;
		DcmElement* const element = findElement();
		if (!element || readArray(*element, &DcmElement::getUint8Array, values, count).bad())
			throw value_error(m_tag.tag());
		return toVector<unsigned char>(values, count);
	}

	template <>
	std::vector<std::string> Element<std::vector<std::string>>::value() const
	{
		OFString text;
		throwIfBad(foundElement().getOFStringArray(text), m_tag);
		return String::split(std::string_view(text.c_str(), text.length()), "\\");
	}

	template <>
	std::string Element<std::string>::value() const
	{
		std::string const text = readFirstText(foundElement(), m_tag);
		// An item that declares UTF-8 gives the text as read on every path below; asking that first
		// spares the scan of the whole item for extended characters.
		// Japanese ISO 2022 text may be all 7-bit (escape sequences), so it is not "extended".
		if (declaresUtf8(*m_item) || (!m_item->containsExtendedCharacters(OFFalse) && !declaresIso2022Japanese(*m_item)))
			return text;

		if (declaresGb18030(*m_item))
		{
			m_item->convertCharacterSet("GB18030", "ISO_IR 192", 0, OFFalse);
			// The values are UTF-8 now, whatever DCMTK reported: say so, so that a later read does
			// not convert them a second time.
			m_item->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192", OFTrue);
			return rereadText(*m_item, m_tag, m_searchIntoSub, text);
		}

		switch (bringToUtf8(*m_item))
		{
			case Utf8State::Declared:
				return text;
			case Utf8State::Converted:
				return rereadText(*m_item, m_tag, m_searchIntoSub, text);
			case Utf8State::Failed:
				break;
		}

		return latin1ToUtf8(text);
	}

	template <>
	QString Element<QString>::value() const
	{
		std::string text = readFirstText(foundElement(), m_tag);
		switch (bringToUtf8(*m_item))
		{
			case Utf8State::Converted:
				text = rereadText(*m_item, m_tag, m_searchIntoSub, text);
				[[fallthrough]];
			case Utf8State::Declared:
				return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
			case Utf8State::Failed:
				break;
		}
		return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
	}

	template <>
	Data::Modality Element<Data::Modality>::value() const
	{
		return static_cast<Data::Modality>(modalityNumber(readFirstText(foundElement(), m_tag)));
	}

	PhotometricInterpretation photometricInterpretationOf(std::string const& text)
	{
		// "YBR_FULL_422" before "YBR_FULL", which it contains.
		static std::pair<char const*, PhotometricInterpretation> const terms[] = {
			{"MONOCHROME1", PhotometricInterpretation::Monochrome1}, {"MONOCHROME2", PhotometricInterpretation::Monochrome2},
			{"PALETTE COLOR", PhotometricInterpretation::PaletteColor}, {"RGB", PhotometricInterpretation::Rgb},
			{"YBR_FULL_422", PhotometricInterpretation::YbrFull422},     {"YBR_FULL", PhotometricInterpretation::YbrFull}};
		for (auto const& [term, value] : terms)
			if (text.find(term) != std::string::npos)
				return value;
		return PhotometricInterpretation::Other;
	}

	template <>
	PhotometricInterpretation Element<PhotometricInterpretation>::value() const
	{
		return photometricInterpretationOf(readFirstText(foundElement(), m_tag));
	}
}
