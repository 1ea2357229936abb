/*
 * Holds an image's patient, study and series attributes as plain fields and copies them to and
 * from a Properties object. One field list, forEachField, drives both configure, which reads each
 * named parameter into its field, and configuration, which writes each field under the same name,
 * so the two stay symmetric. operator== lists the same fields again through std::tie. A
 * namespace-scope object registers the component with DataComponentFactory during static
 * initialisation, so the factory can create it by its id string.
 */
#include <Host/Lib/ImageInfoDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponentFactory.h>

#include <tuple>

namespace Tessaron
{
	namespace
	{
		// Applies f(name, field) to every field, in declaration order.
		template <class Info, class F>
		void forEachField(Info& i, F&& f)
		{
			// configure and configuration both use these strings as keys, so a renamed key no
			// longer matches values stored under the old one; a new field needs an entry here and
			// in operator== below.
			f("patientId", i.patientId);
			f("patientName", i.patientName);
			f("responsiblePerson", i.responsiblePerson);
			f("birthDate", i.birthDate);
			f("sex", i.sex);
			f("patientComments", i.patientComments);
			f("patientPosition", i.patientPosition);
			f("studyId", i.studyId);
			f("studyDate", i.studyDate);
			f("studyTime", i.studyTime);
			f("studyTimeMicroseconds", i.studyTimeMicroseconds);
			f("studyDescription", i.studyDescription);
			f("studyInstanceUid", i.studyInstanceUid);
			f("seriesNumber", i.seriesNumber);
			f("seriesDate", i.seriesDate);
			f("seriesTime", i.seriesTime);
			f("seriesTimeMicroseconds", i.seriesTimeMicroseconds);
			f("seriesDescription", i.seriesDescription);
			f("seriesInstanceUid", i.seriesInstanceUid);
			f("modality", i.modality);
			f("laterality", i.laterality);
			f("photometricInterpretation", i.photometricInterpretation);
			f("frameOfReferenceUid", i.frameOfReferenceUid);
			f("anatomicalOrientation", i.anatomicalOrientation);
		}

		// Its constructor runs during static initialisation and registers a factory that creates a
		// default-constructed component under the same string that id returns.
		struct Registration
		{
			Registration()
			{
				DataComponentFactory::get().registerComponent(
					"ImageInfoDataComponent", [] { return std::make_unique<ImageInfoDataComponent>(); });
			}
		} const g_registration;
	}

	ImageInfoDataComponent::ImageInfoDataComponent() = default;

	ImageInfoDataComponent::ImageInfoDataComponent(ImageInfoDataComponent const& other) = default;

	ImageInfoDataComponent& ImageInfoDataComponent::operator=(ImageInfoDataComponent const& other) = default;

	ImageInfoDataComponent::~ImageInfoDataComponent() = default;

	// Must stay equal to the name registered above, so a component made by the factory reports the
	// id it was created under.
	std::string ImageInfoDataComponent::id() const { return "ImageInfoDataComponent"; }

	void ImageInfoDataComponent::configure(Properties const* properties)
	{
		// A null Properties leaves every field as it was.
		if (!properties)
			return;
		// Each field is passed to param by reference, so param can overwrite it in place.
		forEachField(*this, [properties](char const* name, auto& field) { properties->param(name, field); });
	}

	void ImageInfoDataComponent::configuration(Properties* properties) const
	{
		// Otherwise setParam is called for every field, whatever its value, under the same name
		// configure reads.
		if (!properties)
			return;
		forEachField(*this, [properties](char const* name, auto const& field) { properties->setParam(name, field); });
	}

	bool ImageInfoDataComponent::operator==(ImageInfoDataComponent const& other) const
	{
		// Must list the same fields as forEachField; tuple equality compares them pairwise in
		// order and stops at the first difference.
		auto const tied = [](ImageInfoDataComponent const& i)
		{
			return std::tie(i.patientId, i.patientName, i.responsiblePerson, i.birthDate, i.sex, i.patientComments,
							i.patientPosition, i.studyId, i.studyDate, i.studyTime, i.studyTimeMicroseconds, i.studyDescription,
							i.studyInstanceUid, i.seriesNumber, i.seriesDate, i.seriesTime, i.seriesTimeMicroseconds,
							i.seriesDescription, i.seriesInstanceUid, i.modality, i.laterality, i.photometricInterpretation,
							i.frameOfReferenceUid, i.anatomicalOrientation);
		};
		return tied(*this) == tied(other);
	}
}
