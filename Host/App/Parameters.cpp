/*
 * Checks --set, --write-set and --tag assignments against an algorithm's own configuration, and
 * describes that configuration for help texts. Parameters are reached by "block/key" paths through
 * findPath and collect. Their attributes (keys, values, min, max, label, useroption) are read as
 * plain text by attribute and turned into message wording by choices, rangeText and allowedText.
 * checkAssignments and checkTagNames return the first refusal as one line. configureChecked runs
 * the algorithm's configure with the log sinks swapped for a capturing one, and restores them
 * before it replays or returns anything.
 */
#include "Parameters.h"

#include <Host/Core/Log.h>
#include <Host/Core/String.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace Tessaron::App
{
	namespace
	{
		using Kind = Properties::Kind;

		/// The parameter a "block/key" path names, or null.
		Properties::Param const* findPath(Properties const& root, std::string const& path)
		{
			// Every piece but the last names a sub-block, walked down from the root, and the last
			// piece names the parameter. For "a/b/key" this looks up sub-block a, then b inside
			// it, then key; a missing sub-block ends the walk with null.
			auto const pieces = String::split(path, "/", String::KeepEmpty);
			Properties const* block = &root;
			for (std::size_t i = 0; block && i + 1 < pieces.size(); ++i)
				block = block->subProperties(pieces[i]);
			return block ? block->findParam(pieces.back()) : nullptr;
		}

		/// Every parameter as (path, record), sub-blocks after the block's own, in order.
		void collect(Properties const& block, std::string const& prefix, std::vector<std::pair<std::string, Properties::Param const*>>& out)
		{
			// Only the top-level "location" is left out of listings and of the unknown-parameter
			// message; a sub-block parameter of that name keeps its non-empty prefix and is
			// listed.
			for (Properties::Param const& param : block.params())
				if (!(prefix.empty() && param.name == "location"))
					out.emplace_back(prefix + param.name, &param);
			// The recursion builds "outer/inner/" prefixes, so the listed paths are the same ones
			// findPath walks.
			for (Properties const* sub : block.subProperties())
				collect(*sub, prefix + sub->name() + "/", out);
		}

		std::string attribute(Properties::Param const& param, std::string const& key)
		{
			// The first attribute of that name wins; an absent one reads as empty, which every
			// caller takes as not given.
			for (auto const& [name, value] : param.attributes)
				if (name == key)
					return value;
			return {};
		}

		std::string kindName(Kind kind)
		{
			switch (kind)
			{
			case Kind::Bool: return "bool";
			case Kind::Int:
			case Kind::Int64: return "int";
			case Kind::UInt:
			case Kind::UInt64: return "unsigned int";
			case Kind::Double: return "number";
			case Kind::String: return "text";
			case Kind::IntList:
			case Kind::UInt64List:
			case Kind::ByteList: return "list of integers";
			case Kind::StringList: return "list of texts";
			case Kind::DoubleList: return "list of numbers";
			case Kind::Vector2: return "2 numbers";
			case Kind::Vector3: return "3 numbers";
			case Kind::Vector4: return "4 numbers";
			}
			// Reached only by a kind that no case names, so messages still get a noun.
			return "value";
		}

		template <typename T>
		bool readsAs(Properties::Value const& value)
		{
			// Reading into a default-made T that is then thrown away tells whether the text parses
			// as that type, with the same Properties::read that configure relies on.
			T t{};
			return Properties::read(value, t);
		}

		/// Whether the text reads as a value of the kind, as the algorithm's `configure` reads it.
		bool readsAs(Kind kind, std::string const& text)
		{
			Properties::Value const value(text);
			switch (kind)
			{
			case Kind::Bool: return readsAs<bool>(value);
			case Kind::Int: return readsAs<int>(value);
			case Kind::Int64: return readsAs<std::int64_t>(value);
			case Kind::UInt: return readsAs<unsigned>(value);
			case Kind::UInt64: return readsAs<std::uint64_t>(value);
			case Kind::Double: return readsAs<double>(value);
			default:
				// Texts take anything; lists are left to the algorithm.
				return true;
			}
		}

		/// The choices of a parameter with "keys": each key with its name from "values" (", "-separated).
		std::vector<std::pair<std::string, std::string>> choices(Properties::Param const& param)
		{
			std::vector<std::pair<std::string, std::string>> result;
			std::string const keys = attribute(param, "keys");
			if (keys.empty())
				return result;
			// Names pair with keys by position, and keys beyond the names get an empty name. Keys
			// "0,1,2" with values "Off, On" give (0,Off), (1,On), (2,"") after trimming.
			auto const names = String::split(attribute(param, "values"), ",", String::KeepEmpty);
			auto const list = String::split(keys, ",", String::KeepEmpty);
			for (std::size_t i = 0; i < list.size(); ++i)
				result.emplace_back(String::trimCopy(list[i]), i < names.size() ? String::trimCopy(names[i]) : std::string());
			return result;
		}

		std::string choicesText(std::vector<std::pair<std::string, std::string>> const& list)
		{
			std::string text;
			for (auto const& [key, name] : list)
				text += (text.empty() ? "" : ", ") + key + (name.empty() ? "" : " (" + name + ")");
			return text;
		}

		std::string rangeText(Properties::Param const& param)
		{
			std::string const min = attribute(param, "min");
			std::string const max = attribute(param, "max");
			// With min 1 and max 100 this gives "1 to 100"; with only min 1 it gives "at least 1";
			// with neither it gives an empty text, which callers read as no range.
			if (!min.empty() && !max.empty())
				return min + " to " + max;
			if (!min.empty())
				return "at least " + min;
			if (!max.empty())
				return "at most " + max;
			return {};
		}

		std::string valueText(Properties::Param const& param, Properties::Value const& value)
		{
			std::string const text = Properties::valueText(value);
			if (param.kind() == Kind::Bool)
				return text == "1" ? "true" : "false";
			// An empty string default is shown as "" so that its column is not left blank.
			if (param.kind() == Kind::String && text.empty())
				return "\"\"";
			return text;
		}

		/// What the value of one parameter may be, for the messages: "an int from 1 to 100".
		std::string allowedText(Properties::Param const& param)
		{
			auto const list = choices(param);
			// Choices take precedence over kind and range, since a value has to be one of the keys
			// anyway.
			if (!list.empty())
				return "one of " + choicesText(list);
			if (param.kind() == Kind::Bool)
				return "true or false";
			std::string const kind = kindName(param.kind());
			// The article comes from the first letter: "int" gives "an int" and "number" gives "a
			// number". kindName never returns an empty text, so front() is defined.
			std::string const text = (std::string("aeiou").find(kind.front()) == std::string::npos ? "a " : "an ") + kind;
			std::string const range = rangeText(param);
			return range.empty() ? text : text + " from " + range;
		}

		std::string lower(std::string text)
		{
			// The cast to unsigned char keeps tolower defined for bytes above 127.
			std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
			return text;
		}

		/// "gggg,eeee", optionally in parentheses, as a 32-bit tag key.
		std::optional<unsigned> tagKey(std::string const& text)
		{
			std::string t = String::trimCopy(text);
			// Parentheses are stripped only as a pair; a lone one leaves the text with the wrong
			// length or shape, and it is refused.
			if (t.size() >= 2 && t.front() == '(' && t.back() == ')')
				t = t.substr(1, t.size() - 2);
			unsigned group = 0;
			unsigned element = 0;
			char rest = 0;
			// The text must be exactly nine characters with the comma at index 4, and sscanf must
			// fill only the two numbers; a trailing character would make it return 3. "1234,ABCD"
			// gives 0x1234ABCD.
			if (t.size() != 9 || t[4] != ',' || std::sscanf(t.c_str(), "%4x,%4x%c", &group, &element, &rest) != 2)
				return std::nullopt;
			return (group << 16) | element;
		}

		/// Captures every log record while the algorithm configures itself.
		class CapturingSink : public Log::Sink
		{
		public:
			// Only stores records. configureChecked installs it as the sole sink while configure
			// runs.
			void write(Log::Record const& record) override { records.push_back(record); }
			std::vector<Log::Record> records;
		};
	}

	std::string checkAssignments(Properties const& configuration, std::string const& algorithmId, std::string const& command,
	                             std::string const& option, std::vector<Assignment> const& assignments)
	{
		for (auto const& [path, value] : assignments)
		{
			Properties::Param const* param = findPath(configuration, path);
			if (!param)
			{
				// The refusal lists every parameter path as collect gives it, so the user sees the
				// keys that are valid.
				std::vector<std::pair<std::string, Properties::Param const*>> all;
				collect(configuration, "", all);
				std::string names;
				for (auto const& entry : all)
					names += (names.empty() ? "" : ", ") + entry.first;
				return option + " " + path + "=" + value + ": " + algorithmId + " has no parameter " + path +
				       "; its parameters are " + names + " (see 'tessaron " + command + " --help')";
			}

			auto const list = choices(*param);
			std::string const trimmed = String::trimCopy(value);
			// The kind is checked on the untrimmed value and the choices on the trimmed one.
			bool fits = readsAs(param->kind(), value);
			if (fits && !list.empty())
				fits = std::any_of(list.begin(), list.end(), [&trimmed](auto const& choice) { return choice.first == trimmed; });
			// The range applies whenever min or max is given: the value is read as a double, and a
			// bound that does not read as a number is skipped. With min 1 and max 100, "150" fails
			// the max test.
			if (fits && (!attribute(*param, "min").empty() || !attribute(*param, "max").empty()))
			{
				double number = 0;
				double limit = 0;
				fits = Properties::read(Properties::Value(value), number);
				if (fits && Properties::read(Properties::Value(attribute(*param, "min")), limit))
					fits = number >= limit;
				if (fits && Properties::read(Properties::Value(attribute(*param, "max")), limit))
					fits = number <= limit;
			}
			// Returns at the first assignment that does not fit, so later ones are not checked.
			if (!fits)
				return option + " " + path + "=" + value + ": not allowed; " + path + " is " + allowedText(*param);
		}
		return {};
	}

	std::string checkTagNames(std::vector<Assignment> const& tags, std::string const& severalInstances)
	{
		// Keyword and tag of every attribute the writer keeps to itself: what describes the
		// pixel data, the object's class, number and placement, and what it makes per instance
		// or from the pixels (a user value would scramble them or change their meaning).
		static std::vector<std::pair<char const*, unsigned>> const writerOwned = {
		    {"Rows", 0x00280010u},
		    {"Columns", 0x00280011u},
		    {"PixelRepresentation", 0x00280103u},
		    {"NumberOfFrames", 0x00280008u},
		    {"SamplesPerPixel", 0x00280002u},
		    {"BitsAllocated", 0x00280100u},
		    {"BitsStored", 0x00280101u},
		    {"HighBit", 0x00280102u},
		    {"PhotometricInterpretation", 0x00280004u},
		    {"SpecificCharacterSet", 0x00080005u},
		    {"PixelData", 0x7FE00010u},
		    {"SOPClassUID", 0x00080016u},
		    {"InstanceNumber", 0x00200013u},
		    {"TransferSyntaxUID", 0x00020010u},
		    {"DataSetTrailingPadding", 0xFFFCFFFCu},
		    {"ImagePositionPatient", 0x00200032u},
		    {"ImageOrientationPatient", 0x00200037u},
		    {"PlanarConfiguration", 0x00280006u},
		    {"RescaleSlope", 0x00281053u},
		    {"RescaleIntercept", 0x00281052u},
		    {"RescaleType", 0x00281054u},
		    {"PixelSpacing", 0x00280030u},
		    {"MediaStorageSOPInstanceUID", 0x00020003u},
		    {"DimensionOrganizationUID", 0x00209164u},
		};
		// Names one instance: several written instances cannot share it.
		char const* const instanceKeyword = "SOPInstanceUID";
		unsigned const instanceTag = 0x00080018u;
		for (auto const& [path, value] : tags)
		{
			if (path.find('/') != std::string::npos)
				continue;    // inside a sequence item
			// A path that is not of the "gggg,eeee" form gives no key and can match only by
			// keyword.
			auto const key = tagKey(path);
			for (auto const& [keyword, tag] : writerOwned)
				if (path == keyword || (key && *key == tag))
				{
					// The refusal names every writer-owned keyword, not only the one that was hit.
					std::string list;
					for (auto const& entry : writerOwned)
						list += (list.empty() ? "" : ", ") + std::string(entry.first);
					return "--tag " + path + "=" + value + ": " + keyword +
					       " is set by the writer from the image and cannot be given (the writer sets " + list + ")";
				}
			// The instance attribute is refused only when the caller gives a reason why several
			// instances are written.
			if (!severalInstances.empty() && (path == instanceKeyword || (key && *key == instanceTag)))
				return "--tag " + path + "=" + value + ": " + instanceKeyword +
				       " names one instance and cannot be given when several are written (" + severalInstances + ")";
		}
		return {};
	}

	std::optional<std::string> configureChecked(Algorithm& algorithm, Properties const& configuration)
	{
		// The sinks are set aside so that a refusal is reported once, by the caller; messages of an
		// accepted configuration are logged afterwards in their order. Warnings and errors are
		// captured even below the chosen level, to have the reason at hand.
		std::vector<Log::Sink*> const sinks = Log::getSinks();
		// Every existing sink is taken out so that configure's messages reach only the capture;
		// the list is kept so they can be put back in the same order.
		for (Log::Sink* sink : sinks)
			Log::removeSink(sink);
		CapturingSink capture;
		Log::addSink(&capture);
		int const level = Log::g_globalLevel.load();
		// min keeps a level that is already below Warn, and otherwise lowers it to Warn so that
		// warnings and errors are captured.
		Log::g_globalLevel = std::min(level, static_cast<int>(Log::Warn));

		algorithm.configure(&configuration);

		// Level and sinks are restored before the replay below, so that replayed records reach the
		// real sinks and not the capture.
		Log::g_globalLevel = level;
		Log::removeSink(&capture);
		for (Log::Sink* sink : sinks)
			Log::addSink(sink);

		// A status of -1 after configure means the configuration was accepted, and the captured
		// records are replayed in their order.
		if (algorithm.status() == -1)
		{
			for (Log::Record const& record : capture.records)
				Log::log(record.level, record.category, record.message, record.file.c_str(), record.line);
			return std::nullopt;
		}
		// Searching from the end gives the last record at Error or above as the reason.
		for (auto it = capture.records.rbegin(); it != capture.records.rend(); ++it)
			if (it->level >= Log::Error)
				return it->message;
		// When no Error record was captured, only the status is reported.
		return "the algorithm refused its configuration (status " + std::to_string(algorithm.status()) + ")";
	}

	std::vector<std::string> dropParametersNotFor(Properties& configuration, char use)
	{
		std::vector<std::string> dropped;
		// Names are gathered first and removed after the loop, so that params() is not changed
		// while it is being walked.
		for (Properties::Param const& param : configuration.params())
		{
			std::string const uses = attribute(param, "useroption");
			// A parameter without "useroption" is kept for every use. useroption "r" with use 'w'
			// drops the parameter, while "rw" keeps it for both uses.
			if (!uses.empty() && uses.find(use) == std::string::npos)
				dropped.push_back(param.name);
		}
		for (std::string const& name : dropped)
			configuration.removeParam(name);
		// Sub-blocks are handled after the block's own parameters, and their dropped paths get the
		// sub-block's name as a prefix.
		for (Properties* sub : configuration.subProperties())
			for (std::string const& path : dropParametersNotFor(*sub, use))
				dropped.push_back(sub->name() + "/" + path);
		return dropped;
	}

	void describeParameters(std::ostream& out, Properties const& configuration, std::string const& indent)
	{
		std::vector<std::pair<std::string, Properties::Param const*>> all;
		collect(configuration, "", all);
		if (all.empty())
		{
			out << indent << "(no parameters)\n";
			return;
		}
		std::size_t width = 0;
		for (auto const& entry : all)
			width = std::max(width, entry.first.size());
		// The name column is as wide as the longest path but at most 40 characters; a longer path
		// pushes the rest of its line to the right.
		width = std::min<std::size_t>(width, 40);

		for (auto const& [path, param] : all)
		{
			std::ostringstream line;
			line << kindName(param->kind());
			if (param->defaultValue)
				line << ", default " << valueText(*param, *param->defaultValue);
			auto const list = choices(*param);
			std::string const range = rangeText(*param);
			// The range is shown only when there are no choices, since the choice lines already
			// say what is allowed.
			if (list.empty() && !range.empty())
				line << ", " << range;
			std::string const label = attribute(*param, "label");
			// The label is shown only when it says more than the path: a label "Threshold" beside
			// the path "threshold" is left out.
			if (!label.empty() && lower(label) != lower(path))
				line << "  (" << label << ")";

			out << indent << std::left << std::setw(static_cast<int>(width)) << path << "  " << line.str() << "\n";
			for (auto const& [key, name] : list)
				out << indent << std::string(width + 4, ' ') << std::setw(3) << key << " " << name << "\n";
		}
	}
}
