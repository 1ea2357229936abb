#include <Dicom/DicomPlainFileRead.h>

#include <Dicom/DicomOpenedFile.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		/// DCMTK's element factory for a parsed tag and length, which its item parse calls.
		struct ParsedElements : DcmItem
		{
			using DcmItem::newDicomElement;
		};

		/// Whether DCMTK's parse of a plain file reads it as this walk does: every switch that
		/// changes how its item parse treats a tag, a VR, a length or a failure at its default,
		/// and its messages below debug (the parse tells its steps there).
		bool parserAtDefaults()
		{
			return !DCM_dcmdataLogger.isEnabledFor(OFLogger::DEBUG_LOG_LEVEL) && !dcmPreferVRFromDataDictionary.get() &&
			       !dcmPreferLengthFieldSizeFromDataDictionary.get() && !dcmAutoDetectDatasetXfer.get() && !dcmIgnoreParsingErrors.get() &&
			       !dcmReplaceWrongDelimitationItem.get() && !dcmIgnoreFileMetaInformationGroupLength.get() &&
			       dcmStopParsingAfterElement.get() == DCM_UndefinedTagKey;
		}

		constexpr int vrKey(char first, char second) { return (static_cast<unsigned char>(first) << 8) | static_cast<unsigned char>(second); }

		/// The VR the two characters name when it is one of a plain file's (every standard VR but
		/// UN and SQ); EVR_UNKNOWN for any other.
		DcmEVR plainVr(char first, char second)
		{
			switch (vrKey(first, second))
			{
				case vrKey('A', 'E'): return EVR_AE;
				case vrKey('A', 'S'): return EVR_AS;
				case vrKey('A', 'T'): return EVR_AT;
				case vrKey('C', 'S'): return EVR_CS;
				case vrKey('D', 'A'): return EVR_DA;
				case vrKey('D', 'S'): return EVR_DS;
				case vrKey('D', 'T'): return EVR_DT;
				case vrKey('F', 'D'): return EVR_FD;
				case vrKey('F', 'L'): return EVR_FL;
				case vrKey('I', 'S'): return EVR_IS;
				case vrKey('L', 'O'): return EVR_LO;
				case vrKey('L', 'T'): return EVR_LT;
				case vrKey('O', 'B'): return EVR_OB;
				case vrKey('O', 'D'): return EVR_OD;
				case vrKey('O', 'F'): return EVR_OF;
				case vrKey('O', 'L'): return EVR_OL;
				case vrKey('O', 'V'): return EVR_OV;
				case vrKey('O', 'W'): return EVR_OW;
				case vrKey('P', 'N'): return EVR_PN;
				case vrKey('S', 'H'): return EVR_SH;
				case vrKey('S', 'L'): return EVR_SL;
				case vrKey('S', 'S'): return EVR_SS;
				case vrKey('S', 'T'): return EVR_ST;
				case vrKey('S', 'V'): return EVR_SV;
				case vrKey('T', 'M'): return EVR_TM;
				case vrKey('U', 'C'): return EVR_UC;
				case vrKey('U', 'I'): return EVR_UI;
				case vrKey('U', 'L'): return EVR_UL;
				case vrKey('U', 'R'): return EVR_UR;
				case vrKey('U', 'S'): return EVR_US;
				case vrKey('U', 'T'): return EVR_UT;
				case vrKey('U', 'V'): return EVR_UV;
				default: return EVR_UNKNOWN;
			}
		}

		std::uint16_t little16(unsigned char const* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

		std::uint32_t little32(unsigned char const* bytes)
		{
			return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) | (std::uint32_t(bytes[3]) << 24);
		}

		using Attribute = PlainFile::Attribute;

		/// The header at `at` of `bytes`, when it lies within them and has a plain VR and length.
		std::optional<Attribute> plainHeader(std::vector<unsigned char> const& bytes, std::uint64_t at)
		{
			if (at + 8 > bytes.size())
				return std::nullopt;
			unsigned char const* const header = bytes.data() + at;
			Attribute attribute;
			attribute.key = DcmTagKey(little16(header), little16(header + 2));
			DcmEVR const vr = plainVr(static_cast<char>(header[4]), static_cast<char>(header[5]));
			if (vr == EVR_UNKNOWN)
				return std::nullopt;
			attribute.vr = DcmVR(vr);
			if (attribute.vr.usesExtendedLengthEncoding())
			{
				if (at + 12 > bytes.size())
					return std::nullopt;
				attribute.length = little32(header + 8);
				attribute.headerBytes = 12;
			}
			else
			{
				attribute.length = little16(header + 6);
				attribute.headerBytes = 8;
			}
			std::size_t const width = attribute.vr.getValueWidth();
			if (attribute.length == DCM_UndefinedLength || attribute.length % 2 != 0 || (width > 1 && attribute.length % width != 0))
				return std::nullopt;
			attribute.valueAt = at + attribute.headerBytes;
			return attribute;
		}

		/// Where the dataset of a plain file begins, after a File Meta Information group whose
		/// group length covers its attributes exactly and that names Explicit VR Little Endian.
		std::optional<std::uint64_t> plainMetaEnd(std::vector<unsigned char> const& head)
		{
			constexpr std::uint64_t metaStart = 132;
			if (head.size() < metaStart + 12 || std::memcmp(head.data() + 128, "DICM", 4) != 0)
				return std::nullopt;
			std::optional<Attribute> const groupLength = plainHeader(head, metaStart);
			if (!groupLength || groupLength->key != DCM_FileMetaInformationGroupLength || groupLength->vr.getEVR() != EVR_UL ||
			    groupLength->length != 4)
				return std::nullopt;
			std::uint64_t const end = groupLength->valueAt + 4 + little32(head.data() + groupLength->valueAt);
			if (end > head.size())
				return std::nullopt;
			bool explicitLittle = false;
			DcmTagKey previous = groupLength->key;
			for (std::uint64_t at = groupLength->valueAt + 4; at < end;)
			{
				std::optional<Attribute> const attribute = plainHeader(head, at);
				if (!attribute || attribute->key.getGroup() != 0x0002 || !(previous < attribute->key) || attribute->valueAt + attribute->length > end)
					return std::nullopt;
				if (attribute->key == DCM_TransferSyntaxUID)
				{
					std::string_view uid(reinterpret_cast<char const*>(head.data() + attribute->valueAt), attribute->length);
					while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' '))
						uid.remove_suffix(1);
					explicitLittle = attribute->vr.getEVR() == EVR_UI && uid == UID_LittleEndianExplicitTransferSyntax;
				}
				previous = attribute->key;
				at = attribute->valueAt + attribute->length;
			}
			if (!explicitLittle)
				return std::nullopt;
			return end;
		}

		/// The attributes of a plain file's dataset, from `metaEnd` to the end of the file of
		/// `fileSize` bytes, every header within `head`.
		std::optional<std::vector<Attribute>> plainDataset(std::vector<unsigned char> const& head, std::uint64_t metaEnd,
		                                                   std::uint64_t fileSize)
		{
			std::vector<Attribute> attributes;
			DcmTagKey previous(0x0007, 0xFFFF);
			std::uint64_t at = metaEnd;
			while (at < fileSize)
			{
				std::optional<Attribute> const attribute = plainHeader(head, at);
				if (!attribute)
					return std::nullopt;
				std::uint16_t const group = attribute->key.getGroup();
				if (group % 2 != 0 || group == 0xFFFE || attribute->key.getElement() == 0x0000 || !(previous < attribute->key) ||
				    attribute->valueAt + attribute->length > fileSize)
					return std::nullopt;
				attributes.push_back(*attribute);
				previous = attribute->key;
				at = attribute->valueAt + attribute->length;
			}
			// An empty dataset is left to DCMTK, which leaves its transfer syntaxes unknown.
			if (attributes.empty())
				return std::nullopt;
			return attributes;
		}

		/// The transfer syntax the meta header names, asked for as DCMTK's file parse asks for it
		/// (which leaves the value in its machine form).
		E_TransferSyntax namedTransferSyntax(DcmMetaInfo& meta)
		{
			DcmStack found;
			if (meta.isEmpty() || meta.search(DCM_TransferSyntaxUID, found).bad() || found.top()->ident() != EVR_UI)
				return EXS_Unknown;
			char* uid = nullptr;
			if (static_cast<DcmUniqueIdentifier*>(found.top())->getString(uid).bad() || !uid)
				return EXS_Unknown;
			return DcmXfer(uid).getXfer();
		}
	}

	std::optional<PlainFile> plainFile(OpenedFile const& file)
	{
		if (!file.isOpen())
			return std::nullopt;
		std::vector<unsigned char> const& head = file.head();
		std::optional<std::uint64_t> const metaEnd = plainMetaEnd(head);
		if (!metaEnd)
			return std::nullopt;
		std::optional<std::vector<Attribute>> attributes = plainDataset(head, *metaEnd, file.stamp().size);
		if (!attributes || !parserAtDefaults())
			return std::nullopt;
		return PlainFile{*metaEnd, std::move(*attributes)};
	}

	bool readPlainFile(DcmFileFormat& fileFormat, DcmInputStream& stream, PlainFile const& layout, Uint32 maxReadLength)
	{
		DcmMetaInfo* const meta = fileFormat.getMetaInfo();
		DcmDataset* const dataset = fileFormat.getDataset();
		if (!meta || !dataset || meta->read(stream, EXS_Unknown, EGL_noChange, maxReadLength).bad() ||
		    meta->transferState() != ERW_ready || namedTransferSyntax(*meta) != EXS_LittleEndianExplicit ||
		    stream.tell() != static_cast<offile_off_t>(layout.metaEnd))
			return false;
		for (Attribute const& attribute : layout.attributes)
		{
			if (stream.skip(attribute.headerBytes) != static_cast<offile_off_t>(attribute.headerBytes))
				return false;
			DcmTag tag(attribute.key, attribute.vr);
			DcmElement* created = nullptr;
			OFBool readAsUnknown = OFFalse;
			OFCondition const made = ParsedElements::newDicomElement(created, tag, attribute.length, nullptr, readAsUnknown);
			std::unique_ptr<DcmElement> element(created);
			if (made.bad() || !element || readAsUnknown)
				return false;
			element->transferInit();
			if (element->read(stream, EXS_LittleEndianExplicit, EGL_noChange, maxReadLength).bad() ||
			    dataset->insert(element.get(), OFFalse, OFTrue).bad())
				return false;
			element.release();
		}
		// What DCMTK's dataset read sets from the file's transfer syntax, found from what was read.
		dataset->updateOriginalXfer();
		return stream.eos() && dataset->getOriginalXfer() == EXS_LittleEndianExplicit &&
		       dataset->getCurrentXfer() == EXS_LittleEndianExplicit;
	}
}
