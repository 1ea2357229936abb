#include <Dicom/TagStoreDataComponent.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomStreamBounds.h>
#include <Dicom/LoaderFile.h>

#include <Host/Core/Encoding.h>
#include <Host/Core/Hashing.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Threading.h>
#include <Host/Core/Zstd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrlt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* logCategory = "DICOM";

		std::unique_ptr<DcmElement> copyElement(DcmObject& source);

		/// Whether the element's value, written, is at most `maxValueLength` bytes. A value held in
		/// fewer bytes than that is, whatever its padding: it is written in at most one byte more
		/// than it is held. Only a longer one is measured, which converts text to its DICOM form
		/// under the lock of a process-wide switch.
		bool withinValueLength(DcmElement& element)
		{
			return element.getLengthField() < TagStoreDataComponent::maxValueLength ||
			       element.getLength() <= TagStoreDataComponent::maxValueLength;
		}

		/// Copies every element of `source` that the copy rules keep into `target`, in order.
		void copyElements(DcmItem& source, DcmItem& target)
		{
			DcmObject* object = nullptr;
			while ((object = ElementBase::nextIn(source, object)) != nullptr)
			{
				std::unique_ptr<DcmElement> copy = copyElement(*object);
				if (!copy)
					continue;
				// No replace, no order check: the source order is kept; a refused copy is dropped.
				if (target.insert(copy.get(), false, false).good())
					copy.release();
			}
		}

		bool isPixelData(DcmObject const& object)
		{
			return object.ident() == EVR_PixelData || object.getTag().getEVR() == EVR_PixelData;
		}

		/// The copy of one element under the size rules, or null when it is dropped.
		std::unique_ptr<DcmElement> copyElement(DcmObject& source)
		{
			// DCMTK's dataset write recomputes group lengths as 4-byte values: one of another VR
			// (a damaged tag read as gggg,0000) would write longer than it measures, failing the
			// whole dataset. A copy needs none.
			if (source.getTag().getElement() == 0x0000)
				return nullptr;
			if (!source.isLeaf())
			{
				auto* sequence = Utils::asSequence(&source);
				if (!sequence)
					return nullptr;
				auto copy = std::make_unique<DcmSequenceOfItems>(sequence->getTag());
				// In order, without getItem(i), which seeks from the first item on every call.
				DcmObject* object = nullptr;
				while ((object = sequence->nextInContainer(object)) != nullptr)
				{
					auto* item = Utils::asItem(object);
					if (!item)
						continue;
					// Items are kept even when every element is dropped, so item counts survive.
					auto itemCopy = std::make_unique<DcmItem>(item->getTag());
					copyElements(*item, *itemCopy);
					if (copy->append(itemCopy.get()).good())
						itemCopy.release();
				}
				return copy;
			}

			if (isPixelData(source))
				return nullptr;
			auto* element = Utils::asElement(&source);
			if (!element)
				return nullptr;

			if (withinValueLength(*element))
				return std::unique_ptr<DcmElement>(Utils::asElement(element->clone()));

			if (!DcmVR(element->getVR()).isaString())
				return nullptr;

			OFString value;
			if (element->getOFStringArray(value, OFTrue).bad())
				return nullptr;
			std::string const mark = TagStoreDataComponent::truncationMark;
			std::string cut(value.c_str(), std::min<std::size_t>(value.length(), TagStoreDataComponent::maxValueLength - mark.size()));
			cut += mark;
			auto text = std::make_unique<DcmLongText>(element->getTag());
			if (text->putString(cut.c_str()).bad())
				return nullptr;
			return text;
		}
	}

	namespace
	{
		/// Where one top-level element lies in a serialised dataset, and its tag for ordering.
		struct ElementSpan
		{
			std::uint32_t tag = 0;  // group << 16 | element: DCMTK's order of a dataset's elements
			std::size_t start = 0;
			std::size_t length = 0;
		};

		std::uint16_t littleWord(unsigned char const* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

		/// The top-level elements of a dataset serialised as the store writes it (explicit VR little
		/// endian, explicit lengths), in order; nothing when the bytes are not such a dataset.
		std::optional<std::vector<ElementSpan>> topLevelElements(char const* data, std::size_t size)
		{
			auto const* bytes = reinterpret_cast<unsigned char const*>(data);
			std::vector<ElementSpan> elements;
			std::size_t position = 0;
			while (position < size)
			{
				if (size - position < 8)
					return std::nullopt;
				unsigned char const* header = bytes + position;
				std::uint32_t const tag = (std::uint32_t(littleWord(header)) << 16) | littleWord(header + 2);
				std::uint64_t headerLength = 8;
				std::uint64_t valueLength = littleWord(header + 6);
				if (Utils::vrOfName(header[4], header[5]).usesExtendedLengthEncoding())
				{
					if (size - position < 12)
						return std::nullopt;
					headerLength = 12;
					valueLength = littleWord(header + 8) | (std::uint64_t(littleWord(header + 10)) << 16);
				}
				if (valueLength == 0xffffffffu || headerLength + valueLength > size - position)
					return std::nullopt;
				if (!elements.empty() && tag <= elements.back().tag)
					return std::nullopt;
				elements.push_back(ElementSpan{tag, position, static_cast<std::size_t>(headerLength + valueLength)});
				position += static_cast<std::size_t>(headerLength + valueLength);
			}
			return elements;
		}

		bool sameBytes(char const* a, ElementSpan const& x, char const* b, ElementSpan const& y)
		{
			return x.length == y.length && std::memcmp(a + x.start, b + y.start, x.length) == 0;
		}

		/// The serialised datasets as a stream that holds the elements all of them share once, in
		/// front, and after it each dataset's other elements; `offsets` then point at those.
		/// Nothing when fewer than two datasets hold bytes, when one does not split into elements,
		/// or when they share none.
		struct SharedStream
		{
			ByteBuffer bytes;
			std::uint64_t sharedLength = 0;
			std::vector<std::uint64_t> offsets;
		};

		/// Per element of `first`, whether `other` holds it byte for byte (1) or not (0).
		std::vector<std::uint8_t> heldAlike(char const* firstBytes, std::vector<ElementSpan> const& first, char const* otherBytes,
		                                    std::vector<ElementSpan> const& other)
		{
			std::vector<std::uint8_t> held(first.size(), 0);
			std::size_t j = 0;
			for (std::size_t k = 0; k < first.size(); ++k)
			{
				while (j < other.size() && other[j].tag < first[k].tag)
					++j;
				held[k] = j < other.size() && other[j].tag == first[k].tag && sameBytes(firstBytes, first[k], otherBytes, other[j]);
			}
			return held;
		}

		/// `datasets[d]` holds the top-level elements of `pieces[d]` (topLevelElements), nothing
		/// when its bytes do not split into elements.
		std::optional<SharedStream> shareElements(std::vector<std::string_view> const& pieces,
		                                          std::vector<std::optional<std::vector<ElementSpan>>> const& datasets)
		{
			if (pieces.size() < 2)
				return std::nullopt;
			std::uint64_t size = 0;
			for (std::size_t d = 0; d < pieces.size(); ++d)
			{
				if (!datasets[d] || datasets[d]->empty())
					return std::nullopt;
				size += pieces[d].size();
			}

			// An element of the first dataset is shared when every other one has it byte for byte:
			// each compared on a thread of its own, every dataset only read.
			std::vector<ElementSpan> const& first = *datasets.front();
			std::vector<std::vector<std::uint8_t>> held(pieces.size());
			Threading::forEachIndex(pieces.size() - 1, fileWorkThreads(pieces.size() - 1), [&](std::size_t i) {
				held[i + 1] = heldAlike(pieces.front().data(), first, pieces[i + 1].data(), *datasets[i + 1]);
			});
			std::vector<bool> shared(first.size(), true);
			for (std::size_t d = 1; d < pieces.size(); ++d)
				for (std::size_t k = 0; k < first.size(); ++k)
					shared[k] = shared[k] && held[d][k];
			held.clear();
			std::vector<std::uint32_t> sharedTags;
			std::uint64_t sharedLength = 0;
			for (std::size_t k = 0; k < first.size(); ++k)
				if (shared[k])
				{
					sharedTags.push_back(first[k].tag);
					sharedLength += first[k].length;
				}
			if (sharedTags.empty())
				return std::nullopt;

			SharedStream result;
			result.bytes = ByteBuffer(static_cast<std::size_t>(size - sharedLength * (datasets.size() - 1)));
			char* out = result.bytes.data();
			for (std::size_t k = 0; k < first.size(); ++k)
				if (shared[k])
					out = std::copy_n(pieces.front().data() + first[k].start, first[k].length, out);
			result.sharedLength = sharedLength;
			for (std::size_t d = 0; d < datasets.size(); ++d)
			{
				result.offsets.push_back(static_cast<std::uint64_t>(out - result.bytes.data()));
				auto sharedTag = sharedTags.begin();
				for (ElementSpan const& element : *datasets[d])
				{
					while (sharedTag != sharedTags.end() && *sharedTag < element.tag)
						++sharedTag;
					if (sharedTag == sharedTags.end() || *sharedTag != element.tag)
						out = std::copy_n(pieces[d].data() + element.start, element.length, out);
				}
			}
			return result;
		}

		/// Each stored dataset whole again: its own elements and the shared ones, in tag order, as
		/// they were serialised. Nothing when the bytes do not split into elements.
		std::optional<ByteBuffer> mergeShared(ByteBuffer const& stream, std::uint64_t sharedLength,
		                                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges)
		{
			auto const shared = topLevelElements(stream.data(), static_cast<std::size_t>(sharedLength));
			if (!shared)
				return std::nullopt;
			std::uint64_t total = 0;
			for (auto const& [start, end] : ranges)
				total += end - start + sharedLength;
			ByteBuffer merged(static_cast<std::size_t>(total));
			char* out = merged.data();
			for (auto& [start, end] : ranges)
			{
				auto const own = topLevelElements(stream.data() + start, static_cast<std::size_t>(end - start));
				if (!own)
					return std::nullopt;
				std::uint64_t const mergedStart = static_cast<std::uint64_t>(out - merged.data());
				auto next = shared->begin();
				for (ElementSpan const& element : *own)
				{
					for (; next != shared->end() && next->tag < element.tag; ++next)
						out = std::copy_n(stream.data() + next->start, next->length, out);
					if (next != shared->end() && next->tag == element.tag)
						return std::nullopt;  // a dataset holds a shared element twice
					out = std::copy_n(stream.data() + start + element.start, element.length, out);
				}
				for (; next != shared->end(); ++next)
					out = std::copy_n(stream.data() + next->start, next->length, out);
				start = mergedStart;
				end = static_cast<std::uint64_t>(out - merged.data());
			}
			return merged;
		}
	}

	namespace
	{
		/// The dataset written into `bytes` in Explicit VR Little Endian; DCMTK's reason when it
		/// could not be. The store's copies hold no group length elements.
		std::optional<std::string> serialize(DcmDataset& dataset, std::string& bytes)
		{
			OFCondition const status = Utils::writeExplicitLittleEndian(dataset, EGL_noChange, bytes);
			if (status.bad())
				return std::string(status.text());
			return std::nullopt;
		}

		bool copiedAsItIs(DcmItem& item, bool top);

		/// Whether the store's copy of an item holds `object`, one of the item's own, as it is (the
		/// pixel data at the top is left out, and passes): not a group length, no value beyond the
		/// length kept, an element or a sequence of items that are all held as they are.
		bool objectCopiedAsItIs(DcmObject& object, bool top)
		{
			if (object.getTag().getElement() == 0x0000)
				return false;
			if (!object.isLeaf())
			{
				auto* sequence = Utils::asSequence(&object);
				if (!sequence)
					return false;
				for (DcmObject* child = sequence->nextInContainer(nullptr); child; child = sequence->nextInContainer(child))
				{
					auto* nested = Utils::asItem(child);
					if (!nested || !copiedAsItIs(*nested, false))
						return false;
				}
				return true;
			}
			if (isPixelData(object))
				return top;
			auto* element = Utils::asElement(&object);
			return element && withinValueLength(*element);
		}

		/// Whether the store's copy of an item holds every element of it as it is (but the pixel
		/// data at the top, which it leaves out).
		bool copiedAsItIs(DcmItem& item, bool top)
		{
			for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
				if (!objectCopiedAsItIs(*object, top))
					return false;
			return true;
		}

		/// What the store keeps of a dataset, written: its elements under the size rules.
		std::optional<std::string> serializeStored(DcmDataset& dataset, std::string& bytes)
		{
			// Most datasets lose only their pixel data to the rules: written as they are, without
			// the copy of every element the rules make. Each element is checked as the walk that
			// writes it comes to it; from the first that cannot be written as it is, nothing more
			// is, and the copy's bytes replace what was.
			bool asItIs = true;
			OFCondition const status = Utils::writeElementsExplicitLittleEndian(
			    dataset,
			    [&asItIs](DcmObject& object) {
				    asItIs = asItIs && objectCopiedAsItIs(object, true);
				    return asItIs && !isPixelData(object);
			    },
			    bytes);
			// A write that failed ended the walk: the rest decides, as the whole check did before
			// anything was written.
			if (status.bad() && asItIs && copiedAsItIs(dataset, true))
				return std::string(status.text());
			if (status.good() && asItIs)
				return std::nullopt;
			DcmDataset copy;
			copyElements(dataset, copy);
			return serialize(copy, bytes);
		}
	}

	TagStoreDataComponent::TagStoreDataComponent() = default;

	TagStoreDataComponent::TagStoreDataComponent(std::vector<DcmDataset*> const& datasets)
	{
		// Every distinct dataset once: the frames of a multi-frame dataset all name the same one,
		// and storing it per frame would cost frames x (a dataset that grows with the frames).
		std::vector<DcmDataset*> distinct;
		std::vector<std::size_t> firstEntry;  // per distinct dataset, where the list names it first
		std::vector<std::size_t> entryToDistinct;
		entryToDistinct.reserve(datasets.size());
		{
			std::unordered_map<DcmDataset const*, std::size_t> seen;
			for (DcmDataset* dataset : datasets)
			{
				auto const [place, added] = seen.emplace(dataset, distinct.size());
				if (added)
				{
					distinct.push_back(dataset);
					firstEntry.push_back(entryToDistinct.size());
				}
				entryToDistinct.push_back(place->second);
			}
		}

		// Each dataset is written as the store keeps it (serializeStored), a copy under the size
		// rules only where they change more than the pixel data, and let go before its thread takes
		// the next: holding every copy until all were measured would double the memory of the
		// datasets while the image set is built. A series of many small files spends much of its
		// load here: the datasets are written on several threads, each reading only its own.
		std::vector<std::string> written(distinct.size());
		std::vector<std::optional<std::string>> failures(distinct.size());
		// Where each written dataset's elements lie, found on its thread while its bytes are at hand:
		// what the datasets share is found from them (shareElements).
		std::vector<std::optional<std::vector<ElementSpan>>> spans(distinct.size());
		try
		{
			Threading::forEachIndex(distinct.size(), fileWorkThreads(distinct.size()), [&](std::size_t i) {
				if (distinct[i])
					failures[i] = serializeStored(*distinct[i], written[i]);
				else
				{
					DcmDataset empty;
					failures[i] = serialize(empty, written[i]);
				}
				if (!failures[i] && distinct.size() > 1)
					spans[i] = topLevelElements(written[i].data(), written[i].size());
			});
			// Told here, in the datasets' order, whatever the threads' timing.
			for (std::size_t i = 0; i < distinct.size(); ++i)
				if (failures[i])
					logFormat(Log::Error, logCategory, "Failed to serialize dataset {} while building TagStoreDataComponent: {}", firstEntry[i],
					          *failures[i]);
		}
		catch (std::bad_alloc const&)
		{
			logMessage(Log::Error, logCategory, "Failed to serialize datasets for TagStoreDataComponent");
			m_bufferHash = Hashing::murmur64(m_compressedDatasets.data(), m_compressedDatasets.size());
			return;
		}

		std::vector<std::string_view> pieces;
		std::vector<std::optional<std::vector<ElementSpan>>> pieceSpans;
		std::uint64_t position = 0;
		std::vector<std::uint64_t> distinctToStored(distinct.size(), noDataset);
		for (std::size_t i = 0; i < distinct.size(); ++i)
		{
			if (failures[i])
				continue;
			distinctToStored[i] = m_datasetOffsets.size();
			m_datasetOffsets.push_back(position);
			position += written[i].size();
			pieces.push_back(written[i]);
			pieceSpans.push_back(std::move(spans[i]));
		}
		spans.clear();

		// Entry indices only when some entry does not have a stored dataset of its own, in order:
		// a series of single-frame datasets is stored exactly as before.
		bool identity = m_datasetOffsets.size() == datasets.size();
		for (std::size_t i = 0; identity && i < entryToDistinct.size(); ++i)
			identity = distinctToStored[entryToDistinct[i]] == i;
		if (!identity)
		{
			m_frameDatasets.reserve(entryToDistinct.size());
			for (std::size_t index : entryToDistinct)
				m_frameDatasets.push_back(distinctToStored[index]);
		}

		if (position > 0 && !m_datasetOffsets.empty())
		{
			try
			{
				// The slices of a series share nearly all their attributes: those are held once (and
				// merged back into every dataset when persisted). The stream is made from the
				// written datasets directly, never held whole beside them.
				ByteBuffer stream;
				if (std::optional<SharedStream> shared = shareElements(pieces, pieceSpans))
				{
					stream = std::move(shared->bytes);
					m_sharedLength = shared->sharedLength;
					m_datasetOffsets = std::move(shared->offsets);
				}
				else
				{
					stream = ByteBuffer(static_cast<std::size_t>(position));
					char* out = stream.data();
					for (std::string_view const piece : pieces)
						out = std::copy(piece.begin(), piece.end(), out);
				}
				pieces.clear();
				pieceSpans.clear();
				written.clear();
				m_compressedDatasets = Zstd::compress(ByteBufferView(stream.data(), stream.size()), compressionLevel, compressionTableLog);
			}
			catch (std::bad_alloc const&)
			{
				m_compressedDatasets = ByteBuffer();
			}
			if (m_compressedDatasets.empty())
				m_datasetOffsets.clear();
		}
		if (m_compressedDatasets.empty())
		{
			m_datasetOffsets.clear();
			m_frameDatasets.clear();
			m_sharedLength = 0;
			logMessage(Log::Error, logCategory, "Failed to serialize datasets for TagStoreDataComponent");
		}
		m_bufferHash = Hashing::murmur64(m_compressedDatasets.data(), m_compressedDatasets.size());
		logFormat(Log::Trace, logCategory, "Creating TagStoreDataComponent of size {}KB",
		          ByteSize(m_compressedDatasets.size()).numKB());
	}

	TagStoreDataComponent::TagStoreDataComponent(TagStoreDataComponent const& other)
	    : DataComponent<TagStoreDataComponent>(other)
	{
		ByteSize const size(other.m_compressedDatasets.size());
		if (size.numMB() > copyWarningMB)
			logFormat(Log::Trace, logCategory, "Performance warning: copying TagStoreDataComponent of size {}KB", size.numKB());
		m_compressedDatasets = other.m_compressedDatasets;
		m_datasetOffsets = other.m_datasetOffsets;
		m_bufferHash = other.m_bufferHash;
		m_frameDatasets = other.m_frameDatasets;
		m_sharedLength = other.m_sharedLength;
	}

	TagStoreDataComponent& TagStoreDataComponent::operator=(TagStoreDataComponent const& other)
	{
		if (&other == this)
			return *this;
		ByteSize const size(other.m_compressedDatasets.size());
		if (size.numMB() > copyWarningMB)
			logFormat(Log::Trace, logCategory, "Performance warning: copying TagStoreDataComponent of size {}KB", size.numKB());
		DataComponent<TagStoreDataComponent>::operator=(other);
		m_compressedDatasets = other.m_compressedDatasets;
		m_datasetOffsets = other.m_datasetOffsets;
		m_bufferHash = other.m_bufferHash;
		m_frameDatasets = other.m_frameDatasets;
		m_sharedLength = other.m_sharedLength;
		return *this;
	}

	TagStoreDataComponent::~TagStoreDataComponent() = default;

	std::string TagStoreDataComponent::id() const
	{
		return "Dicom::TagStoreDataComponent";
	}

	void TagStoreDataComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		std::string text;
		bool const hasStream = properties->hasParam("compressedDatasets") || properties->hasParam("datasetOffsets");
		if (properties->param("compressedDatasets", text))
		{
			std::optional<ByteBuffer> bytes = Encoding::base64Decode(text);
			if (bytes)
				m_compressedDatasets = std::move(*bytes);
			else
			{
				logMessage(Log::Error, logCategory, "TagStoreDataComponent: \"compressedDatasets\" is not valid Base64");
				m_compressedDatasets = ByteBuffer();
			}
		}
		std::vector<std::uint64_t> offsets;
		if (properties->param("datasetOffsets", offsets))
			m_datasetOffsets = std::move(offsets);
		std::uint64_t hash = 0;
		if (properties->param("bufferHash", hash))
			m_bufferHash = hash;
		// Stored without entry indices: one stored dataset per entry, the form of components made
		// before entries shared their datasets.
		std::vector<std::uint64_t> frames;
		if (properties->param("frameDatasets", frames))
			m_frameDatasets = std::move(frames);
		else if (hasStream)
			m_frameDatasets.clear();
		// Stored without shared elements: every dataset whole, the form of components made before
		// the elements the datasets share were stored once.
		std::uint64_t sharedLength = 0;
		if (properties->param("sharedLength", sharedLength))
			m_sharedLength = sharedLength;
		else if (hasStream)
			m_sharedLength = 0;
	}

	void TagStoreDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// Earlier builds read these keys alone and take each offset's bytes for a whole dataset:
		// what is held with the shared elements once is written with them merged back.
		bool const asHeld = m_sharedLength == 0;
		WholeStream const whole = asHeld ? WholeStream() : wholeStream();
		properties->setParam("compressedDatasets", Encoding::base64Encode(asHeld ? m_compressedDatasets.view() : whole.compressed.view()));
		properties->setParamRange("datasetOffsets", asHeld ? m_datasetOffsets : whole.offsets);
		properties->setParam("bufferHash", asHeld ? m_bufferHash : whole.hash);
		if (!m_frameDatasets.empty())
			properties->setParamRange("frameDatasets", m_frameDatasets);
		else
			properties->removeParam("frameDatasets");
		properties->removeParam("sharedLength");
	}

	TagStoreDataComponent::WholeStream TagStoreDataComponent::wholeStream() const
	{
		WholeStream whole;
		StoredDatasets const stored = storedDatasets();  // the shared elements merged back
		if (stored.size() > 0)
		{
			whole.compressed = Zstd::compress(stored.m_stream.view(), compressionLevel, compressionTableLog);
			if (!whole.compressed.empty())
				for (auto const& range : stored.m_ranges)
					whole.offsets.push_back(range.first);
		}
		if (whole.offsets.empty())
		{
			whole.compressed = ByteBuffer();
			logMessage(Log::Error, logCategory, "TagStoreDataComponent: the stored datasets cannot be written whole; an empty store is written");
		}
		whole.hash = Hashing::murmur64(whole.compressed.data(), whole.compressed.size());
		return whole;
	}

	std::uint64_t TagStoreDataComponent::persistedHash() const
	{
		return m_sharedLength == 0 ? m_bufferHash : wholeStream().hash;
	}

	bool TagStoreDataComponent::operator==(TagStoreDataComponent const& other) const
	{
		if (m_frameDatasets != other.m_frameDatasets)
			return false;
		// Held alike, the held hashes tell; a component built here (shared elements once) and its
		// copy restored from Properties (every dataset whole) are told apart only by what they persist.
		if (m_sharedLength == other.m_sharedLength)
			return m_bufferHash == other.m_bufferHash;
		return persistedHash() == other.persistedHash();
	}

	std::vector<std::unique_ptr<DcmDataset>> TagStoreDataComponent::extractDatasets() const
	{
		return extract(storedDatasets(), nullptr);
	}

	TagStoreDataComponent::FrameDatasets TagStoreDataComponent::extractFrameDatasets() const
	{
		FrameDatasets result;
		std::vector<std::ptrdiff_t> storedToResult;
		StoredDatasets const stored = storedDatasets();
		result.datasets = extract(stored, &storedToResult);
		if (result.datasets.empty())
			return result;
		if (m_frameDatasets.empty())
		{
			// One entry per stored dataset: those that read, in order.
			result.frames.reserve(result.datasets.size());
			for (auto const& dataset : result.datasets)
				result.frames.push_back(dataset.get());
			return result;
		}
		result.frames.reserve(m_frameDatasets.size());
		for (std::uint64_t const index : entryDatasets(stored))
		{
			bool const extracted = index < storedToResult.size() && storedToResult[index] >= 0;
			result.frames.push_back(extracted ? result.datasets[static_cast<std::size_t>(storedToResult[index])].get() : nullptr);
		}
		return result;
	}

	std::vector<std::uint64_t> TagStoreDataComponent::entryDatasets(StoredDatasets const& stored) const
	{
		std::vector<std::uint64_t> entries;
		if (stored.size() == 0)
			return entries;
		if (m_frameDatasets.empty())
		{
			for (std::size_t i = 0; i < stored.size(); ++i)
				if (stored.holdsBytes(i))
					entries.push_back(i);
			return entries;
		}
		bool outOfRange = false;
		entries.reserve(m_frameDatasets.size());
		for (std::uint64_t const index : m_frameDatasets)
		{
			outOfRange = outOfRange || (index != noDataset && index >= m_datasetOffsets.size());
			entries.push_back(index < stored.size() && stored.holdsBytes(static_cast<std::size_t>(index)) ? index : noDataset);
		}
		if (outOfRange)
			logFormat(Log::Error, logCategory, "TagStoreDataComponent: frame dataset indices beyond the {} stored datasets",
			          m_datasetOffsets.size());
		return entries;
	}

	TagStoreDataComponent::StoredDatasets TagStoreDataComponent::storedDatasets() const
	{
		StoredDatasets result;
		// The hash is taken as stored by configure; bytes that do not belong to it were damaged or
		// replaced, and datasets read from them must not pass for the source datasets.
		std::uint64_t const hash = Hashing::murmur64(m_compressedDatasets.data(), m_compressedDatasets.size());
		if (hash != m_bufferHash)
		{
			logFormat(Log::Error, logCategory, "TagStoreDataComponent: stored data do not match their hash ({} instead of {})",
			          hash, m_bufferHash);
			return result;
		}
		if (m_datasetOffsets.empty())
			return result;

		std::optional<ByteBuffer> stream = Zstd::decompress(m_compressedDatasets.view());
		if (!stream)
		{
			logMessage(Log::Error, logCategory, "TagStoreDataComponent: stored data cannot be decompressed");
			return result;
		}
		std::uint64_t const size = stream->size();

		std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
		ranges.reserve(m_datasetOffsets.size());
		for (std::size_t i = 0; i < m_datasetOffsets.size(); ++i)
		{
			std::uint64_t const start = m_datasetOffsets[i];
			std::uint64_t const end = i + 1 < m_datasetOffsets.size() ? m_datasetOffsets[i + 1] : size;
			if (start > size)
			{
				logFormat(Log::Error, logCategory, "Invalid dataset offset {} for buffer size {}", start, size);
				return result;
			}
			if (end > size || end < start)
			{
				logFormat(Log::Error, logCategory, "Invalid dataset offset range [{}, {}) for buffer size {}", start, end, size);
				return result;
			}
			ranges.emplace_back(start, end);
		}
		if (m_sharedLength > 0)
		{
			std::optional<ByteBuffer> merged;
			if (m_sharedLength <= m_datasetOffsets.front())
				merged = mergeShared(*stream, m_sharedLength, ranges);
			if (!merged)
			{
				logFormat(Log::Error, logCategory, "TagStoreDataComponent: the {} bytes of shared elements do not fit the stored datasets",
				          m_sharedLength);
				return result;
			}
			stream = std::move(merged);
		}
		// Also an offset equal to the stream size: trailing datasets that serialised to nothing.
		for (auto const& [start, end] : ranges)
			if (end == start)
				logFormat(Log::Warn, logCategory, "Skipping empty dataset at offset {}", start);
		result.m_stream = std::move(*stream);
		result.m_ranges = std::move(ranges);
		return result;
	}

	bool TagStoreDataComponent::StoredDatasets::holdsBytes(std::size_t index) const
	{
		return index < m_ranges.size() && m_ranges[index].second > m_ranges[index].first;
	}

	std::unique_ptr<DcmDataset> TagStoreDataComponent::StoredDatasets::read(std::size_t index) const
	{
		if (!holdsBytes(index))
			return nullptr;
		auto const [start, end] = m_ranges[index];
		char const* const bytes = m_stream.data() + start;
		std::size_t const length = static_cast<std::size_t>(end - start);
		DcmInputBufferStream in;
		in.setBuffer(bytes, static_cast<offile_off_t>(length));
		in.setEos();
		auto dataset = std::make_unique<DcmDataset>();
		OFCondition status = Dicom::Utils::checkMemoryBounds(bytes, length, {}, EXS_LittleEndianExplicit);
		if (status.good())
		{
			dataset->transferInit();
			status = dataset->read(in, EXS_LittleEndianExplicit, EGL_noChange, 4096);
			dataset->transferEnd();
		}
		if (status.bad() || !in.eos())
		{
			logFormat(Log::Error, logCategory, "Failed to read stored dataset {} at offset {}: {}", index, start,
			          status.bad() ? status.text() : "bytes left over");
			return nullptr;
		}
		return dataset;
	}

	std::vector<std::unique_ptr<DcmDataset>> TagStoreDataComponent::extract(StoredDatasets const& stored,
	                                                                       std::vector<std::ptrdiff_t>* storedToResult) const
	{
		std::vector<std::unique_ptr<DcmDataset>> result;
		if (storedToResult)
			storedToResult->assign(m_datasetOffsets.size(), -1);
		for (std::size_t i = 0; i < stored.size(); ++i)
		{
			std::unique_ptr<DcmDataset> dataset = stored.read(i);
			if (!dataset)
				continue;
			if (storedToResult)
				(*storedToResult)[i] = static_cast<std::ptrdiff_t>(result.size());
			result.push_back(std::move(dataset));
		}
		return result;
	}
}
