#include <Dicom/DatasetCache.h>

#include <Dicom/WebClient.h>

#include <Host/Lib/AuthorizationProvider.h>
#include <Host/Lib/Progress.h>

#include <fmt/format.h>

#include <optional>

namespace Tessaron::Dicom
{
	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromHttp(Filesystem::Url const& url, std::vector<std::string>* /*names*/,
	                                                                    Progress* progress)
	{
		std::shared_ptr<Network::AuthorizationProvider> const provider = authorizationProvider();

		// The service root ends where the last "/studies" begins; a line break anywhere makes the
		// path unusable (it could not be a single path of a URL).
		std::string const& path = url.path();
		std::size_t const split = path.rfind("/studies");
		if (split == std::string::npos || path.find_first_of("\r\n") != std::string::npos)
		{
			registerError(Error::InvalidLocation, Error::Failure,
			              fmt::format("The URL {} is not a valid DICOMweb endpoint (i.e. containing /studies)", displayText(url)));
			return {};
		}
		std::string const resourcePath = path.substr(split);

		Filesystem::Url serviceUrl = url;
		serviceUrl.setPath(path.substr(0, split));
		WebClient client(serviceUrl, this);
		client.setAuthorizationProvider(provider);

		std::optional<Progress::Task> task;
		if (progress)
			task.emplace(progress->addTask(0, "Downloading..."));

		std::string message;
		while (true)
		{
			if (provider && !provider->confirmAuthorization(url, message))
				return {};
			WebClient::RetrievalResult result = client.downloadInstances(resourcePath, task ? &*task : nullptr);
			if (result)
			{
				std::vector<std::shared_ptr<DcmDataset>> datasets = std::move(result.value());
				for (auto const& dataset : datasets)
					if (dataset)
						measureAndDeidentify(*dataset);
				return datasets;
			}
			Network::HttpError const& error = result.error();
			if (error.status() == Network::Unauthorized && provider)
			{
				message = error.message();
				continue;
			}
			Error::Code const code = (error.status() == Network::Unauthorized && !provider) ? Error::HttpUnauthorized : Error::HttpFailure;
			registerError(code, Error::Failure, error.message());
			return {};
		}
	}
}
