#include <Host/Core/Filesystem.h>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace Tessaron;
using Filesystem::Url;

namespace
{
	struct Parts
	{
		std::string scheme, user, password, host;
		int port;
		std::string path;
		std::vector<std::pair<std::string, std::string>> subqueries;
		std::string fragment;

		bool operator==(Parts const& o) const
		{
			return scheme == o.scheme && user == o.user && password == o.password && host == o.host && port == o.port && path == o.path &&
				   subqueries == o.subqueries && fragment == o.fragment;
		}
	};

	Parts partsOf(Url const& url)
	{
		Parts p{url.scheme(), url.user(), url.password(), url.host(), url.portNumber(), url.path(), {}, url.fragment()};
		for (auto const& item : url.subqueries())
			p.subqueries.emplace_back(item.key(), item.value());
		return p;
	}

	Url pacsUrl(std::string const& study, std::string const& series, std::string const& instance, bool cget)
	{
		Url url("pacs", "127.0.0.1:104", "ARCHIVE", "", "");
		url.setFragment(instance);
		url.appendSubquery(Url::Subquery("study", study));
		url.appendSubquery(Url::Subquery(std::string("series"), series));
		if (cget)
			url.appendSubquery(Url::Subquery("cget-retrieve", "1"));
		return url;
	}
}

TEST(Url, PartsRoundTripThroughText)
{
	struct Case
	{
		Url url;
		std::string text;
	};
	Case const cases[] = {
		{pacsUrl("1.2.840.1", "1.2.840.1.2", "1.2.840.1.2.3", false), "pacs://127.0.0.1:104/ARCHIVE?study=1.2.840.1&series=1.2.840.1.2#1.2.840.1.2.3"},
		{pacsUrl("", "", "", false), "pacs://127.0.0.1:104/ARCHIVE?study=&series="},
		{pacsUrl("1.2", "3.4", "5.6", true), "pacs://127.0.0.1:104/ARCHIVE?study=1.2&series=3.4&cget-retrieve=1#5.6"},
		{Url::fromLocalFile("/tmp/folder with blanks/IM 1.dcm"), "file:///tmp/folder%20with%20blanks/IM%201.dcm"},
		{Url::fromLocalFile("/data/a?b#c%d"), "file:///data/a%3Fb%23c%25d"},
		{Url("https://user:secret@example.org:8443/dicomweb/studies?limit=5#top"), "https://user:secret@example.org:8443/dicomweb/studies?limit=5#top"},
		{Url("http://[::1]:8042/dicom-web"), "http://[::1]:8042/dicom-web"},
	};
	for (auto const& c : cases)
	{
		EXPECT_EQ(c.url.string(), c.text);
		Url const reparsed(c.url.string());
		EXPECT_EQ(partsOf(reparsed), partsOf(c.url)) << c.text;
		EXPECT_EQ(reparsed.string(), c.text);
	}
}

TEST(Url, LocalPathsComeBackUnchanged)
{
	for (std::string path : {"/tmp/folder with blanks/IM 1.dcm", "/data/a?b", "/x/100%/ü#1", "/"})
	{
		Url const url = Url::fromLocalFile(path);
		EXPECT_EQ(url.scheme(), "file");
		EXPECT_EQ(Url(url.string()).toLocalFile(), path);
	}
	EXPECT_EQ(Url("pacs://h:1/AE").toLocalFile(), "");
}

TEST(Url, SubqueriesWithAndWithoutKeys)
{
	Url const url("pacs://host/AE?3.4&study=1.2&study=9&cget-retrieve=true#5.6");
	ASSERT_TRUE(url.subquery(0));
	EXPECT_FALSE(url.subquery(0)->hasKey());
	EXPECT_EQ(url.subquery(0)->value(), "3.4");
	EXPECT_EQ(url.subquery(1)->key(), "study");
	EXPECT_FALSE(url.subquery(4));
	ASSERT_TRUE(url.findSubquery("study"));
	EXPECT_EQ(url.findSubquery("study")->value(), "1.2");    // the first match
	EXPECT_EQ(url.findSubquery("cget-retrieve")->value(), "true");
	EXPECT_FALSE(url.findSubquery("series"));
	EXPECT_FALSE(url.findSubquery("Study"));
	EXPECT_EQ(url.fragment(), "5.6");
	EXPECT_EQ(url.query(), "3.4&study=1.2&study=9&cget-retrieve=true");

	Url bare("file:///data/ct");
	EXPECT_FALSE(bare.subquery(0));
	bare.setQuery("recursive=1");
	EXPECT_EQ(bare.string(), "file:///data/ct?recursive=1");
	EXPECT_EQ(bare.findSubquery("recursive")->value(), "1");

	Url escaped("http://h/p");
	escaped.appendSubquery(Url::Subquery("a&b", "c=d e"));
	EXPECT_EQ(Url(escaped.string()).findSubquery("a&b")->value(), "c=d e");
}

TEST(Url, FiveStringConstructorAndAccessors)
{
	Url const pacs("pacs", "archive.local:11112", "STORESCP", "", "");
	EXPECT_EQ(pacs.string(), "pacs://archive.local:11112/STORESCP");
	EXPECT_EQ(pacs.host(), "archive.local");
	EXPECT_EQ(pacs.portNumber(), 11112);
	EXPECT_EQ(pacs.path(), "/STORESCP");

	Url web("https", "me:pw@example.org", "/dicomweb", "?a=1", "");
	EXPECT_EQ(web.string(), "https://me:pw@example.org/dicomweb?a=1");
	EXPECT_EQ(web.portNumber(), 0);
	web.setPassword("");
	web.setQuery("");
	EXPECT_EQ(web.string(), "https://me@example.org/dicomweb");

	Url const noPath("pacs://127.0.0.1:104");
	EXPECT_EQ(noPath.path(), "");
	EXPECT_EQ(noPath.portNumber(), 104);
	Url const upper("PACS://h/AE");
	EXPECT_EQ(upper.scheme(), "PACS");    // no case normalisation
	EXPECT_EQ(Url("/plain/path").scheme(), "");
}

TEST(Url, EqualityAndHashFollowTheText)
{
	Url const a = pacsUrl("1.2", "3.4", "5.6", false);
	Url const b("pacs://127.0.0.1:104/ARCHIVE?study=1.2&series=3.4#5.6");
	Url const c = pacsUrl("1.2", "3.4", "5.6", true);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	EXPECT_EQ(std::hash<Url>()(a), std::hash<std::string>()(b.string()));
	std::unordered_set<Url> set{a, b, c};
	EXPECT_EQ(set.size(), 2u);
}
