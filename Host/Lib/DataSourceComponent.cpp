/*
 * Persists and compares a data object's source records. It also registers the component with
 * DataComponentFactory during static initialization, so a saved "DataSourceComponent" block can be
 * restored. configure and configuration mirror each other. Each record becomes one "source"
 * sub-block: source, factoryId, flags and additionalSources are stored as parameters, and the
 * reader configuration is the block's sole child.
 */
#include <Host/Lib/DataSourceComponent.h>

#include <Host/Lib/DataComponentFactory.h>

namespace Tessaron
{
	namespace
	{
		// The constructor of this const file-scope object runs when this file's statics are
		// initialized, and it registers the creator.
		struct Registration
		{
			Registration()
			{
				DataComponentFactory::get().registerComponent("DataSourceComponent",
				                                              [] { return std::make_unique<DataSourceComponent>(); });
			}
		} const g_registration;
	}

	DataSourceComponent::DataSourceInfo::DataSourceInfo(std::string source, std::string factoryId, Properties configuration,
	                                                    int flags, std::vector<std::string> additionalSources)
	    : source(std::move(source))
	    , factoryId(std::move(factoryId))
	    , configuration(std::move(configuration))
	    , flags(flags)
	    , additionalSources(std::move(additionalSources))
	{
	}

	bool DataSourceComponent::DataSourceInfo::operator==(DataSourceInfo const& other) const
	{
		return source == other.source && factoryId == other.factoryId && configuration == other.configuration &&
		       flags == other.flags && additionalSources == other.additionalSources;
	}

	DataSourceComponent::DataSourceComponent() = default;
	DataSourceComponent::DataSourceComponent(DataSourceComponent const& other) = default;
	DataSourceComponent& DataSourceComponent::operator=(DataSourceComponent const& other) = default;
	DataSourceComponent::~DataSourceComponent() = default;

	std::string DataSourceComponent::id() const { return "DataSourceComponent"; }

	void DataSourceComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		// Existing records are replaced rather than merged, so configuring twice does not
		// duplicate them.
		m_sources.clear();
		for (Properties const* block : properties->subPropertiesAll("source"))
		{
			DataSourceInfo info;
			block->param("source", info.source);
			block->param("factoryId", info.factoryId);
			block->param("flags", info.flags);
			block->param("additionalSources", info.additionalSources);
			auto children = block->subProperties();
			// Only the first child block is taken as the configuration, and any further children
			// are ignored. Without children, the configuration stays default-constructed.
			if (!children.empty())
				info.configuration = *children.front();
			m_sources.push_back(std::move(info));
		}
	}

	void DataSourceComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto const& info : m_sources)
		{
			Properties* block = properties->addSubProperties("source");
			block->setParam("source", info.source);
			block->setParam("factoryId", info.factoryId);
			block->setParam("flags", info.flags);
			block->setParam("additionalSources", info.additionalSources);
			// The configuration is the record's only sub-block and keeps its own name.
			block->addSubProperties(std::make_unique<Properties>(info.configuration));
		}
	}

	DataSourceComponent& DataSourceComponent::operator+=(DataSourceInfo info)
	{
		// Duplicates are not checked. For example, adding the same URL twice gives two records and
		// two "source" blocks on save.
		m_sources.push_back(std::move(info));
		return *this;
	}
}
