#include <Dicom/DicomDataAnnotationFactory.h>

namespace Tessaron
{
	DicomDataAnnotationFactory::DicomDataAnnotationFactory() = default;

	DicomDataAnnotationFactory::~DicomDataAnnotationFactory() = default;

	GlObject* DicomDataAnnotationFactory::createDataAnnotation(std::string const& /*name*/, Data* /*data*/) const
	{
		return nullptr;
	}

	std::vector<std::string> DicomDataAnnotationFactory::compatibleDataAnnotations(Data const* /*data*/) const
	{
		// A point cloud qualifies when it carries a component of exactly the type
		// Dicom::RTStructureDataComponent; until that component exists no data does.
		return {};
	}
}
