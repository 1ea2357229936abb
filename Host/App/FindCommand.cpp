/*
 * Runs the find command. After checking its words and the location's scheme, it runs the DICOM
 * find algorithm once, with Ctrl-C watched by Interrupts and Error log lines held by ErrorLines.
 * The Listing block read back from the algorithm's configuration nests Patient, Study and Series
 * sub-blocks. levelJson turns it into a JSON tree, printed as JSON or as indented text lines.
 */
#include "ErrorLines.h"
#include "JsonOutput.h"
#include "LoadCommand.h"

#include <Host/Core/Properties.h>
#include <Host/Core/String.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace Tessaron::App
{
	namespace
	{
		using Json = nlohmann::ordered_json;

		// Made through the factory registry by this id; when no loaded plugin provides it, runFind
		// ends with exit 1 before anything is configured.
		char const* const findAlgorithm = "DICOM.DicomFindAlgorithm";

		/// The listing's values that are numbers (Integer Strings); the others are texts.
		bool isNumberAttribute(std::string const& keyword)
		{
			return keyword == "SeriesNumber" || keyword == "NumberOfStudyRelatedSeries" || keyword == "NumberOfStudyRelatedInstances" ||
			       keyword == "NumberOfSeriesRelatedInstances";
		}

		/// An Integer String as a JSON number; null when the source gave none, and the text itself
		/// when it is not an integer (a peer's malformed value stays visible).
		Json integerJson(std::string const& text)
		{
			// Blank or empty text gives null. Spaces are trimmed on both sides because a trailing
			// blank would fail the end check: " 12 " gives 12 and "12a" gives the text "12a".
			// errno is cleared first, so only this call's overflow (ERANGE) keeps a value as text.
			std::size_t const first = text.find_first_not_of(' ');
			if (first == std::string::npos)
				return nullptr;
			std::string const trimmed = text.substr(first, text.find_last_not_of(' ') - first + 1);
			char* end = nullptr;
			errno = 0;
			long long const value = std::strtoll(trimmed.c_str(), &end, 10);
			if (errno != 0 || end == trimmed.c_str() || *end != '\0')
				return trimmed;
			return value;
		}

		/// The blocks of one level of the listing as JSON objects: counts and numbers as JSON
		/// numbers, the other parameters as texts, the next level under `childKey`.
		Json levelJson(Properties const& parent, char const* block, char const* childBlock, char const* childKey,
		               char const* grandchildBlock, char const* grandchildKey)
		{
			Json list = Json::array();
			// Each recursion shifts the block names down a level. The call from runFind thus
			// builds three levels: patients under "studies", studies under "series", and series
			// with no child key because childBlock is then null.
			for (Properties const* entry : parent.subPropertiesAll(block))
			{
				Json object = Json::object();
				for (auto const& name : entry->paramNames())
					object[name] = isNumberAttribute(name) ? integerJson(entry->paramText(name)) : Json(entry->paramText(name));
				if (childBlock)
					object[childKey] = levelJson(*entry, childBlock, grandchildBlock, grandchildKey, nullptr, nullptr);
				list.push_back(object);
			}
			return list;
		}

		std::string counted(std::size_t n, char const* singular, char const* plural)
		{
			return std::to_string(n) + " " + (n == 1 ? singular : plural);
		}

		/// A value of the listing as text: numbers in decimal, nothing for null.
		std::string text(Json const& object, char const* key)
		{
			// A number comes back through dump, so 12 prints as "12". A missing key and null both
			// give "", which makes part and instances print nothing.
			auto const it = object.find(key);
			if (it == object.end() || it->is_null())
				return {};
			return it->is_string() ? it->get<std::string>() : it->dump();
		}

		/// " label value" when the value is not empty.
		std::string part(Json const& object, char const* key, std::string const& label = std::string())
		{
			std::string const value = text(object, key);
			return value.empty() ? std::string() : " " + label + value;
		}

		std::string quoted(Json const& object, char const* key)
		{
			// value() expects a string; the keys passed here are descriptions, which levelJson
			// always stores as texts.
			std::string const value = object.value(key, std::string());
			return value.empty() ? std::string() : " \"" + value + "\"";
		}

		std::string instances(Json const& object, char const* key)
		{
			std::string const value = text(object, key);
			return value.empty() ? std::string() : ", " + value + (value == "1" ? " instance" : " instances");
		}

		void printText(std::ostream& out, std::string const& location, Json const& patients)
		{
			std::size_t studies = 0, series = 0;
			// The const reads of "studies" and "series" rely on levelJson setting both keys on
			// every patient and study. This first pass only counts, for a header such as "Found 1
			// patient, 2 studies, 3 series at X".
			for (auto const& patient : patients)
				for (auto const& study : patient["studies"])
				{
					++studies;
					series += study["series"].size();
				}
			out << "Found " << counted(patients.size(), "patient", "patients") << ", " << counted(studies, "study", "studies") << ", "
			    << counted(series, "series", "series") << " at " << location << "\n";
			for (auto const& patient : patients)
			{
				out << "Patient \"" << patient.value("PatientName", std::string()) << "\"" << part(patient, "PatientID", "ID ") << "\n";
				for (auto const& study : patient["studies"])
				{
					out << "  Study " << study.value("StudyInstanceUID", std::string()) << part(study, "StudyDate")
					    << quoted(study, "StudyDescription") << part(study, "ModalitiesInStudy");
					std::string const seriesCount = text(study, "NumberOfStudyRelatedSeries");
					if (!seriesCount.empty())
						out << ", " << seriesCount << " series";
					out << instances(study, "NumberOfStudyRelatedInstances") << "\n";
					for (auto const& s : study["series"])
						out << "    Series " << s.value("SeriesInstanceUID", std::string()) << part(s, "SeriesNumber", "number ")
						    << part(s, "Modality") << part(s, "SeriesDate") << quoted(s, "SeriesDescription")
						    << instances(s, "NumberOfSeriesRelatedInstances") << "\n";
				}
			}
		}
	}

	int runFind(CommandContext& context, std::vector<std::string> const& arguments)
	{
		std::string location;
		bool json = false;
		for (auto const& word : arguments)
		{
			// --json may stand anywhere. A lone "-" has size 1 and is taken as the location, not
			// as an option.
			if (word == "--json")
				json = true;
			else if (word.size() > 1 && word[0] == '-')
			{
				context.err << "tessaron find: unknown option " << word << " (find takes LOCATION and --json)\n";
				return ExitUsage;
			}
			else if (location.empty())
				location = word;
			else
			{
				context.err << "tessaron find: unexpected argument " << word << " (find takes one LOCATION)\n";
				return ExitUsage;
			}
		}
		if (location.empty())
		{
			context.err << "tessaron find: no location given (a file, a folder, a DICOMDIR, pacs://host:port/AETITLE or a DICOMweb URL)\n";
			return ExitUsage;
		}
		// Any other "scheme://" would be taken for a relative path and fail as a missing file.
		auto const colon = location.find("://");
		std::string const scheme = colon == std::string::npos ? std::string() : location.substr(0, colon);
		if (!scheme.empty() && scheme != "pacs" && scheme != "http" && scheme != "https" && scheme != "file")
		{
			context.err << "tessaron find: cannot list " << shownLocation(location)
			            << ": give a file, a folder, a DICOMDIR, pacs://host:port/AETITLE or a DICOMweb URL (http:// or https://)\n";
			return ExitUsage;
		}

		std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(findAlgorithm, DataList());
		if (!algorithm)
		{
			context.err << "tessaron find: no algorithm " << findAlgorithm << " (is the DICOM plugin loaded? see 'tessaron algorithms')\n";
			return ExitFailure;
		}
		Properties configuration;
		configuration.setParam("location", location);
		algorithm->configure(&configuration);
		Interrupts interrupts;
		// held must exist before compute so that every Error line the algorithm logs is kept off
		// the terminal and can be told once below.
		ErrorLines held;
		bool const heard = interrupts.compute(*algorithm);
		int const status = algorithm->status();
		Properties result;
		algorithm->configuration(&result);
		algorithm.reset();

		Properties const* listing = result.subProperties("Listing");
		std::vector<std::string> errors;
		// The errors list is read only for a failed run; on success every held line is shown in
		// full.
		if (listing && status != 0)
			listing->param("errors", errors);
		// The reasons the listing failed are told once, on the closing line.
		held.show(context.err, errors);
		// A true result from compute or status 8 both end as cancelled with exit 8, before the
		// status is examined for failure.
		if (heard || status == 8)
		{
			context.err << "tessaron find: cancelled\n";
			return 8;
		}
		// A status of 0 without a Listing block is also a failure, exit 1; only status 2 maps to
		// wrong usage.
		if (status != 0 || !listing)
		{
			if (status == 2)
			{
				context.err << "tessaron find: " << (errors.empty() ? "cannot list " + location : String::join(errors, "; ")) << "\n";
				return ExitUsage;
			}
			context.err << "tessaron find: could not list " << shownLocation(location) << (errors.empty() ? "" : ": " + String::join(errors, "; ")) << "\n";
			return ExitFailure;
		}

		Json const patients = levelJson(*listing, "Patient", "Study", "studies", "Series", "series");
		if (json)
		{
			Json out;
			out["location"] = shownLocation(location);
			out["patients"] = patients;
			printJson(context, "find", out);
		}
		else
			printText(context.out, shownLocation(location), patients);
		// Out before the Ctrl-C handler goes, so that no Ctrl-C cuts the listing.
		context.out.flush();
		// When came() reports a Ctrl-C, the listing has already been printed in full and the exit
		// code stays 0; only a line from tooLateLine is added.
		if (interrupts.came())
			context.err << tooLateLine("find", "the listing of " + shownLocation(location));
		return ExitSuccess;
	}
}
