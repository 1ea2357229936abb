/*
 * Offers the host one annotation name, "Tessaron::RTStructureSet", for point clouds that carry an
 * RT structure component, and creates no annotation for any name.
 */
#include <Dicom/DicomDataAnnotationFactory.h>

#include <Dicom/RTStructureDataComponent.h>

#include <Host/Lib/PointCloud.h>

namespace Tessaron
{
	DicomDataAnnotationFactory::DicomDataAnnotationFactory() = default;

	DicomDataAnnotationFactory::~DicomDataAnnotationFactory() = default;

	GlObject* DicomDataAnnotationFactory::createDataAnnotation(std::string const& /*name*/, Data* /*data*/) const
	{
		return nullptr;
	}

	std::vector<std::string> DicomDataAnnotationFactory::compatibleDataAnnotations(Data const* data) const
	{
		// Exactly the RT structure component: a subclass may mean something else entirely.
		auto const* cloud = dynamic_cast<PointCloud const*>(data);
		// A null pointer or data that is not a point cloud makes the cast yield null, so such data
		// gets the empty list.
		if (cloud && cloud->components().get<Dicom::RTStructureDataComponent>())
			return {"Tessaron::RTStructureSet"};
		return {};
	}
}
