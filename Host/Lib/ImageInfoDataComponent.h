#pragma once

#include <Host/Lib/DataComponent.h>

#include <cstdint>
#include <string>

namespace Tessaron
{
	/// Patient, study and series information of an image set, as plain fields.
	/// Dates are texts (YYYYMMDD as given); times are a text plus microseconds since midnight.
	/// The enumerations are stored and persisted as 32-bit integers. Persisted under the id
	/// "ImageInfoDataComponent", one parameter per field, named like the field.
	class ImageInfoDataComponent : public DataComponent<ImageInfoDataComponent>
	{
	public:
		enum class Sex : std::int32_t
		{
			NotSet = 0,
			Male = 1,
			Female = 2,
			Other = 3
		};

		enum class Laterality : std::int32_t
		{
			NotSet = 0,
			Left = 1,
			Right = 2
		};

		enum class AnatomicalOrientation : std::int32_t
		{
			NotSet = 0,
			Biped = 1,
			Quadruped = 2
		};

		ImageInfoDataComponent();
		ImageInfoDataComponent(ImageInfoDataComponent const& other);
		ImageInfoDataComponent& operator=(ImageInfoDataComponent const& other);
		~ImageInfoDataComponent() override;

		std::string id() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		bool operator==(ImageInfoDataComponent const& other) const;
		bool operator!=(ImageInfoDataComponent const& other) const { return !(*this == other); }

		std::string patientId;
		std::string patientName;
		std::string responsiblePerson;
		std::string birthDate;
		Sex sex = Sex::NotSet;
		std::string patientComments;
		std::string patientPosition;
		std::string studyId;
		std::string studyDate;
		std::string studyTime;
		std::int64_t studyTimeMicroseconds = 0;
		std::string studyDescription;
		std::string studyInstanceUid;
		std::string seriesNumber;
		std::string seriesDate;
		std::string seriesTime;
		std::int64_t seriesTimeMicroseconds = 0;
		std::string seriesDescription;
		std::string seriesInstanceUid;
		std::string modality;
		Laterality laterality = Laterality::NotSet;
		std::string photometricInterpretation;
		std::string frameOfReferenceUid;
		AnatomicalOrientation anatomicalOrientation = AnatomicalOrientation::NotSet;
	};
}
