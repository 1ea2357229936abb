#pragma once

#include <Host/Lib/DataComponent.h>

#include <chrono>
#include <string>
#include <vector>

namespace Tessaron
{
	class SharedImageSet;

	/// Mappings from stored pixel values to real-world values (linear unit mappings and
	/// standardized uptake values), kept as records of what was added. A mapping is refused
	/// (false, nothing recorded) when the images of the set do not share one rescale shift and
	/// scale, or while the test switch is on. Persisted under "RealWorldMappingDataComponent".
	class RealWorldMappingDataComponent : public DataComponent<RealWorldMappingDataComponent>
	{
	public:
		struct Mapping
		{
			enum Type
			{
				RealWorld = 0,
				StandardizedUptake = 1
			};

			Type type = RealWorld;
			std::string unit;    ///< RealWorld only
			double intercept = 0.0;    ///< RealWorld only
			double slope = 1.0;    ///< RealWorld only
			double patientWeight = 0.0;    ///< StandardizedUptake only
			double halfLife = 0.0;    ///< StandardizedUptake only
			double totalDose = 0.0;    ///< StandardizedUptake only
			std::chrono::seconds timeDifference{0};    ///< StandardizedUptake only

			bool operator==(Mapping const& other) const;
			bool operator!=(Mapping const& other) const { return !(*this == other); }
		};

		RealWorldMappingDataComponent();
		RealWorldMappingDataComponent(RealWorldMappingDataComponent const& other);
		RealWorldMappingDataComponent& operator=(RealWorldMappingDataComponent const& other);
		~RealWorldMappingDataComponent() override;

		std::string id() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		/// The modality LUT's Rescale Type text.
		void setRescaleType(std::string const& type) { m_rescaleType = type; }
		std::string const& rescaleType() const { return m_rescaleType; }

		/// Records real = slope * value + intercept in `unit` for the set.
		bool addRealWorldValueMapping(SharedImageSet const& set, std::string const& unit, double intercept, double slope);
		/// Records an SUV mapping; `timeDifference` is the decay time from the dose reference time
		/// to the acquisition.
		bool addStandardizedUptakeValueMapping(SharedImageSet const& set, double patientWeight, double halfLife,
											   double totalDose, std::chrono::seconds timeDifference);

		std::vector<Mapping> const& mappings() const { return m_mappings; }

		/// Test switch: while on, every mapping is refused. Process-wide.
		static void setRefuseMappingsForTesting(bool refuse);

		bool operator==(RealWorldMappingDataComponent const& other) const;
		bool operator!=(RealWorldMappingDataComponent const& other) const { return !(*this == other); }

	private:
		bool accepts(SharedImageSet const& set) const;

		std::string m_rescaleType;
		std::vector<Mapping> m_mappings;
	};
}
