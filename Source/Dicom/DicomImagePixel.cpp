#include <Dicom/DicomImagePixel.h>

#include <Dicom/DicomLog.h>
#include <Dicom/DicomPixelConversion.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <fmt/format.h>

namespace Tessaron::Dicom
{
	namespace
	{
		// DCMTK maps the empty text to its internal big-endian implicit syntax; here it means none.
		E_TransferSyntax transferSyntaxOf(std::string const& uid)
		{
			return uid.empty() ? EXS_Unknown : DcmXfer(uid.c_str()).getXfer();
		}
	}

	ImagePixel::ImagePixel(ModuleList& list, Module::Type type)
		: Module(list, type)
	{
		auto const positive = [](int const& v) { return v > 0; };
		Rows.setValidator(positive);
		Columns.setValidator(positive);
		SamplesPerPixel.setValidator(positive);
		BitsAllocated.setValidator([](int const& v) { return v % 8 == 0 || v == 1; });
		// Read without a default, so a missing Bits Allocated refuses every value (the throw makes
		// isValid() answer false).
		BitsStored.setValidator([this](int const& v) { return v > 0 && v <= BitsAllocated.value(); });
		PlanarConfiguration.setCondition([this] { return SamplesPerPixel.value(1) > 1; });
		PlanarConfiguration.setValidator([](int const& v) { return v == 0 || v == 1; });
		TransferSyntaxUID.setValidator([](std::string const& v) { return transferSyntaxOf(v) != EXS_Unknown; });
		PhotometricInterpretation.setValidator([this](Dicom::PhotometricInterpretation const& v) {
			using PI = Dicom::PhotometricInterpretation;
			int const samples = SamplesPerPixel.value(1);
			if (samples == 1)
				return v == PI::Monochrome1 || v == PI::Monochrome2 || v == PI::PaletteColor;
			if (samples == 3)
				return v == PI::Rgb || v == PI::YbrFull || v == PI::YbrFull422;
			return false;
		});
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

	ImageDescriptor ImagePixel::loadDescriptor() const
	{
		bool const isSigned = PixelRepresentation.isValid() && PixelRepresentation.value();
		int const bitsAllocated = BitsAllocated.value();
		int pixelType = ImageDescriptor::UByte;
		switch (bitsAllocated)
		{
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
			registerError(Error::UnsupportedValue, Error::Failure,
			              fmt::format("Unsupported value for BitsAllocated: {}. Supported values are 8, 16, 32, 64.",
			                          bitsAllocated),
			              DCM_BitsAllocated);
			return ImageDescriptor(ImageDescriptor::UByte, 0, 0, 1, 1);
		}

		int channels = SamplesPerPixel.value(1);
		if (PhotometricInterpretation.isValid() &&
		    PhotometricInterpretation.value() == Dicom::PhotometricInterpretation::PaletteColor)
			channels = 3;

		int const width = Columns.value();
		int const height = Rows.value();
		return ImageDescriptor(pixelType, width, height, 1, channels);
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
		if (dataset && dataset->getOriginalXfer() != EXS_Unknown)
			return dataset->getOriginalXfer();
		// A Transfer Syntax UID inside the item is only there when someone put it there on purpose.
		E_TransferSyntax const declared = transferSyntaxOf(TransferSyntaxUID.value(std::string()));
		if (declared != EXS_Unknown || !dataset)
			return declared;
		return dataset->getCurrentXfer();
	}

	bool ImagePixel::xferNeedsColorConversion(E_TransferSyntax xfer)
	{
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
