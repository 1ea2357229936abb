#include <Host/Core/Resource.h>

#include <algorithm>
#include <mutex>

namespace Tessaron::Resource
{
	namespace
	{
		struct Registry
		{
			std::mutex mutex;
			std::vector<Repository*> repositories;
		};

		// Never destroyed: repositories of unloaded plug-ins may deregister during static destruction.
		Registry& registry()
		{
			static Registry* r = new Registry;
			return *r;
		}
	}

	Repository::~Repository() { removeRepository(this); }

	void addRepository(Repository* repository)
	{
		if (!repository)
			return;
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		if (std::find(r.repositories.begin(), r.repositories.end(), repository) == r.repositories.end())
			r.repositories.push_back(repository);
	}

	void removeRepository(Repository* repository)
	{
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.repositories.erase(std::remove(r.repositories.begin(), r.repositories.end(), repository), r.repositories.end());
	}

	std::vector<Repository*> repositories()
	{
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		return r.repositories;
	}

	std::optional<ByteBuffer> query(std::string_view const& path)
	{
		auto slash = path.find('/');
		if (slash == std::string_view::npos)
			return std::nullopt;
		std::string_view const repositoryName = path.substr(0, slash);
		std::string_view const resourceName = path.substr(slash + 1);
		// Queried under the lock so a repository cannot be destroyed half-way through a lookup
		// on another thread (its destructor takes the same lock to deregister).
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (Repository* repository : r.repositories)
		{
			if (repository->name() != repositoryName || !repository->contains(resourceName))
				continue;
			if (auto data = repository->query(resourceName))
				return data;
		}
		return std::nullopt;
	}
}
