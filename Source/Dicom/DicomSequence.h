#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>

#include <Host/Core/Configurable.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Utils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	/// Element list and error recorder over one item of a sequence; item classes derive from it and
	/// declare their attributes as Element<T> members, which bind to the item.
	///
	/// Every item class takes (DcmItem&, bool create) with a default for the flag chosen by the
	/// class: reading wraps existing items with that default, Sequence::insertItem passes true.
	/// The base ignores the flag. The item is not owned and must outlive this object.
	/// Neither copyable nor movable (its elements keep its address). Not thread-safe.
	class SequenceItem : public ElementList, public ErrorRecorder, public Tessaron::Utils::NotCopyable
	{
	public:
		explicit SequenceItem(DcmItem& item, bool create = false);
		SequenceItem(SequenceItem const&) = delete;
		SequenceItem& operator=(SequenceItem const&) = delete;
		/// Drops the recorder's handlers and buffered errors, then the element list.
		~SequenceItem() override;

		/// The wrapped item.
		DcmItem& dataset() const override;

		using ErrorRecorder::registerError;

	protected:
		DcmItem* m_dataset;  ///< never null, not owned
	};

	/// Untyped part of an SQ accessor: an element (looked up only directly in its bound item, never
	/// in nested items) with an error channel of its own, which starts without handlers.
	/// Validation reports go to this channel; whoever holds the sequence subscribes to it.
	/// Not copyable. Not thread-safe.
	class SequenceBase : public ElementBase, public ErrorRecorder
	{
	public:
		/// Binds to list.dataset() and registers with the list like any element.
		SequenceBase(ElementList& list, ElementTag tag, ElementBase::Type type = ElementBase::Conditional);
		/// Binds to the item only; registers nowhere.
		SequenceBase(DcmItem& item, ElementTag tag, ElementBase::Type type = ElementBase::Conditional);
		SequenceBase(SequenceBase const&) = delete;
		SequenceBase& operator=(SequenceBase const&) = delete;
		~SequenceBase() override;

		/// False without items, or when a present element of any item is not valid; missing
		/// elements, mandatory or not, do not count.
		bool isValid() const override = 0;
		/// Records on this sequence, for every element of every item in order: "Missing mandatory
		/// element: ..." (unless suppressMissing) and "Element has invalid value: ...", both Minor.
		/// A sequence without items records nothing.
		virtual void checkErrors(bool suppressMissing) const = 0;

		/// Number of item objects.
		virtual std::size_t size() const = 0;
		bool empty() const { return size() == 0; }

		using ErrorRecorder::registerError;

	protected:
		/// The items of the sequence attribute in the bound item, in order; empty when the attribute
		/// is missing or no sequence. An item DCMTK does not hand out is logged ("Failed to retrieve
		/// item from sequence", Error) and left out.
		std::vector<DcmItem*> datasetItems() const;
		/// Appends an empty item to the sequence in the bound item, creating the sequence when it is
		/// missing. Throws value_error with the sequence's tag and DCMTK's condition on failure.
		DcmItem& appendDatasetItem();
		/// The walks behind isValid() and checkErrors() for one item's element list.
		static bool elementsValid(ElementList const& item);
		void checkItemElements(ElementList const& item, bool suppressMissing) const;
	};

	/// Typed SQ accessor: owns one Item object per item of the sequence, in dataset order, and
	/// passes every error an item records on to its own channel (errors an item buffered while it
	/// was built arrive when it is wrapped).
	///
	/// The items are read once, at construction; later changes made to the dataset by other code
	/// are seen only after reload(). Destroying the sequence destroys the item objects (last
	/// first) but never changes the dataset. `m_items` may be read directly; only reload() and
	/// insertItem() change it. Item must derive from SequenceItem and be constructible from a
	/// DcmItem& alone (its flag default applies when existing items are wrapped).
	template <class Item>
	class Sequence : public SequenceBase
	{
		static_assert(std::is_base_of_v<SequenceItem, Item>, "sequence items derive from SequenceItem");

	public:
		using ItemType = Item;

		Sequence(ElementList& list, ElementTag tag, ElementBase::Type type = ElementBase::Conditional)
			: SequenceBase(list, std::move(tag), type)
		{
			reload();
		}

		Sequence(DcmItem& item, ElementTag tag, ElementBase::Type type = ElementBase::Conditional)
			: SequenceBase(item, std::move(tag), type)
		{
			reload();
		}

		~Sequence() override { clearItems(); }

		/// Rebuilds the item objects from the dataset; earlier references to items become invalid.
		void reload()
		{
			clearItems();
			for (DcmItem* datasetItem : datasetItems())
			{
				m_items.push_back(std::make_unique<Item>(*datasetItem));
				m_items.back()->forwardErrors(this);
			}
		}

		/// Appends a new empty item to the dataset's sequence (creating the sequence when it is
		/// missing) and returns its object, built with the create flag set. References to earlier
		/// items stay valid. Throws value_error when DCMTK cannot create the item; nothing changes then.
		Item& insertItem()
		{
			DcmItem& datasetItem = appendDatasetItem();
			std::unique_ptr<Item> item;
			if constexpr (std::is_constructible_v<Item, DcmItem&, bool>)
				item = std::make_unique<Item>(datasetItem, true);
			else
				item = std::make_unique<Item>(datasetItem);
			item->forwardErrors(this);
			m_items.push_back(std::move(item));
			return *m_items.back();
		}

		bool isValid() const override
		{
			if (m_items.empty())
				return false;
			for (auto const& item : m_items)
				if (!elementsValid(*item))
					return false;
			return true;
		}

		void checkErrors(bool suppressMissing) const override
		{
			for (auto const& item : m_items)
				checkItemElements(*item, suppressMissing);
		}

		std::size_t size() const override { return m_items.size(); }
		/// Item object i (unchecked, like operator[] of std::vector).
		Item& operator[](std::size_t i) const { return *m_items[i]; }
		auto begin() const { return m_items.begin(); }
		auto end() const { return m_items.end(); }

		/// One object per dataset item, in dataset order; owned.
		std::vector<std::unique_ptr<Item>> m_items;

	private:
		void clearItems()
		{
			while (!m_items.empty())
				m_items.pop_back();
		}
	};

	/// Base of the items of a ConfigurableSequence: a SequenceItem that is also a host
	/// Configurable; the item class writes its elements in configure() and reads them back in
	/// configuration().
	class ConfigurableSequenceItem : public SequenceItem, public Configurable
	{
	public:
		explicit ConfigurableSequenceItem(DcmItem& item, bool create = false);
		~ConfigurableSequenceItem() override;

		/// Writes the parameter `name` of the block into the element when the block holds it and it
		/// reads as T; otherwise the element is left untouched.
		/// T is std::string, std::vector<int> or std::vector<unsigned char>.
		template <class T>
		static void setElement(Properties const& block, Element<T>& element, std::string const& name)
		{
			static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<int>> ||
			                  std::is_same_v<T, std::vector<unsigned char>>,
			              "setElement takes text, integer lists or bytes");
			T value{};
			if (block.param(name, value))
				element.setValue(std::move(value));
		}
	};

	/// A Sequence whose items are edited through the host's Properties: the block holds the int
	/// "nElements" and one sub-block per item, named by its decimal index from "0".
	///
	/// configure() appends items up to "nElements" (each new one first takes its defaults) and
	/// configures item i from sub-block "i" when present; it never removes items, so a smaller
	/// count leaves the surplus items in the dataset. The published default of "nElements" is the
	/// default element count, or the current item count when that is negative.
	/// Item must derive from ConfigurableSequenceItem (or from SequenceItem and Configurable).
	template <class Item>
	class ConfigurableSequence : public Sequence<Item>, public Configurable
	{
		static_assert(std::is_base_of_v<Configurable, Item>, "configurable sequence items are Configurable");

	public:
		ConfigurableSequence(ElementList& list, ElementTag tag, ElementBase::Type type = ElementBase::Conditional,
		                     int defaultElementCount = -1)
			: Sequence<Item>(list, std::move(tag), type)
			, m_defaultElementCount(defaultElementCount)
		{
		}

		ConfigurableSequence(DcmItem& item, ElementTag tag, ElementBase::Type type = ElementBase::Conditional,
		                     int defaultElementCount = -1)
			: Sequence<Item>(item, std::move(tag), type)
			, m_defaultElementCount(defaultElementCount)
		{
		}

		~ConfigurableSequence() override = default;

		/// Null does nothing. May throw value_error when an item cannot be appended.
		void configure(Properties const* block) override
		{
			if (!block)
				return;
			Configurable::configure(block);
			int count = static_cast<int>(this->m_items.size());
			block->param("nElements", count);
			for (int i = 0; i < count; ++i)
			{
				if (static_cast<std::size_t>(i) >= this->m_items.size())
					this->insertItem().configureDefaults();
				if (Properties const* sub = block->subProperties(std::to_string(i)))
					this->m_items[static_cast<std::size_t>(i)]->configure(sub);
			}
		}

		/// Null does nothing. Stops at the first sub-block that cannot be created.
		void configuration(Properties* block) const override
		{
			if (!block)
				return;
			Configurable::configuration(block);
			int const count = static_cast<int>(this->m_items.size());
			block->setParam("nElements", count, m_defaultElementCount < 0 ? count : m_defaultElementCount);
			for (int i = 0; i < count; ++i)
			{
				Properties* sub = block->subProperties(std::to_string(i), true);
				if (!sub)
					break;
				this->m_items[static_cast<std::size_t>(i)]->configuration(sub);
			}
		}

		/// Configures from the own configuration reset to its defaults: with a negative default
		/// count every item returns to its defaults and the count stays; with 0 nothing changes.
		void configureDefaults() override
		{
			Properties defaults;
			configuration(&defaults);
			defaults.setToDefaultParams();
			configure(&defaults);
		}

		int defaultElementCount() const { return m_defaultElementCount; }
		/// Negative: publish the current item count as the default of "nElements".
		void setDefaultElementCount(int count) { m_defaultElementCount = count; }

	protected:
		int m_defaultElementCount;
	};
}
