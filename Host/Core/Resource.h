#pragma once

#include <Host/Core/ByteBuffer.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tessaron
{
	/// The process-wide list of resource repositories: named stores of embedded files (shaders and
	/// the like), looked up as "Repository/name". The list does not own the repositories; a
	/// repository leaves the list when it is destroyed. All functions are thread-safe; queries run
	/// under the list's lock, so a repository must not call back into this namespace from `query`,
	/// and a derived repository that can be destroyed while other threads query should call
	/// `removeRepository(this)` in its own destructor.
	namespace Resource
	{
		class Repository
		{
		public:
			Repository() = default;
			Repository(Repository const&) = delete;
			Repository& operator=(Repository const&) = delete;
			/// Removes itself from the list.
			virtual ~Repository();

			virtual std::string name() const = 0;
			virtual bool contains(std::string_view const& name) const = 0;
			/// The resource's bytes, or nothing when this repository has no such resource.
			virtual std::optional<ByteBuffer> query(std::string_view const& name) const = 0;
		};

		/// Adds a repository (not owned); adding the same one twice is ignored.
		void addRepository(Repository* repository);
		void removeRepository(Repository* repository);
		/// The registered repositories in order of addition.
		std::vector<Repository*> repositories();

		/// Splits at the first "/" into repository and resource name, both matched exactly and
		/// case-sensitively; the first repository of that name that has the resource answers.
		/// Unknown repository or resource, or a path without "/", gives nothing.
		std::optional<ByteBuffer> query(std::string_view const& path);
	}
}
