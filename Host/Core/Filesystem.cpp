/*
 * Path helpers work on the path text alone, except exists, isDirectory, isFile and makeAbsolute,
 * which consult the file system through non-throwing std::filesystem calls. File reads and writes
 * whole files, and Directory lists a folder with opendir and readdir, optionally sorted and
 * recursively. Url splits text into fragment, query, scheme, authority and path, in that order,
 * storing path and fragment decoded and the query as written; string() reassembles them,
 * percent-encoding each part with its own set of kept characters.
 */
#include <Host/Core/Filesystem.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string_view>
#include <thread>

#include <dirent.h>

namespace fs = std::filesystem;

namespace Tessaron::Filesystem
{
	namespace
	{
		// Keeps a single "/" so the root survives; "/a//" becomes "/a".
		std::string stripTrailingSeparators(std::string const& path)
		{
			std::string p = path;
			while (p.size() > 1 && p.back() == '/')
				p.pop_back();
			return p;
		}

		/// Whether `path` is absolute and lexically normal already: no empty, "." or ".." component
		/// and no separator at its end (the root alone aside).
		bool isAbsoluteAndNormal(std::string const& path)
		{
			if (path.empty() || path.front() != '/')
				return false;
			if (path.size() == 1)
				return true;
			std::size_t start = 1;
			// The bound includes size so the text after the last "/" is checked too; "/a/b/"
			// yields an empty last component and is rejected.
			while (start <= path.size())
			{
				std::size_t end = path.find('/', start);
				if (end == std::string::npos)
					end = path.size();
				std::size_t const length = end - start;
				if (length == 0 || (length == 1 && path[start] == '.') || (length == 2 && path[start] == '.' && path[start + 1] == '.'))
					return false;
				start = end + 1;
			}
			return true;
		}

		// ASCII only, independent of the C locale.
		bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
		bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
		bool isUnreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

		// `extra` lists the characters besides the unreserved ones that stay as they are.
		std::string percentEncode(std::string const& text, char const* extra)
		{
			static char const hex[] = "0123456789ABCDEF";
			std::string out;
			out.reserve(text.size());
			for (unsigned char c : text)
			{
				// The zero test is needed because strchr finds the terminator when asked for 0.
				if (isUnreserved(c) || (c != 0 && std::strchr(extra, c)))
					out += static_cast<char>(c);
				else
				{
					out += '%';
					// Example: a space (0x20) becomes "%20".
					out += hex[c >> 4];
					out += hex[c & 15];
				}
			}
			return out;
		}

		int hexValue(char c)
		{
			if (c >= '0' && c <= '9')
				return c - '0';
			if (c >= 'a' && c <= 'f')
				return c - 'a' + 10;
			if (c >= 'A' && c <= 'F')
				return c - 'A' + 10;
			return -1;
		}

		// A "%" not followed by two hex digits stays literal.
		std::string percentDecode(std::string const& text)
		{
			std::string out;
			out.reserve(text.size());
			for (std::size_t i = 0; i < text.size(); ++i)
			{
				// Two characters must follow the "%", so "%4" at the end stays literal.
				if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
				{
					out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
					i += 2;
				}
				else
					out += text[i];
			}
			return out;
		}

		// RFC 3986 pchar plus "/" for paths; fragments also keep "?"; query items escape "&", "=",
		// "+" and "#" so that the item structure survives.
		constexpr char const* kPathChars = "!$&'()*+,;=:@/";
		constexpr char const* kFragmentChars = "!$&'()*+,;=:@/?";
		constexpr char const* kQueryItemChars = "!$'()*,;:@/?";
		constexpr char const* kUserInfoChars = "!$&'()*+,;=";

		bool isSchemeName(std::string const& s)
		{
			if (s.empty() || !isAlpha(static_cast<unsigned char>(s[0])))
				return false;
			return std::all_of(s.begin(), s.end(), [](unsigned char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
		}
	}

	bool Path::exists() const
	{
		std::error_code ec;
		// Empty paths are false without asking the file system; errors also give false.
		return !m_path.empty() && fs::exists(m_path, ec);
	}

	std::string Path::lookupFailure() const
	{
		// Reports the lookup's error message, or an empty text when the status lookup succeeds.
		if (m_path.empty())
			return std::make_error_code(std::errc::no_such_file_or_directory).message();
		std::error_code ec;
		(void)fs::status(m_path, ec);
		return ec ? ec.message() : std::string();
	}

	bool Path::isDirectory() const
	{
		std::error_code ec;
		return !m_path.empty() && fs::is_directory(m_path, ec);
	}

	bool Path::isFile() const
	{
		std::error_code ec;
		return !m_path.empty() && fs::is_regular_file(m_path, ec);
	}

	std::string Path::extension() const
	{
		std::string name = filename();
		auto pos = name.rfind('.');
		// A leading dot is not an extension: ".profile" has none, while "a.tar.gz" gives "gz".
		if (pos == std::string::npos || pos == 0)
			return {};
		return name.substr(pos + 1);
	}

	std::string Path::filename() const
	{
		std::string p = stripTrailingSeparators(m_path);
		if (p == "/")
			return {};
		auto pos = p.rfind('/');
		return pos == std::string::npos ? p : p.substr(pos + 1);
	}

	Path Path::parentPath() const
	{
		// Examples: "/a/b/" gives "/a", "/a" gives "/", and "a" gives an empty Path.
		std::string p = stripTrailingSeparators(m_path);
		auto pos = p.rfind('/');
		if (pos == std::string::npos)
			return Path();
		if (pos == 0)
			return Path("/");
		return Path(p.substr(0, pos));
	}

	Path Path::makeAbsolute() const
	{
		// Most paths handed here are absolute and normal already (a folder's entries): they are
		// kept as they are, without building the path anew component by component.
		if (isAbsoluteAndNormal(m_path))
			return *this;
		std::error_code ec;
		// An empty path resolves as the current folder; on error the path is returned unchanged.
		fs::path p = fs::absolute(m_path.empty() ? fs::path(".") : fs::path(m_path), ec);
		if (ec)
			return *this;
		std::string text = p.lexically_normal().string();
		// Normalising can leave a trailing "/" (for "/a/b/.." it gives "/a/"), which is stripped
		// unless it is the root.
		return Path(text.size() > 1 ? stripTrailingSeparators(text) : text);
	}

	Path Path::operator/(Path const& other) const
	{
		if (m_path.empty())
			return other;
		std::string right = other.m_path;
		// Leading slashes on the right are dropped so it appends rather than replaces: "/a" / "/b"
		// gives "/a/b".
		right.erase(0, right.find_first_not_of('/') == std::string::npos ? right.size() : right.find_first_not_of('/'));
		if (right.empty())
			return *this;
		return Path(m_path.back() == '/' ? m_path + right : m_path + "/" + right);
	}

	File Path::asFile() const { return File(*this); }

	ByteBuffer File::readBinary() const
	{
		std::error_code ec;
		auto size = fs::file_size(m_path.string(), ec);
		// An empty file and a failed lookup both give an empty buffer.
		if (ec || size == 0)
			return {};
		std::ifstream in(m_path.string(), std::ios::binary);
		if (!in)
			return {};
		ByteBuffer buffer;
		try
		{
			buffer = ByteBuffer(static_cast<std::size_t>(size));
		}
		catch (std::bad_alloc const&)
		{
			// A failed allocation gives ByteBuffer::notMapped with the size instead of throwing.
			return ByteBuffer::notMapped(static_cast<std::size_t>(size));
		}
		if (!in.read(buffer.data(), static_cast<std::streamsize>(size)))
			return {};
		return buffer;
	}

	bool File::writeBinary(ByteBufferView data) const
	{
		// An existing file is truncated; the flush result carries any write error.
		std::ofstream out(m_path.string(), std::ios::binary | std::ios::trunc);
		if (!out)
			return false;
		out.write(data.data(), static_cast<std::streamsize>(data.size()));
		return static_cast<bool>(out.flush());
	}

	namespace
	{
		// Entries whose type the file system does not report come back as DT_UNKNOWN and map to
		// Unknown.
		Directory::ListedType listedType(unsigned char type)
		{
			switch (type)
			{
			case DT_REG:
				return Directory::ListedType::File;
			case DT_DIR:
				return Directory::ListedType::Folder;
			case DT_LNK:
				return Directory::ListedType::Link;
			case DT_FIFO:
			case DT_SOCK:
			case DT_CHR:
			case DT_BLK:
				return Directory::ListedType::Other;
			default:
				return Directory::ListedType::Unknown;
			}
		}
	}

	std::vector<Path> Directory::scan(Filter const& filter, int sort, std::error_code* error) const
	{
		std::vector<Path> result;
		for (Entry& entry : list(filter, sort, error))
			result.push_back(std::move(entry.path));
		return result;
	}

	std::vector<Directory::Entry> Directory::list(Filter const& filter, int sort, std::error_code* error) const
	{
		std::vector<Entry> result;
		std::error_code ec;
		fs::path const folder(m_path.string());
		// Listed with the system's own calls: they give each entry's type with its name.
		if (DIR* const listing = ::opendir(folder.c_str()))
		{
			for (;;)
			{
				// readdir returns null both at the end and on error; only a changed errno tells
				// them apart.
				errno = 0;
				dirent const* const found = ::readdir(listing);
				if (!found)
				{
					if (errno != 0)
						ec = std::error_code(errno, std::generic_category());
					break;
				}
				std::string_view const name(found->d_name);
				if (name == "." || name == "..")
					continue;
				Path p((folder / found->d_name).string());
				if (!filter || filter(p))
					result.push_back({std::move(p), listedType(found->d_type)});
			}
			::closedir(listing);
		}
		else
			ec = std::error_code(errno, std::generic_category());
		// Without Sorted the order is whatever readdir gives.
		if (sort == Sorted)
			std::sort(result.begin(), result.end(), [](Entry const& a, Entry const& b) { return a.path < b.path; });
		// Written on success too, which clears any earlier error.
		if (error)
			*error = ec;
		return result;
	}

	std::vector<Path> Directory::scanRecursive(Filter const& filter) const
	{
		std::vector<Path> result;
		for (Path const& entry : scan({}, Sorted))
		{
			if (!filter || filter(entry))
				result.push_back(entry);
			std::error_code ec;
			// symlink_status does not follow links, so a link to a folder is listed but never
			// descended into; an unreadable subfolder simply adds nothing.
			if (fs::is_directory(fs::symlink_status(entry.string(), ec)))
			{
				auto below = Directory(entry).scanRecursive(filter);
				result.insert(result.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
			}
		}
		return result;
	}

	bool Directory::create(bool recursive) const
	{
		std::error_code ec;
		if (recursive)
			fs::create_directories(m_path.string(), ec);
		else
			fs::create_directory(m_path.string(), ec);
		// Success means the folder exists afterwards, so an already existing folder also gives
		// true.
		return m_path.isDirectory();
	}

	Path tempDirectory()
	{
		std::error_code ec;
		fs::path p = fs::temp_directory_path(ec);
		return ec ? Path("/tmp") : Path(stripTrailingSeparators(p.string()));
	}

	Path randomPath(std::string const& pattern)
	{
		static std::atomic<std::uint64_t> counter{0};
		// Seeded once per thread; the counter and thread id keep threads that start together on
		// different sequences.
		thread_local std::mt19937_64 engine = [] {
			std::random_device device;
			std::seed_seq seed{device(), device(), static_cast<unsigned>(counter.fetch_add(1)),
							   static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
			return std::mt19937_64(seed);
		}();
		static char const hex[] = "0123456789abcdef";
		std::string out = pattern;
		for (char& c : out)
			if (c == '%')
				c = hex[engine() & 15];
		return Path(out);
	}

	bool remove(Path const& path)
	{
		std::error_code ec;
		// remove_all counts removed entries, so a missing path gives false.
		return !path.empty() && fs::remove_all(path.string(), ec) > 0 && !ec;
	}

	Url::Url(std::string const& text)
	{
		std::string rest = text;
		// The fragment is cut first, so a "?" inside it never starts a query.
		if (auto hash = rest.find('#'); hash != std::string::npos)
		{
			m_fragment = percentDecode(rest.substr(hash + 1));
			rest.erase(hash);
		}
		if (auto question = rest.find('?'); question != std::string::npos)
		{
			m_query = rest.substr(question + 1);
			rest.erase(question);
		}
		// Taken as a scheme only when the text before the colon is a valid scheme name; "a/b:c"
		// has none.
		if (auto colon = rest.find(':'); colon != std::string::npos && isSchemeName(rest.substr(0, colon)))
		{
			m_scheme = rest.substr(0, colon);
			rest.erase(0, colon + 1);
		}
		if (rest.compare(0, 2, "//") == 0)
		{
			m_hasAuthority = true;
			auto slash = rest.find('/', 2);
			// The authority runs from "//" up to the next "/" or the end.
			parseAuthority(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
			rest = slash == std::string::npos ? std::string() : rest.substr(slash);
		}
		m_path = percentDecode(rest);
	}

	Url::Url(std::string const& scheme, std::string const& authority, std::string const& path, std::string const& query,
			 std::string const& fragment)
		: m_scheme(scheme)
		, m_query(!query.empty() && query[0] == '?' ? query.substr(1) : query)
		, m_fragment(fragment)
		, m_hasAuthority(!authority.empty() || scheme == "file")
	{
		parseAuthority(authority);
		setPath(path);
	}

	void Url::parseAuthority(std::string const& authority)
	{
		std::string hostPort = authority;
		// The last "@" ends the user info; the password starts at the first ":" within it.
		if (auto at = authority.rfind('@'); at != std::string::npos)
		{
			std::string userInfo = authority.substr(0, at);
			hostPort = authority.substr(at + 1);
			auto colon = userInfo.find(':');
			m_user = percentDecode(userInfo.substr(0, colon));
			m_password = colon == std::string::npos ? std::string() : percentDecode(userInfo.substr(colon + 1));
		}
		// A bracketed host keeps its colons; a port is read only after "]:".
		if (!hostPort.empty() && hostPort[0] == '[')
		{
			auto close = hostPort.find(']');
			m_host = hostPort.substr(1, close == std::string::npos ? std::string::npos : close - 1);
			if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':')
				m_port = hostPort.substr(close + 2);
			return;
		}
		auto colon = hostPort.rfind(':');
		m_host = hostPort.substr(0, colon);
		m_port = colon == std::string::npos ? std::string() : hostPort.substr(colon + 1);
	}

	void Url::setPath(std::string path)
	{
		// With an authority the path must start with "/" to stay separate from host and port.
		if (m_hasAuthority && !path.empty() && path[0] != '/')
			path.insert(path.begin(), '/');
		m_path = std::move(path);
	}

	Url Url::fromLocalFile(Path const& path)
	{
		Url url;
		url.m_scheme = "file";
		url.m_hasAuthority = true;
		// Stored unencoded; string() encodes it.
		url.m_path = path.makeAbsolute().string();
		return url;
	}

	// Other schemes give an empty text.
	std::string Url::toLocalFile() const { return m_scheme.empty() || m_scheme == "file" ? m_path : std::string(); }

	int Url::portNumber() const
	{
		// At most 9 digits fit in an int, so stoi cannot overflow; anything else gives 0.
		if (m_port.empty() || m_port.size() > 9 || !std::all_of(m_port.begin(), m_port.end(), [](unsigned char c) { return isDigit(c); }))
			return 0;
		return std::stoi(m_port);
	}

	std::vector<Url::Subquery> Url::subqueries() const
	{
		std::vector<Subquery> items;
		std::size_t start = 0;
		// An empty query gives no items; empty items from "&&" are skipped.
		while (start <= m_query.size() && !m_query.empty())
		{
			auto end = m_query.find('&', start);
			std::string item = m_query.substr(start, end == std::string::npos ? std::string::npos : end - start);
			if (!item.empty())
			{
				auto eq = item.find('=');
				// An item without "=" is stored with an empty key.
				if (eq == std::string::npos)
					items.emplace_back(std::string(), percentDecode(item));
				else
					items.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
			}
			if (end == std::string::npos)
				break;
			start = end + 1;
		}
		return items;
	}

	std::optional<Url::Subquery> Url::subquery(std::size_t index) const
	{
		// The query is parsed anew on each call.
		auto items = subqueries();
		if (index >= items.size())
			return std::nullopt;
		return items[index];
	}

	std::optional<Url::Subquery> Url::findSubquery(std::string const& key) const
	{
		for (auto& item : subqueries())
			if (item.hasKey() && item.key() == key)
				return item;
		return std::nullopt;
	}

	void Url::appendSubquery(Subquery const& item)
	{
		if (!m_query.empty())
			m_query += '&';
		// "=", "&", "+" and "#" are escaped in key and value so the item structure survives
		// reparsing.
		if (item.hasKey())
			m_query += percentEncode(item.key(), kQueryItemChars) + "=";
		m_query += percentEncode(item.value(), kQueryItemChars);
	}

	std::string Url::string() const
	{
		std::string text;
		if (!m_scheme.empty())
			text = m_scheme + ":";
		if (m_hasAuthority)
		{
			text += "//";
			if (!m_user.empty() || !m_password.empty())
			{
				text += percentEncode(m_user, kUserInfoChars);
				if (!m_password.empty())
					text += ":" + percentEncode(m_password, kUserInfoChars);
				text += "@";
			}
			// A host holding ":" is bracketed so it is not read as host and port.
			text += m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
			if (!m_port.empty())
				text += ":" + m_port;
			if (!m_path.empty() && m_path[0] != '/')
				text += "/";
		}
		text += percentEncode(m_path, kPathChars);
		if (!m_query.empty())
		{
			// A "#" written into the query by setQuery would end it early.
			text += "?";
			for (char c : m_query)
				text += c == '#' ? std::string("%23") : std::string(1, c);
		}
		if (!m_fragment.empty())
			text += "#" + percentEncode(m_fragment, kFragmentChars);
		return text;
	}
}
