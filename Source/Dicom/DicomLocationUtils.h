#pragma once

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>

#include <optional>
#include <string>

class DcmDataset;
class DcmItem;

namespace Tessaron::Dicom::Utils
{
	/// What a location URL names; each text is empty when not given.
	struct UrlQueries
	{
		std::string studyInstanceUID;   ///< query item "study"
		std::string seriesInstanceUID;  ///< query item "series", or the first query item when it has no key
		std::string sopInstanceUID;     ///< the fragment, read only when the URL has a query

		bool operator==(UrlQueries const& other) const
		{
			return seriesInstanceUID == other.seriesInstanceUID && studyInstanceUID == other.studyInstanceUID &&
			       sopInstanceUID == other.sopInstanceUID;
		}
		bool operator!=(UrlQueries const& other) const { return !(*this == other); }
	};

	/// Turns typed text into a location URL. Texts starting with "file:/", "pacs://", "http://" or
	/// "https://" (case-sensitive) are parsed as URLs; any other "file:" URL holds a relative path
	/// ("file:Data?recursive=1"), made absolute against the working folder like a typed path (its
	/// path percent-decoded, its query and fragment kept). Anything else is a local path made
	/// absolute, where the text after the LAST "?" becomes the query ("/a?b?c" is the path "/a?b"
	/// with the query "c"). Never refuses a text; whether the location exists is the loader's business.
	Filesystem::Url parseUserInput(std::string const& text);

	/// A warning about an address meant as a DICOMweb service root, or "" when it looks usable:
	/// it must have the scheme http or https, and a path containing "/studies" most likely names
	/// an endpoint instead of the root. The empty address gives "".
	std::string checkDicomWebUrlWarnings(std::string const& address);

	/// The study, series and instance UIDs a location URL names (see `UrlQueries`). A URL without
	/// query items gives three empty texts, its fragment included. Never fails.
	UrlQueries parseUrlQueries(Filesystem::Url const& url);

	/// The first value of the attribute as UTF-8 text, or nothing when it is absent or unreadable.
	/// Only the item itself is searched, not nested items. Reading text may convert the whole item
	/// to UTF-8 in place (see Element<std::string>).
	std::optional<std::string> queryElement(DcmItem& item, TagProxy tag);
	std::optional<std::string> queryElement(DcmDataset& dataset, TagProxy tag);
}
