#include <Dicom/DatasetCache.h>

#include <Dicom/DicomAnonymization.h>
#include <Dicom/WebClient.h>

#include <Host/Lib/AuthorizationProvider.h>
#include <Host/Lib/Progress.h>

#include <fmt/format.h>

#include <optional>

namespace Tessaron::Dicom
{
	namespace
	{
		// The resource path the server knows: a segment that is a pseudonym this process made (a UID
		// of a de-identified listing or data source) stands for its original UID.
		std::string serverPath(std::string const& path)
		{
			std::string result;
			std::size_t start = 0;
			while (true)
			{
				std::size_t const slash = path.find('/', start);
				std::string const segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
				result += segment.empty() ? segment : Utils::originalUid(segment).value_or(segment);
				if (slash == std::string::npos)
					return result;
				result += '/';
				start = slash + 1;
			}
		}
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromHttp(Filesystem::Url const& url, std::vector<std::string>* /*names*/,
	                                                                    Progress* progress)
	{
		std::shared_ptr<Network::AuthorizationProvider> const provider = authorizationProvider();
		// Only the request itself sees a password the URL may carry; the provider, the messages and
		// everything kept see the location without it.
		Filesystem::Url const location = normalize(url);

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
		std::string const resourcePath = serverPath(path.substr(split));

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
			if (provider && !provider->confirmAuthorization(location, message))
				return {};
			WebClient::RetrievalResult result = client.downloadInstances(resourcePath, task ? &*task : nullptr);
			if (result)
			{
				std::vector<std::shared_ptr<DcmDataset>> datasets = std::move(result.value());
				AnonymizationProfile const profile = currentProfile();
				for (auto const& dataset : datasets)
					if (dataset)
						measureAndDeidentify(*dataset, profile);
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
