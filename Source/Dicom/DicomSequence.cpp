/*
 * Binds sequence elements and their items to DCMTK items. SequenceItem wraps an existing DcmItem.
 * SequenceBase, an element keyed by a sequence tag, lists the items under that tag in order,
 * appends new ones and checks the elements parsed from one item. Problems found by
 * checkItemElements are registered as Minor errors naming the sequence, while appendDatasetItem
 * throws value_error.
 */
#include <Dicom/DicomSequence.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomLog.h>

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace Tessaron::Dicom
{
	namespace
	{
		// DCMTK looks the name up through a non-const call, hence the copy.
		std::string dictionaryName(DcmTag tag)
		{
			char const* name = tag.getTagName();
			return name ? name : "";
		}

		std::string tagText(DcmTag const& tag) { return tag.toString().c_str(); }
	}

	SequenceItem::SequenceItem(DcmItem& item, bool /*create*/)
		: m_dataset(&item)
	{
	}

	SequenceItem::~SequenceItem() = default;

	DcmItem& SequenceItem::dataset() const { return *m_dataset; }

	SequenceBase::SequenceBase(ElementList& list, ElementTag tag, ElementBase::Type type)
		: ElementBase(list, std::move(tag), type, false)
	{
	}

	SequenceBase::SequenceBase(DcmItem& item, ElementTag tag, ElementBase::Type type)
		: ElementBase(item, std::move(tag), type, false)
	{
	}

	SequenceBase::~SequenceBase() = default;

	std::vector<DcmItem*> SequenceBase::datasetItems() const
	{
		std::vector<DcmItem*> items;
		// A tag that is absent or not a sequence gives an empty list.
		DcmSequenceOfItems* const sequence = Utils::asSequence(ElementBase::findIn(*m_item, m_tag.key(), false));
		if (!sequence)
			return items;
		// Walked in order: getItem(i) seeks from the first item every time, which makes reading a
		// sequence of thousands of per-frame items quadratic.
		items.reserve(sequence->card());
		DcmObject* object = nullptr;
		while ((object = sequence->nextInContainer(object)) != nullptr)
		{
			auto* item = Utils::asItem(object);
			// Non-item children are logged and skipped, so the list can be shorter than card().
			if (!item)
			{
				logMessage(4, "", "Failed to retrieve item from sequence");
				continue;
			}
			items.push_back(item);
		}
		return items;
	}

	DcmItem& SequenceBase::appendDatasetItem()
	{
		DcmItem* item = nullptr;
		// In DCMTK, item number -2 asks for a new item appended at the end of the sequence.
		OFCondition const condition = m_item->findOrCreateSequenceItem(m_tag.tag(), item, -2);
		if (condition.bad() || !item)
			throw value_error(m_tag.tag(), condition.bad() ? condition : EC_IllegalCall);
		return *item;
	}

	bool SequenceBase::elementsValid(ElementList const& item)
	{
		// Absent elements are not judged; only a present element with an invalid value makes the
		// item invalid.
		for (ElementBase const* element : item.elements())
			if (element->exists() && !element->isValid())
				return false;
		return true;
	}

	void SequenceBase::checkItemElements(ElementList const& item, bool suppressMissing) const
	{
		std::string const suffix = " in sequence " + dictionaryName(m_tag.tag());
		for (ElementBase const* element : item.elements())
		{
			DcmTag const tag = element->tag();
			ElementBase::Found const found = element->check();
			// suppressMissing silences only the missing-mandatory report; invalid values are
			// always registered.
			if (!suppressMissing && element->isMandatory() && found == ElementBase::Found::Missing)
				registerError(Error::MissingElement, Error::Minor,
				              "Missing mandatory element: " + tagText(tag) + " " + dictionaryName(tag) + suffix, tag);
			if (found == ElementBase::Found::Invalid)
				registerError(Error::InvalidValue, Error::Minor,
				              "Element has invalid value: " + tagText(tag) + " " + dictionaryName(tag) + " (" +
				                  element->valueString() + ")" + suffix,
				              tag);
		}
	}

	ConfigurableSequenceItem::ConfigurableSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	ConfigurableSequenceItem::~ConfigurableSequenceItem() = default;
}
