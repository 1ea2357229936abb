#pragma once

#include <Host/Core/Configurable.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	/// How `save` treats an empty text. Any value other than Always acts as SkipEmpty; parameters of
	/// other value types ignore the policy.
	enum class WritePolicy : std::int32_t
	{
		Always = 0,    ///< an empty text is written as an empty attribute
		SkipEmpty = 1  ///< an empty text removes the attribute instead
	};

	/// The DICOM side of a host parameter bound to one attribute: the tag (with its dictionary VR)
	/// and the write policy, kept in a record this object owns. Copies get their own record.
	class DicomParameterBase
	{
	public:
		DicomParameterBase(DcmTag const& tag, WritePolicy policy);
		DicomParameterBase(DicomParameterBase const& other);
		/// Copies tag and policy into this object's record.
		DicomParameterBase& operator=(DicomParameterBase const& other);
		virtual ~DicomParameterBase();

		/// Reads the attribute from the top level of `item` into the parameter.
		virtual void load(DcmItem& item) = 0;
		/// Writes the parameter into the top level of `item`.
		virtual void save(DcmItem& item) const = 0;

		DcmTag const& tag() const;
		WritePolicy policy() const;

	private:
		struct Record
		{
			DcmTag tag;
			WritePolicy policy;
		};
		std::unique_ptr<Record> m_record;
	};

	/// A host parameter that also knows its DICOM attribute, so that a data component can keep
	/// attributes as ordinary settings and still fill them from, and write them to, a DICOM item.
	/// Exists for T = bool, int, double and std::string. Persisting through Properties ignores the
	/// tag. `load` and `save` keep no reference to the item. Not thread-safe, like the item.
	template <typename T>
	class DicomParameter : public Parameter<T>, public DicomParameterBase
	{
	public:
		/// `initial` is also the default; the parameter registers with `owner`.
		DicomParameter(std::string name, T initial, Configurable& owner, DcmTag const& tag,
		               WritePolicy policy = WritePolicy::Always);
		DicomParameter(DicomParameter const& other);
		/// Assigns the value (changed signal only when it differs), then tag and policy; the default
		/// and the name stay.
		DicomParameter& operator=(DicomParameter const& other);
		/// Value assignment as for any host parameter.
		using Parameter<T>::operator=;
		~DicomParameter() override;

		/// The attribute's value when it exists and reads as T; otherwise the default (when there is
		/// one; else the value stays). An unreadable value is logged at Debug, never thrown.
		void load(DcmItem& item) override;
		/// bool as a 16-bit 0 or 1, int and double by the tag's VR, text as given; an empty text under
		/// SkipEmpty removes the attribute. Refusals by DCMTK are logged; an int or double parameter
		/// bound to a VR that cannot hold a number throws value_error.
		void save(DcmItem& item) const override;
	};

	extern template class DicomParameter<bool>;
	extern template class DicomParameter<int>;
	extern template class DicomParameter<double>;
	extern template class DicomParameter<std::string>;

	/// Loads or saves every DICOM-bound parameter of a parameter list, in list order, skipping
	/// null entries and ordinary host parameters.
	struct DicomParameterHelper
	{
		static void loadFromDicom(DcmItem& item, std::vector<Configurable::Param> const& params);
		static void saveToDicom(DcmItem& item, std::vector<Configurable::Param> const& params);
	};
}
