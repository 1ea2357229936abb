#pragma once

#include <string>

namespace Tessaron
{
	namespace Platform
	{
		/// The readable form of a compiler type name as `typeid(T).name()` gives it, e.g.
		/// "Tessaron::DicomPluginSettings"; the raw name unchanged when it cannot be demangled,
		/// and "" for null. Thread-safe.
		std::string demangleTypeName(char const* rawName);
	}
}
