#pragma once

#include <Host/Lib/DataAnnotationFactory.h>

namespace Tessaron
{
	/// Tells the host which data annotations the plug-in offers: "Tessaron::RTStructureSet" for point
	/// clouds carrying RT structure data. It creates no annotation itself. Stateless, so every
	/// operation may run on any thread; the host owns it.
	class DicomDataAnnotationFactory : public DataAnnotationFactory
	{
	public:
		DicomDataAnnotationFactory();
		~DicomDataAnnotationFactory() override;

		/// Null, whatever the name.
		GlObject* createDataAnnotation(std::string const& name, Data* data) const override;
		/// {"Tessaron::RTStructureSet"} for a point cloud carrying a component of exactly the type
		/// `Dicom::RTStructureDataComponent` (subclasses do not count); empty otherwise.
		std::vector<std::string> compatibleDataAnnotations(Data const* data) const override;
	};
}
