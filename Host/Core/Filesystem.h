#pragma once

#include <Host/Core/ByteBuffer.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Tessaron
{
	/// Local files, folders and URLs. Every function here is reentrant; nothing is cached, so
	/// each query asks the operating system again. No function throws on a file system error.
	namespace Filesystem
	{
		class File;

		/// A local path held as text, exactly as given (no normalisation besides what the
		/// functions below state).
		class Path
		{
		public:
			Path() = default;
			Path(std::string path) : m_path(std::move(path)) {}
			Path(char const* path) : m_path(path ? path : "") {}

			std::string const& string() const { return m_path; }
			bool empty() const { return m_path.empty(); }

			bool exists() const;
			/// Why the path cannot be looked up (links followed), in the system's words: "No such file
			/// or directory", "Too many levels of symbolic links", "Permission denied"; "" when it exists.
			std::string lookupFailure() const;
			bool isDirectory() const;
			/// A regular file (after following symbolic links).
			bool isFile() const;

			/// The text after the last "." of the file name, without the dot; "" when there is none
			/// (also for ".profile"-style names, which have no extension).
			std::string extension() const;
			/// The last component, trailing separators ignored.
			std::string filename() const;
			/// The path without its last component, trailing separators ignored; "" for a bare name.
			Path parentPath() const;
			/// The path made absolute against the current working directory, "." and ".." removed.
			Path makeAbsolute() const;
			/// Joins with exactly one separator; an absolute right side is still appended.
			Path operator/(Path const& other) const;

			File asFile() const;

			bool operator==(Path const& other) const { return m_path == other.m_path; }
			bool operator!=(Path const& other) const { return m_path != other.m_path; }
			bool operator<(Path const& other) const { return m_path < other.m_path; }

		private:
			std::string m_path;
		};

		class File
		{
		public:
			explicit File(Path path) : m_path(std::move(path)) {}
			Path const& path() const { return m_path; }

			/// The whole file. An empty buffer for an empty, missing or unreadable file; a
			/// not-mapped buffer (null data, the file's size) when the memory cannot be allocated.
			ByteBuffer readBinary() const;
			/// Replaces the file's contents; false on failure.
			bool writeBinary(ByteBufferView data) const;

		private:
			Path m_path;
		};

		/// The filter gets each entry (files and folders); a null filter accepts all.
		using Filter = std::function<bool(Path const&)>;

		class Directory
		{
		public:
			enum Sort
			{
				Unsorted = 0,
				Sorted = 1    ///< byte order of the full path text
			};

			explicit Directory(Path path) : m_path(std::move(path)) {}
			Path const& path() const { return m_path; }

			/// What the listing of a folder says of an entry's type without a look at the entry:
			/// most file systems name it as they list the folder. Unknown where it does not.
			enum class ListedType
			{
				Unknown,
				File,     ///< a regular file
				Folder,
				Link,     ///< a symbolic link, whatever it points to
				Other     ///< a FIFO, socket or device
			};
			struct Entry
			{
				Path path;
				ListedType type = ListedType::Unknown;
			};

			/// Entries of this folder only that the filter accepts; empty when the folder cannot be read.
			/// `error`, when given, is set to the system's reason when the folder could not be read
			/// (or was read only in part: the entries read before stay in the result), else cleared.
			std::vector<Path> scan(Filter const& filter = {}, int sort = Unsorted, std::error_code* error = nullptr) const;
			/// The entries `scan` gives, in its order, each with its type as the listing gave it.
			std::vector<Entry> list(Filter const& filter = {}, int sort = Unsorted, std::error_code* error = nullptr) const;
			/// Entries of this folder and all folders below it that the filter accepts, depth first,
			/// each folder's entries in byte order; the filter does not stop the descent.
			/// Symbolic links to folders are not followed.
			std::vector<Path> scanRecursive(Filter const& filter = {}) const;
			/// Creates the folder (and its missing parents when `recursive`); true when it exists after.
			bool create(bool recursive = true) const;

		private:
			Path m_path;
		};

		/// The system's folder for temporary files (TMPDIR, else /tmp).
		Path tempDirectory();

		/// `pattern` with every "%" replaced by a random lower-case hex digit; thread-safe, and two
		/// calls give different results with overwhelming probability. Nothing is created.
		Path randomPath(std::string const& pattern);

		/// Removes a file, or a folder with everything in it; true when something was removed.
		bool remove(Path const& path);

		/// A URL taken apart into scheme, user, password, host, port, path, query and fragment,
		/// without case normalisation. Path and fragment are held decoded and written with
		/// percent-escapes for characters outside the URL's allowed set (digits, letters and
		/// "-._~" are never escaped); the query is held as written, and its items are decoded on
		/// access. Two URLs are equal when their texts are. Not thread-safe for writing.
		class Url
		{
		public:
			/// One "&"-separated item of the query: "key=value", or a value alone (empty key).
			class Subquery
			{
			public:
				Subquery() = default;
				Subquery(std::string key, std::string value) : m_key(std::move(key)), m_value(std::move(value)) {}
				Subquery(char const* key, char const* value) : Subquery(std::string(key ? key : ""), std::string(value ? value : "")) {}

				std::string const& key() const { return m_key; }
				std::string const& value() const { return m_value; }
				bool hasKey() const { return !m_key.empty(); }

			private:
				std::string m_key;
				std::string m_value;
			};

			Url() = default;
			/// Parses the text; never fails: a text without a scheme is a bare path.
			explicit Url(std::string const& text);
			/// Builds from parts: the authority is "[user[:password]@]host[:port]" (there is one when
			/// it is not empty or the scheme is "file"); a non-empty path without leading "/" gets one
			/// when there is an authority; the query is taken as written (a leading "?" dropped); the
			/// path and the fragment are taken decoded.
			Url(std::string const& scheme, std::string const& authority, std::string const& path, std::string const& query,
				std::string const& fragment);

			/// "file://" followed by the absolute form of the local path.
			static Url fromLocalFile(Path const& path);
			/// The decoded path for "file" URLs and URLs without scheme; "" otherwise.
			std::string toLocalFile() const;

			std::string const& scheme() const { return m_scheme; }
			std::string const& user() const { return m_user; }
			std::string const& password() const { return m_password; }
			std::string const& host() const { return m_host; }
			/// 0 when absent or not a number.
			int portNumber() const;
			std::string const& path() const { return m_path; }
			std::string const& query() const { return m_query; }
			std::string const& fragment() const { return m_fragment; }

			/// Like the constructor, a path without leading "/" gets one when there is an authority.
			void setPath(std::string path);
			void setQuery(std::string query) { m_query = std::move(query); }
			void setFragment(std::string fragment) { m_fragment = std::move(fragment); }
			void setPassword(std::string password) { m_password = std::move(password); }

			/// The item at `index` of the query, or nothing.
			std::optional<Subquery> subquery(std::size_t index) const;
			/// The first item whose key is `key` (case-sensitive), or nothing.
			std::optional<Subquery> findSubquery(std::string const& key) const;
			/// All items of the query, in order.
			std::vector<Subquery> subqueries() const;
			/// Appends an item; an empty value is written as "key=", an item without key as its value.
			void appendSubquery(Subquery const& item);

			/// The URL as text; parsing it gives the same parts back.
			std::string string() const;

			bool operator==(Url const& other) const { return string() == other.string(); }
			bool operator!=(Url const& other) const { return !(*this == other); }

		private:
			void parseAuthority(std::string const& authority);

			std::string m_scheme;
			std::string m_user;
			std::string m_password;
			std::string m_host;
			std::string m_port;
			std::string m_path;
			std::string m_query;
			std::string m_fragment;
			bool m_hasAuthority = false;    // "//" present, also when the authority is empty ("file:///a")
		};
	}
}

namespace std
{
	template <>
	struct hash<Tessaron::Filesystem::Url>
	{
		std::size_t operator()(Tessaron::Filesystem::Url const& url) const noexcept { return std::hash<std::string>()(url.string()); }
	};
}
