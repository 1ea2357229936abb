#pragma once

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Core/String.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace Tessaron
{
	class DataAnnotationFactory;

	/// Creates algorithms by identifier for given input data. A factory has a name ("DICOM") that
	/// prefixes the identifiers it registers ("DICOM.DicomIOAlgorithmFile"). Descriptors are
	/// registered in the constructor of a derived factory and are read-only afterwards, so all
	/// const operations may run on any thread.
	class AlgorithmFactory
	{
	public:
		struct Descriptor
		{
			/// Attribute flags of an algorithm; only IO algorithms are marked.
			enum AlgorithmAttributes : int
			{
				NoAttributes = 0,
				IoAttribute = 4,
			};

			/// Returns a new algorithm for the input (owned by the caller) or null when the input
			/// does not suit it.
			using Creator = std::function<std::unique_ptr<Algorithm>(DataList const&)>;
			/// Tells whether the input suits the algorithm, creating nothing.
			using Test = std::function<bool(DataList const&)>;

			std::string id;        ///< full identifier: factory name, ".", registered id
			std::string name;      ///< category and display name separated by ";", as registered
			int attributes = NoAttributes;
			bool hidden = false;   ///< not offered in menus; registrations leave it false
			Creator creator;
			Test test;
		};

		explicit AlgorithmFactory(std::string name);
		AlgorithmFactory(AlgorithmFactory const&) = delete;
		AlgorithmFactory& operator=(AlgorithmFactory const&) = delete;
		virtual ~AlgorithmFactory();

		std::string const& name() const { return m_name; }
		/// Same as `name()`: the name of the module that offers the algorithms.
		std::string const& moduleName() const { return m_name; }

		/// Registers T, which must offer `static bool createCompatible(DataList const&, Algorithm**)`.
		/// The identifier becomes name() + "." + id (id alone for an unnamed factory). A second
		/// registration of an identifier logs Warn "Algorithm already registered: <identifier>" under
		/// "AlgorithmFactory" and changes nothing. `defaults` is copied and applied to every created
		/// algorithm after its global settings.
		template <class T>
		void registerAlgorithm(std::string const& id, std::string const& name, int attributes,
		                       Properties const* defaults = nullptr);

		/// The algorithm with this full identifier for the input, or null when the identifier is
		/// unknown or the input does not suit it (or its creation failed, which is logged).
		virtual std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& identifier, DataList const& data) const;
		/// As above, but only for IO algorithms; null when the algorithm is not an `IoAlgorithm`.
		virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(std::string const& identifier,
		                                                             DataList const& data = DataList()) const;

		/// Descriptors whose test accepts the input, in registration order.
		virtual std::vector<Descriptor const*> compatibleDescriptors(DataList const& data) const;
		/// IO descriptors (attribute 4) whose test accepts the input.
		virtual std::vector<Descriptor const*> compatibleIoDescriptors(DataList const& data) const;
		/// IO descriptors for reading (tested with an empty input) or for writing `data`.
		virtual std::vector<Descriptor const*> compatibleIoDescriptors(IoAlgorithm::IoMode mode, DataList const& data) const;

		/// The descriptor with this full identifier, or null.
		virtual Descriptor const* algorithmDescriptor(std::string const& identifier) const;
		virtual std::vector<Descriptor> const& algorithmDescriptors() const;
		virtual std::vector<Descriptor const*> ioAlgorithmDescriptors() const;

		/// True places the factory before all others in the `FactoryRegistry`.
		virtual bool addAlgorithmFactoryToFront() const;

		/// The identifier last registered for the class; "" when it was never registered here.
		template <class T>
		std::string identifierOf() const
		{
			auto it = m_classIdentifiers.find(std::type_index(typeid(T)));
			return it == m_classIdentifiers.end() ? std::string() : it->second;
		}

		/// The part of a registered name shown to users: the last ";" piece, or the whole name
		/// when splitting gives nothing ("IO;DICOM File" gives "DICOM File").
		static std::string displayName(std::string const& name);

	private:
		Descriptor const* findDescriptor(std::string const& identifier) const;

		std::string m_name;
		std::vector<Descriptor> m_descriptors;
		std::unordered_map<std::type_index, std::string> m_classIdentifiers;
	};

	/// Creates controllers (user interfaces) for algorithms; the stand-in host has none of its own.
	class AlgorithmControllerFactory
	{
	public:
		AlgorithmControllerFactory() = default;
		AlgorithmControllerFactory(AlgorithmControllerFactory const&) = delete;
		AlgorithmControllerFactory& operator=(AlgorithmControllerFactory const&) = delete;
		virtual ~AlgorithmControllerFactory();
	};

	/// The process-wide owner of every algorithm, controller and data annotation factory.
	/// Factories with `addAlgorithmFactoryToFront()` are inserted before all others (the newest
	/// front factory first); the rest keep their order of addition. Lookups may run on any thread;
	/// `clear()` must not race with them (the host calls it at shutdown, before it deletes plug-ins).
	class FactoryRegistry
	{
	public:
		static FactoryRegistry& get();

		/// Takes ownership; null is ignored.
		void addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory);
		void addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory);
		void addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory);

		/// The factories in lookup order (not owned by the caller).
		std::vector<AlgorithmFactory*> algorithmFactories() const;
		std::vector<AlgorithmControllerFactory*> algorithmControllerFactories() const;
		std::vector<DataAnnotationFactory*> dataAnnotationFactories() const;

		/// Asks each factory in order; the first one that knows the identifier decides. Null when
		/// no factory knows it or the input does not suit the algorithm.
		std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& identifier, DataList const& data) const;

		/// The descriptor of the first factory that knows the identifier, or null.
		AlgorithmFactory::Descriptor const* algorithmDescriptor(std::string const& identifier) const;

		/// Deletes every factory (their code may belong to plug-ins about to be deleted).
		void clear();

	private:
		FactoryRegistry();
		~FactoryRegistry();

		mutable std::mutex m_mutex;
		std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories;
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories;
		std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories;
	};

	template <class T>
	void AlgorithmFactory::registerAlgorithm(std::string const& id, std::string const& name, int attributes,
	                                         Properties const* defaults)
	{
		std::string const identifier = m_name.empty() ? id : m_name + "." + id;
		if (findDescriptor(identifier))
		{
			if (Log::g_globalLevel <= Log::Warn && Log::isAccepted(Log::Warn, "AlgorithmFactory"))
				Log::log(Log::Warn, "AlgorithmFactory", "Algorithm already registered: " + identifier, "", -1);
			return;
		}

		std::shared_ptr<Properties const> defaultsCopy;
		if (defaults)
			defaultsCopy = std::make_shared<Properties const>(*defaults);

		Descriptor descriptor;
		descriptor.id = identifier;
		descriptor.name = name;
		descriptor.attributes = attributes;
		descriptor.hidden = false;
		descriptor.creator = [identifier, name, shownName = displayName(name), defaultsCopy](DataList const& data) -> std::unique_ptr<Algorithm> {
			Algorithm* created = nullptr;
			try
			{
				T::createCompatible(data, &created);
			}
			catch (std::exception const& e)
			{
				delete created;
				if (Log::g_globalLevel <= Log::Error && Log::isAccepted(Log::Error, ""))
					Log::log(Log::Error, "", "Cannot create algorithm " + name + ": " + e.what(), "", -1);
				return nullptr;
			}
			std::unique_ptr<Algorithm> algorithm(created);
			if (!algorithm)
				return nullptr;
			algorithm->setFactoryInfo({identifier, shownName, data});
			if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
				io->configureFromGlobalSettings();
			if (defaultsCopy)
				algorithm->configure(defaultsCopy.get());
			return algorithm;
		};
		descriptor.test = [](DataList const& data) -> bool { return T::createCompatible(data, nullptr); };
		m_descriptors.push_back(std::move(descriptor));
		m_classIdentifiers[std::type_index(typeid(T))] = identifier;
	}
}
