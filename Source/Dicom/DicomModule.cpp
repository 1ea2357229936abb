/*
 * Links modules to the list of an information object and checks their elements. A Module takes its
 * list's item when it is built, adds itself to the list, and passes its errors on when the list is
 * also an ErrorRecorder. It takes itself off the list when it is destroyed. checkErrors walks the
 * module's registered elements in order and records Minor missing-value and invalid-value errors
 * on the module, checking sequences through their own checks.
 */
#include <Dicom/DicomModule.h>

#include <Dicom/DicomSequence.h>

#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>

namespace Tessaron::Dicom
{
	namespace
	{
		// DCMTK looks the name up through a non-const call, hence the copy.
		std::string dictionaryName(DcmTag tag)
		{
			// A tag that is not in the dictionary gives a null name, which becomes an empty string
			// here, so describe() still gives the tag's text.
			char const* name = tag.getTagName();
			return name ? name : "";
		}

		std::string describe(DcmTag const& tag) { return std::string(tag.toString().c_str()) + " " + dictionaryName(tag); }
	}

	ModuleList::ModuleList()
	{
		// An information object declares some ten modules.
		m_modules.reserve(16);
	}

	ModuleList::~ModuleList() = default;

	// The list stores mutable pointers, so the const is dropped. No duplicate check is made, so a
	// second add lists the module twice.
	void ModuleList::addModule(Module const& module) { m_modules.push_back(const_cast<Module*>(&module)); }

	void ModuleList::removeModule(Module const& module)
	{
		// Erase-remove drops every copy of the module's address and keeps the others in order.
		m_modules.erase(std::remove(m_modules.begin(), m_modules.end(), &module), m_modules.end());
	}

	DatasetModuleList::DatasetModuleList(DcmItem& item)
		: m_dataset(&item)
	{
	}

	DatasetModuleList::~DatasetModuleList() = default;

	DcmItem& DatasetModuleList::dataset() const { return *m_dataset; }

	Module::Module(ModuleList& list, Type type)
		: m_moduleList(&list)
		, m_dataset(&list.dataset())
		, m_usage(type)
		, m_usageCondition([] { return false; })
	{
		// The list gets the module's address while the module is still being built.
		list.addModule(*this);
		if (auto const* recorder = dynamic_cast<ErrorRecorder const*>(&list))
			forwardErrors(recorder);
	}

	// The list must still be alive here, which is why a module has to be destroyed before its
	// list.
	Module::~Module() { m_moduleList->removeModule(*this); }

	DcmItem& Module::dataset() const { return *m_dataset; }

	bool Module::isMandatory() const
	{
		switch (m_usage)
		{
		case Mandatory:
			return true;
		case Conditional:
			return m_usageCondition();
		default:
			return false;
		}
	}

	void Module::setCondition(std::function<bool()> condition)
	{
		// Only a non-empty function replaces the condition, so m_usageCondition can always be
		// called.
		if (condition)
			m_usageCondition = std::move(condition);
	}

	void Module::checkErrors(bool skipMissing) const
	{
		for (ElementBase* element : m_elements)
		{
			DcmTag const tag = element->tag();
			if (auto* sequence = dynamic_cast<SequenceBase*>(element))
			{
				bool const mandatory = sequence->isMandatory();
				if (!skipMissing && mandatory && !sequence->exists())
					registerError(Error::MissingElement, Error::Minor, "Missing mandatory element: " + describe(tag), tag);
				// A sequence nobody listens to would keep its item reports to itself; route them here
				// for the duration of the check so that they reach the module's subscribers.
				void* const route = sequence->numErrorHandlers() == 0 ? sequence->forwardErrors(this) : nullptr;
				// The skip flag comes from the sequence's own usage, not from skipMissing.
				sequence->checkErrors(!mandatory);
				// Undoes the routing from the line above, so the sequence gets back the handlers
				// it had before.
				sequence->unregisterErrorHandler(route);
				continue;
			}
			// Anything other than Sound or Missing counts as a present but invalid value.
			ElementBase::Found const found = element->check();
			if (found == ElementBase::Found::Sound)
				continue;
			if (found == ElementBase::Found::Missing)
			{
				if (!skipMissing && element->isMandatory())
					registerError(Error::MissingElement, Error::Minor, "Missing mandatory element: " + describe(tag), tag);
				continue;
			}
			registerError(Error::InvalidValue, Error::Minor,
			              "Element has invalid value: " + describe(tag) + " (" + element->valueString() + ")", tag);
		}
	}
}
