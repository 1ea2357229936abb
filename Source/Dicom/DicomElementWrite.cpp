// Writers of Element<T> and the decimal-string formatter. Every write replaces an existing
// attribute in the write target and never searches nested items.

#include <Dicom/DicomElement.h>

#include <Dicom/DicomLog.h>

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <cmath>
#include <iterator>
#include <locale>
#include <sstream>

namespace Tessaron::Dicom
{
	namespace
	{
		// One classic locale, built on first use and shared by every formatter here, so numbers
		// are written with "." whatever the global locale is.
		std::locale const& classicLocale()
		{
			static std::locale const locale = std::locale::classic();
			return locale;
		}

		// Values are separated by backslashes, and each is at most 16 characters through
		// toDecimalString: {1.5, 2} gives "1.5\2", and an empty vector gives an empty string.
		std::string joinDecimal(std::vector<double> const& values)
		{
			std::string text;
			for (std::size_t i = 0; i < values.size(); ++i)
			{
				if (i > 0)
					text += '\\';
				text += toDecimalString(values[i], 16);
			}
			return text;
		}

		// Integers are joined the same way, so {-3, 12} gives "-3\12".
		std::string joinIntegers(std::vector<int> const& values)
		{
			std::string text;
			for (std::size_t i = 0; i < values.size(); ++i)
			{
				if (i > 0)
					text += '\\';
				text += std::to_string(values[i]);
			}
			return text;
		}

		[[noreturn]] void throwInvalidVr(DcmTag const& tag) { throw value_error(tag, std::string("Invalid VR ") + tag.getVRName()); }

		/// Tags from pairs of 16-bit numbers (group, element, group, ...). DCMTK's 16-bit writer
		/// counts AT values in tags of two numbers each, so an odd last number is left out.
		OFCondition putTags(DcmItem& target, DcmTag const& tag, std::vector<Uint16> const& numbers)
		{
			// Five numbers give a count of 2, so only the first four are written, as two tags.
			return target.putAndInsertUint16Array(tag, numbers.data(), numbers.size() / 2, OFTrue);
		}

		char const* photometricTerm(PhotometricInterpretation value)
		{
			// Other has no term of its own and is written as MONOCHROME2; every enumerator
			// returns, so the empty string comes only from a value outside them.
			switch (value)
			{
				case PhotometricInterpretation::Other:
				case PhotometricInterpretation::Monochrome2:
					return "MONOCHROME2";
				case PhotometricInterpretation::Monochrome1:
					return "MONOCHROME1";
				case PhotometricInterpretation::PaletteColor:
					return "PALETTE COLOR";
				case PhotometricInterpretation::Rgb:
					return "RGB";
				case PhotometricInterpretation::YbrFull:
					return "YBR_FULL";
				case PhotometricInterpretation::YbrFull422:
					return "YBR_FULL_422";
			}
			return "";
		}

		char const* modalityTerm(int number)
		{
			// Indexed by the number that the reader's modalityNumber gives. 1 writes "XA",
			// although CR, DX and the other X-ray terms also read as 1. 5, negatives and 9 or more
			// write "OT".
			static char const* const terms[] = {"OT", "XA", "CT", "MR", "US", "OT", "NM", "OCT", "SEG"};
			if (number < 0 || number >= static_cast<int>(std::size(terms)))
				return "OT";
			return terms[number];
		}
	}

	// Writes x in the stream's general format with maxLength-1 significant digits; when that is
	// too long, the precision is lowered by the characters that carry no digit. For 1.0/3 and 16,
	// precision 15 gives "0.333333333333333", 17 characters; the leading "0." makes an overhead of
	// 2, and precision 14 gives 16 characters.
	std::string toDecimalString(double x, int maxLength)
	{
		if (maxLength < 1)
			return {};
		std::ostringstream stream;
		stream.imbue(classicLocale());
		stream.precision(maxLength - 1);
		stream << x;
		std::string text = stream.str();
		if (static_cast<int>(text.size()) <= maxLength)
			return text;

		// Characters that carry no significant digit: sign, leading zeros and point, the point that
		// follows the first digit, and the exponent part.
		std::size_t index = (!text.empty() && text[0] == '-') ? 1 : 0;
		bool sawPoint = false;
		while (index < text.size() && (text[index] == '0' || text[index] == '.' || text[index] == ','))
		{
			sawPoint = sawPoint || text[index] != '0';
			++index;
		}
		// Without a leading point, the point after the first digit still costs one character. For
		// -123.456789012345678 the sign and that point make 2, and precision 14 gives
		// "-123.45678901235", 16 characters.
		int overhead = static_cast<int>(index) + (sawPoint ? 0 : 1);
		std::size_t const exponent = text.find('e');
		if (exponent != std::string::npos)
			overhead += static_cast<int>(text.size() - exponent);

		if (overhead < maxLength)
		{
			stream.str(std::string());
			stream.precision(maxLength - overhead);
			stream << x;
			text = stream.str();
			if (static_cast<int>(text.size()) > maxLength)
				text.resize(static_cast<std::size_t>(maxLength));
			return text;
		}

		// Only for very short lengths: one digit and a plain exponent ("2e-300"), then more digits
		// when they still fit. Zero, infinities and NaN have no exponent to show.
		if (x == 0 || !std::isfinite(x))
			return {};
		// For 123456 and maxLength 3, the stream gives "1.2e+05", whose exponent part alone brings
		// the overhead to 5, so this path takes power 5 and mantissa 1.23456.
		int const power = static_cast<int>(std::floor(std::log10(std::fabs(x))));
		double const mantissa = std::pow(10.0, -power) * x;
		std::ostringstream shortStream;
		shortStream.imbue(classicLocale());
		shortStream.precision(1);
		// The exponent is written as a plain integer, giving "1e5", which is shorter than the
		// stream's "e+05" form.
		shortStream << mantissa << 'e' << power;
		text = shortStream.str();
		int const length = static_cast<int>(text.size());
		if (length > maxLength)
			return {};
		if (length == maxLength)
			return text;
		shortStream.str(std::string());
		// For maxLength 4, "1e5" leaves room, but precision 2 gives "1.2e5", five characters, so
		// "1e5" is kept.
		shortStream.precision(maxLength + 1 - length);
		shortStream << mantissa << 'e' << power;
		std::string longer = shortStream.str();
		return static_cast<int>(longer.size()) <= maxLength ? longer : text;
	}

	template <>
	void Element<std::string>::setValue(std::string value)
	{
		// The bytes go in as given, with their length; nothing here converts them or changes the
		// item's Specific Character Set.
		reportWrite(writeTarget().putAndInsertString(m_tag.tag(), value.c_str(), value.size(), OFTrue));
	}

	template <>
	void Element<QString>::setValue(QString value)
	{
		// Stored as UTF-8 bytes; the item's Specific Character Set is left as it is.
		QByteArray const bytes = value.toUtf8();
		reportWrite(writeTarget().putAndInsertString(m_tag.tag(), bytes.constData(), static_cast<Uint32>(bytes.size()), OFTrue));
	}

	template <>
	void Element<std::vector<std::string>>::setValue(std::vector<std::string> value)
	{
		// Joined with backslashes, so a string that itself holds a backslash comes back as several
		// values from the reader, which splits on it.
		std::string text;
		for (std::size_t i = 0; i < value.size(); ++i)
		{
			if (i > 0)
				text += '\\';
			text += value[i];
		}
		reportWrite(writeTarget().putAndInsertOFStringArray(m_tag.tag(), OFString(text.c_str(), text.size()), OFTrue));
	}

	template <>
	void Element<PhotometricInterpretation>::setValue(PhotometricInterpretation value)
	{
		reportWrite(writeTarget().putAndInsertString(m_tag.tag(), photometricTerm(value), OFTrue));
	}

	template <>
	void Element<Data::Modality>::setValue(Data::Modality value)
	{
		reportWrite(writeTarget().putAndInsertString(m_tag.tag(), modalityTerm(static_cast<int>(value)), OFTrue));
	}

	template <>
	void Element<bool>::setValue(bool value)
	{
		// Always written as a US value of 1 or 0, whatever VR the tag has; the reader takes any
		// nonzero 16-bit value as true.
		reportWrite(writeTarget().putAndInsertUint16(m_tag.tag(), value ? 1 : 0, 0, OFTrue));
	}

	template <>
	void Element<int>::setValue(int value)
	{
		DcmItem& target = writeTarget();
		switch (m_tag.getEVR())
		{
			case EVR_IS:
				reportWrite(target.putAndInsertOFStringArray(m_tag.tag(), std::to_string(value).c_str(), OFTrue));
				return;
			case EVR_SL:
				reportWrite(target.putAndInsertSint32(m_tag.tag(), value, 0, OFTrue));
				return;
			case EVR_SS:
				// Only the low 16 bits are kept: -2 becomes 0xFFFE, which SS reads back as -2.
				reportWrite(target.putAndInsertSint16(m_tag.tag(), static_cast<Sint16>(value & 0xFFFF), 0, OFTrue));
				return;
			case EVR_UL:
				// -1 is stored as 4294967295, which the int reader turns back into -1 bit for bit.
				reportWrite(target.putAndInsertUint32(m_tag.tag(), static_cast<Uint32>(value), 0, OFTrue));
				return;
			case EVR_OW:
			case EVR_US:
			case EVR_ox:
			case EVR_xs:
				// Values outside 16 bits wrap: 70000 is written as 4464.
				reportWrite(target.putAndInsertUint16(m_tag.tag(), static_cast<Uint16>(value & 0xFFFF), 0, OFTrue));
				return;
			default:
				throwInvalidVr(m_tag.tag());
		}
	}

	template <>
	void Element<double>::setValue(double value)
	{
		DcmItem& target = writeTarget();
		switch (m_tag.getEVR())
		{
			case EVR_DS:
				// DS text is limited to 16 characters through toDecimalString; the FL and OF case
				// below narrows the value to single precision.
				reportWrite(target.putAndInsertString(m_tag.tag(), toDecimalString(value, 16).c_str(), OFTrue));
				return;
			case EVR_FL:
			case EVR_OF:
				reportWrite(target.putAndInsertFloat32(m_tag.tag(), static_cast<Float32>(value), 0, OFTrue));
				return;
			case EVR_FD:
			case EVR_OD:
				reportWrite(target.putAndInsertFloat64(m_tag.tag(), value, 0, OFTrue));
				return;
			default:
				throwInvalidVr(m_tag.tag());
		}
	}

	template <>
	void Element<Eigen::Vector2d>::setValue(Eigen::Vector2d value)
	{
		DcmItem& target = writeTarget();
		switch (m_tag.getEVR())
		{
			case EVR_DS:
			case EVR_IS:
				// IS is formatted as decimals, like DS, so {2, 3} gives "2\3".
				reportWrite(target.putAndInsertOFStringArray(m_tag.tag(), joinDecimal({value[0], value[1]}).c_str(), OFTrue));
				return;
			case EVR_FL:
			case EVR_OF:
			{
				Float32 const values[2] = {static_cast<Float32>(value[0]), static_cast<Float32>(value[1])};
				reportWrite(target.putAndInsertFloat32Array(m_tag.tag(), values, 2, OFTrue));
				return;
			}
			case EVR_FD:
			{
				Float64 const values[2] = {value[0], value[1]};
				reportWrite(target.putAndInsertFloat64Array(m_tag.tag(), values, 2, OFTrue));
				return;
			}
			default:
				// Unlike the int and double writers, an unknown VR is reported here and nothing is
				// thrown.
				reportInvalidVr();
		}
	}

	template <>
	void Element<std::vector<double>>::setValue(std::vector<double> value)
	{
		DcmItem& target = writeTarget();
		switch (m_tag.getEVR())
		{
			case EVR_DS:
			case EVR_IS:
				reportWrite(target.putAndInsertOFStringArray(m_tag.tag(), joinDecimal(value).c_str(), OFTrue));
				return;
			case EVR_FD:
			case EVR_OD:
				reportWrite(target.putAndInsertFloat64Array(m_tag.tag(), value.data(), value.size(), OFTrue));
				return;
			case EVR_FL:
			case EVR_OF:
			{
				// Each value is narrowed to single precision.
				std::vector<Float32> const values(value.begin(), value.end());
				reportWrite(target.putAndInsertFloat32Array(m_tag.tag(), values.data(), values.size(), OFTrue));
				return;
			}
			default:
				reportInvalidVr();
		}
	}

	template <>
	void Element<std::vector<int>>::setValue(std::vector<int> value)
	{
		DcmItem& target = writeTarget();
		switch (m_tag.getEVR())
		{
			case EVR_IS:
				reportWrite(target.putAndInsertOFStringArray(m_tag.tag(), joinIntegers(value).c_str(), OFTrue));
				return;
			case EVR_OW:
			case EVR_US:
			case EVR_ox:
			case EVR_xs:
			{
				std::vector<Uint16> words;
				words.reserve(value.size());
				// Each value keeps only its low 16 bits, as in the single-value writer.
				for (int v : value)
					words.push_back(static_cast<Uint16>(v & 0xFFFF));
				reportWrite(target.putAndInsertUint16Array(m_tag.tag(), words.data(), words.size(), OFTrue));
				return;
			}
			case EVR_SS:
			{
				std::vector<Sint16> words;
				words.reserve(value.size());
				for (int v : value)
					words.push_back(static_cast<Sint16>(v & 0xFFFF));
				reportWrite(target.putAndInsertSint16Array(m_tag.tag(), words.data(), words.size(), OFTrue));
				return;
			}
			case EVR_UL:
			{
				// Negative values turn into their 32-bit unsigned form, so -1 is stored as
				// 4294967295.
				std::vector<Uint32> const words(value.begin(), value.end());
				reportWrite(target.putAndInsertUint32Array(m_tag.tag(), words.data(), words.size(), OFTrue));
				return;
			}
			case EVR_AT:
			{
				std::vector<Uint16> numbers;
				numbers.reserve(value.size());
				for (int v : value)
					numbers.push_back(static_cast<Uint16>(v & 0xFFFF));
				// Exactly two numbers make one tag key, so {0x0028, 0x0010} writes tag
				// (0028,0010); any other count goes through putTags, which writes only whole
				// pairs.
				if (numbers.size() == 2)
					reportWrite(target.putAndInsertTagKey(m_tag.tag(), DcmTagKey(numbers[0], numbers[1]), 0, OFTrue));
				else
					reportWrite(putTags(target, m_tag.tag(), numbers));
				return;
			}
			default:
				reportInvalidVr();
		}
	}

	template <>
	void Element<std::vector<unsigned short>>::setValue(std::vector<unsigned short> value)
	{
		DcmItem& target = writeTarget();
		switch (m_tag.getEVR())
		{
			case EVR_AT:
				reportWrite(putTags(target, m_tag.tag(), std::vector<Uint16>(value.begin(), value.end())));
				return;
			case EVR_OW:
			case EVR_US:
			case EVR_ox:
			case EVR_xs:
			case EVR_lt:
				reportWrite(target.putAndInsertUint16Array(m_tag.tag(), value.data(), value.size(), OFTrue));
				return;
			default:
				reportInvalidVr();
		}
	}

	template <>
	void Element<std::vector<unsigned char>>::setValue(std::vector<unsigned char> value)
	{
		// Only OB is written; any other VR is reported and the attribute is left untouched.
		if (m_tag.getEVR() != EVR_OB)
		{
			reportInvalidVr();
			return;
		}
		reportWrite(writeTarget().putAndInsertUint8Array(m_tag.tag(), value.data(), value.size(), OFTrue));
	}

	template <>
	void Element<DcmPixelData*>::setValue(DcmPixelData*)
	{
		// Nothing is written; the call only logs an error.
		logMessage(Log::Error, "", "Element<DcmPixelData*>::setValue is not implemented. Use DcmData::insert instead.");
	}
}
