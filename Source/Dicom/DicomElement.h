#pragma once

#include <Dicom/DicomTypes.h>

#include <Host/Core/Utils.h>
#include <Host/Lib/Data.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/ofstd/ofcond.h>

#include <Eigen/Core>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class DcmElement;
class DcmItem;
class DcmObject;
class DcmPixelData;

namespace Tessaron::Dicom
{
	/// An accessor's tag as it keeps it: its key, its VR and a private attribute's creator. A
	/// DcmTag, with the name and state it carries besides, is made of it only where one is asked
	/// for: every IOD keeps some hundred of these.
	class HeldTag
	{
	public:
		HeldTag(DcmTagKey const& key, DcmEVR vr);
		explicit HeldTag(DcmTag const& tag);

		DcmTagKey key() const { return DcmTagKey(m_group, m_element); }
		DcmEVR getEVR() const { return m_vr; }
		char const* getVRName() const { return DcmVR(m_vr).getVRName(); }
		/// "(gggg,eeee)"
		OFString toString() const { return key().toString(); }
		/// The DcmTag it was made of: key, VR and private creator.
		DcmTag tag() const;

	private:
		Uint16 m_group;
		Uint16 m_element;
		DcmEVR m_vr;
		/// Null for a public attribute, as for nearly all.
		std::unique_ptr<std::string> m_privateCreator;
	};

	/// The tag an element is declared with: a DcmTag taken as it is given, or a key whose VR the
	/// data dictionary gives, as DcmTag(key) would. DCMTK looks a key up under the dictionary's
	/// lock, which all threads share, and every IOD declares some hundred elements: keys of public
	/// attributes are looked up in a table taken from the dictionary once, any other key as DCMTK
	/// does.
	struct ElementTag
	{
		ElementTag(DcmTagKey const& key);
		ElementTag(DcmTag const& given)
		    : tag(given)
		{
		}

		HeldTag tag;
	};

	class ElementBase;

	/// Thrown by Element<T>::value() (and by the scalar int/double writers for a VR they cannot
	/// write). Names the attribute; what() is the whole message.
	class value_error : public std::runtime_error
	{
	public:
		/// "<name> does not exist"
		explicit value_error(DcmTag const& tag);
		/// "Failed to retrieve value for <name> (gggg,eeee): <condition text>"
		value_error(DcmTag const& tag, OFCondition const& condition);
		/// "<name> (gggg,eeee): <message>"
		value_error(DcmTag const& tag, std::string const& message);
		~value_error() override;

		/// The attribute the failure is about.
		DcmTag const& tag() const { return m_tag; }

	private:
		DcmTag m_tag;
	};

	/// Holder of the element accessors of one module, sequence item or information object, in
	/// registration (= declaration) order. Does not own them: they are members of the derived
	/// object and die with it. Not copyable, since the registered pointers belong to this object.
	class ElementList
	{
	public:
		/// Room for a module's elements at once: most declare a few, and each growth of the
		/// list is an allocation for every object of a series.
		ElementList() { m_elements.reserve(8); }
		ElementList(ElementList const&) = delete;
		ElementList& operator=(ElementList const&) = delete;
		virtual ~ElementList();

		/// The item every registered element binds to. Called while the elements are constructed,
		/// so it must already work from the derived class's member initialisation on.
		virtual DcmItem& dataset() const = 0;

		/// The registered elements, in registration order.
		std::vector<ElementBase*> const& elements() const { return m_elements; }
		/// Appends the element (no check for duplicates). ElementBase's list constructor calls this.
		void addElement(ElementBase& element) { m_elements.push_back(&element); }

	protected:
		std::vector<ElementBase*> m_elements;
	};

	/// Untyped part of an attribute accessor: the bound item, the tag (whose VR steers reading and
	/// writing), whether the attribute is mandatory, and whether nested items are searched.
	/// Holds no value: every call asks the item again. The bound item, the optional target item and
	/// the list must outlive the accessor. Not copyable or movable (the list keeps its address).
	/// Not thread-safe: use it on the thread that owns its item.
	class ElementBase : private Tessaron::Utils::NotCopyable
	{
	public:
		/// Mandatory: always required; Conditional: required only when the condition says so
		/// (without a condition it is optional).
		enum Type : std::int32_t
		{
			Mandatory = 0,
			Conditional = 1
		};

		/// Binds to list.dataset() and registers with the list.
		ElementBase(ElementList& list, ElementTag tag, Type type = Conditional, bool searchIntoSub = false);
		/// Binds to the item directly and registers nowhere.
		ElementBase(DcmItem& item, ElementTag tag, Type type = Conditional, bool searchIntoSub = false);
		ElementBase(ElementBase const&) = delete;
		ElementBase& operator=(ElementBase const&) = delete;
		virtual ~ElementBase();

		/// A copy of the tag, with the VR it was made with (the dictionary's unless given).
		virtual DcmTag tag() const;
		/// Mandatory, or Conditional with a condition that answers true.
		virtual bool isMandatory() const;
		/// Whether the bound item holds the tag (nested items too when searchIntoSub); an empty value exists.
		virtual bool exists() const;
		/// Whether the attribute exists, is readable and acceptable. Never throws.
		virtual bool isValid() const = 0;

		/// Replaces the condition of a Conditional element; an empty function removes it.
		void setCondition(std::function<bool()> condition);
		/// From now on writes go to this item (not owned); null sends them back to the bound item.
		void setTargetSequence(DcmItem* item);
		/// Deletes the attribute from the bound item (all occurrences in nested items when
		/// searchIntoSub); the target item is not touched and DCMTK's result is ignored.
		void remove();
		/// Creates or replaces the attribute with an empty value in the write target; a DCMTK refusal
		/// is logged at Error ("Failed to set value for ..."), never thrown.
		void insertEmptyElement();
		/// Whether every value of the attribute, when the item holds it as a decimal string (DS),
		/// is one whole number (DefaultValidators::decimalNumber): DCMTK reads "-1024n" as -1024
		/// without a word, so the checks of modules and sequence items call such a value invalid
		/// while readers go on taking what DCMTK reads. True for other VRs and when absent. Never throws.
		bool decimalsReadWhole() const;
		/// What a module's check finds of the attribute.
		enum class Found
		{
			Missing,  ///< !exists()
			Invalid,  ///< there, but not isValid() or not decimalsReadWhole()
			Sound
		};
		/// exists(), isValid() and decimalsReadWhole() asked together, with one search of the item
		/// less than each of them asked alone. Never throws.
		Found check() const;
		/// For diagnostics: all values joined by backslashes from the bound item itself (nested items
		/// are not searched); "<Unknown VR>" for UN, "<Sequence>" for SQ, "" when absent or unreadable.
		std::string valueString() const;

		ElementBase::Type type() const { return m_type; }
		bool searchIntoSub() const { return m_searchIntoSub; }
		/// The bound item, where the attribute is read, tested and removed.
		DcmItem& item() const { return *m_item; }
		/// The target item of writes, or null when writes go to the bound item.
		DcmItem* targetSequence() const { return m_targetSequence; }

		/// The one way every read and test finds an attribute: among the item's own elements, or
		/// with searchIntoSub also in its nested items; null when absent.
		static DcmElement* findIn(DcmItem& item, DcmTagKey const& tag, bool searchIntoSub);

		/// The item's own elements whose tags are not below `from`, from the last one down: a walk
		/// from the end of the item, short for tags near it (the overlay groups before the pixels).
		static std::vector<DcmElement*> elementsFrom(DcmItem& item, DcmTagKey const& from);

		/// The item's first element and the one after `object`, as DcmItem::nextInContainer gives
		/// them (null past the last), for walks over every element: a step from where the last
		/// one ended is a load along the item's list, not two calls into DCMTK.
		static DcmObject* firstIn(DcmItem& item);
		static DcmObject* nextIn(DcmItem& item, DcmObject const* object);

	protected:
		/// findIn for this accessor's item and tag.
		DcmElement* findElement() const;
		/// findElement(); throws value_error with DCMTK's "Tag Not Found" condition when absent.
		DcmElement& foundElement() const;
		/// isValid() of an attribute the caller has just found in the item, which may skip the
		/// search for it that tests its existence. Never throws.
		virtual bool isValidFound() const { return isValid(); }
		/// The item that receives writes: the target item when set, else the bound item.
		DcmItem& writeTarget() const { return m_targetSequence ? *m_targetSequence : *m_item; }
		/// Logs "Failed to set value for (gggg,eeee): <text>" at Error when the condition is bad.
		void reportWrite(OFCondition const& condition) const;
		/// Logs "Invalid VR: <VR> ((gggg,eeee))" at Error (vector and two-number writers).
		void reportInvalidVr() const;

		DcmItem* m_item;                      ///< bound item, never null, not owned
		DcmItem* m_targetSequence = nullptr;  ///< optional write target, not owned
		HeldTag m_tag;
		ElementBase::Type m_type;
		bool m_searchIntoSub;
		/// Null: no condition. Held apart, as few elements have one.
		std::unique_ptr<std::function<bool()>> m_condition;
	};

	/// Typed accessor of one attribute. Exists for exactly these value types: std::string, QString,
	/// PhotometricInterpretation, Data::Modality, bool, int, double, Eigen::Vector2d, DcmPixelData*,
	/// and std::vector of int, double, unsigned short, unsigned char and std::string.
	///
	/// Reading picks DCMTK's accessor by the VR of the accessor's own tag (not the VR found in the
	/// dataset); a VR outside the type's set throws "Invalid VR <VR>" without reading. Text read as
	/// std::string or QString arrives as UTF-8: the reader may convert the WHOLE bound item to
	/// UTF-8 in place (it then declares "ISO_IR 192"), so reading can change the dataset.
	/// Writing stores text as given (no Specific Character Set is set), decimal strings in the "C"
	/// locale with at most 16 characters, and replaces an existing attribute. A DCMTK refusal is
	/// logged, never thrown; only the scalar int and double writers throw, for a VR they cannot write.
	template <typename T>
	class Element : public ElementBase
	{
	public:
		using ValueType = T;
		using Validator = std::function<bool(T const&)>;

		/// Registers with the list; the validator accepts everything.
		Element(ElementList& list, ElementTag tag, ElementBase::Type type = Conditional, bool searchIntoSub = false);
		/// Binds to the item only; the validator accepts everything.
		Element(DcmItem& item, ElementTag tag, ElementBase::Type type = Conditional, bool searchIntoSub = false);
		~Element() override;

		/// Reads the attribute anew; throws value_error when it is absent, unreadable or of a VR the
		/// type does not read.
		T value() const;
		/// value(), or a copy of the default when value() throws value_error; other exceptions pass.
		T value(T const& defaultValue) const;
		/// Writes into the write target, replacing an existing attribute. See the class comment.
		void setValue(T value);
		/// exists() and the validator accepts value(); any std::exception gives false.
		/// Eigen::Vector2d instead requires exactly two values of a DS, IS, FL, OF or FD attribute.
		bool isValid() const override;
		/// Replaces the validator; an empty function is ignored.
		void setValidator(Validator validator);

	protected:
		bool isValidFound() const override;
		/// Whether the validator accepts `value`.
		bool accepts(T const& value) const { return !m_validator || (*m_validator)(value); }

	private:
		/// Null: every value is accepted. Held apart, as few elements have one.
		std::unique_ptr<Validator> m_validator;
	};

	/// The shared string validators that modules install with setValidator.
	struct DefaultValidators
	{
		/// Accepts every non-empty text.
		static bool nonEmpty(std::string const& value);
		/// Accepts a non-empty text made only of digits and "." (no length or structure check).
		static bool uidCharacters(std::string const& value);
		/// Accepts one value of a decimal string (DS) as a whole: an optional sign, digits with an
		/// optional "." (or "." and digits), an optional exponent ("e" or "E", optional sign,
		/// digits), with spaces before and after (the padding DICOM allows). No length check.
		static bool decimalNumber(std::string const& value);
	};

	/// General-notation text of x in at most maxLength characters, always with "." whatever the
	/// global locale: up to maxLength - 1 significant digits, fewer when the text would be longer.
	/// Gives "inf"/"nan" for those; "" only when even one digit does not fit (maxLength below 8).
	/// Thread-safe.
	std::string toDecimalString(double x, int maxLength);

	/// Brings the item's text to UTF-8: true at once when it declares "ISO_IR 192"; otherwise the
	/// whole item (nested items included) is converted in place by DCMTK, which then declares
	/// "ISO_IR 192", and the result says whether that worked (a failure leaves what DCMTK left).
	bool ensureUtf8(DcmItem& item);

	namespace Utils
	{
		/// Numbers read one after another, skipping exactly one separator character after each
		/// (normally the backslash; blanks before a number are skipped). Stops at the end or at the
		/// first value that does not parse, keeping the values before it; "" gives none.
		/// Uses the global locale. Exists for int and double.
		template <typename T>
		std::vector<T> splitString(std::string const& text);

		extern template std::vector<int> splitString<int>(std::string const&);
		extern template std::vector<double> splitString<double>(std::string const&);
	}

	// Per-type readers, writers and the two-number validity rule (defined in the .cpp files).
	template <> std::string Element<std::string>::value() const;
	template <> QString Element<QString>::value() const;
	template <> PhotometricInterpretation Element<PhotometricInterpretation>::value() const;
	template <> Data::Modality Element<Data::Modality>::value() const;
	template <> bool Element<bool>::value() const;
	template <> int Element<int>::value() const;
	template <> double Element<double>::value() const;
	template <> Eigen::Vector2d Element<Eigen::Vector2d>::value() const;
	template <> DcmPixelData* Element<DcmPixelData*>::value() const;
	template <> std::vector<int> Element<std::vector<int>>::value() const;
	template <> std::vector<double> Element<std::vector<double>>::value() const;
	template <> std::vector<unsigned short> Element<std::vector<unsigned short>>::value() const;
	template <> std::vector<unsigned char> Element<std::vector<unsigned char>>::value() const;
	template <> std::vector<std::string> Element<std::vector<std::string>>::value() const;

	template <> void Element<std::string>::setValue(std::string value);
	template <> void Element<QString>::setValue(QString value);
	template <> void Element<PhotometricInterpretation>::setValue(PhotometricInterpretation value);
	template <> void Element<Data::Modality>::setValue(Data::Modality value);
	template <> void Element<bool>::setValue(bool value);
	template <> void Element<int>::setValue(int value);
	template <> void Element<double>::setValue(double value);
	template <> void Element<Eigen::Vector2d>::setValue(Eigen::Vector2d value);
	template <> void Element<DcmPixelData*>::setValue(DcmPixelData* value);
	template <> void Element<std::vector<int>>::setValue(std::vector<int> value);
	template <> void Element<std::vector<double>>::setValue(std::vector<double> value);
	template <> void Element<std::vector<unsigned short>>::setValue(std::vector<unsigned short> value);
	template <> void Element<std::vector<unsigned char>>::setValue(std::vector<unsigned char> value);
	template <> void Element<std::vector<std::string>>::setValue(std::vector<std::string> value);

	template <> bool Element<Eigen::Vector2d>::isValid() const;
	template <> bool Element<Eigen::Vector2d>::isValidFound() const;

	extern template class Element<std::string>;
	extern template class Element<QString>;
	extern template class Element<PhotometricInterpretation>;
	extern template class Element<Data::Modality>;
	extern template class Element<bool>;
	extern template class Element<int>;
	extern template class Element<double>;
	extern template class Element<Eigen::Vector2d>;
	extern template class Element<DcmPixelData*>;
	extern template class Element<std::vector<int>>;
	extern template class Element<std::vector<double>>;
	extern template class Element<std::vector<unsigned short>>;
	extern template class Element<std::vector<unsigned char>>;
	extern template class Element<std::vector<std::string>>;
}
