#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// Group and element of one attribute; a plain 32-bit value, ordered by the packed key
	/// (group << 16 | element). The default proxy (0000,0000) stands for "no particular attribute".
	/// Converts implicitly from DcmTagKey (and so from DcmTag).
	struct TagProxy
	{
		TagProxy() = default;
		TagProxy(unsigned short group, unsigned short element);
		TagProxy(DcmTagKey const& key);  // NOLINT: implicit on purpose, tags are passed everywhere

		bool operator==(TagProxy const& other) const { return group == other.group && element == other.element; }
		bool operator!=(TagProxy const& other) const { return !(*this == other); }
		bool operator<(TagProxy const& other) const { return key() < other.key(); }

		/// The packed key (group << 16) | element.
		std::uint32_t key() const { return (std::uint32_t(group) << 16) | element; }
		DcmTagKey tagKey() const { return DcmTagKey(group, element); }

		/// "(gggg,eeee)" in lower-case hexadecimal, as DCMTK prints a tag key.
		std::string toString() const;
		/// Keyword from DCMTK's data dictionary (no private creator); "Unknown Tag & Data" when unknown.
		std::string tagName() const;

		unsigned short group = 0;
		unsigned short element = 0;
	};

	/// Diagnostic record about data. Errors travel through an ErrorRecorder, never as exceptions.
	struct Error
	{
		/// What went wrong. 5 and 13 are not assigned.
		enum Code : std::int32_t
		{
			Unspecified = 0,             ///< a notice, e.g. a cancelled load
			MissingElement = 1,          ///< a mandatory element or item is missing
			InvalidValue = 2,            ///< a present value is invalid or inconsistent
			UnsupportedValue = 3,        ///< a value or feature that is not supported
			UnsupportedSopClass = 4,     ///< a SOP class without a dedicated loader
			LoadFailed = 6,              ///< a file or referenced file failed to load
			PartiallySupported = 7,      ///< an image type that is only partly supported
			InvalidLocation = 8,         ///< bad path, URL, scheme, file-name pattern; ignored DICOMDIR
			OperationFailed = 9,         ///< an internal step failed (mapping, pixel data creation, ...)
			CharacterSetConversion = 10, ///< text failed to convert to UTF-8, or a non-conforming charset
			NonStandardData = 11,        ///< non-conforming data accepted with a fall-back
			ConnectionFailed = 12,       ///< no association with the PACS
			ReadFailed = 14,             ///< a file is unreadable or empty
			NetworkRequestFailed = 15,   ///< a DIMSE request failed
			UnsupportedExport = 16,      ///< an image or label map cannot be exported as requested
			InconsistentInput = 17,      ///< references or inputs disagree
			HttpFailure = 18,            ///< an HTTP request failed with a status other than 401
			HttpUnauthorized = 19,       ///< an HTTP request was answered with 401
			Unexpected = 99              ///< the text of a caught exception or unexpected failure
		};

		/// Severity.
		enum Type : std::int32_t
		{
			Minor = 0,
			Warning = 1,
			Failure = 2
		};

		Error(Code code, Type type, std::string const& message, TagProxy tag = TagProxy());

		Code code;
		Type type;
		std::string message;
		TagProxy tag;
	};

	/// Error channel embedded in IODs, modules, sequences, items, extensions, the cache and algorithms.
	///
	/// While no handler is registered, recorded errors are buffered; the next handler to register
	/// (also after every earlier one was removed) receives them all, in recording order, before it is
	/// stored. With handlers registered, each error goes to every handler in registration order,
	/// synchronously on the recording thread, and is not kept.
	/// Handler ids are never null and stay valid until their handler is unregistered.
	/// Copying copies handlers (with their ids) and buffered errors; the destructor drops buffered
	/// errors without delivering them. Not thread-safe: a recorder shared between threads overrides
	/// registerError(Error const&) and takes its own lock around the base call.
	/// A class overriding registerError(Error const&) should add `using ErrorRecorder::registerError;`
	/// so that the four-argument overload stays visible.
	class ErrorRecorder
	{
	public:
		using Handler = std::function<void(Error const&)>;

		ErrorRecorder() = default;
		ErrorRecorder(ErrorRecorder const&) = default;
		ErrorRecorder(ErrorRecorder&&) = default;
		ErrorRecorder& operator=(ErrorRecorder const&) = default;
		ErrorRecorder& operator=(ErrorRecorder&&) = default;
		virtual ~ErrorRecorder();

		/// Adds a handler and returns its id; an empty handler is refused with null and changes nothing.
		/// Exceptions thrown by the handler while the buffer is flushed propagate; the handler is then
		/// not stored and the buffer not emptied.
		virtual void* registerErrorHandler(Handler handler);
		/// Removes the handler with this id. A null id is ignored; an unknown id only logs at Debug.
		virtual void unregisterErrorHandler(void* id);
		/// Delivers to every handler, or buffers while there is none. Handler exceptions propagate.
		virtual void registerError(Error const& error) const;
		/// Builds the record and passes it to the virtual overload, so overrides see every error.
		void registerError(Error::Code code, Error::Type type, std::string const& message, TagProxy tag = TagProxy()) const;

		/// Passes every error of this recorder on to target->registerError (errors buffered here arrive
		/// at once when this is the first handler). Returns the handler id, null for a null target.
		/// The target is not owned: keep it alive, or unregister the id, while this recorder records.
		void* forwardErrors(ErrorRecorder const* target);

		/// Number of registered handlers.
		std::size_t numErrorHandlers() const { return m_handlers.size(); }
		/// Errors waiting for the first handler, in recording order.
		std::vector<Error> const& bufferedErrors() const { return m_bufferedErrors; }

	protected:
		struct HandlerEntry
		{
			std::uintptr_t id;
			Handler function;
		};

		std::vector<HandlerEntry> m_handlers;      ///< subscribed handlers, in registration order
		mutable std::vector<Error> m_bufferedErrors; ///< errors recorded while no handler was registered

	private:
		std::uintptr_t m_nextHandlerId = 0;
	};
}

namespace std
{
template <>
struct hash<Tessaron::Dicom::TagProxy>
{
	size_t operator()(Tessaron::Dicom::TagProxy const& tag) const noexcept { return std::hash<std::uint32_t>()(tag.key()); }
};
}  // namespace std
