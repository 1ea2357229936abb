#pragma once

#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponent.h>

#include <string>
#include <vector>

namespace Tessaron
{
	/// Where a data object came from: one record per source, in the order they were added, each
	/// with enough to load the data again (the source text, usually a URL, the identifier of the
	/// algorithm that read it and that algorithm's configuration).
	/// Persisted under "DataSourceComponent" as one "source" sub-block per record, whose only sub-block
	/// is the configuration under its own name. Not thread-safe.
	class DataSourceComponent : public DataComponent<DataSourceComponent>
	{
	public:
		struct DataSourceInfo
		{
			/// `flags` and `additionalSources` are kept for the host's own use and only reported.
			DataSourceInfo(std::string source, std::string factoryId, Properties configuration, int flags = 0,
			               std::vector<std::string> additionalSources = {});
			DataSourceInfo() = default;

			std::string source;         ///< the location, as text
			std::string factoryId;      ///< full algorithm identifier ("DICOM.DicomIOAlgorithmFolder")
			Properties configuration;   ///< the algorithm's settings at the time of reading
			int flags = 0;
			std::vector<std::string> additionalSources;

			bool operator==(DataSourceInfo const& other) const;
			bool operator!=(DataSourceInfo const& other) const { return !(*this == other); }
		};

		DataSourceComponent();
		DataSourceComponent(DataSourceComponent const& other);
		DataSourceComponent& operator=(DataSourceComponent const& other);
		~DataSourceComponent() override;

		std::string id() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		/// Appends a record; records are never merged, so the same source may appear twice.
		DataSourceComponent& operator+=(DataSourceInfo info);
		std::vector<DataSourceInfo> const& sources() const { return m_sources; }
		void clear() { m_sources.clear(); }

		bool operator==(DataSourceComponent const& other) const { return m_sources == other.m_sources; }
		bool operator!=(DataSourceComponent const& other) const { return !(*this == other); }

	private:
		std::vector<DataSourceInfo> m_sources;
	};
}
