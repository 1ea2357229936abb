#include <Dicom/DicomFileReference.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPlainFileRead.h>
#include <Dicom/DicomStreamBounds.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		std::string changedText(std::string const& path)
		{
			return "The file " + path + " changed after it was read; its values left in the file are not read";
		}

		std::string changedWhileReadText(std::string const& path)
		{
			return "The file " + path + " changed while it was read; what was read of it is not used";
		}

		OFCondition failure(std::string const& text) { return makeOFCondition(OFM_dcmdata, 1, OF_error, text.c_str()); }

		/// The code of a condition whose text tells damage in deflated data (isDeflatedDamage);
		/// DCMTK's own codes stay far below it.
		constexpr unsigned short deflatedDamageCode = 0x7d01;
		/// The code of a refusal to read from a file changed since its parse (isFileChanged).
		constexpr unsigned short fileChangedCode = 0x7d02;

		OFCondition changedFailure(std::string const& path)
		{
			return makeOFCondition(OFM_dcmdata, fileChangedCode, OF_error, changedText(path).c_str());
		}

		using FoundDamage = std::pair<DeflatedDataDamage, std::string>;

		/// The inflater's refusal of the deflated data read through `stream`, in its words; nothing
		/// while it has not refused them.
		std::optional<FoundDamage> inflaterRefusal(DcmInputStream& stream)
		{
			if (stream.status().bad())
				return FoundDamage{DeflatedDataDamage::NotInflatable, stream.status().text()};
			return std::nullopt;
		}

		/// The damage in deflated data that stopped a read through `stream` short of what it asked
		/// for: the inflater refused the stream, or the file ended before the deflate stream did.
		/// Nothing while the stream still gives bytes, or once its deflate stream ended cleanly.
		std::optional<FoundDamage> inflaterDamage(DcmInputStream& stream)
		{
			if (std::optional<FoundDamage> refused = inflaterRefusal(stream))
				return refused;
			if (!stream.eos() && stream.avail() == 0)
				return FoundDamage{DeflatedDataDamage::CutShort, {}};
			return std::nullopt;
		}

		/// How the deflate stream of `file` that starts at byte `start` ends, inflated there anew
		/// (what it inflates to is dropped): refused by the inflater, cut short by the end of the
		/// file, or cleanly (nothing). DCMTK's inflater reports the end of its stream as soon as the
		/// file gives no more bytes, whether or not the deflate stream ended there; zlib tells them apart.
		std::optional<FoundDamage> deflateStreamDamage(OpenedFile const& file, std::uint64_t start)
		{
			z_stream stream{};
			if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
				return FoundDamage{DeflatedDataDamage::NotInflatable, "ZLib Error: cannot start the inflater"};
			std::vector<unsigned char> input(std::size_t(64) << 10);
			std::vector<unsigned char> output(std::size_t(256) << 10);
			std::uint64_t offset = start;
			int result = Z_OK;
			while (result == Z_OK)
			{
				if (stream.avail_in == 0)
				{
					std::size_t const got = file.readAt(offset, input.data(), input.size());
					if (got == 0)
						break;
					offset += got;
					stream.next_in = input.data();
					stream.avail_in = static_cast<uInt>(got);
				}
				stream.next_out = output.data();
				stream.avail_out = static_cast<uInt>(output.size());
				result = inflate(&stream, Z_NO_FLUSH);
			}
			std::string const words = std::string("ZLib Error: ") + (stream.msg ? stream.msg : "the stream cannot be inflated");
			inflateEnd(&stream);
			if (result == Z_STREAM_END)
				return std::nullopt;
			if (result == Z_OK || result == Z_BUF_ERROR)
				return FoundDamage{DeflatedDataDamage::CutShort, {}};
			return FoundDamage{DeflatedDataDamage::NotInflatable, words};
		}

		/// Where the compressed (deflated) part of a stream starts in its file, and its compression.
		struct CompressedPart
		{
			offile_off_t start = 0;
			E_StreamCompression compression = ESC_none;
		};

		/// A file opened again, without blocking, to read a value left in it from `offset` on (a
		/// position of the stream as parsed: inflated again from `compressed` on, when given). Every
		/// byte comes through the one descriptor opened here, and only when that descriptor is the
		/// file that was parsed: a file the name stands for now, but not then, gives none.
		class ValueFileStream : public DcmInputStream
		{
		public:
			ValueFileStream(std::string const& path, offile_off_t offset, FileStamp const& parsed,
			                std::optional<CompressedPart> const& compressed)
			    : DcmInputStream(&m_producer)
			    , m_file(path)
			    , m_producer(m_file)
			{
				// The file opened is the one parsed, or nothing of it is read: gone, another file
				// under its name, or changed since.
				if (!m_file.isOpen() || m_file.stamp() != parsed)
				{
					logMessage(Log::Error, "DICOM", changedText(path));
					m_refusal = changedFailure(path);
					return;
				}
				if (!compressed)
				{
					skip(offset);
					return;
				}
				skip(compressed->start);
				m_refusal = installCompressionFilter(compressed->compression);
				if (m_refusal.good())
					skip(offset - compressed->start);
			}

			// A stream that cannot inflate, or reads another file, is a failed one: never the deflated
			// bytes, or another file's, read as the value.
			OFBool good() const override { return m_refusal.good() && DcmInputStream::good(); }
			OFCondition status() const override { return m_refusal.good() ? DcmInputStream::status() : m_refusal; }
			OFBool eos() override { return m_refusal.bad() || DcmInputStream::eos(); }
			offile_off_t avail() override { return m_refusal.good() ? DcmInputStream::avail() : 0; }
			offile_off_t read(void* buf, offile_off_t buflen) override { return m_refusal.good() ? DcmInputStream::read(buf, buflen) : 0; }

			DcmInputStreamFactory* newFactory() const override { return nullptr; }

		private:
			OpenedFile m_file;
			WindowedFileProducer m_producer;
			OFCondition m_refusal = EC_Normal;
		};

		/// A value's place in its file together with the file's stamp from before the parse. Copies
		/// of the element keep it (DCMTK clones the factory).
		class StampedFileStreamFactory : public DcmInputFileStreamFactory
		{
		public:
			StampedFileStreamFactory(std::string path, offile_off_t offset, FileStamp stamp,
			                         std::optional<CompressedPart> compressed = std::nullopt)
			    : DcmInputFileStreamFactory(OFFilename(path.c_str()), offset)
			    , m_path(std::move(path))
			    , m_offset(offset)
			    , m_stamp(stamp)
			    , m_compressed(compressed)
			{
			}

			/// The same for a value at whose end the parse stopped: the attributes after it, if any,
			/// are still in the file from `end` on.
			StampedFileStreamFactory withAttributesAfter(offile_off_t end) const
			{
				StampedFileStreamFactory factory(*this);
				factory.m_attributesAfter = end;
				return factory;
			}
			std::optional<offile_off_t> attributesAfter() const { return m_attributesAfter; }
			offile_off_t pixelOffset() const { return m_offset; }
			std::optional<CompressedPart> const& compressed() const { return m_compressed; }

			/// A stream at `position` of the parsed stream (a position after the value's start).
			DcmInputStream* createAt(offile_off_t position) const
			{
				StampedFileStreamFactory moved(*this);
				moved.m_offset = position;
				return moved.create();
			}

			DcmInputStream* create() const override
			{
				// By path again, but never blocked by what stands there now (a FIFO); a stream
				// over any file but the one parsed cannot be read: the caller sees a failure, never
				// bytes of another file.
				return new ValueFileStream(m_path, m_offset, m_stamp, m_compressed);
			}

			DcmInputStreamFactory* clone() const override { return new StampedFileStreamFactory(*this); }

			std::string const& path() const { return m_path; }
			FileStamp const& stamp() const { return m_stamp; }

			std::optional<std::string> changeProblem() const
			{
				std::optional<FileStamp> const now = stampOf(m_path);
				if (now && *now == m_stamp)
					return std::nullopt;
				return changedText(m_path);
			}

		private:
			std::string m_path;
			offile_off_t m_offset;
			FileStamp m_stamp;
			std::optional<CompressedPart> m_compressed;
			std::optional<offile_off_t> m_attributesAfter;
		};

		/// The stream a parse reads an opened file through; the values it leaves in the file carry
		/// the file's stamp and are read later by path.
		class StampedInputFileStream : public DcmInputStream
		{
		public:
			explicit StampedInputFileStream(OpenedFile const& file)
			    : DcmInputStream(&m_producer)
			    , m_producer(file)
			    , m_path(file.path())
			    , m_stamp(file.stamp())
			{
			}

			DcmInputStreamFactory* newFactory() const override
			{
				// Behind a filter (deflate) the value is found again by inflating the file anew
				// from where the filter began, so that a deflated dataset need not hold it either.
				if (currentProducer() != &m_producer)
					return m_compressed ? new StampedFileStreamFactory(m_path, tell(), m_stamp, m_compressed) : nullptr;
				return new StampedFileStreamFactory(m_path, tell(), m_stamp);
			}

			/// Whether the stream reads through its inflater by now.
			bool inflating() const { return m_compressed.has_value() && currentProducer() != &m_producer; }
			/// Where the deflated part of the file starts, once the stream reads through its inflater.
			std::optional<std::uint64_t> deflatedStart() const
			{
				return m_compressed ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(m_compressed->start)) : std::nullopt;
			}

			/// Where a value that starts here is found again, in a deflated stream; null otherwise.
			std::unique_ptr<StampedFileStreamFactory> deflatedValueHere() const
			{
				if (!m_compressed || currentProducer() == &m_producer)
					return nullptr;
				return std::make_unique<StampedFileStreamFactory>(m_path, tell(), m_stamp, m_compressed);
			}

			OFCondition installCompressionFilter(E_StreamCompression filterType) override
			{
				offile_off_t const start = tell();
				OFCondition const installed = DcmInputStream::installCompressionFilter(filterType);
				if (installed.good())
					m_compressed = CompressedPart{start, filterType};
				return installed;
			}

		private:
			WindowedFileProducer m_producer;
			std::string m_path;
			FileStamp m_stamp;
			std::optional<CompressedPart> m_compressed;
		};

		StampedFileStreamFactory const* stampedFactoryOf(DcmElement const& element)
		{
			return dynamic_cast<StampedFileStreamFactory const*>(element.getInputStream());
		}

		/// How messages name an attribute: its name and tag, an item of encapsulated pixel data by
		/// the pixel data that holds it.
		std::string attributeText(DcmTagKey const& key)
		{
			DcmTag tag(key);
			return std::string(tag.getTagName()) + " " + key.toString().c_str();
		}

		/// The file a value left in a file is read from, for messages.
		std::string valueFileText(DcmElement const& element)
		{
			auto const* place = dynamic_cast<DcmInputFileStreamFactory const*>(element.getInputStream());
			if (!place)
				return "its source";
			char const* name = place->getFilename().getCharPointer();
			return name ? std::string(name) : std::string("its source");
		}

		/// The fragments of the encapsulated representation that `pixelData` was read in; null
		/// for native pixel data.
		DcmPixelSequence* originalFragments(DcmPixelData& pixelData)
		{
			E_TransferSyntax xfer = EXS_Unknown;
			DcmRepresentationParameter const* parameter = nullptr;
			pixelData.getOriginalRepresentationKey(xfer, parameter);
			if (xfer == EXS_Unknown || !DcmXfer(xfer).isEncapsulated())
				return nullptr;
			DcmPixelSequence* fragments = nullptr;
			if (pixelData.getEncapsulatedRepresentation(xfer, parameter, fragments).bad())
				return nullptr;
			return fragments;
		}

		/// Calls `visit(value, attribute)` with the value of `element` and the fragments of its
		/// encapsulated pixel data (whose attribute is the pixel data's), until it returns true;
		/// whether one did.
		template <typename Visit>
		bool visitElementValues(DcmElement& element, Visit const& visit)
		{
			if (visit(element, element.getTag()))
				return true;
			auto* pixelData = asPixelData(&element);
			DcmPixelSequence* fragments = pixelData ? originalFragments(*pixelData) : nullptr;
			for (unsigned long i = 0; fragments && i < fragments->card(); ++i)
			{
				DcmPixelItem* fragment = nullptr;
				if (fragments->getItem(fragment, i).good() && fragment && visit(*fragment, element.getTag()))
					return true;
			}
			return false;
		}

		/// Calls `visit(element, attribute)` with every value of `item`, its sequences and items and
		/// the fragments of encapsulated pixel data (whose attribute is the pixel data's), until it
		/// returns true; whether one did.
		template <typename Visit>
		bool visitValues(DcmItem& item, Visit const& visit)
		{
			DcmStack stack;
			while (item.nextObject(stack, OFTrue).good())
			{
				DcmObject* object = stack.top();
				if (object && object->isLeaf() && visitElementValues(*static_cast<DcmElement*>(object), visit))
					return true;
			}
			return false;
		}

		/// `visitValues` over the items of `element` when it is a sequence; whether a visit returned true.
		template <typename Visit>
		bool visitSequenceValues(DcmElement& element, Visit const& visit)
		{
			auto* sequence = asSequence(&element);
			if (!sequence)
				return false;
			// In order: getItem(k) seeks from the first item each time.
			for (DcmObject* object = sequence->nextInContainer(nullptr); object; object = sequence->nextInContainer(object))
			{
				auto* nested = asItem(object);
				if (nested && visitValues(*nested, visit))
					return true;
			}
			return false;
		}

		/// Reads one value left in its file into memory (a value in memory is left as it is).
		OFCondition loadChecked(DcmElement& element)
		{
			return readValueLeftInFile(element, [&element] { return element.loadAllDataIntoMemory(); });
		}

		/// Why a read of the value of `element` failed with `condition`, naming `attribute` and `file`.
		std::string unreadableText(DcmTagKey const& attribute, std::string const& file, OFCondition const& condition)
		{
			return "The value of " + attributeText(attribute) + " cannot be read from " + file + " (" + condition.text() + ")";
		}

		/// Reads one value left in its file into memory; why not, naming `attribute` and the file.
		std::optional<std::string> loadValueLeftInFile(DcmElement& element, DcmTagKey const& attribute)
		{
			// Values held in memory outside DCMTK (MemoryValueFactory) can always be read.
			if (!valueInFile(element) || element.getInputStream()->ident() != DFT_DcmInputFileStreamFactory)
				return std::nullopt;
			std::string const file = valueFileText(element);
			OFCondition const condition = loadChecked(element);
			if (condition.good())
				return std::nullopt;
			return unreadableText(attribute, file, condition);
		}

		bool isPixelValue(DcmTagKey const& tag)
		{
			return tag == DCM_PixelData || tag == DCM_FloatPixelData || tag == DCM_DoubleFloatPixelData;
		}
	}

	OFCondition parseFileKeepingLargeValues(DcmFileFormat& fileFormat, std::string const& path)
	{
		OpenedFile const file(path);
		return parseFileKeepingLargeValues(fileFormat, file);
	}

	namespace
	{
		std::uint32_t littleEndian32(unsigned char const* bytes)
		{
			return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
			       (std::uint32_t(bytes[3]) << 24);
		}

		/// Puts a Pixel Data element into `dataset` whose value stays in the deflated file, where the
		/// stream stands at its header: its bytes are inflated when they are read, and the attributes
		/// after them then (readAttributesAfterPixelData).
		OFCondition leaveDeflatedPixelData(StampedInputFileStream& stream, DcmItem& dataset, std::string const& path)
		{
			// DCMTK stops after the element's header, which it marked before reading it: back to it.
			// Explicit VR little endian: tag, VR, two reserved bytes, a 32-bit length.
			stream.putback();
			unsigned char header[12] = {};
			if (stream.read(header, sizeof header) != static_cast<offile_off_t>(sizeof header))
				return failure("The Pixel Data of " + path + " ends within its header");
			bool const pixelData = header[0] == 0xe0 && header[1] == 0x7f && header[2] == 0x10 && header[3] == 0x00;
			bool const ob = header[4] == 'O' && header[5] == 'B';
			bool const ow = header[4] == 'O' && header[5] == 'W';
			std::uint32_t const length = littleEndian32(header + 8);
			if (!pixelData || (!ob && !ow) || length == DCM_UndefinedLength || length % 2 != 0)
				return failure("The Pixel Data of the deflated file " + path + " has no OB or OW value of an even, defined length");
			std::unique_ptr<StampedFileStreamFactory> const place = stream.deflatedValueHere();
			if (!place)
				return failure("The file " + path + " is not deflated where its Pixel Data starts");
			auto pixels = std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData, ob ? EVR_OB : EVR_OW));
			OFCondition condition = pixels->createValueFromTempFile(
			    new StampedFileStreamFactory(place->withAttributesAfter(stream.tell() + static_cast<offile_off_t>(length))), length,
			    EBO_LittleEndian);
			if (condition.good())
				condition = dataset.insert(pixels.get(), OFTrue);
			if (condition.good())
				pixels.release();
			return condition;
		}

		/// The failure of a parse that stopped with `condition` inside the deflated data of `file`
		/// (from byte `deflatedStart` on), read through `stream`: the damage it met there in the words
		/// every road uses for it (the inflater's refusal, a file cut short, a deflate stream that ends
		/// cleanly before the dataset does), else `condition` as DCMTK gives it.
		OFCondition deflatedParseFailure(DcmInputStream& stream, std::uint64_t deflatedStart, OFCondition const& condition,
		                                 OpenedFile const& file)
		{
			std::optional<FoundDamage> damage = inflaterRefusal(stream);
			if (!damage && (condition == EC_StreamNotifyClient || condition == EC_InvalidStream))
			{
				// The stream gave no more bytes: its end tells why.
				damage = deflateStreamDamage(file, deflatedStart);
				if (!damage)
					damage = FoundDamage{DeflatedDataDamage::EndsBeforeAttributes, {}};
			}
			if (!damage)
				return condition;
			return makeOFCondition(OFM_dcmdata, deflatedDamageCode, OF_error,
			                       deflatedDamageText(file.path(), damage->first, damage->second).c_str());
		}

		/// Parses as `parseFileKeepingLargeValues` does; with `leavePixels`, a parse that stopped at a
		/// deflated Pixel Data leaves it in the file (leaveDeflatedPixelData).
		OFCondition parseStamped(DcmFileFormat& fileFormat, OpenedFile const& file, DcmTagKey const& stopAt, bool leavePixels)
		{
			if (!file.isOpen())
				return file.status();
			// The stamp is the opened file's before any byte of it is read: a change during the parse,
			// or the path naming another file by now, counts as a change.
			std::optional<StampedInputFileStream> stream(std::in_place, file);
			OFCondition condition = fileFormat.clear();
			if (condition.bad())
				return condition;
			E_FileReadMode const mode = fileFormat.getReadMode();
			fileFormat.setReadMode(ERM_autoDetect);
			fileFormat.transferInit();
			// A plain file is read past DCMTK's parser loop; any other, and a plain one whose read
			// goes otherwise (it changed since it was opened), by the parser from its start.
			std::optional<PlainFile> const plain = stopAt == DCM_UndefinedTagKey && !leavePixels ? plainFile(file) : std::nullopt;
			if (!plain || !readPlainFile(fileFormat, *stream, *plain, maxValueReadAtParse))
			{
				if (plain)
				{
					fileFormat.transferEnd();
					condition = fileFormat.clear();
					if (condition.bad())
						return condition;
					stream.emplace(file);
					fileFormat.transferInit();
				}
				condition = fileFormat.readUntilTag(*stream, EXS_Unknown, EGL_noChange, maxValueReadAtParse, stopAt);
			}
			fileFormat.transferEnd();
			fileFormat.setReadMode(mode);
			if (condition.bad() && stream->inflating())
				condition = deflatedParseFailure(*stream, *stream->deflatedStart(), condition, file);
			if (condition.good() && leavePixels)
				condition = leaveDeflatedPixelData(*stream, *fileFormat.getDataset(), file.path());
			// The values read at parse mix two versions of a file changed meanwhile.
			if (condition.good() && stampOf(file.path()) != file.stamp())
				condition = failure(changedWhileReadText(file.path()));
			return condition;
		}
	}

	OFCondition parseFileKeepingLargeValues(DcmFileFormat& fileFormat, OpenedFile const& file, DcmTagKey const& stopAt)
	{
		return parseStamped(fileFormat, file, stopAt, false);
	}

	OFCondition parseFileLeavingDeflatedPixels(DcmFileFormat& fileFormat, OpenedFile const& file)
	{
		return parseStamped(fileFormat, file, DCM_PixelData, true);
	}






	namespace
	{
		/// The top-level Pixel Data of `dataset` whose file still holds the attributes after it, and
		/// where they are; nothing for any other.
		std::pair<DcmElement*, StampedFileStreamFactory const*> pixelsWithAttributesAfter(DcmItem& dataset)
		{
			DcmElement* const pixels = ElementBase::findIn(dataset, DCM_PixelData, false);
			if (!pixels || !valueInFile(*pixels))
				return {nullptr, nullptr};
			StampedFileStreamFactory const* place = stampedFactoryOf(*pixels);
			if (!place || !place->attributesAfter())
				return {nullptr, nullptr};
			return {pixels, place};
		}

		/// The rest of a deflated stream, inflated to the end of the deflate stream (the bytes after
		/// that end are not read), or why it cannot be: the stream is damaged, ends before the
		/// deflate stream does, or holds more than `limit` bytes.
		struct InflatedRest
		{
			std::vector<unsigned char> bytes;
			std::optional<FoundDamage> problem;
		};

		InflatedRest inflateRest(DcmInputStream& stream, std::size_t limit)
		{
			InflatedRest rest;
			std::vector<unsigned char> chunk(std::size_t(64) << 10);
			// The inflater reports the end of its stream only once the deflate stream ended.
			while (stream.good() && !stream.eos())
			{
				offile_off_t const got = stream.read(chunk.data(), static_cast<offile_off_t>(chunk.size()));
				if (got <= 0)
					break;
				if (rest.bytes.size() + static_cast<std::size_t>(got) > limit)
				{
					rest.problem = FoundDamage{DeflatedDataDamage::TooLongAfterPixels, std::to_string(limit)};
					return rest;
				}
				rest.bytes.insert(rest.bytes.end(), chunk.begin(), chunk.begin() + got);
			}
			rest.problem = inflaterDamage(stream);
			return rest;
		}

		/// Parses `bytes`, attributes in explicit VR little endian, into `into` once they were walked.
		OFCondition parseAttributes(std::vector<unsigned char> const& bytes, DcmDataset& into)
		{
			if (bytes.empty())
				return EC_Normal;
			OFCondition condition = checkMemoryBounds(bytes.data(), bytes.size(), {}, EXS_LittleEndianExplicit);
			if (condition.bad())
				return condition;
			DcmInputBufferStream stream;
			stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
			stream.setEos();
			into.transferInit();
			condition = into.read(stream, EXS_LittleEndianExplicit, EGL_noChange);
			into.transferEnd();
			return condition;
		}
	}

	DeflatedRest::DeflatedRest(std::shared_ptr<DcmInputStreamFactory const> place)
	    : m_place(std::move(place))
	{
	}

	std::optional<DeflatedRest> DeflatedRest::of(DcmItem& dataset)
	{
		StampedFileStreamFactory const* const place = pixelsWithAttributesAfter(dataset).second;
		if (!place)
			return std::nullopt;
		// A copy: reading the pixels may drop the element's factory.
		return DeflatedRest(std::make_shared<StampedFileStreamFactory>(*place));
	}

	std::string deflatedDamageText(std::string const& path, DeflatedDataDamage damage, std::string const& detail)
	{
		std::string const deflated = "The deflated data of " + path + " ";
		switch (damage)
		{
		case DeflatedDataDamage::NotInflatable:
			return deflated + "is damaged and cannot be inflated (" + detail + ")";
		case DeflatedDataDamage::CutShort:
			return deflated + "is cut short or damaged: it ends before its deflate stream does, so it cannot be inflated";
		case DeflatedDataDamage::EndsBeforeAttributes:
			return deflated + "is damaged: it ends before its attributes do";
		case DeflatedDataDamage::EndsBeforePixels:
			return deflated + "is damaged: it ends before its pixels do";
		case DeflatedDataDamage::TooLongAfterPixels:
			return deflated + "is damaged: more than " + detail + " bytes follow its Pixel Data";
		case DeflatedDataDamage::AttributesAfterPixelsUnreadable:
			break;
		}
		return deflated + "is damaged: the attributes after its Pixel Data cannot be read (" + detail + ")";
	}

	bool isFileChanged(OFCondition const& condition)
	{
		return condition.bad() && condition.module() == OFM_dcmdata && condition.code() == fileChangedCode;
	}

	bool isDeflatedDamage(OFCondition const& condition)
	{
		return condition.bad() && condition.module() == OFM_dcmdata && condition.code() == deflatedDamageCode;
	}

	std::string readFailedText(std::string const& path, OFCondition const& condition)
	{
		if (isDeflatedDamage(condition))
			return condition.text();
		return "Could not read file: " + path + " (" + condition.text() + ")";
	}

	bool attributesAfterPixelDataInFile(DcmItem& dataset)
	{
		return pixelsWithAttributesAfter(dataset).second != nullptr;
	}

	std::optional<std::string> readAttributesAfterPixelData(DcmItem& dataset, DeflatedRest const& rest, DcmFileCache* file)
	{
		auto const& found = static_cast<StampedFileStreamFactory const&>(*rest.m_place);
		if (std::optional<std::string> const changed = found.changeProblem())
			return *changed;
		offile_off_t const end = *found.attributesAfter();
		DcmElement* const pixels = ElementBase::findIn(dataset, DCM_PixelData, false);
		bool const pixelsInFile = pixels && valueInFile(*pixels);

		DcmInputStream* stream = nullptr;
		std::unique_ptr<DcmInputStream> own;
		if (pixelsInFile && file && file->isUser(pixels) && file->getStream() && file->getStream()->tell() == end)
			stream = file->getStream();
		else
		{
			// Inflated anew up to the end of the pixels: a stream whose deflate stream ends cleanly
			// before it gets there is as damaged as one that cannot be inflated.
			own.reset(found.createAt(end));
			stream = own.get();
			if (stream->tell() < end && !found.changeProblem())
			{
				std::optional<FoundDamage> damage = inflaterRefusal(*stream);
				if (!damage && found.compressed())
					damage = deflateStreamDamage(OpenedFile(found.path()), static_cast<std::uint64_t>(found.compressed()->start));
				return damage ? deflatedDamageText(found.path(), damage->first, damage->second)
				              : deflatedDamageText(found.path(), DeflatedDataDamage::EndsBeforePixels);
			}
		}
		InflatedRest const inflated = inflateRest(*stream, inflatedBytesBeyondImage);
		if (found.changeProblem())
			return changedWhileReadText(found.path());
		if (inflated.problem)
			return deflatedDamageText(found.path(), inflated.problem->first, inflated.problem->second);
		DcmDataset after;
		if (OFCondition const condition = parseAttributes(inflated.bytes, after); condition.bad())
			return deflatedDamageText(found.path(), DeflatedDataDamage::AttributesAfterPixelsUnreadable, condition.text());
		// Read once: pixels still in the file stay there, without the attributes after them.
		if (pixelsInFile)
			(void)pixels->createValueFromTempFile(new StampedFileStreamFactory(found.path(), found.pixelOffset(), found.stamp(), found.compressed()),
			                                      pixels->getLength(), EBO_LittleEndian);
		while (after.card() > 0)
		{
			DcmElement* const element = after.remove(static_cast<unsigned long>(0));
			if (dataset.insert(element, OFTrue).bad())
				delete element;
		}
		return std::nullopt;
	}

	std::optional<std::string> readAttributesAfterPixelData(DcmItem& dataset, DcmFileCache* file)
	{
		std::optional<DeflatedRest> const rest = DeflatedRest::of(dataset);
		return rest ? readAttributesAfterPixelData(dataset, *rest, file) : std::nullopt;
	}

	std::optional<std::string> fileChangedProblem(DcmElement const& element)
	{
		if (!valueInFile(element))
			return std::nullopt;
		auto const* stamped = dynamic_cast<StampedFileStreamFactory const*>(element.getInputStream());
		return stamped ? stamped->changeProblem() : std::nullopt;
	}

	std::optional<std::string> fileChangedProblem(DcmItem& item)
	{
		std::optional<std::string> problem;
		visitValues(item, [&problem](DcmElement& element, DcmTagKey const&) {
			if (!valueInFile(element) || !stampedFactoryOf(element))
				return false;
			problem = fileChangedProblem(element);
			return true;
		});
		return problem;
	}

	bool valueInFile(DcmElement const& element)
	{
		return element.getInputStream() != nullptr && !element.valueLoaded();
	}

	ValuesLeftInFile valuesLeftInFile(DcmItem& item)
	{
		ValuesLeftInFile left;
		auto const note = [&left](DcmElement& value, bool pixels) {
			StampedFileStreamFactory const* stamped = valueInFile(value) ? stampedFactoryOf(value) : nullptr;
			if (!stamped)
				return false;
			if (!left.file)
				left.file = StampedFile{stamped->path(), stamped->stamp()};
			left.beyondPixels = left.beyondPixels || !pixels;
			// Nothing more to learn once a value beyond the pixels is found.
			return left.beyondPixels;
		};
		for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
		{
			auto* element = asElement(object);
			if (!element)
				continue;
			bool const pixels = isPixelValue(element->getTag());
			bool const done = element->isLeaf()
			                      ? visitElementValues(*element, [&](DcmElement& value, DcmTagKey const&) { return note(value, pixels); })
			                      : visitSequenceValues(*element, [&](DcmElement& value, DcmTagKey const&) { return note(value, false); });
			if (done)
				break;
		}
		return left;
	}

	OFCondition loadAllButPixelData(DcmItem& item)
	{
		OFCondition result = EC_Normal;
		// In order: getElement(i) seeks from the first element each time.
		for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
		{
			auto* const element = static_cast<DcmElement*>(object);
			if (isPixelValue(element->getTag()))
				continue;
			OFCondition condition = EC_Normal;
			if (element->isLeaf())
				condition = loadChecked(*element);
			else
				visitSequenceValues(*element, [&condition](DcmElement& value, DcmTagKey const&) {
					condition = loadChecked(value);
					return condition.bad();
				});
			if (condition.bad() && result.good())
				result = condition;
		}
		return result;
	}

	OFCondition readValueLeftInFile(DcmElement& element, std::function<OFCondition()> const& read)
	{
		StampedFileStreamFactory const* stamped = valueInFile(element) ? stampedFactoryOf(element) : nullptr;
		if (!stamped)
			return read();
		// A copy: the element may drop its factory while it reads.
		std::unique_ptr<StampedFileStreamFactory> const place(static_cast<StampedFileStreamFactory*>(stamped->clone()));
		if (place->changeProblem())
			return changedFailure(place->path());
		OFCondition condition = read();
		if (condition.good() && place->changeProblem())
			condition = failure(changedWhileReadText(place->path()));
		// What a failed read left in the element goes back to the file, so that nobody takes it
		// for the value.
		if (condition.bad() && element.valueLoaded())
			element.compact();
		return condition;
	}

	std::optional<std::string> loadValuesLeftInFile(DcmItem& item)
	{
		std::optional<std::string> problem = readAttributesAfterPixelData(item, nullptr);
		if (problem)
			return problem;
		visitValues(item, [&problem](DcmElement& element, DcmTagKey const& attribute) {
			problem = loadValueLeftInFile(element, attribute);
			return problem.has_value();
		});
		return problem;
	}

	std::optional<std::string> readValueBytes(DcmElement& element, DcmTagKey const& attribute, std::uint32_t offset,
	                                          std::uint32_t count, void* target, DcmFileCache* file)
	{
		std::string const source = valueInFile(element) ? valueFileText(element) : std::string("memory");
		OFCondition const condition = readValueLeftInFile(
		    element, [&] { return element.getPartialValue(target, offset, count, file, gLocalByteOrder); });
		if (condition.good())
			return std::nullopt;
		return unreadableText(attribute, source, condition);
	}
}
