// Japanese text in the ISO 2022 sets "ISO 2022 IR 13", "ISO 2022 IR 87" and "ISO 2022 IR 159",
// which the iconv-based DCMTK cannot convert: decoded here and turned into UTF-8.

#pragma once

#include <string>
#include <string_view>

class DcmItem;

namespace Tessaron::Dicom
{
	/// True when the item's own Specific Character Set names one of the Japanese ISO 2022 sets.
	bool declaresIso2022Japanese(DcmItem& item);

	/// True when the item or any nested item declares a Japanese ISO 2022 set.
	bool holdsIso2022Japanese(DcmItem& item);

	struct JapaneseConversion
	{
		bool converted = false;     ///< some item declared a Japanese set and now declares "ISO_IR 192"
		bool unconvertible = false; ///< some value could not be decoded and keeps its bytes as stored
	};

	/// Converts the text of every item (the item itself and nested ones) that declares, or inherits,
	/// a Japanese ISO 2022 set to UTF-8; those declaring it declare "ISO_IR 192" afterwards (the top
	/// item too when it inherits nothing else). Items with another set of their own are left alone.
	JapaneseConversion convertIso2022JapaneseToUtf8(DcmItem& item);

	/// Decodes one value stored under the Specific Character Set `charset` (its terms separated by
	/// "\"); `ok` becomes false when a byte or escape sequence cannot be decoded.
	std::string decodeIso2022Japanese(std::string_view value, std::string_view charset, bool& ok);
}
