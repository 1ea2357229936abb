#include <Dicom/DicomLocationUtils.h>

#include <Dicom/DicomElement.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <exception>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		// A "file:" URL whose path does not start with "/" holds a relative path ("file:Data?recursive=1");
		// like a typed path it is read against the working folder, so that no reader sees it relative.
		Filesystem::Url relativeFileUrl(Filesystem::Url const& url)
		{
			Filesystem::Url absolute = Filesystem::Url::fromLocalFile(Filesystem::Path(url.path()));
			absolute.setQuery(url.query());
			absolute.setFragment(url.fragment());
			return absolute;
		}
	}

	Filesystem::Url parseUserInput(std::string const& text)
	{
		for (char const* prefix : {"file:/", "pacs://", "http://", "https://"})
			if (String::startsWith(text, prefix))
				return Filesystem::Url(text);
		if (String::startsWith(text, "file:"))
			return relativeFileUrl(Filesystem::Url(text));

		auto const question = text.rfind('?');
		if (question == std::string::npos)
			return Filesystem::Url::fromLocalFile(Filesystem::Path(text));
		Filesystem::Url url = Filesystem::Url::fromLocalFile(Filesystem::Path(text.substr(0, question)));
		url.setQuery(text.substr(question + 1));
		return url;
	}

	std::string checkDicomWebUrlWarnings(std::string const& address)
	{
		if (address.empty())
			return {};
		Filesystem::Url const url(address);
		if (url.scheme() != "http" && url.scheme() != "https")
			return "The url should have a http or https scheme";
		// The pattern "/studies(/.*(/series)?)?" searched anywhere: its optional tail never changes
		// whether it matches, so any path containing "/studies" is an endpoint.
		if (url.path().find("/studies") != std::string::npos)
			return "The url seems to point to the /studies endpoint. This most likely won't work and the root URL of the "
			       "DICOMweb server should be used (e.g. without /studies)";
		return {};
	}

	UrlQueries parseUrlQueries(Filesystem::Url const& url)
	{
		UrlQueries result;
		auto const first = url.subquery(0);
		if (!first)
			return result;
		if (first->hasKey())
		{
			if (auto const series = url.findSubquery("series"))
				result.seriesInstanceUID = series->value();
			if (auto const study = url.findSubquery("study"))
				result.studyInstanceUID = study->value();
		}
		else
			result.seriesInstanceUID = first->value();
		result.sopInstanceUID = url.fragment();
		return result;
	}

	std::optional<std::string> queryElement(DcmItem& item, TagProxy tag)
	{
		try
		{
			return Element<std::string>(item, DcmTag(tag.group, tag.element), ElementBase::Conditional, false).value();
		}
		catch (std::exception const&)
		{
			return std::nullopt;
		}
	}

	std::optional<std::string> queryElement(DcmDataset& dataset, TagProxy tag)
	{
		return queryElement(static_cast<DcmItem&>(dataset), tag);
	}
}
