#pragma once

#include <Host/Lib/Data.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron
{
	class GlObject;

	/// Tells the host which data annotations (drawable companions of data) a plug-in offers for a
	/// data object and creates them. Plug-ins hand their factories to the host with
	/// `TessaronLibPlugin::registerFactories`; the `FactoryRegistry` owns them. The base offers
	/// nothing. Implementations must be callable from any thread.
	class DataAnnotationFactory
	{
	public:
		DataAnnotationFactory() = default;
		DataAnnotationFactory(DataAnnotationFactory const&) = delete;
		DataAnnotationFactory& operator=(DataAnnotationFactory const&) = delete;
		virtual ~DataAnnotationFactory();

		/// A new annotation of this name for the data (owned by the caller); null by default.
		virtual GlObject* createDataAnnotation(std::string const& name, Data* data) const;

		/// Names of the annotations this factory can create for the data; empty by default.
		virtual std::vector<std::string> compatibleDataAnnotations(Data const* data) const;

		/// A text describing the data for display; "" by default.
		virtual std::string dataDescription(Data const* data) const;

		/// A copy of data this factory knows how to copy (owned by the caller); null by default.
		virtual std::unique_ptr<Data> cloneData(Data const* data) const;

		/// The factory's name for reports; "" by default.
		virtual std::string name() const;

		/// Every annotation name the factory may offer, when it can tell without data; empty by default.
		virtual std::vector<std::string> dataAnnotationNames() const;
	};
}
