/*
 * Turns a mangled type name into its readable form with the C++ ABI demangler, whose result is
 * malloc-allocated and therefore released with free.
 */
#include <Host/Core/Platform.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Tessaron
{
	namespace Platform
	{
		std::string demangleTypeName(char const* rawName)
		{
			if (!rawName)
				return std::string();
			int status = 0;
			std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(rawName, nullptr, nullptr, &status), std::free);
			if (status != 0 || !demangled)
				return rawName;
			return demangled.get();
		}
	}
}
