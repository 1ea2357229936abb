#include <Dicom/DicomElement.h>

#include <Dicom/DicomLog.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dclist.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <unordered_map>
#include <utility>

namespace Tessaron::Dicom
{
	namespace
	{
		std::string tagName(DcmTag tag)  // a copy: DCMTK looks the name up in a non-const call
		{
			char const* name = tag.getTagName();
			return name ? name : "";
		}

		std::string tagText(DcmTag const& tag) { return tag.toString().c_str(); }
	}

	value_error::value_error(DcmTag const& tag)
		: std::runtime_error(tagName(tag) + " does not exist")
		, m_tag(tag)
	{
	}

	value_error::value_error(DcmTag const& tag, OFCondition const& condition)
		: std::runtime_error("Failed to retrieve value for " + tagName(tag) + " " + tagText(tag) + ": " + condition.text())
		, m_tag(tag)
	{
	}

	value_error::value_error(DcmTag const& tag, std::string const& message)
		: std::runtime_error(tagName(tag) + " " + tagText(tag) + ": " + message)
		, m_tag(tag)
	{
	}

	value_error::~value_error() = default;

	ElementList::~ElementList() = default;

	namespace
	{
		/// Per public attribute of the data dictionary (group << 16 | element), its VR.
		using PublicVrs = std::unordered_map<Uint32, DcmEVR>;

		PublicVrs readPublicVrs()
		{
			PublicVrs vrs;
			// DCMTK walks its entries only through the dictionary it hands out to writers.
			DcmDataDictionary& dictionary = dcmDataDict.wrlock();
			for (DcmHashDictIterator entry = dictionary.normalBegin(); entry != dictionary.normalEnd(); ++entry)
				if (*entry && !(*entry)->getPrivateCreator() && (*entry)->getGroup() % 2 == 0)
					vrs.emplace((*entry)->hash(), (*entry)->getEVR());
			dcmDataDict.wrunlock();
			return vrs;
		}
	}

	HeldTag::HeldTag(DcmTagKey const& key, DcmEVR vr)
	    : m_group(key.getGroup())
	    , m_element(key.getElement())
	    , m_vr(vr)
	{
	}

	HeldTag::HeldTag(DcmTag const& tag)
	    : m_group(tag.getGroup())
	    , m_element(tag.getElement())
	    , m_vr(tag.getEVR())
	    , m_privateCreator(tag.getPrivateCreator() ? std::make_unique<std::string>(tag.getPrivateCreator()) : nullptr)
	{
	}

	DcmTag HeldTag::tag() const
	{
		DcmTag tag(key(), DcmVR(m_vr));
		if (m_privateCreator)
			tag.setPrivateCreator(m_privateCreator->c_str());
		return tag;
	}

	ElementTag::ElementTag(DcmTagKey const& key)
	    : tag([&key] {
		    // Taken once, never changed after: the dictionary's public attributes stay as loaded.
		    static PublicVrs const publicVrs = readPublicVrs();
		    auto const found = publicVrs.find(key.hash());
		    return found != publicVrs.end() ? HeldTag(key, found->second) : HeldTag(DcmTag(key));
	    }())
	{
	}

	namespace
	{
		/// The list in which an item holds its elements, which DCMTK keeps to itself: walked along
		/// directly, it needs no lookup of where the walk stood for every step.
		struct ItemElements : DcmItem
		{
			static DcmList& of(DcmItem& item) { return *(item.*(&ItemElements::elementList)); }
		};

		// DCMTK also keeps a list's nodes and the node it stands at to itself, and steps along the
		// list by a call into its library for every node: a module's checks make thousands of such
		// steps a file. An explicit instantiation may name private members, so FieldOf hands the
		// walk pointers to those fields, and a step is a load, not a call.
		template <typename Field, typename Field::Type member>
		struct FieldOf
		{
			friend typename Field::Type pointerTo(Field) { return member; }
		};

		struct ListField
		{
			using Type = DcmListNode* DcmList::*;
		};
		struct NodeField
		{
			using Type = DcmListNode* DcmListNode::*;
		};
		// One type for each field, each with its own pointerTo.
		struct FirstNode : ListField { friend Type pointerTo(FirstNode); };
		struct LastNode : ListField { friend Type pointerTo(LastNode); };
		struct CurrentNode : ListField { friend Type pointerTo(CurrentNode); };
		struct NextNode : NodeField { friend Type pointerTo(NextNode); };
		struct PreviousNode : NodeField { friend Type pointerTo(PreviousNode); };

		template struct FieldOf<FirstNode, &DcmList::firstNode>;
		template struct FieldOf<LastNode, &DcmList::lastNode>;
		template struct FieldOf<CurrentNode, &DcmList::currentNode>;
		template struct FieldOf<NextNode, &DcmListNode::nextNode>;
		template struct FieldOf<PreviousNode, &DcmListNode::prevNode>;

		/// An item's element list, walked as DcmList::seek walks it: each step moves the node the
		/// list stands at, and a step off either end leaves it standing at none.
		class ListCursor
		{
		public:
			explicit ListCursor(DcmItem& item)
			    : m_list(ItemElements::of(item))
			{
			}

			DcmObject* current() const { return valueOf(m_list.*pointerTo(CurrentNode{})); }
			DcmObject* toFirst() { return moveTo(m_list.*pointerTo(FirstNode{})); }
			DcmObject* toLast() { return moveTo(m_list.*pointerTo(LastNode{})); }
			DcmObject* step(E_ListPos direction)
			{
				DcmListNode* const node = m_list.*pointerTo(CurrentNode{});
				if (!node)
					return nullptr;
				return moveTo(direction == ELP_next ? node->*pointerTo(NextNode{}) : node->*pointerTo(PreviousNode{}));
			}

		private:
			static DcmObject* valueOf(DcmListNode* node) { return node ? node->value() : nullptr; }
			DcmObject* moveTo(DcmListNode* node)
			{
				m_list.*pointerTo(CurrentNode{}) = node;
				return valueOf(node);
			}

			DcmList& m_list;
		};
	}

	namespace
	{
		/// What DCMTK's deep search (findAndGetElement with searchIntoSub) finds, in its order: each
		/// element, then what a sequence's items hold, before the next element; without the stack
		/// it allocates and the call it makes on every element.
		DcmElement* findDeep(DcmItem& item, DcmTagKey const& tag)
		{
			if (tag.getGroup() == 0xFFFE)
			{
				// Item and delimiter tags: DCMTK's own search, as items are no elements.
				DcmElement* element = nullptr;
				return item.findAndGetElement(tag, element, OFTrue).good() ? element : nullptr;
			}
			ListCursor list(item);
			for (DcmObject* object = list.toFirst(); object; object = list.step(ELP_next))
			{
				if (object->getTag() == tag)
					return static_cast<DcmElement*>(object);
				if (object->ident() != EVR_SQ)
					continue;
				auto& sequence = static_cast<DcmSequenceOfItems&>(*object);
				for (DcmObject* child = sequence.nextInContainer(nullptr); child; child = sequence.nextInContainer(child))
					if (auto* nested = dynamic_cast<DcmItem*>(child))
						if (DcmElement* found = findDeep(*nested, tag))
							return found;
			}
			return nullptr;
		}
	}

	ElementBase::ElementBase(ElementList& list, ElementTag tag, Type type, bool searchIntoSub)
		: m_item(&list.dataset())
		, m_tag(std::move(tag.tag))
		, m_type(type)
		, m_searchIntoSub(searchIntoSub)
	{
		list.addElement(*this);
	}

	ElementBase::ElementBase(DcmItem& item, ElementTag tag, Type type, bool searchIntoSub)
		: m_item(&item)
		, m_tag(std::move(tag.tag))
		, m_type(type)
		, m_searchIntoSub(searchIntoSub)
	{
	}

	ElementBase::~ElementBase() = default;

	DcmTag ElementBase::tag() const { return m_tag.tag(); }

	bool ElementBase::isMandatory() const
	{
		if (m_type == Mandatory)
			return true;
		return m_condition ? (*m_condition)() : false;
	}

	namespace
	{
		/// From where `list` stands, one `step` (ELP_next or ELP_prev) at a time, to `tag` or the
		/// first tag past it.
		DcmElement* walk(ListCursor& list, DcmTagKey const& tag, E_ListPos step)
		{
			for (DcmObject* object = list.current(); object; object = list.step(step))
			{
				DcmTagKey const& held = object->getTag();
				if (held == tag)
					return static_cast<DcmElement*>(object);
				if (step == ELP_next ? tag < held : held < tag)
					return nullptr;
			}
			return nullptr;
		}
	}

	DcmElement* ElementBase::findIn(DcmItem& item, DcmTagKey const& tag, bool searchIntoSub)
	{
		if (searchIntoSub)
			return findDeep(item, tag);
		// An item keeps its elements in ascending tag order, each tag once (DCMTK inserts each in
		// its place and refuses a second), so a walk ends at the first tag past the one asked for:
		// modules ask for many attributes a dataset lacks, and DCMTK's own search walks every
		// attribute for each of them (and allocates a stack on every read). The list stays where
		// the last walk ended: the element found last is found again at once (a check finds it,
		// then reads it), and a walk for a larger tag goes on from there, so that a module's
		// attributes, asked for in tag order, cost one walk in all. A tag of the image's own groups
		// (0020 on) is walked to from the end, or back from where the list stands: a dataset holds
		// most of its attributes before them.
		ListCursor list(item);
		DcmObject* object = list.current();
		if (object && object->getTag() == tag)
			return static_cast<DcmElement*>(object);
		bool const fromTheEnd = tag.getGroup() >= 0x0020;
		// Pixel Data and what may follow it end a dataset: walked to from the end wherever the list
		// stands, not along the image's attributes from the last one read.
		bool const atTheEnd = tag.getGroup() >= 0x7FE0;
		if (object && object->getTag() < tag && !atTheEnd)
			return walk(list, tag, ELP_next);
		if (fromTheEnd)
		{
			if (!object || (atTheEnd && object->getTag() < tag))
				list.toLast();
			return walk(list, tag, ELP_prev);
		}
		list.toFirst();
		return walk(list, tag, ELP_next);
	}

	std::vector<DcmElement*> ElementBase::elementsFrom(DcmItem& item, DcmTagKey const& from)
	{
		std::vector<DcmElement*> elements;
		ListCursor list(item);
		for (DcmObject* object = list.toLast(); object && !(object->getTag() < from); object = list.step(ELP_prev))
			elements.push_back(static_cast<DcmElement*>(object));
		return elements;
	}

	DcmObject* ElementBase::firstIn(DcmItem& item) { return ListCursor(item).toFirst(); }

	DcmObject* ElementBase::nextIn(DcmItem& item, DcmObject const* object)
	{
		ListCursor list(item);
		if (!object)
			return list.toFirst();
		// Where the list stands elsewhere (a lookup in the item between two steps), DCMTK finds
		// the object again.
		if (list.current() != object)
			return item.nextInContainer(object);
		return list.step(ELP_next);
	}

	DcmElement* ElementBase::findElement() const { return findIn(*m_item, m_tag.key(), m_searchIntoSub); }

	DcmElement& ElementBase::foundElement() const
	{
		DcmElement* const element = findElement();
		if (!element)
			throw value_error(m_tag.tag(), EC_TagNotFound);
		return *element;
	}

	bool ElementBase::exists() const { return findElement() != nullptr; }

	void ElementBase::setCondition(std::function<bool()> condition)
	{
		m_condition = condition ? std::make_unique<std::function<bool()>>(std::move(condition)) : nullptr;
	}

	void ElementBase::setTargetSequence(DcmItem* item) { m_targetSequence = item; }

	void ElementBase::remove() { m_item->findAndDeleteElement(m_tag.key(), m_searchIntoSub, m_searchIntoSub); }

	void ElementBase::insertEmptyElement() { reportWrite(writeTarget().insertEmptyElement(m_tag.tag(), OFTrue)); }

	std::string ElementBase::valueString() const
	{
		switch (m_tag.getEVR())
		{
			case EVR_UN:
				return "<Unknown VR>";
			case EVR_SQ:
				return "<Sequence>";
			default:
				break;
		}
		OFString text;
		DcmElement* const element = findIn(*m_item, m_tag.key(), false);
		if (!element || element->getOFStringArray(text).bad())
			return {};
		return text.c_str();
	}

	namespace
	{
		/// ElementBase::decimalsReadWhole of a found element.
		bool decimalsReadWhole(DcmElement& element)
		{
			if (element.ident() != EVR_DS)
				return true;
			for (unsigned long index = 0; index < element.getVM(); ++index)
			{
				OFString text;
				if (element.getOFString(text, index).bad() || !DefaultValidators::decimalNumber(text.c_str()))
					return false;
			}
			return true;
		}
	}

	bool ElementBase::decimalsReadWhole() const
	{
		DcmElement* const element = findElement();
		return !element || Dicom::decimalsReadWhole(*element);
	}

	ElementBase::Found ElementBase::check() const
	{
		DcmElement* const element = findElement();
		if (!element)
			return Found::Missing;
		// The decimals first: reading a text value may convert the whole item in place, which can
		// replace the element found.
		return Dicom::decimalsReadWhole(*element) && isValidFound() ? Found::Sound : Found::Invalid;
	}

	void ElementBase::reportWrite(OFCondition const& condition) const
	{
		if (condition.good())
			return;
		logFormat(Log::Error, "", "Failed to set value for {}: {}", m_tag.toString().c_str(), condition.text());
	}

	void ElementBase::reportInvalidVr() const { logFormat(Log::Error, "", "Invalid VR: {} ({})", m_tag.getVRName(), m_tag.toString().c_str()); }

	template <typename T>
	Element<T>::Element(ElementList& list, ElementTag tag, ElementBase::Type type, bool searchIntoSub)
		: ElementBase(list, std::move(tag), type, searchIntoSub)
	{
	}

	template <typename T>
	Element<T>::Element(DcmItem& item, ElementTag tag, ElementBase::Type type, bool searchIntoSub)
		: ElementBase(item, std::move(tag), type, searchIntoSub)
	{
	}

	template <typename T>
	Element<T>::~Element() = default;

	template <typename T>
	T Element<T>::value(T const& defaultValue) const
	{
		// Modules ask for many attributes a dataset lacks: a walk of the item costs a tenth of the
		// throw value() would make for them, and throws serialise the threads in the unwinder.
		if (!exists())
			return defaultValue;
		try
		{
			return value();
		}
		catch (value_error const&)
		{
			return defaultValue;
		}
	}

	template <typename T>
	bool Element<T>::isValid() const
	{
		// Asked first although value() would throw, for the reason value(defaultValue) gives.
		return exists() && isValidFound();
	}

	template <typename T>
	bool Element<T>::isValidFound() const
	{
		try
		{
			return accepts(value());
		}
		catch (std::exception const&)
		{
			return false;
		}
	}

	template <typename T>
	void Element<T>::setValidator(Validator validator)
	{
		if (validator)
			m_validator = std::make_unique<Validator>(std::move(validator));
	}

	bool DefaultValidators::nonEmpty(std::string const& value) { return !value.empty(); }

	bool DefaultValidators::uidCharacters(std::string const& value)
	{
		return !value.empty() && String::trimCopy(value, "0123456789.").empty();
	}

	bool DefaultValidators::decimalNumber(std::string const& value)
	{
		std::string const text = String::trimCopy(value, " ");
		std::size_t at = 0;
		auto const digits = [&text, &at] {
			std::size_t const start = at;
			while (at < text.size() && text[at] >= '0' && text[at] <= '9')
				++at;
			return at - start;
		};
		if (at < text.size() && (text[at] == '+' || text[at] == '-'))
			++at;
		std::size_t mantissa = digits();
		if (at < text.size() && text[at] == '.')
		{
			++at;
			mantissa += digits();
		}
		if (mantissa == 0)
			return false;
		if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
		{
			++at;
			if (at < text.size() && (text[at] == '+' || text[at] == '-'))
				++at;
			if (digits() == 0)
				return false;
		}
		return at == text.size();
	}

	template class Element<std::string>;
	template class Element<QString>;
	template class Element<PhotometricInterpretation>;
	template class Element<Data::Modality>;
	template class Element<bool>;
	template class Element<int>;
	template class Element<double>;
	template class Element<Eigen::Vector2d>;
	template class Element<DcmPixelData*>;
	template class Element<std::vector<int>>;
	template class Element<std::vector<double>>;
	template class Element<std::vector<unsigned short>>;
	template class Element<std::vector<unsigned char>>;
	template class Element<std::vector<std::string>>;
}
