#include <Dicom/DicomDatasetUtils.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomOpenedFile.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>
#include <dcmtk/ofstd/ofstd.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

namespace Tessaron::Dicom::Utils
{
	std::set<DcmTagKey, DcmTagKeyStlComp> const readOnlyTags = {
	    DCM_Rows,
	    DCM_Columns,
	    DCM_PixelRepresentation,
	    DCM_NumberOfFrames,
	    DCM_SamplesPerPixel,
	    DCM_BitsAllocated,
	    DCM_BitsStored,
	    DCM_HighBit,
	    DCM_PhotometricInterpretation,
	    DCM_SpecificCharacterSet,
	    DCM_PixelData,
	    DCM_SOPClassUID,
	    DCM_InstanceNumber,
	    DCM_TransferSyntaxUID,
	    DCM_DataSetTrailingPadding,
	    DCM_ImagePositionPatient,
	    DCM_ImageOrientationPatient,
	};

	namespace
	{
		char const dicomMarker[4] = {'D', 'I', 'C', 'M'};

		// Plain byte comparison; std::string would be wasteful for a 4-byte probe.
		bool isMarker(char const* bytes) { return std::memcmp(bytes, dicomMarker, 4) == 0; }

		char const* category = "DICOM";
	}

	void openColourRendering()
	{
		static std::once_flag once;
		std::call_once(once, [] {
			// Never closed: the registration lives in the library.
			if (dlopen(TESSARON_DCMIMAGE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
				return;
			char const* const error = dlerror();
			logMessage(Log::Warn, category,
			           std::string("Colour images cannot be rendered: ") + (error ? error : TESSARON_DCMIMAGE_LIBRARY " cannot be loaded"));
		});
	}

	bool hasDicomHeader(std::string const& path)
	{
		// Opened without blocking: a FIFO is no DICOM file.
		return hasDicomHeader(OpenedFile(path));
	}

	bool hasDicomHeader(OpenedFile const& file)
	{
		// The preamble and the marker after it in one read.
		char bytes[132];
		return hasDicomHeader(bytes, file.readAt(0, bytes, sizeof bytes));
	}

	bool hasDicomHeader(char const* data, std::size_t size)
	{
		if (!data)
			return false;
		return (size >= 4 && isMarker(data)) || (size >= 132 && isMarker(data + 128));
	}

	bool hasDicomHeader(std::vector<char> const& bytes) { return hasDicomHeader(bytes.data(), bytes.size()); }

	std::string emptyDatasetText(DcmItem const& dataset)
	{
		return dataset.card() == 0 ? "its data set is empty: the file ends right after its File Meta" : std::string();
	}

	namespace
	{
		/// DCMTK's buffer stream offers no way back to a position, so DCMTK allocates and reads every
		/// value at once, whatever length it declares. This stream over the same kind of bytes does
		/// offer one: DCMTK then skips large values while parsing (a length beyond the end fails
		/// there) and reads them later through the factory, as it does for files.
		class MemoryInputStream : public DcmInputStream
		{
		public:
			MemoryInputStream(void const* data, std::size_t size)
			    : DcmInputStream(&m_producer)  // as DCMTK's buffer stream: only the address is kept here
			    , m_data(data)
			    , m_size(size)
			{
				m_producer.setBuffer(data, static_cast<offile_off_t>(size));
				m_producer.setEos();
			}

			DcmInputStreamFactory* newFactory() const override;

		private:
			DcmBufferProducer m_producer;
			void const* m_data;
			std::size_t m_size;
		};

		class MemoryInputStreamFactory : public DcmInputStreamFactory
		{
		public:
			MemoryInputStreamFactory(void const* data, std::size_t size, offile_off_t offset)
			    : m_data(data)
			    , m_size(size)
			    , m_offset(offset)
			{
			}

			DcmInputStream* create() const override
			{
				auto* stream = new MemoryInputStream(m_data, m_size);
				stream->skip(m_offset);
				return stream;
			}
			DcmInputStreamFactory* clone() const override { return new MemoryInputStreamFactory(*this); }
			// DCMTK knows only file kinds; nothing keeps a factory once the values are read.
			DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

		private:
			void const* m_data;
			std::size_t m_size;
			offile_off_t m_offset;
		};

		DcmInputStreamFactory* MemoryInputStream::newFactory() const
		{
			// Behind a decompression filter positions of the raw bytes mean nothing.
			if (currentProducer() != &m_producer)
				return nullptr;
			return new MemoryInputStreamFactory(m_data, m_size, tell());
		}
	}

	namespace
	{
		bool isPaddedWithSpace(DcmEVR vr)
		{
			switch (vr)
			{
				case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
				case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC:
				case EVR_UR: case EVR_UT:
					return true;
				default:
					return false;
			}
		}

		/// Strips the value's trailing NULs; true when there were any.
		bool stripNulEnd(DcmByteString& text)
		{
			char* value = nullptr;
			Uint32 length = 0;
			if (text.getString(value, length).bad() || !value || length == 0 || value[length - 1] != '\0')
				return false;
			Uint32 kept = length;
			while (kept > 0 && value[kept - 1] == '\0')
				--kept;
			std::string const trimmed(value, kept);
			return text.putString(trimmed.c_str(), static_cast<Uint32>(trimmed.size())).good();
		}
	}

	namespace
	{
		bool isItemKind(DcmEVR kind)
		{
			return kind == EVR_item || kind == EVR_dataset || kind == EVR_metainfo || kind == EVR_dirRecord;
		}
	}

	DcmItem* asItem(DcmObject* object)
	{
		return object && !object->isLeaf() && isItemKind(object->ident()) ? static_cast<DcmItem*>(object) : nullptr;
	}

	DcmElement* asElement(DcmObject* object)
	{
		return object && (object->isLeaf() || !isItemKind(object->ident())) ? static_cast<DcmElement*>(object) : nullptr;
	}

	DcmSequenceOfItems* asSequence(DcmObject* object)
	{
		return object && !object->isLeaf() && !isItemKind(object->ident()) ? static_cast<DcmSequenceOfItems*>(object) : nullptr;
	}

	DcmPixelData* asPixelData(DcmObject* object)
	{
		// Other elements name their VR as their kind, which may be that of pixel data too: the
		// cast is left for the few that pass.
		return object && object->ident() == EVR_PixelData ? dynamic_cast<DcmPixelData*>(object) : nullptr;
	}

	namespace
	{
		/// FNV-1a, 64 bits.
		class Digest
		{
		public:
			void add(void const* data, std::size_t size)
			{
				auto const* bytes = static_cast<unsigned char const*>(data);
				for (std::size_t i = 0; i < size; ++i)
					m_value = (m_value ^ bytes[i]) * 1099511628211ull;
			}
			template <typename T>
			void add(T value)
			{
				add(&value, sizeof value);
			}
			std::uint64_t value() const { return m_value; }

		private:
			std::uint64_t m_value = 14695981039346656037ull;
		};

		/// The bytes of a value in memory as DCMTK holds them, into `scratch`, without asking DCMTK
		/// for its text: that converts the value's form in memory, under the lock of a process-wide
		/// switch. False when the value is not in memory or cannot be read.
		bool heldBytes(DcmElement& element, std::vector<char>& scratch)
		{
			Uint32 const length = element.getLengthField();
			if (!element.valueLoaded())
				return false;
			scratch.resize(length);
			return length == 0 || element.getPartialValue(scratch.data(), 0, length).good();
		}

		/// Held text without its padding (spaces or NULs at its end), which is all its forms differ in.
		std::string_view withoutPadding(std::vector<char> const& text)
		{
			std::string_view value(text.data(), text.size());
			while (!value.empty() && (value.back() == ' ' || value.back() == '\0'))
				value.remove_suffix(1);
			return value;
		}

		void addValue(Digest& digest, DcmElement& element, std::vector<char>& scratch)
		{
			Uint32 const length = element.getLengthField();
			bool const text = element.isaString();
			if (!text)
				digest.add(length);
			constexpr Uint32 digestedBinaryBytes = 64;
			if (length == 0 || !element.valueLoaded() || (!text && length > digestedBinaryBytes))
				return;
			if (!heldBytes(element, scratch))
				return digest.add(std::uint8_t(0xEE));
			std::string_view const value = text ? withoutPadding(scratch) : std::string_view(scratch.data(), scratch.size());
			digest.add(value.data(), value.size());
		}

		void addItem(Digest& digest, DcmItem& item, std::vector<char>& scratch)
		{
			digest.add(static_cast<std::uint64_t>(item.card()));
			for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
			{
				DcmTag const& tag = object->getTag();
				digest.add(tag.getGTag());
				digest.add(tag.getETag());
				digest.add(static_cast<int>(object->ident()));
				if (auto* sequence = asSequence(object))
				{
					digest.add(static_cast<std::uint64_t>(sequence->card()));
					for (DcmObject* child = sequence->nextInContainer(nullptr); child; child = sequence->nextInContainer(child))
					{
						if (auto* nested = asItem(child))
							addItem(digest, *nested, scratch);
						else if (auto* fragment = asElement(child))
							addValue(digest, *fragment, scratch);
					}
				}
				else if (auto* element = asElement(object))
					addValue(digest, *element, scratch);
			}
		}
	}

	std::uint64_t contentDigest(DcmItem& item)
	{
		Digest digest;
		std::vector<char> scratch;
		addItem(digest, item, scratch);
		return digest.value();
	}

	namespace
	{
		/// Whether every text value of the item and its sequences' items is in memory and plain
		/// ASCII, and no item below the top declares a character set.
		bool holdsOnlyAsciiText(DcmItem& item, bool nested, std::vector<char>& scratch)
		{
			for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
			{
				if (nested && object->getTag() == DCM_SpecificCharacterSet)
					return false;
				if (auto* sequence = asSequence(object))
				{
					for (DcmObject* child = sequence->nextInContainer(nullptr); child; child = sequence->nextInContainer(child))
					{
						auto* const inner = asItem(child);
						if (!inner || !holdsOnlyAsciiText(*inner, true, scratch))
							return false;
					}
					continue;
				}
				auto* const element = asElement(object);
				if (!element || !element->isaString())
					continue;
				if (element->getLengthField() == 0)
					continue;
				if (!heldBytes(*element, scratch))
					return false;
				if (std::any_of(scratch.begin(), scratch.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0 || c == '\x1b'; }))
					return false;
			}
			return true;
		}

		/// Whether the dataset's own declaration is one whose ASCII text DCMTK converts to itself: none,
		/// "ISO_IR 100" or "ISO_IR 192" (as stored, padding aside).
		bool declaresLatin1OrUtf8OrNothing(DcmDataset& dataset, std::vector<char>& scratch)
		{
			DcmElement* const declared = ElementBase::findIn(dataset, DCM_SpecificCharacterSet, false);
			if (!declared)
				return true;
			Uint32 const length = declared->getLengthField();
			if (length == 0 || length > 16 || !heldBytes(*declared, scratch))
				return false;
			std::string_view const value = withoutPadding(scratch);
			return value == "ISO_IR 100" || value == "ISO_IR 192";
		}
	}

	OFCondition convertToUtf8(DcmFileFormat& fileFormat)
	{
		DcmDataset* const dataset = fileFormat.getDataset();
		// A DICOMDIR's records declare their character sets each, and DCMTK declares none above them.
		OFString sopClass;
		bool const directory = (fileFormat.getMetaInfo() && fileFormat.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, sopClass).good() &&
		                        sopClass == UID_MediaStorageDirectoryStorage) ||
		                       (dataset && ElementBase::findIn(*dataset, DCM_DirectoryRecordSequence, false));
		std::vector<char> scratch;
		if (!dataset || directory || !declaresLatin1OrUtf8OrNothing(*dataset, scratch) || !holdsOnlyAsciiText(*dataset, false, scratch))
			return fileFormat.convertToUTF8();
		// DCMTK declares nothing in a dataset that holds nothing.
		if (dataset->card() == 0)
			return EC_Normal;
		return dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
	}

	namespace
	{
		/// Whether the text as held may end in NULs once its padding spaces are gone. Only then is
		/// DCMTK asked for the text, which converts its form under the lock of a process-wide switch.
		/// Text DCMTK already holds without padding has NULs in place of the spaces it took: it is
		/// asked too.
		bool mayEndInNul(DcmElement& text, std::vector<char>& scratch)
		{
			if (!heldBytes(text, scratch))
				return true;
			std::size_t end = scratch.size();
			while (end > 0 && scratch[end - 1] == ' ')
				--end;
			return end > 0 && scratch[end - 1] == '\0';
		}

		std::size_t stripTextNulPadding(DcmItem& item, std::vector<char>& scratch)
		{
			std::size_t changed = 0;
			// In order: getElement(i) and getItem(j) seek from the first one each time.
			for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
			{
				auto* const element = static_cast<DcmElement*>(object);
				if (auto* sequence = asSequence(element))
				{
					for (DcmObject* child = sequence->nextInContainer(nullptr); child; child = sequence->nextInContainer(child))
						if (auto* nested = asItem(child))
							changed += stripTextNulPadding(*nested, scratch);
				}
				else if (isPaddedWithSpace(element->ident()) && element->valueLoaded() && mayEndInNul(*element, scratch))
				{
					if (auto* text = dynamic_cast<DcmByteString*>(element); text && stripNulEnd(*text))
						++changed;
				}
			}
			return changed;
		}
	}

	std::size_t stripTextNulPadding(DcmItem& item)
	{
		std::vector<char> scratch;
		return stripTextNulPadding(item, scratch);
	}

	bool topLevelUint16(DcmItem& item, DcmTagKey const& tag, std::uint16_t& value)
	{
		DcmElement* const element = ElementBase::findIn(item, tag, false);
		Uint16 read = 0;
		bool const good = element && element->getUint16(read).good();
		value = good ? read : 0;
		return good;
	}

	OFCondition topLevelStringArray(DcmItem& item, DcmTagKey const& tag, OFString& value)
	{
		DcmElement* const element = ElementBase::findIn(item, tag, false);
		OFCondition const status = element ? element->getOFStringArray(value) : OFCondition(EC_TagNotFound);
		if (status.bad())
			value.clear();
		return status;
	}

	namespace
	{
		/// Appends what `object`'s write gives to `bytes`, calling it until it is done: DCMTK's writer
		/// stops with EC_StreamNotifyClient whenever the buffer is full and goes on where it stopped
		/// on the next call; an element header always fits in the buffer.
		template <typename Write>
		OFCondition writeInPieces(DcmObject& object, Write const& write, std::string& bytes)
		{
			char piece[16384];
			DcmOutputBufferStream out(piece, sizeof piece);
			object.transferInit();
			OFCondition status = EC_StreamNotifyClient;
			while (status == EC_StreamNotifyClient)
			{
				status = write(out);
				void* written = nullptr;
				offile_off_t length = 0;
				out.flushBuffer(written, length);
				if (status == EC_StreamNotifyClient && length == 0)
					status = EC_IllegalCall;  // no progress: never loop without end
				bytes.append(static_cast<char const*>(written), static_cast<std::size_t>(length));
			}
			object.transferEnd();
			return status;
		}
	}

	OFCondition writeExplicitLittleEndian(DcmDataset& dataset, E_GrpLenEncoding groupLengths, std::string& bytes)
	{
		bytes.clear();
		return writeInPieces(
		    dataset, [&](DcmOutputStream& out) { return dataset.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr, groupLengths); },
		    bytes);
	}

	namespace
	{
		/// The text VRs that DCMTK writes in explicit VR as they are, with a 16-bit length, whatever
		/// its switches for newer VRs.
		bool isShortTextVr(DcmEVR vr)
		{
			switch (vr)
			{
			case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
			case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UI:
				return true;
			default:
				return false;
			}
		}

		/// The element, when it is a text of a short VR that DCMTK holds as such.
		DcmElement* shortText(DcmObject& object)
		{
			DcmEVR const vr = object.getTag().getEVR();
			return object.isLeaf() && isShortTextVr(vr) && object.ident() == vr ? static_cast<DcmElement*>(&object) : nullptr;
		}

		/// Whether text held as `held` is already in the form DCMTK writes it in (its DICOM form),
		/// whichever form DCMTK holds it in: an even length, no padding to strip but the one
		/// character that makes the length even, and for a UID no white space, which DCMTK strips.
		/// (Text DCMTK holds without padding has NULs in place of what it stripped.)
		bool heldInDicomForm(DcmEVR vr, std::string_view held)
		{
			std::size_t const n = held.size();
			if (n == 0)
				return true;
			if (n % 2 != 0)
				return false;
			char const last = held[n - 1];
			char const before = held[n - 2];
			if (vr == EVR_UI)
				return std::none_of(held.begin(), held.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }) &&
				       (last != '\0' || before != '\0');
			if (last == '\0')
				return false;
			return last != ' ' || (before != ' ' && before != '\0');
		}

		/// Appends the element's tag, VR, 16-bit `length` and that many bytes of its value as held.
		/// False, with nothing appended, for a length beyond the 16-bit field or a value not in memory.
		bool appendHeld(DcmElement& element, DcmEVR vr, Uint32 length, std::string& bytes)
		{
			if (length > 0xffff || (length > 0 && !element.valueLoaded()))
				return false;
			DcmTagKey const& tag = element.getTag();
			char const* const name = DcmVR(vr).getVRName();
			unsigned char const header[8] = {
			    static_cast<unsigned char>(tag.getGroup() & 0xff), static_cast<unsigned char>(tag.getGroup() >> 8),
			    static_cast<unsigned char>(tag.getElement() & 0xff), static_cast<unsigned char>(tag.getElement() >> 8),
			    static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1]),
			    static_cast<unsigned char>(length & 0xff), static_cast<unsigned char>(length >> 8)};
			std::size_t const start = bytes.size();
			bytes.append(reinterpret_cast<char const*>(header), sizeof header);
			bytes.resize(start + sizeof header + length);
			if (length > 0 && element.getPartialValue(&bytes[start + sizeof header], 0, length).bad())
			{
				bytes.resize(start);
				return false;
			}
			return true;
		}

		/// Appends a text element of such a VR as DCMTK writes it in explicit VR little endian: its
		/// tag, VR, 16-bit length and value in its DICOM form. Text held in that form is written as
		/// held; other text is given it by asking for its length, as DCMTK's own write does (twice,
		/// each time converting it under the lock of a process-wide switch). False, with nothing
		/// appended, for any other element and for a value not in memory or too long for the
		/// length field: DCMTK writes those.
		bool appendShortText(DcmObject& object, std::string& bytes)
		{
			DcmElement* const element = shortText(object);
			if (!element)
				return false;
			DcmEVR const vr = element->getTag().getEVR();
			std::size_t const start = bytes.size();
			if (appendHeld(*element, vr, element->getLengthField(), bytes) &&
			    heldInDicomForm(vr, std::string_view(bytes).substr(start + 8)))
				return true;
			bytes.resize(start);
			return appendHeld(*element, vr, element->getLength(EXS_LittleEndianExplicit, EET_ExplicitLength), bytes);
		}
	}

	Uint32 encodedLength(DcmDataset& dataset, E_TransferSyntax xfer)
	{
		// A text of a short VR is encoded with an 8-byte header in every transfer syntax; one held
		// in its DICOM form in as many bytes as it is held.
		std::vector<char> scratch;
		Uint32 length = 0;
		for (DcmObject* object = ElementBase::firstIn(dataset); object; object = ElementBase::nextIn(dataset, object))
		{
			DcmElement* const text = shortText(*object);
			Uint32 const held = text ? text->getLengthField() : 0;
			Uint32 const element = text && held <= 0xffff && heldBytes(*text, scratch) &&
			                               heldInDicomForm(text->getTag().getEVR(), std::string_view(scratch.data(), scratch.size()))
			                           ? 8 + held
			                           : object->calcElementLength(xfer, EET_ExplicitLength);
			// A dataset beyond 32-bit lengths is DCMTK's to tell.
			if (element == DCM_UndefinedLength || OFStandard::check32BitAddOverflow(element, length))
				return dataset.calcElementLength(xfer, EET_ExplicitLength);
			length += element;
		}
		return length;
	}

	OFCondition writeElementsExplicitLittleEndian(DcmItem& item, std::function<bool(DcmObject&)> const& keep, std::string& bytes)
	{
		bytes.clear();
		for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
		{
			if (!keep(*object) || appendShortText(*object, bytes))
				continue;
			OFCondition const status = writeInPieces(
			    *object, [object](DcmOutputStream& out) { return object->write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr); },
			    bytes);
			if (status.bad())
				return status;
		}
		return EC_Normal;
	}

	OFCondition parseFromMemory(DcmFileFormat& fileFormat, void const* data, std::size_t size, StreamBounds const& bounds)
	{
		OFCondition const bounded = checkMemoryBounds(data, size, bounds);
		if (bounded.bad())
			return bounded;
		MemoryInputStream stream(data, size);
		if (!stream.good())
			return stream.status();
		fileFormat.transferInit();
		OFCondition const condition = fileFormat.read(stream, EXS_Unknown, EGL_noChange, 4096);
		fileFormat.transferEnd();
		if (condition.bad())
			return condition;
		return fileFormat.loadAllDataIntoMemory();
	}

	std::shared_ptr<DcmDataset> datasetFromBuffer(void const* data, std::size_t size)
	{
		try
		{
			DcmFileFormat fileFormat;
			OFCondition condition;
			{
				std::shared_lock<std::shared_mutex> parsing(dcmParserMutex());
				condition = parseFromMemory(fileFormat, data, size);
			}
			if (condition.bad())
				return nullptr;
			fileFormat.convertToUTF8();
			return std::shared_ptr<DcmDataset>(fileFormat.getAndRemoveDataset());
		}
		catch (std::exception const&)
		{
			return nullptr;
		}
	}

	void convertPropertiesToDataset(Properties const& properties, DcmItem& item)
	{
		for (Properties const* block : properties.subProperties())
		{
			std::string const& name = block->name();
			DcmTag tag;
			OFCondition const found = DcmTag::findTagFromName(name.c_str(), tag);
			if (found.bad())
			{
				logMessage(Log::Error, category, "Cannot write extra tag " + name + " to DICOM: " + found.text());
				continue;
			}
			if (tag.getEVR() != EVR_SQ)
			{
				logMessage(Log::Error, category, "Non-sequence tags such as " + name + " should be simple params");
				continue;
			}
			DcmItem* newItem = nullptr;
			if (item.findOrCreateSequenceItem(tag, newItem, -2).good() && newItem)
				convertPropertiesToDataset(*block, *newItem);
		}

		for (Properties::Param const& param : properties.params())
		{
			std::string const& name = param.name;
			DcmTag tag;
			OFCondition const found = DcmTag::findTagFromName(name.c_str(), tag);
			if (found.bad())
			{
				logMessage(Log::Error, category, "Cannot write extra tag " + name + " to DICOM: " + found.text());
				continue;
			}
			std::string const value = Properties::valueText(param.value);
			if (tag.getEVR() == EVR_SQ)
			{
				if (value.empty())
				{
					logMessage(Log::Warn, category,
					           "Sequence tag " + name + " was specified as a param, which is deprecated; use a property");
					Element<std::vector<std::string>>(item, tag, ElementBase::Mandatory, false).insertEmptyElement();
				}
				else
					logMessage(Log::Error, category, "Sequence tag " + name + " must be in a property, holding each value as a param");
				continue;
			}
			Element<std::string>(item, tag, ElementBase::Conditional, false).setValue(value);
		}
	}

	std::unique_ptr<TypedImage<unsigned char>> generatePreview(DcmDataset& dataset, bool cloneDataset, std::optional<int> frame)
	{
		std::unique_ptr<DcmDataset> copy;
		DcmDataset* source = &dataset;
		if (cloneDataset)
		{
			std::unique_ptr<DcmObject> cloned(dataset.clone());
			auto* clonedDataset = dynamic_cast<DcmDataset*>(cloned.get());
			if (!clonedDataset)
			{
				logMessage(Log::Error, category, "DcmDataset could not be cloned for thumbnail generation.");
				return nullptr;
			}
			cloned.release();
			copy.reset(clonedDataset);
			source = copy.get();
		}

		int const frames = Element<int>(*source, DCM_NumberOfFrames).value(1);
		int index = 0;
		if (frame)
			index = *frame;
		else
		{
			int const representative = Element<int>(*source, DCM_RepresentativeFrameNumber).value(0);
			index = representative > 0 ? representative - 1 : frames / 2;
		}
		index = std::max(0, std::min(index, frames - 1));

		openColourRendering();
		// The original transfer syntax tells DicomImage how the (possibly still compressed) pixel
		// data was encoded; partial access decodes only the frames asked for.
		DicomImage image(source, dataset.getOriginalXfer(), CIF_UsePartialAccessToPixelData, static_cast<unsigned long>(index), 0);
		if (image.getStatus() != EIS_Normal)
		{
			logMessage(Log::Debug, category, "Dicom thumbnail rendering failed");
			return nullptr;
		}

		if (image.isMonochrome())
		{
			if (image.getWindowCount() > 0)
				image.setWindow(0);
			else
				image.setMinMaxWindow(0);
		}

		void const* output = image.getOutputData(8, 0, 0);
		unsigned long const outputSize = image.getOutputDataSize(8);
		if (!output)
		{
			logMessage(Log::Debug, category, "Dicom thumbnail rendering failed");
			return nullptr;
		}

		int channels = 0;
		switch (image.getPhotometricInterpretation())
		{
			case EPI_Monochrome1:
			case EPI_Monochrome2:
				channels = 1;
				break;
			case EPI_RGB:
			case EPI_YBR_Full:
			case EPI_YBR_Full_422:
			case EPI_YBR_Partial_422:
				channels = 3;
				break;
			default:
				logMessage(Log::Debug, category,
				           "Invalid photometric interpetation: " + std::to_string(static_cast<int>(image.getPhotometricInterpretation())));
				return nullptr;
		}

		ImageDescriptor descriptor(ImageDescriptor::UByte, static_cast<int>(image.getWidth()), static_cast<int>(image.getHeight()), 1, channels);
		descriptor.setSpacing(Vector3d::Ones(), false);
		descriptor.shift = 0.0;
		descriptor.scale = 1.0;
		auto result = TypedImage<unsigned char>::zeros(descriptor);
		if (!result)
		{
			logMessage(Log::Debug, category, "Dicom thumbnail rendering failed");
			return nullptr;
		}
		if (result->byteSize() != outputSize)
		{
			logMessage(Log::Error, category, "Dicom image has unexpected size");
			return nullptr;
		}
		std::memcpy(result->pointer(), output, outputSize);
		return result;
	}

	namespace
	{
		/// Hands DCMTK's messages to the host's log, at Debug in category "DCMTK": the plug-in's own
		/// records stay the lines a user reads, DCMTK's words are there for who asks (-v).
		class HostLogAppender : public dcmtk::log4cplus::Appender
		{
		public:
			~HostLogAppender() override { destructorImpl(); }
			void close() override { closed = true; }

		protected:
			void append(dcmtk::log4cplus::spi::InternalLoggingEvent const& event) override
			{
				logMessage(Log::Debug, "DCMTK", event.getMessage().c_str());
			}
		};
	}

	void routeDcmLogToHost()
	{
		static std::once_flag once;
		std::call_once(once, [] {
			// DCMTK's own default writes to the console; the host's log (and "dcmtk.log" when the
			// plug-in opens it) take its place.
			dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
			root.removeAllAppenders();
			root.addAppender(dcmtk::log4cplus::SharedAppenderPtr(new HostLogAppender));
		});
	}

	void setDcmLogLevel(Log::Level level)
	{
		routeDcmLogToHost();
		auto const number = static_cast<unsigned>(level);
		OFLogger::LogLevel dcmLevel = OFLogger::INFO_LOG_LEVEL;
		switch (number)
		{
			case Log::Trace: dcmLevel = OFLogger::TRACE_LOG_LEVEL; break;
			case Log::Debug: dcmLevel = OFLogger::DEBUG_LOG_LEVEL; break;
			case Log::Info: dcmLevel = OFLogger::INFO_LOG_LEVEL; break;
			case Log::Warn: dcmLevel = OFLogger::WARN_LOG_LEVEL; break;
			case Log::Error: dcmLevel = OFLogger::ERROR_LOG_LEVEL; break;
			case Log::Fatal: dcmLevel = OFLogger::FATAL_LOG_LEVEL; break;
			case Log::Off: dcmLevel = OFLogger::OFF_LOG_LEVEL; break;
			default: break;
		}
		// The level only: the appenders (host log, "dcmtk.log") stay as they are.
		dcmtk::log4cplus::Logger::getRoot().setLogLevel(dcmLevel);
	}

	void setDcmLogLevel(Log::Level level, AnonymizationProfile profile)
	{
		bool const deidentifying = profile == AnonymizationProfile::Relaxed || profile == AnonymizationProfile::Strict;
		bool const dumpsDatasets = static_cast<unsigned>(level) < static_cast<unsigned>(Log::Info);
		if (!deidentifying || !dumpsDatasets)
		{
			setDcmLogLevel(level);
			return;
		}
		setDcmLogLevel(Log::Info);
		static std::atomic<bool> said{false};
		if (!said.exchange(true))
			logMessage(Log::Warn, category,
			           "DCMTK's log level is held at Info while patients are de-identified: its Debug and Trace output "
			           "would show patient data");
	}

	namespace
	{
		// Explicit-VR writers store attributes they do not know as UN. Read with the VR the
		// dictionary gives their tag, their values are numbers and text again (10\10 mm, not the
		// bytes "31\2e\30..."), as other readers take them. DCMTK's switch is process-wide and read
		// wherever elements are made (parsing, its element factory); it is set once, when the
		// library is loaded, before any of that.
		struct UnknownVrConversion
		{
			UnknownVrConversion() { dcmEnableUnknownVRConversion.set(OFTrue); }
		} const unknownVrConversion;
	}

	std::shared_mutex& dcmParserMutex()
	{
		static std::shared_mutex mutex;
		return mutex;
	}
}
