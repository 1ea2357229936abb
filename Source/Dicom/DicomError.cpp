#include <Dicom/DicomError.h>

#include <Dicom/DicomLog.h>

#include <dcmtk/dcmdata/dctag.h>

#include <algorithm>

namespace Tessaron::Dicom
{
	TagProxy::TagProxy(unsigned short group, unsigned short element)
		: group(group)
		, element(element)
	{
	}

	TagProxy::TagProxy(DcmTagKey const& key)
		: group(key.getGroup())
		, element(key.getElement())
	{
	}

	std::string TagProxy::toString() const { return DcmTagKey(group, element).toString().c_str(); }

	std::string TagProxy::tagName() const
	{
		DcmTag tag(group, element);
		char const* name = tag.getTagName();
		return name ? name : "Unknown Tag & Data";
	}

	Error::Error(Code code, Type type, std::string const& message, TagProxy tag)
		: code(code)
		, type(type)
		, message(message)
		, tag(tag)
	{
	}

	ErrorRecorder::~ErrorRecorder() = default;

	void* ErrorRecorder::registerErrorHandler(Handler handler)
	{
		if (!handler)
			return nullptr;

		if (m_handlers.empty())
		{
			// By index and by copy: the handler may record further errors here while the buffer is
			// flushed (they are appended and delivered in order). A throwing handler leaves the
			// buffer as it was.
			for (std::size_t i = 0; i < m_bufferedErrors.size(); ++i)
			{
				Error const error = m_bufferedErrors[i];
				handler(error);
			}
			m_bufferedErrors.clear();
		}

		// Ids start at 1 so that no registered handler ever gets the null id.
		auto const id = ++m_nextHandlerId;
		m_handlers.push_back({id, std::move(handler)});
		return reinterpret_cast<void*>(id);
	}

	void ErrorRecorder::unregisterErrorHandler(void* id)
	{
		if (!id)
			return;
		auto const key = reinterpret_cast<std::uintptr_t>(id);
		auto it = std::find_if(m_handlers.begin(), m_handlers.end(), [key](HandlerEntry const& entry) { return entry.id == key; });
		if (it == m_handlers.end())
		{
			logMessage(1, "DICOM", "Cannot unregisterErrorHandler. The given handler is not registered.");
			return;
		}
		m_handlers.erase(it);
	}

	void ErrorRecorder::registerError(Error const& error) const
	{
		if (m_handlers.empty())
		{
			m_bufferedErrors.push_back(error);
			return;
		}
		if (m_handlers.size() == 1)
		{
			// Keep the function alive even if it unregisters itself while it runs.
			Handler const handler = m_handlers.front().function;
			handler(error);
			return;
		}
		// A handler may (un)register handlers while it runs; deliver to the set seen on entry.
		std::vector<HandlerEntry> const handlers = m_handlers;
		for (auto const& entry : handlers)
			entry.function(error);
	}

	void ErrorRecorder::registerError(Error::Code code, Error::Type type, std::string const& message, TagProxy tag) const
	{
		registerError(Error(code, type, message, tag));
	}

	void* ErrorRecorder::forwardErrors(ErrorRecorder const* target)
	{
		if (!target)
			return nullptr;
		return registerErrorHandler([target](Error const& error) { target->registerError(error); });
	}
}
