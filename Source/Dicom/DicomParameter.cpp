/*
 * Binds host parameters to DICOM attributes. DicomParameterBase keeps the tag and write policy in
 * a record it owns. DicomParameter<T> joins that record with a host Parameter<T>, so that load
 * reads the attribute into the value and save writes the value back. The helper walks a parameter
 * list and calls load or save only on entries that turn out to be DICOM-bound. The four explicit
 * instantiations below are the value types built in this file.
 */
#include <Dicom/DicomParameter.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomLog.h>

#include <dcmtk/dcmdata/dcitem.h>

#include <type_traits>
#include <utility>

namespace Tessaron::Dicom
{
	DicomParameterBase::DicomParameterBase(DcmTag const& tag, WritePolicy policy)
	    : m_record(std::make_unique<Record>(Record{tag, policy}))
	{
	}

	// Deep copy: each copy owns a separate record, so changing one object's tag or policy never
	// reaches the object it was copied from.
	DicomParameterBase::DicomParameterBase(DicomParameterBase const& other)
	    : m_record(std::make_unique<Record>(*other.m_record))
	{
	}

	DicomParameterBase& DicomParameterBase::operator=(DicomParameterBase const& other)
	{
		// Assignment copies into the record this object already owns, so m_record stays the same
		// allocation and is never shared.
		if (this != &other)
			*m_record = *other.m_record;
		return *this;
	}

	DicomParameterBase::~DicomParameterBase() = default;

	DcmTag const& DicomParameterBase::tag() const { return m_record->tag; }

	WritePolicy DicomParameterBase::policy() const { return m_record->policy; }

	template <typename T>
	DicomParameter<T>::DicomParameter(std::string name, T initial, Configurable& owner, DcmTag const& tag,
	                                  WritePolicy policy)
	    : Parameter<T>(std::move(name), std::move(initial), owner)
	    , DicomParameterBase(tag, policy)
	{
	}

	template <typename T>
	DicomParameter<T>::DicomParameter(DicomParameter const& other)
	    : Parameter<T>(other)
	    , DicomParameterBase(other)
	{
	}

	template <typename T>
	DicomParameter<T>& DicomParameter<T>::operator=(DicomParameter const& other)
	{
		// The host value is assigned first and the DICOM binding second; name and default are left
		// alone by both steps.
		Parameter<T>::operator=(other);
		DicomParameterBase::operator=(other);
		return *this;
	}

	template <typename T>
	DicomParameter<T>::~DicomParameter() = default;

	template <typename T>
	void DicomParameter<T>::load(DcmItem& item)
	{
		Element<T> element(item, tag(), ElementBase::Conditional, false);
		if (element.exists())
		{
			try
			{
				// A value that reads as T returns here and skips the default fallback below.
				this->setValue(element.value());
				return;
			}
			catch (value_error const& error)
			{
				// A value that does not read as T is only logged and then handled like a missing
				// attribute.
				logStream(Log::Debug, "", "Could not load tag ", tag().toString().c_str(), ": ", error.what());
			}
		}
		// Missing or unreadable attribute: the default is taken if there is one; without a
		// default, the current value stays.
		if (this->hasDefault())
			this->setValue(this->defaultValue());
	}

	template <typename T>
	void DicomParameter<T>::save(DcmItem& item) const
	{
		Element<T> element(item, tag(), ElementBase::Conditional, false);
		// Only text parameters look at the policy; bool, int and double values are always written.
		if constexpr (std::is_same_v<T, std::string>)
		{
			// With SkipEmpty and "", the attribute is removed. With Always, the element is set to
			// an empty value.
			if (policy() != WritePolicy::Always && this->value().empty())
			{
				element.remove();
				return;
			}
		}
		element.setValue(this->value());
	}

	template class DicomParameter<bool>;
	template class DicomParameter<int>;
	template class DicomParameter<double>;
	template class DicomParameter<std::string>;

	void DicomParameterHelper::loadFromDicom(DcmItem& item, std::vector<Configurable::Param> const& params)
	{
		// dynamic_cast gives null both for null entries and for plain host parameters, so those
		// are skipped.
		for (Configurable::Param const& param : params)
			if (auto* bound = dynamic_cast<DicomParameterBase*>(param.param))
				bound->load(item);
	}

	void DicomParameterHelper::saveToDicom(DcmItem& item, std::vector<Configurable::Param> const& params)
	{
		for (Configurable::Param const& param : params)
			if (auto const* bound = dynamic_cast<DicomParameterBase const*>(param.param))
				bound->save(item);
	}
}
