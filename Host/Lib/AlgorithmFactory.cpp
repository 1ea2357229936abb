/*
 * An AlgorithmFactory holds descriptors (id, creator, test, attributes) and makes algorithms by
 * identifier. FactoryRegistry is a process-wide singleton that is never destroyed. It owns all
 * factories under one mutex and hands out snapshots of raw pointers. It resolves an identifier by
 * asking factories in list order, with factories that ask for the front placed first. clear swaps
 * everything out under the lock and destroys the factories after releasing it.
 */
#include <Host/Lib/AlgorithmFactory.h>

#include <Host/Lib/DataAnnotationFactory.h>

#include <algorithm>

namespace Tessaron
{
	AlgorithmFactory::AlgorithmFactory(std::string name)
	    : m_name(std::move(name))
	{
	}

	AlgorithmFactory::~AlgorithmFactory() = default;

	// Returns null for an unknown identifier or a descriptor without a creator. Otherwise the data
	// goes to the creator unchanged.
	std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(std::string const& identifier, DataList const& data) const
	{
		auto const* descriptor = algorithmDescriptor(identifier);
		if (!descriptor || !descriptor->creator)
			return nullptr;
		return descriptor->creator(data);
	}

	std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(std::string const& identifier, DataList const& data) const
	{
		auto algorithm = instantiateAlgorithm(identifier, data);
		if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
		{
			// Ownership is released before being wrapped again, so only one unique_ptr ever owns
			// the object. When the cast fails, `algorithm` still owns the object and destroys it
			// on return.
			algorithm.release();
			return std::unique_ptr<IoAlgorithm>(io);
		}
		return nullptr;
	}

	// A descriptor without a test never counts as compatible. The pointers point into
	// m_descriptors and stay valid while that vector is unchanged.
	std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleDescriptors(DataList const& data) const
	{
		std::vector<Descriptor const*> result;
		for (auto const& d : m_descriptors)
			if (d.test && d.test(data))
				result.push_back(&d);
		return result;
	}

	std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleIoDescriptors(DataList const& data) const
	{
		std::vector<Descriptor const*> result;
		for (auto const* d : ioAlgorithmDescriptors())
			if (d->test && d->test(data))
				result.push_back(d);
		return result;
	}

	std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleIoDescriptors(IoAlgorithm::IoMode mode, DataList const& data) const
	{
		// In read mode every IO descriptor is tested against an empty list. In write mode it is
		// tested against the given data.
		return compatibleIoDescriptors(mode == IoAlgorithm::Read ? DataList() : data);
	}

	AlgorithmFactory::Descriptor const* AlgorithmFactory::algorithmDescriptor(std::string const& identifier) const
	{
		return findDescriptor(identifier);
	}

	std::vector<AlgorithmFactory::Descriptor> const& AlgorithmFactory::algorithmDescriptors() const
	{
		return m_descriptors;
	}

	std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::ioAlgorithmDescriptors() const
	{
		// Only descriptors whose attributes include the IO flag are listed, in their stored order.
		std::vector<Descriptor const*> result;
		for (auto const& d : m_descriptors)
			if (d.attributes & Descriptor::IoAttribute)
				result.push_back(&d);
		return result;
	}

	bool AlgorithmFactory::addAlgorithmFactoryToFront() const
	{
		// Base factories go to the back. A factory returning true is asked before every factory
		// added earlier.
		return false;
	}

	std::string AlgorithmFactory::displayName(std::string const& name)
	{
		// The last ";" piece is the display name, so "Import;DICOM" gives "DICOM". An empty split
		// result returns the name unchanged.
		auto pieces = String::split(name, ";", 1);
		return pieces.empty() ? name : pieces.back();
	}

	AlgorithmFactory::Descriptor const* AlgorithmFactory::findDescriptor(std::string const& identifier) const
	{
		// If two descriptors share an id, the first one is always the one found.
		auto it = std::find_if(m_descriptors.begin(), m_descriptors.end(), [&](Descriptor const& d) { return d.id == identifier; });
		return it == m_descriptors.end() ? nullptr : &*it;
	}

	AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

	FactoryRegistry::FactoryRegistry() = default;
	FactoryRegistry::~FactoryRegistry() = default;

	FactoryRegistry& FactoryRegistry::get()
	{
		// Never destroyed: the factories' code may live in plug-in libraries, so they are deleted
		// only by an explicit clear() at shutdown, never by static destruction.
		static auto* instance = new FactoryRegistry;
		return *instance;
	}

	void FactoryRegistry::addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory)
	{
		if (!factory)
			return;
		// The virtual call is made before locking, so it runs without holding the mutex.
		bool const front = factory->addAlgorithmFactoryToFront();
		std::lock_guard<std::mutex> lock(m_mutex);
		if (front)
			m_algorithmFactories.insert(m_algorithmFactories.begin(), std::move(factory));
		else
			m_algorithmFactories.push_back(std::move(factory));
	}

	void FactoryRegistry::addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_controllerFactories.push_back(std::move(factory));
	}

	void FactoryRegistry::addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_annotationFactories.push_back(std::move(factory));
	}

	std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The registry keeps ownership of the factories. The pointers stay valid until clear, and
		// later additions do not change a copy already returned.
		std::vector<AlgorithmFactory*> result;
		for (auto const& f : m_algorithmFactories)
			result.push_back(f.get());
		return result;
	}

	std::vector<AlgorithmControllerFactory*> FactoryRegistry::algorithmControllerFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<AlgorithmControllerFactory*> result;
		for (auto const& f : m_controllerFactories)
			result.push_back(f.get());
		return result;
	}

	std::vector<DataAnnotationFactory*> FactoryRegistry::dataAnnotationFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<DataAnnotationFactory*> result;
		for (auto const& f : m_annotationFactories)
			result.push_back(f.get());
		return result;
	}

	// The first factory in list order that knows the identifier makes the algorithm. Same ids in
	// later factories are never reached.
	std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(std::string const& identifier, DataList const& data) const
	{
		// The lock is not held while a creator runs: an algorithm's constructor may use the registry.
		for (auto* factory : algorithmFactories())
			if (factory->algorithmDescriptor(identifier))
				return factory->instantiateAlgorithm(identifier, data);
		return nullptr;
	}

	AlgorithmFactory::Descriptor const* FactoryRegistry::algorithmDescriptor(std::string const& identifier) const
	{
		// Uses the same order as instantiateAlgorithm, so both find the same factory.
		for (auto* factory : algorithmFactories())
			if (auto const* d = factory->algorithmDescriptor(identifier))
				return d;
		return nullptr;
	}

	void FactoryRegistry::clear()
	{
		// The factories are destroyed only after the lock is released. Their destructors may call
		// back into the registry, and the non-recursive mutex would otherwise deadlock. The
		// registry is empty afterwards and can be filled again.
		std::vector<std::unique_ptr<AlgorithmFactory>> algorithms;
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> controllers;
		std::vector<std::unique_ptr<DataAnnotationFactory>> annotations;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			algorithms.swap(m_algorithmFactories);
			controllers.swap(m_controllerFactories);
			annotations.swap(m_annotationFactories);
		}
		// Back to front, the reverse of the lookup order.
		while (!annotations.empty())
			annotations.pop_back();
		// Annotation factories go first, then controller factories, then algorithm factories.
		while (!controllers.empty())
			controllers.pop_back();
		while (!algorithms.empty())
			algorithms.pop_back();
	}
}
