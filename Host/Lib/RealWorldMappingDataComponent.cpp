/*
 * Keeps records of value mappings as a data component, which is registered with the component
 * factory under its identifier during static initialisation. Adding a mapping first checks the set
 * through accepts(). That check compares every image's rescale shift and scale with those of the
 * first image, and the process-wide test switch overrides it. configure() and configuration()
 * persist the rescale type and one "mapping" sub-block per record, and write only the fields of
 * the record's type.
 */
#include <Host/Lib/RealWorldMappingDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/SharedImageSet.h>

#include <atomic>

namespace Tessaron
{
	namespace
	{
		// Atomic, so the process-wide switch can be set and read without a lock.
		std::atomic<bool> g_refuseMappings{false};

		// Building this constant at namespace scope registers the creator, so stored components
		// with this identifier can be recreated.
		struct Registration
		{
			Registration()
			{
				DataComponentFactory::get().registerComponent(
					"RealWorldMappingDataComponent", [] { return std::make_unique<RealWorldMappingDataComponent>(); });
			}
		} const g_registration;
	}

	bool RealWorldMappingDataComponent::Mapping::operator==(Mapping const& other) const
	{
		return type == other.type && unit == other.unit && intercept == other.intercept && slope == other.slope &&
			   patientWeight == other.patientWeight && halfLife == other.halfLife && totalDose == other.totalDose &&
			   timeDifference == other.timeDifference;
	}

	RealWorldMappingDataComponent::RealWorldMappingDataComponent() = default;

	RealWorldMappingDataComponent::RealWorldMappingDataComponent(RealWorldMappingDataComponent const& other) = default;

	RealWorldMappingDataComponent& RealWorldMappingDataComponent::operator=(RealWorldMappingDataComponent const& other) = default;

	RealWorldMappingDataComponent::~RealWorldMappingDataComponent() = default;

	std::string RealWorldMappingDataComponent::id() const { return "RealWorldMappingDataComponent"; }

	void RealWorldMappingDataComponent::setRefuseMappingsForTesting(bool refuse) { g_refuseMappings = refuse; }

	bool RealWorldMappingDataComponent::accepts(SharedImageSet const& set) const
	{
		if (g_refuseMappings)
			return false;
		// Each image is compared with image 0, so an empty or single-image set is accepted; shifts
		// 0 and -1024, for example, refuse the mapping.
		for (int i = 1; i < set.size(); ++i)
		{
			ImageDescriptor const a = set.get(0)->descriptor();
			ImageDescriptor const b = set.get(i)->descriptor();
			if (a.shift != b.shift || a.scale != b.scale)
				return false;
		}
		return true;
	}

	bool RealWorldMappingDataComponent::addRealWorldValueMapping(SharedImageSet const& set, std::string const& unit,
																 double intercept, double slope)
	{
		if (!accepts(set))
			return false;
		Mapping m;
		m.type = Mapping::RealWorld;
		m.unit = unit;
		m.intercept = intercept;
		m.slope = slope;
		m_mappings.push_back(m);
		return true;
	}

	bool RealWorldMappingDataComponent::addStandardizedUptakeValueMapping(SharedImageSet const& set, double patientWeight,
																		  double halfLife, double totalDose,
																		  std::chrono::seconds timeDifference)
	{
		if (!accepts(set))
			return false;
		Mapping m;
		m.type = Mapping::StandardizedUptake;
		m.patientWeight = patientWeight;
		m.halfLife = halfLife;
		m.totalDose = totalDose;
		m.timeDifference = timeDifference;
		m_mappings.push_back(m);
		return true;
	}

	void RealWorldMappingDataComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		properties->param("rescaleType", m_rescaleType);
		auto const blocks = properties->subPropertiesAll("mapping");
		// Without any mapping block the existing records stay; with at least one block, they are
		// all replaced.
		if (blocks.empty())
			return;
		m_mappings.clear();
		for (Properties const* block : blocks)
		{
			Mapping m;
			int type = 0;
			block->param("type", type);
			// Any type number other than 1 is read as RealWorld, so 7 gives a linear mapping.
			m.type = type == Mapping::StandardizedUptake ? Mapping::StandardizedUptake : Mapping::RealWorld;
			block->param("unit", m.unit);
			block->param("intercept", m.intercept);
			block->param("slope", m.slope);
			block->param("patientWeight", m.patientWeight);
			block->param("halfLife", m.halfLife);
			block->param("totalDose", m.totalDose);
			std::int64_t seconds = 0;
			// Only a present value overwrites the zero default, and it is taken as whole seconds.
			if (block->param("timeDifference", seconds))
				m.timeDifference = std::chrono::seconds(seconds);
			m_mappings.push_back(m);
		}
	}

	void RealWorldMappingDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("rescaleType", m_rescaleType);
		for (Mapping const& m : m_mappings)
		{
			Properties* block = properties->addSubProperties("mapping");
			block->setParam("type", static_cast<int>(m.type));
			// Only this type's fields are written, so after a round trip through configure the
			// other type's fields hold their defaults.
			if (m.type == Mapping::RealWorld)
			{
				block->setParam("unit", m.unit);
				block->setParam("intercept", m.intercept);
				block->setParam("slope", m.slope);
			}
			else
			{
				block->setParam("patientWeight", m.patientWeight);
				block->setParam("halfLife", m.halfLife);
				block->setParam("totalDose", m.totalDose);
				block->setParam("timeDifference", static_cast<std::int64_t>(m.timeDifference.count()));
			}
		}
	}

	bool RealWorldMappingDataComponent::operator==(RealWorldMappingDataComponent const& other) const
	{
		// Vector equality compares the mappings in order, so the same records added in another
		// order are not equal.
		return m_rescaleType == other.m_rescaleType && m_mappings == other.m_mappings;
	}
}
