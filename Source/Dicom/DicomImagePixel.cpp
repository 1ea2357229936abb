/*
 * Holds the Image Pixel module's checks and translations. The constructor installs validators and
 * conditions, so each element's isValid() reflects its consistency with the others. loadDescriptor
 * and saveDescriptor map the elements to and from the host image descriptor. capacity() measures
 * what Pixel Data can hold and feeds framesHeld, frameCountProblem and checkFrameCount, which are
 * meant to run before frames are allocated. sourceTransferSyntax picks the syntax the pixels
 * arrived in, for holdsJpeg2000ComponentTransform and the colour handling. Refusals are recorded
 * as Failures through registerError, but element reads without a default can still throw
 * value_error.
 */
#include <Dicom/DicomImagePixel.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPixelConversion.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>

#include <fmt/format.h>

#include <climits>

namespace Tessaron::Dicom
{
	namespace
	{
		// DCMTK maps the empty text to its internal big-endian implicit syntax; here it means none.
		E_TransferSyntax transferSyntaxOf(std::string const& uid)
		{
			// DcmXfer also yields EXS_Unknown for a UID it does not recognise, so the Transfer
			// Syntax UID validator refuses both an empty and an unknown UID.
			return uid.empty() ? EXS_Unknown : DcmXfer(uid.c_str()).getXfer();
		}
	}

	ImagePixel::ImagePixel(ModuleList& list, Module::Type type)
		: Module(list, type)
	{
		// Zero and negative values are refused, so a Rows of 0 leaves Rows.isValid() false.
		auto const positive = [](int const& v) { return v > 0; };
		Rows.setValidator(positive);
		Columns.setValidator(positive);
		SamplesPerPixel.setValidator(positive);
		// Accepts 1 and any multiple of 8, so 24 passes here although loadDescriptor refuses it,
		// while 12 fails.
		BitsAllocated.setValidator([](int const& v) { return v % 8 == 0 || v == 1; });
		// Read without a default, so a missing Bits Allocated refuses every value (the throw makes
		// isValid() answer false).
		BitsStored.setValidator([this](int const& v) { return v > 0 && v <= BitsAllocated.value(); });
		// A missing Samples per Pixel reads as 1, so Planar Configuration is then not required.
		PlanarConfiguration.setCondition([this] { return SamplesPerPixel.value(1) > 1; });
		PlanarConfiguration.setValidator([](int const& v) { return v == 0 || v == 1; });
		TransferSyntaxUID.setValidator([](std::string const& v) { return transferSyntaxOf(v) != EXS_Unknown; });
		// Samples default to 1 here, so RGB without Samples per Pixel is invalid. A term the enum
		// reports as Other passes only with 3 samples and a JPEG 2000 YBR_ICT or YBR_RCT.
		PhotometricInterpretation.setValidator([this](Dicom::PhotometricInterpretation const& v) {
			int const samples = SamplesPerPixel.value(1);
			return fitsSamples(v, samples) || (samples == 3 && v == Dicom::PhotometricInterpretation::Other &&
			                                   holdsJpeg2000ComponentTransform());
		});
		// A missing or unreadable Photometric Interpretation reads as Other, so the palette tables
		// are then not required.
		auto const isPalette = [this] {
			return PhotometricInterpretation.value(Dicom::PhotometricInterpretation::Other) ==
			       Dicom::PhotometricInterpretation::PaletteColor;
		};
		RedPaletteColorLookupTableDescriptor.setCondition(isPalette);
		RedPaletteColorLookupTableData.setCondition(isPalette);
		GreenPaletteColorLookupTableData.setCondition(isPalette);
		BluePaletteColorLookupTableData.setCondition(isPalette);
	}

	ImagePixel::~ImagePixel() = default;

	bool ImagePixel::fitsSamples(Dicom::PhotometricInterpretation pi, int samples)
	{
		using PI = Dicom::PhotometricInterpretation;
		if (samples == 1)
			return pi == PI::Monochrome1 || pi == PI::Monochrome2 || pi == PI::PaletteColor;
		if (samples == 3)
			return pi == PI::Rgb || pi == PI::YbrFull || pi == PI::YbrFull422;
		return false;
	}

	bool ImagePixel::holdsJpeg2000ComponentTransform() const
	{
		// Only the four JPEG 2000 syntaxes get past this switch; every other syntax answers false
		// without reading the text.
		switch (sourceTransferSyntax())
		{
		case EXS_JPEG2000LosslessOnly:
		case EXS_JPEG2000:
		case EXS_JPEG2000MulticomponentLosslessOnly:
		case EXS_JPEG2000Multicomponent:
			break;
		default:
			return false;
		}
		OFString text;
		// The raw text is read and trimmed of padding spaces, so "YBR_RCT " padded to even length
		// still matches.
		if (dataset().findAndGetOFString(DCM_PhotometricInterpretation, text).bad())
			return false;
		std::string const term = String::trimCopy(std::string_view(text.c_str(), text.length()), " ");
		return term == "YBR_ICT" || term == "YBR_RCT";
	}

	ImageDescriptor ImagePixel::loadDescriptor() const
	{
		// An absent or invalid Pixel Representation counts as unsigned.
		bool const isSigned = PixelRepresentation.isValid() && PixelRepresentation.value();
		int const bitsAllocated = BitsAllocated.value();
		int pixelType = ImageDescriptor::UByte;
		switch (bitsAllocated)
		{
		// 1-bit data are unpacked to one byte per sample, so they take the same pixel types as
		// 8-bit data.
		case 1:
		case 8:
			pixelType = isSigned ? ImageDescriptor::Byte : ImageDescriptor::UByte;
			break;
		case 16:
			pixelType = isSigned ? ImageDescriptor::Short : ImageDescriptor::UShort;
			break;
		case 32:
			pixelType = isSigned ? ImageDescriptor::Int : ImageDescriptor::UInt;
			break;
		case 64:
			pixelType = ImageDescriptor::Double;
			break;
		default:
			// Callers must detect the returned 0 x 0 descriptor; nothing is thrown here.
			registerError(Error::UnsupportedValue, Error::Failure,
			              fmt::format("Unsupported value for BitsAllocated: {}. Supported values are 8, 16, 32, 64.",
			                          bitsAllocated),
			              DCM_BitsAllocated);
			return ImageDescriptor(ImageDescriptor::UByte, 0, 0, 1, 1);
		}

		// A valid PALETTE COLOR is expanded to RGB, hence 3 channels whatever Samples per Pixel
		// says.
		int channels = SamplesPerPixel.value(1);
		if (PhotometricInterpretation.isValid() &&
		    PhotometricInterpretation.value() == Dicom::PhotometricInterpretation::PaletteColor)
			channels = 3;

		int const width = Columns.value();
		int const height = Rows.value();
		return ImageDescriptor(pixelType, width, height, 1, channels);
	}

	namespace
	{
		// The syntaxes whose one stream spans all fragments; they have no frame-per-fragment layout.
		bool isVideo(E_TransferSyntax xfer)
		{
			// A range check over DCMTK's enum, covering the MPEG-2 through HEVC syntaxes that lie
			// between these two values.
			return xfer >= EXS_MPEG2MainProfileAtMainLevel && xfer <= EXS_HEVCMain10ProfileLevel5_1;
		}

		std::string trimmedText(OFString const& text)
		{
			// For example, "  RGB " gives "RGB", and a text of only spaces gives the empty string.
			std::string result(text.c_str());
			auto const first = result.find_first_not_of(' ');
			if (first == std::string::npos)
				return std::string();
			return result.substr(first, result.find_last_not_of(' ') - first + 1);
		}

		// Samples per Pixel that a photometric interpretation requires; 0 when it fixes none.
		int requiredSamples(std::string const& photometric)
		{
			if (photometric == "MONOCHROME1" || photometric == "MONOCHROME2" || photometric == "PALETTE COLOR")
				return 1;
			// Any YBR_ term, YBR_ICT and YBR_RCT included, requires 3 samples.
			if (photometric == "RGB" || photometric.rfind("YBR_", 0) == 0)
				return 3;
			return 0;
		}
	}

	ImagePixel::Capacity ImagePixel::capacity() const
	{
		Capacity result;
		// Stores the reason and returns the whole Capacity, so fields filled before the refusal,
		// such as frameText, stay available.
		auto const refuse = [&result](std::string reason, DcmTagKey const& tag) {
			result.problem = Problem{std::move(reason), tag};
			return result;
		};

		auto* pixelData = Utils::asPixelData(ElementBase::findIn(dataset(), DCM_PixelData, false));
		if (!pixelData)
			return refuse("no Pixel Data", DCM_PixelData);

		OFString text;
		Utils::topLevelStringArray(dataset(), DCM_PhotometricInterpretation, text);
		std::string const photometric = trimmedText(text);
		int const samples = SamplesPerPixel.value(1);
		int const required = requiredSamples(photometric);
		// An unknown or empty term (required 0) skips this check.
		if (required != 0 && samples != required)
			return refuse(fmt::format("Samples per Pixel is {}, but Photometric Interpretation {} needs {}", samples,
			                          photometric, required),
			              DCM_SamplesPerPixel);

		// Defaults of 0 turn missing elements into the refusal below instead of a throw; for
		// example, no Rows gives "frames of 0 rows x 512 columns x 1 samples x 16 bits are not
		// valid".
		int const rows = Rows.value(0);
		int const columns = Columns.value(0);
		int const bits = BitsAllocated.value(0);
		result.frameText = fmt::format("{} rows x {} columns x {} samples x {} bits", rows, columns, samples, bits);
		if (rows < 1 || columns < 1 || samples < 1 || bits < 1)
			return refuse("frames of " + result.frameText + " are not valid", DCM_PixelData);

		E_TransferSyntax xfer = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		// The current representation is the form Pixel Data holds now, which may already be
		// decoded.
		pixelData->getCurrentRepresentationKey(xfer, parameter);

		// Each factor is below 2^16, so the product fits into 64 bits.
		// Native YBR_FULL_422 holds two samples per pixel on average; decoded data may hold three,
		// and so may decoded JPEG baseline data that the decoder labelled RGB.
		auto const* whole = dynamic_cast<DcmDataset const*>(&dataset());
		// For example, 512 x 512 8-bit YBR_FULL_422 counts 512 x 512 x 2 x 8 = 4194304 bits
		// (524288 bytes) per frame.
		bool const twoSamples = photometric == "YBR_FULL_422" ||
		                        (samples == 3 && photometric == "RGB" && whole && whole->getOriginalXfer() == EXS_JPEGProcess1 &&
		                         !DcmXfer(xfer).isEncapsulated());
		std::uint64_t const storedSamples = twoSamples ? 2u : static_cast<std::uint64_t>(samples);
		result.frameBits = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) * storedSamples *
		                   static_cast<std::uint64_t>(bits);

		result.encapsulated = DcmXfer(xfer).isEncapsulated();
		if (result.encapsulated)
		{
			DcmPixelSequence* fragments = nullptr;
			// Video syntaxes leave held unset, so their fragments are never compared with the
			// frame count.
			if (!isVideo(xfer) && pixelData->getEncapsulatedRepresentation(xfer, parameter, fragments).good() && fragments)
				// The first item is the Basic Offset Table.
				result.held = fragments->card() > 0 ? fragments->card() - 1 : 0;
			return result;
		}
		result.length = pixelData->getLength();
		// Integer division drops a trailing partial frame: 600000 bytes of 524288-byte frames hold
		// 1. Dividing bits rather than bytes also fits 1-bit frames packed bit by bit.
		result.held = result.length * 8u / result.frameBits;
		if (*result.held == 0)
			return refuse(fmt::format("Pixel Data of {} bytes is too short for one frame of {}", result.length, result.frameText),
			              DCM_PixelData);
		return result;
	}

	std::optional<std::uint64_t> ImagePixel::framesHeld() const
	{
		Capacity const held = capacity();
		if (held.problem)
			return std::nullopt;
		return held.held;
	}

	std::optional<ImagePixel::Problem> ImagePixel::frameCountProblem(std::int64_t frames) const
	{
		// Counts below 1 report no problem; such counts are left to the caller.
		if (frames < 1)
			return std::nullopt;
		auto const problem = [](std::string reason, DcmTagKey const& tag) { return Problem{std::move(reason), tag}; };

		Capacity const held = capacity();
		if (held.problem)
			return held.problem;
		std::uint64_t const count = static_cast<std::uint64_t>(frames);
		if (held.encapsulated)
		{
			// With held unset (video), only the decoded-size limit below applies.
			if (held.held && count > *held.held)
				return problem(fmt::format("Number of Frames is {}, but the encapsulated Pixel Data holds only {} "
				                           "fragments",
				                           frames, *held.held),
				               DCM_NumberOfFrames);
			// Decoded, the frames must fit into one native element.
			std::uint64_t const limitBits = std::uint64_t(0xFFFFFFFEu) * 8u;
			// 0xFFFFFFFE bytes is the largest even 32-bit length. Dividing avoids overflowing
			// count x frameBits, so 512 x 512 16-bit frames (4194304 bits) allow 8191 frames.
			if (count > limitBits / held.frameBits)
				return problem(fmt::format("{} frames of {} exceed the largest Pixel Data (4 GiB)", frames, held.frameText),
				               DCM_PixelData);
		}
		else if (count > *held.held)
			return problem(fmt::format("Number of Frames is {}, but Pixel Data of {} bytes holds only {} frames of {}", frames,
			                           held.length, *held.held, held.frameText),
			               DCM_NumberOfFrames);
		// Frame indices are ints, so larger counts are refused even when the data would hold them.
		if (count > static_cast<std::uint64_t>(INT_MAX))
			return problem(fmt::format("Number of Frames {} is too large", frames), DCM_NumberOfFrames);
		return std::nullopt;
	}

	bool ImagePixel::checkFrameCount(std::int64_t frames, std::string const& source) const
	{
		std::optional<Problem> const problem = frameCountProblem(frames);
		if (!problem)
			return true;
		// The message is prefixed with `source` and a colon, and ends in "; not loaded".
		registerError(Error::InvalidValue, Error::Failure,
		              (source.empty() ? std::string() : source + ": ") + problem->reason + "; not loaded", problem->tag);
		return false;
	}

	bool ImagePixel::isStorablePixelType(int pixelType)
	{
		switch (pixelType)
		{
		case ImageDescriptor::Byte:
		case ImageDescriptor::UByte:
		case ImageDescriptor::Short:
		case ImageDescriptor::UShort:
			return true;
		default:
			return false;
		}
	}

	bool ImagePixel::checkStorable(int pixelType) const
	{
		if (isStorablePixelType(pixelType))
			return true;
		std::string message;
		// Picks a message for the refused type; unknown types show their code in hex.
		switch (pixelType)
		{
		case ImageDescriptor::Float:
		case ImageDescriptor::Double:
		case ImageDescriptor::HalfFloat:
			message = "Dicom does not support float pixel data";
			break;
		case ImageDescriptor::Int:
		case ImageDescriptor::UInt:
			message = "Dicom does not support 32bit integer pixel data";
			break;
		default:
			message = fmt::format("Dicom does not support pixel type {:#x}", pixelType);
			break;
		}
		logMessage(Log::Error, "", message);
		registerError(Error::UnsupportedExport, Error::Failure, message);
		return false;
	}

	bool ImagePixel::saveDescriptor(ImageDescriptor const& descriptor, bool bitplane)
	{
		// The bitplane request is dropped with a log entry, and the type check below still decides
		// storability.
		if (bitplane && descriptor.pixelType != ImageDescriptor::UByte)
		{
			logMessage(Log::Error, "", "Dicom bitplane output only supported for unsigned 8bit images");
			bitplane = false;
		}
		if (!checkStorable(descriptor.pixelType))
			return false;

		int bits = 8;
		bool isSigned = false;
		switch (descriptor.pixelType)
		{
		case ImageDescriptor::Byte:
			isSigned = true;
			break;
		case ImageDescriptor::UByte:
			// A bitplane gives Bits Allocated and Bits Stored 1 and High Bit 0.
			bits = bitplane ? 1 : 8;
			break;
		case ImageDescriptor::Short:
			bits = 16;
			isSigned = true;
			break;
		default:  // UShort, the only other storable type
			bits = 16;
			break;
		}

		// Reached only after checkStorable passed, so a refused type leaves every element
		// untouched.
		BitsAllocated.setValue(bits);
		BitsStored.setValue(bits);
		HighBit.setValue(bits - 1);
		PixelRepresentation.setValue(isSigned);
		Rows.setValue(descriptor.height);
		Columns.setValue(descriptor.width);
		SamplesPerPixel.setValue(descriptor.channels);
		if (descriptor.channels < 2)
			PhotometricInterpretation.setValue(Dicom::PhotometricInterpretation::Monochrome2);
		else
		{
			PhotometricInterpretation.setValue(Dicom::PhotometricInterpretation::Rgb);
			PlanarConfiguration.setValue(0);
		}
		return true;
	}

	E_TransferSyntax ImagePixel::sourceTransferSyntax() const
	{
		DcmDataset const* dataset = getDataset(this->dataset());
		// The original syntax wins whenever the dataset was read from a stream.
		if (dataset && dataset->getOriginalXfer() != EXS_Unknown)
			return dataset->getOriginalXfer();
		// A Transfer Syntax UID inside the item is only there when someone put it there on purpose.
		E_TransferSyntax const declared = transferSyntaxOf(TransferSyntaxUID.value(std::string()));
		// A declared UID wins over the current syntax; outside any dataset this is EXS_Unknown
		// when no UID is given.
		if (declared != EXS_Unknown || !dataset)
			return declared;
		// Datasets built in memory fall back to their current syntax.
		return dataset->getCurrentXfer();
	}

	bool ImagePixel::xferNeedsColorConversion(E_TransferSyntax xfer)
	{
		// Every syntax not listed, EXS_Unknown included, answers false.
		switch (xfer)
		{
		case EXS_LittleEndianImplicit:
		case EXS_BigEndianImplicit:
		case EXS_LittleEndianExplicit:
		case EXS_BigEndianExplicit:
		case EXS_DeflatedLittleEndianExplicit:
		case EXS_RLELossless:
			return true;
		default:
			return false;
		}
	}
}
