/*
 * Converts a DICOM JSON object into a DCMTK item one member at a time. Each key is split into
 * group and element, and its upper-cased "vr" picks a branch in convertMember. That branch reads
 * "Value" and inserts one element, replacing any element with the same tag. Numeric VRs go through
 * convertValue, which chooses scalar, array or empty insertion, while string-like VRs are joined
 * into one backslash-separated text. Each member's exceptions and bad conditions are caught and
 * logged in convertJsonToDcmItem, so the members before and after it still convert.
 */
#include <Dicom/DicomJson.h>

#include <Dicom/DicomLog.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessaron::Dicom::WebDetail
{
	namespace
	{
		char const* const category = "DicomWeb";

		using Json = nlohmann::json;

		// Backslash is the DICOM value delimiter, so ["A","B"] becomes "A\B" for a two-valued
		// element.
		std::string joinValues(std::vector<std::string> const& texts) { return String::join(texts, "\\"); }

		/// Reads every entry of "Value" as T and hands one value, all values or none to the insertion.
		template <class T>
		OFCondition convertValue(Json const& attribute, std::function<T(std::string const&)> const& parse,
		                         std::function<OFCondition(T)> const& one,
		                         std::function<OFCondition(std::vector<T> const&)> const& many,
		                         std::function<OFCondition()> const& none)
		{
			// A non-object attribute, or one without "Value", gets an empty element rather than an
			// error.
			if (!attribute.is_object() || !attribute.contains("Value"))
				return none();
			std::vector<T> values;
			for (Json const& entry : attribute.at("Value"))
			{
				// When a parser is given, string entries go through it (DS and IS may arrive as
				// JSON strings). Other entries use get<T>, which throws a json exception for an
				// incompatible entry such as null; convertJsonToDcmItem catches it.
				if (parse && entry.is_string())
					values.push_back(parse(entry.get_ref<std::string const&>()));
				else
					values.push_back(entry.get<T>());
			}
			if (values.empty())
				return none();
			// For example, [1.5] goes to putAndInsertFloat64, while [1.5, 2.5] goes to the array
			// insertion with a count of 2.
			if (values.size() == 1)
				return one(values.front());
			return many(values);
		}

		/// The texts of "Value"; every entry must be a JSON string.
		std::vector<std::string> stringEntries(Json const& attribute)
		{
			std::vector<std::string> texts;
			if (attribute.contains("Value"))
				for (Json const& entry : attribute.at("Value"))
					texts.push_back(entry.get<std::string>());
			return texts;
		}

		DcmTagKey tagFromText(std::string const& text)
		{
			auto const isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
			// Length and digits are checked before stoul, because stoul on the half "001G" would
			// parse a prefix and return 1 instead of failing.
			if (text.size() != 8 || !std::all_of(text.begin(), text.end(), isHex))
				throw std::invalid_argument("'" + text + "' is not a tag of eight hexadecimal digits");
			// The first four digits are the group and the last four the element: "00100010" gives
			// (0010,0010).
			return DcmTagKey(static_cast<Uint16>(std::stoul(text.substr(0, 4), nullptr, 16)),
			                 static_cast<Uint16>(std::stoul(text.substr(4, 4), nullptr, 16)));
		}

		std::string personName(Json const& entry)
		{
			// A plain string is used as is. An object's groups are joined with "=", and the
			// ideographic slot is kept whenever phonetic follows, so Alphabetic "A^B" with only
			// Phonetic "a^b" gives "A^B==a^b". Alphabetic alone gets no trailing "=".
			if (entry.is_string())
				return entry.get<std::string>();
			// Other entry types become an empty name, which keeps the value's position in the
			// backslash-joined list.
			if (!entry.is_object())
				return std::string();
			auto const group = [&](char const* name) {
				return entry.contains(name) ? entry.at(name).get<std::string>() : std::string();
			};
			std::string const alphabetic = group("Alphabetic");
			std::string const ideographic = group("Ideographic");
			std::string const phonetic = group("Phonetic");
			std::string name = alphabetic;
			if (!ideographic.empty() || !phonetic.empty())
				name += "=" + ideographic;
			if (!phonetic.empty())
				name += "=" + phonetic;
			return name;
		}

		OFCondition convertMember(DcmItem& item, DcmTagKey const& key, std::string vr, Json const& attribute,
		                          std::string const& keyText)
		{
			DcmTag const tag(key);
			// A missing or empty "Value" still puts the attribute into the item, as an element
			// without a value.
			auto const empty = [&]() { return item.insertEmptyElement(tag, OFTrue); };
			auto const putText = [&](std::string const& text) { return item.putAndInsertOFStringArray(tag, text.c_str(), OFTrue); };

			static char const* const stringVrs[] = {"AE", "AS", "CS", "DA", "DT", "LO", "LT", "SH", "ST", "TM", "UC", "UI", "UR", "UT"};
			// Every one of these VRs is read as JSON strings and stored as one joined text. A
			// non-string entry makes get<std::string> throw, and the caller logs it as invalid
			// json.
			if (std::find(std::begin(stringVrs), std::end(stringVrs), vr) != std::end(stringVrs))
			{
				std::vector<std::string> const texts = stringEntries(attribute);
				if (texts.empty())
					return empty();
				return putText(joinValues(texts));
			}
			if (vr == "AT")
			{
				// All tag texts are parsed before anything is inserted, so one bad entry throws
				// invalid_argument and inserts nothing.
				std::vector<std::string> const texts = stringEntries(attribute);
				if (texts.empty())
					return empty();
				std::vector<DcmTagKey> keys;
				for (std::string const& text : texts)
					keys.push_back(tagFromText(text));
				// A JSON vr of AT on a tag whose dictionary VR is not AT is refused with
				// EC_IllegalCall, and no DcmAttributeTag of the wrong kind is built.
				if (tag.getEVR() != EVR_AT)
					return EC_IllegalCall;
				// The item owns the element only once insert succeeds. On any failure it is
				// deleted here, so it is neither leaked nor owned twice.
				auto* element = new DcmAttributeTag(tag);
				OFCondition result = EC_Normal;
				for (std::size_t i = 0; i < keys.size() && result.good(); ++i)
					result = element->putTagVal(keys[i], static_cast<unsigned long>(i));
				if (result.good())
					result = item.insert(element, OFTrue);
				if (result.bad())
					delete element;
				return result;
			}
			if (vr == "FL")
				return convertValue<float>(
				    attribute, {}, [&](float v) { return item.putAndInsertFloat32(tag, v, 0, OFTrue); },
				    [&](std::vector<float> const& v) { return item.putAndInsertFloat32Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue); },
				    empty);
			if (vr == "FD")
				return convertValue<double>(
				    attribute, {}, [&](double v) { return item.putAndInsertFloat64(tag, v, 0, OFTrue); },
				    [&](std::vector<double> const& v) { return item.putAndInsertFloat64Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue); },
				    empty);
			if (vr == "SL")
				return convertValue<int>(
				    attribute, {}, [&](int v) { return item.putAndInsertSint32(tag, v, 0, OFTrue); },
				    [&](std::vector<int> const& v) {
					    // DCMTK has no array insertion for SL: insert the first value, then add the others.
					    OFCondition result = item.putAndInsertSint32(tag, v.front(), 0, OFTrue);
					    // The element created by the first put is looked up again to append
					    // positions 1 onward.
					    DcmElement* element = nullptr;
					    if (result.good())
						    result = item.findAndGetElement(key, element);
					    for (std::size_t i = 1; i < v.size() && result.good(); ++i)
						    result = element->putSint32(v[i], static_cast<unsigned long>(i));
					    // remove hands ownership back to the caller, so delete frees it and no
					    // partly filled array stays in the item.
					    if (result.bad())
						    delete item.remove(key);
					    return result;
				    },
				    empty);
			if (vr == "SS")
				return convertValue<short>(
				    attribute, {}, [&](short v) { return item.putAndInsertSint16(tag, v, 0, OFTrue); },
				    [&](std::vector<short> const& v) { return item.putAndInsertSint16Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue); },
				    empty);
			if (vr == "UL")
				return convertValue<unsigned int>(
				    attribute, {}, [&](unsigned int v) { return item.putAndInsertUint32(tag, v, 0, OFTrue); },
				    [&](std::vector<unsigned int> const& v) {
					    // Copied because unsigned int need not be the same type as the Uint32 that
					    // DCMTK's array insertion takes.
					    std::vector<Uint32> values(v.begin(), v.end());
					    return item.putAndInsertUint32Array(tag, values.data(), static_cast<unsigned long>(values.size()), OFTrue);
				    },
				    empty);
			if (vr == "US")
				return convertValue<unsigned short>(
				    attribute, {}, [&](unsigned short v) { return item.putAndInsertUint16(tag, v, 0, OFTrue); },
				    [&](std::vector<unsigned short> const& v) { return item.putAndInsertUint16Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue); },
				    empty);
			// stod throws on text such as "abc", and the caller catches it. Values are written
			// fixed with six decimals, so 1.5 becomes "1.500000".
			if (vr == "DS")
				return convertValue<double>(
				    attribute, [](std::string const& text) { return std::stod(text); },
				    [&](double v) { return putText(fmt::format("{:f}", v)); },
				    [&](std::vector<double> const& v) {
					    std::string text;
					    for (double value : v)
						    text += fmt::format("{:f}", value) + "\\";
					    // Drops the separator after the last value. The list is never empty here,
					    // because convertValue sends an empty list to the empty insertion.
					    text.pop_back();
					    return putText(text);
				    },
				    empty);
			if (vr == "IS")
				return convertValue<int>(
				    attribute, [](std::string const& text) { return std::stoi(text, nullptr, 10); },
				    [&](int v) { return putText(std::to_string(v)); },
				    [&](std::vector<int> const& v) {
					    std::vector<std::string> texts;
					    for (int value : v)
						    texts.push_back(std::to_string(value));
					    return putText(joinValues(texts));
				    },
				    empty);
			if (vr == "PN")
			{
				// An empty "Value" array also reaches the check after the loop, and it gives an
				// empty element.
				if (!attribute.contains("Value"))
					return empty();
				std::vector<std::string> names;
				for (Json const& entry : attribute.at("Value"))
					names.push_back(personName(entry));
				if (names.empty())
					return empty();
				return putText(joinValues(names));
			}
			// Sequences insert nothing and log nothing, so the member is simply absent from the
			// item.
			if (vr == "SQ")
				return EC_Normal;
			// Returns EC_Normal after logging, so the caller does not add a second message for the
			// same member.
			logMessage(Log::Error, category, "Unsupported VR " + vr + " for tag " + keyText);
			return EC_Normal;
		}
	}

	DcmItem convertJsonToDcmItem(nlohmann::json const& object)
	{
		DcmItem item;
		for (auto const& member : object.items())
		{
			std::string const key = member.key();
			// Only the length is checked here. stoul checks the digits below and throws
			// std::invalid_argument when a half starts with a non-hex character.
			if (key.size() != 8)
			{
				logMessage(Log::Error, category, "'" + key + "' is not a valid DICOM tag, ignoring.");
				continue;
			}
			try
			{
				auto const group = static_cast<Uint16>(std::stoul(key.substr(0, 4), nullptr, 16));
				auto const element = static_cast<Uint16>(std::stoul(key.substr(4, 4), nullptr, 16));
				Json const& attribute = member.value();
				// A missing "vr" makes at throw out_of_range, and a non-string one makes get throw
				// type_error; both are json exceptions, logged as invalid json for this key.
				std::string vr = attribute.at("vr").get<std::string>();
				// Upper-cased, so "fd" reaches the FD branch.
				String::toUpper(vr);
				OFCondition const result = convertMember(item, DcmTagKey(group, element), vr, attribute, key);
				// The error is logged with DCMTK's text; members converted before it stay in the
				// item.
				if (result.bad())
					logMessage(Log::Error, category, "Could not convert '" + key + "': " + result.text());
			}
			catch (nlohmann::json::exception const& e)
			{
				logMessage(Log::Error, category, "Invalid json for tag " + key + ": " + e.what());
			}
			catch (std::exception const& e)
			{
				// Reached by the standard exceptions thrown by stoul, stoi, stod and tagFromText.
				// json exceptions also derive from std::exception, so the handler above must come
				// first.
				logMessage(Log::Error, category, "'" + key + "' contains invalid characters fro a DICOM tag, ignoring: " + e.what());
			}
		}

		// The answer as it came holds the patient's data: it is shown only while nothing is de-identified.
		if (logAccepts(Log::Trace, category) && DicomPluginSettings().anonymisePatients.value() == AnonymizationProfile::None)
		{
			std::ostringstream text;
			item.print(text, 0, 0, nullptr, nullptr);
			logMessage(Log::Trace, category, text.str());
		}
		// Runs after every member is inserted, so it can use a Specific Character Set that the
		// JSON carried.
		item.convertToUTF8();
		return item;
	}
}
