/*
 * Default bodies for the annotation factory's virtual methods. Each one offers nothing and returns
 * null, an empty string or an empty list, so a subclass overrides only the calls it supports.
 */
#include <Host/Lib/DataAnnotationFactory.h>

namespace Tessaron
{
	DataAnnotationFactory::~DataAnnotationFactory() = default;

	GlObject* DataAnnotationFactory::createDataAnnotation(std::string const&, Data*) const { return nullptr; }

	std::vector<std::string> DataAnnotationFactory::compatibleDataAnnotations(Data const*) const { return {}; }

	std::string DataAnnotationFactory::dataDescription(Data const*) const { return {}; }

	std::unique_ptr<Data> DataAnnotationFactory::cloneData(Data const*) const { return nullptr; }

	std::string DataAnnotationFactory::name() const { return {}; }

	std::vector<std::string> DataAnnotationFactory::dataAnnotationNames() const { return {}; }
}
