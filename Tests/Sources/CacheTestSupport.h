#pragma once

// Shared pieces of the dataset cache tests: an error collector on a cache's channel, a fixture
// with a private settings store, and small dataset builders.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CacheTest
{
	using namespace Tessaron;
	using namespace Tessaron::Dicom;

	/// Collects every record of a cache's error channel for its lifetime; thread-safe.
	class ErrorCollector
	{
	public:
		explicit ErrorCollector(DatasetCache& cache)
		    : m_cache(cache)
		{
			m_id = cache.registerErrorHandler([this](Error const& error) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_errors.push_back(error);
			});
		}
		~ErrorCollector() { m_cache.unregisterErrorHandler(m_id); }
		ErrorCollector(ErrorCollector const&) = delete;
		ErrorCollector& operator=(ErrorCollector const&) = delete;

		std::vector<Error> all() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_errors;
		}
		std::vector<Error> withCode(Error::Code code) const
		{
			std::vector<Error> result;
			for (Error const& e : all())
				if (e.code == code)
					result.push_back(e);
			return result;
		}
		std::vector<std::string> messages() const
		{
			std::vector<std::string> result;
			for (Error const& e : all())
				result.push_back(e.message);
			return result;
		}
		void clear()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_errors.clear();
		}

	private:
		DatasetCache& m_cache;
		void* m_id = nullptr;
		mutable std::mutex m_mutex;
		std::vector<Error> m_errors;
	};

	/// Every test gets its own settings store, so the de-identification profile is under its control.
	class CacheFixture : public ::testing::Test
	{
	protected:
		void setProfile(AnonymizationProfile profile)
		{
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "anonymisePatients", static_cast<int>(profile));
		}

		ScopedSettingsStore m_settings;
	};

	using Tessaron::TestSupport::textOrAbsent;

	/// A dataset whose encoded size is `payload` bytes of one OB value plus a few bytes of headers.
	inline std::shared_ptr<DcmDataset> datasetOfSize(std::size_t payload, std::string const& patientName = "Doe^John")
	{
		auto dataset = std::make_shared<DcmDataset>();
		dataset->putAndInsertString(DCM_PatientName, patientName.c_str());
		dataset->putAndInsertString(DCM_PatientID, "PID-1");
		std::vector<Uint8> bytes(payload, 0x5a);
		dataset->putAndInsertUint8Array(DCM_EncapsulatedDocument, bytes.data(), static_cast<unsigned long>(bytes.size()));
		return dataset;
	}

	inline Filesystem::Url fileUrl(std::string const& path) { return Filesystem::Url::fromLocalFile(Filesystem::Path(path)); }
}
