// The image pixel module's attributes, its translations to and from the host's image descriptor,
// and creating and storing Pixel Data.

#include "ImagePixelTestUtils.h"

#include <Dicom/DicomPixelConversion.h>

#include <Host/Core/Log.h>

#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

using namespace Tessaron;
using namespace Tessaron::PixelTest;
using Dicom::Error;
using PI = Dicom::PhotometricInterpretation;

namespace
{
	// Builds a 4-row, 5-column dataset holding only what loadDescriptor reads: no BitsStored,
	// HighBit or Pixel Data. Passing std::nullopt for pixelRepresentation leaves
	// PixelRepresentation out altogether, so tests can see how a missing sign is read.
	std::unique_ptr<DcmDataset> describedDataset(int bitsAllocated, std::optional<int> pixelRepresentation, int samples = 1,
	                                             char const* photometric = "MONOCHROME2")
	{
		auto dataset = std::make_unique<DcmDataset>();
		dataset->putAndInsertUint16(DCM_Rows, 4);
		dataset->putAndInsertUint16(DCM_Columns, 5);
		dataset->putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(samples));
		dataset->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bitsAllocated));
		// Only a present value is written; the descriptor cases below expect an unsigned type when
		// it is absent.
		if (pixelRepresentation)
			dataset->putAndInsertUint16(DCM_PixelRepresentation, static_cast<Uint16>(*pixelRepresentation));
		dataset->putAndInsertString(DCM_PhotometricInterpretation, photometric);
		return dataset;
	}

	// One row of the descriptor table: BitsAllocated, the optional PixelRepresentation and the
	// pixel type loadDescriptor must give for them.
	struct DescriptorCase
	{
		int bitsAllocated;
		std::optional<int> pixelRepresentation;
		int pixelType;
	};

	TEST(ImagePixel, DescriptorFollowsBitsAllocatedAndSign)
	{
		// 1 bit maps to UByte, a missing sign reads as unsigned, and 64 bits gives Double whatever
		// the sign. 12 bits is left out here because it is refused, as the next test shows.
		DescriptorCase const cases[] = {
		    {1, 0, ImageDescriptor::UByte},     {8, 0, ImageDescriptor::UByte},   {8, 1, ImageDescriptor::Byte},
		    {8, std::nullopt, ImageDescriptor::UByte},                           {16, 0, ImageDescriptor::UShort},
		    {16, 1, ImageDescriptor::Short},    {16, std::nullopt, ImageDescriptor::UShort},
		    {32, 0, ImageDescriptor::UInt},     {32, 1, ImageDescriptor::Int},    {64, 0, ImageDescriptor::Double},
		    {64, 1, ImageDescriptor::Double}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "bits " << c.bitsAllocated << " sign " << c.pixelRepresentation.value_or(-1));
			auto dataset = describedDataset(c.bitsAllocated, c.pixelRepresentation);
			PixelModule module(*dataset);
			// Width comes from Columns (5) and height from Rows (4). With no spacing attributes
			// the descriptor keeps unit spacing, is not metric and has identity shift and scale.
			ImageDescriptor const d = module.pixel.loadDescriptor();
			EXPECT_EQ(d.pixelType, c.pixelType);
			EXPECT_EQ(d.width, 5);
			EXPECT_EQ(d.height, 4);
			EXPECT_EQ(d.slices, 1);
			EXPECT_EQ(d.channels, 1);
			EXPECT_EQ(d.spacing(), Vector3d(1, 1, 1));
			EXPECT_FALSE(d.isMetric());
			EXPECT_EQ(d.shift, 0.0);
			EXPECT_EQ(d.scale, 1.0);
			// No supported case records anything, including 1 bit, which the BitsAllocated refusal
			// message below does not list.
			EXPECT_TRUE(module.log.errors.empty());
		}
	}

	TEST(ImagePixel, UnsupportedBitsAllocatedRecordsFailureAndGivesInvalidDescriptor)
	{
		// 12 bits allocated is the unsupported case; 0 is unsigned, so only BitsAllocated can
		// cause the refusal.
		auto dataset = describedDataset(12, 0);
		PixelModule module(*dataset);
		// A refused BitsAllocated yields a zero-sized, invalid descriptor, yet the pixel type
		// stays at UByte. The refusal is recorded as a single Failure tagged with BitsAllocated.
		ImageDescriptor const d = module.pixel.loadDescriptor();
		EXPECT_FALSE(d.isValid());
		EXPECT_EQ(d.width, 0);
		EXPECT_EQ(d.height, 0);
		EXPECT_EQ(d.pixelType, ImageDescriptor::UByte);
		ASSERT_EQ(module.log.errors.size(), 1u);
		EXPECT_EQ(module.log.errors[0].code, Error::UnsupportedValue);
		EXPECT_EQ(module.log.errors[0].type, Error::Failure);
		// The message is compared character for character, so any change to its wording must be
		// copied here.
		EXPECT_EQ(module.log.errors[0].message, "Unsupported value for BitsAllocated: 12. Supported values are 8, 16, 32, 64.");
		EXPECT_EQ(module.log.errors[0].tag, Dicom::TagProxy(DCM_BitsAllocated));
	}

	TEST(ImagePixel, ChannelsFollowSamplesAndValidPalette)
	{
		// One row: SamplesPerPixel, the photometric text, the channel count expected and whether
		// the photometric validator accepts that pairing.
		struct Case
		{
			int samples;
			char const* photometric;
			int channels;
			bool photometricValid;
		} const cases[] = {{1, "PALETTE COLOR", 3, true}, {3, "PALETTE COLOR", 3, false}, {3, "RGB", 3, true},
		                   {2, "MONOCHROME2", 2, false},  {2, "RGB", 2, false},           {1, "RGB", 1, false},
		                   {3, "YBR_FULL_422", 3, true},  {3, "YBR_PARTIAL_422", 3, false}};
		// Channels follow SamplesPerPixel, except that a valid PALETTE COLOR with 1 sample expands
		// to 3. An invalid palette (3 samples) still gives 3, from the samples. YBR_PARTIAL_422 is
		// invalid even with 3 samples, while YBR_FULL_422 is valid.
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.samples << " " << c.photometric);
			auto dataset = describedDataset(8, 0, c.samples, c.photometric);
			PixelModule module(*dataset);
			EXPECT_EQ(module.pixel.loadDescriptor().channels, c.channels);
			EXPECT_EQ(module.pixel.PhotometricInterpretation.isValid(), c.photometricValid);
		}

		// With SamplesPerPixel deleted, the channel count falls back to 1.
		auto dataset = describedDataset(8, 0);
		dataset->findAndDeleteElement(DCM_SamplesPerPixel);
		PixelModule module(*dataset);
		EXPECT_EQ(module.pixel.loadDescriptor().channels, 1);
	}

	// JPEG 2000 marks a colour image whose code stream holds the component transform YBR_ICT or
	// YBR_RCT; outside JPEG 2000, or with another sample count, those texts stay invalid.
	TEST(ImagePixel, Jpeg2000ComponentTransformFitsThreeSamplesInJpeg2000Only)
	{
		// One row: sample count, photometric text, the Transfer Syntax UID placed in the item, and
		// whether the photometric validator accepts them.
		struct Case
		{
			int samples;
			char const* photometric;
			char const* transferSyntax;   // nullptr: none in the item
			bool photometricValid;
		} const cases[] = {{3, "YBR_RCT", UID_JPEG2000LosslessOnlyTransferSyntax, true},
		                   {3, "YBR_ICT", UID_JPEG2000TransferSyntax, true},
		                   {3, "YBR_RCT", UID_JPEG2000Part2MulticomponentImageCompressionLosslessOnlyTransferSyntax, true},
		                   {3, "YBR_ICT", UID_JPEG2000Part2MulticomponentImageCompressionTransferSyntax, true},
		                   {3, "YBR_RCT ", UID_JPEG2000LosslessOnlyTransferSyntax, true},
		                   {3, "YBR_RCT", UID_LittleEndianExplicitTransferSyntax, false},
		                   {3, "YBR_ICT", UID_JPEGProcess1TransferSyntax, false},
		                   {3, "YBR_ICT", UID_RLELosslessTransferSyntax, false},
		                   {3, "YBR_RCT", nullptr, false},
		                   {1, "YBR_RCT", UID_JPEG2000LosslessOnlyTransferSyntax, false},
		                   {3, "YBR_PARTIAL_420", UID_JPEG2000TransferSyntax, false},
		                   {3, "YBR_RCTX", UID_JPEG2000LosslessOnlyTransferSyntax, false},
		                   {3, "RGB", UID_JPEG2000TransferSyntax, true}};
		// The table shows that the JPEG 2000 Part 2 multicomponent syntaxes count as JPEG 2000 and
		// that a trailing space (value padding) is accepted. A suffix (YBR_RCTX), a single sample
		// or a non-JPEG-2000 syntax makes the text invalid, while RGB stays valid under JPEG 2000.
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.samples << " " << c.photometric << " " << (c.transferSyntax ? c.transferSyntax : "none"));
			auto dataset = describedDataset(8, 0, c.samples, c.photometric);
			// The UID goes into the dataset itself; sourceTransferSyntax, tested below, reads it
			// for data made in memory.
			if (c.transferSyntax)
				dataset->putAndInsertString(DCM_TransferSyntaxUID, c.transferSyntax);
			// The validity check reads the dataset as it stands, UID included.
			PixelModule module(*dataset);
			EXPECT_EQ(module.pixel.PhotometricInterpretation.isValid(), c.photometricValid);
		}
	}

	TEST(ImagePixel, MissingSizeOrBitsThrowValueError)
	{
		// A fresh dataset is made for each tag, so exactly one of Rows, Columns and BitsAllocated
		// is missing each time.
		for (DcmTagKey const& tag : {DCM_Rows, DCM_Columns, DCM_BitsAllocated})
		{
			auto dataset = describedDataset(16, 0);
			dataset->findAndDeleteElement(tag);
			PixelModule module(*dataset);
			// A missing size or bit count is not recorded through the error handler;
			// loadDescriptor throws value_error instead, so the log stays empty.
			EXPECT_THROW(module.pixel.loadDescriptor(), Dicom::value_error) << tag.toString();
			EXPECT_TRUE(module.log.errors.empty());
		}
	}

	TEST(ImagePixel, ValidatorsReadTheOtherMembers)
	{
		// This one dataset is changed step by step, and the validators read its current values at
		// each call. Every expectation therefore depends on the values set above it; reordering
		// the steps changes what is tested.
		auto dataset = describedDataset(16, 0);
		PixelModule module(*dataset);
		Dicom::ImagePixel& p = module.pixel;

		dataset->putAndInsertUint16(DCM_BitsStored, 12);
		EXPECT_TRUE(p.BitsStored.isValid());
		// 17 stored bits exceed the 16 allocated.
		dataset->putAndInsertUint16(DCM_BitsStored, 17);
		EXPECT_FALSE(p.BitsStored.isValid());
		// 12 bits allocated is invalid in itself, and 16 stored bits no longer fit in it.
		dataset->putAndInsertUint16(DCM_BitsAllocated, 12);
		dataset->putAndInsertUint16(DCM_BitsStored, 16);
		EXPECT_FALSE(p.BitsAllocated.isValid());
		EXPECT_FALSE(p.BitsStored.isValid());
		// The BitsAllocated validator accepts 0 and 1, although loadDescriptor refuses other
		// values outside 8, 16, 32 and 64.
		dataset->putAndInsertUint16(DCM_BitsAllocated, 0);
		EXPECT_TRUE(p.BitsAllocated.isValid());
		dataset->putAndInsertUint16(DCM_BitsAllocated, 1);
		EXPECT_TRUE(p.BitsAllocated.isValid());
		// Without BitsAllocated, BitsStored has nothing to be checked against and counts as
		// invalid even at 8.
		dataset->findAndDeleteElement(DCM_BitsAllocated);
		dataset->putAndInsertUint16(DCM_BitsStored, 8);
		EXPECT_FALSE(p.BitsStored.isValid());

		// PlanarConfiguration becomes mandatory once SamplesPerPixel is 3 instead of the earlier
		// 1; the value 2 is rejected.
		EXPECT_FALSE(p.PlanarConfiguration.isMandatory());
		dataset->putAndInsertUint16(DCM_SamplesPerPixel, 3);
		EXPECT_TRUE(p.PlanarConfiguration.isMandatory());
		dataset->putAndInsertUint16(DCM_PlanarConfiguration, 2);
		EXPECT_FALSE(p.PlanarConfiguration.isValid());

		// The palette descriptors and data only become mandatory once the photometric text is
		// PALETTE COLOR.
		EXPECT_FALSE(p.RedPaletteColorLookupTableData.isMandatory());
		dataset->putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
		EXPECT_TRUE(p.RedPaletteColorLookupTableDescriptor.isMandatory());
		EXPECT_TRUE(p.BluePaletteColorLookupTableData.isMandatory());

		dataset->putAndInsertString(DCM_TransferSyntaxUID, "1.2.840.10008.1.2.4.50");
		EXPECT_TRUE(p.TransferSyntaxUID.isValid());
		dataset->putAndInsertString(DCM_TransferSyntaxUID, "1.2.3.4");
		EXPECT_FALSE(p.TransferSyntaxUID.isValid());
	}

	TEST(ImagePixel, TransferSyntaxesThatDeliverRawColourSamples)
	{
		using Dicom::ImagePixel;
		// Native, deflated and RLE syntaxes hand over colour samples as stored, so the module must
		// convert YBR itself. The decoders for the JPEG family, registered with their default
		// settings, already deliver RGB. EXS_Unknown also answers false.
		for (E_TransferSyntax xfer : {EXS_LittleEndianImplicit, EXS_BigEndianImplicit, EXS_LittleEndianExplicit,
		                              EXS_BigEndianExplicit, EXS_RLELossless, EXS_DeflatedLittleEndianExplicit})
			EXPECT_TRUE(ImagePixel::xferNeedsColorConversion(xfer)) << DcmXfer(xfer).getXferName();
		for (E_TransferSyntax xfer : {EXS_Unknown, EXS_JPEGProcess1, EXS_JPEGProcess14SV1, EXS_JPEGLSLossless,
		                              EXS_JPEG2000LosslessOnly, EXS_JPEG2000, EXS_MPEG4HighProfileLevel4_1})
			EXPECT_FALSE(ImagePixel::xferNeedsColorConversion(xfer)) << xfer;
	}

	TEST(ImagePixel, SourceTransferSyntaxIsTheOneTheDatasetWasReadIn)
	{
		// Built in memory, so the dataset has no original transfer syntax and loadFile is not
		// involved.
		auto dataset = describedDataset(8, 0);
		PixelModule module(*dataset);
		// Made in memory: native data in the current (default) transfer syntax.
		EXPECT_EQ(module.pixel.sourceTransferSyntax(), EXS_LittleEndianExplicit);
		// A Transfer Syntax UID placed in the item speaks for data made in memory.
		dataset->putAndInsertString(DCM_TransferSyntaxUID, "1.2.840.10008.1.2.4.50");
		EXPECT_EQ(module.pixel.sourceTransferSyntax(), EXS_JPEGProcess1);

		// An item outside any dataset without the attribute: unknown.
		DcmItem item;
		// A bare DcmItem, not a DcmDataset, has no transfer syntax of its own to report.
		Dicom::DatasetModuleList list(item);
		Dicom::ImagePixel loose(list, Dicom::Module::Mandatory);
		EXPECT_EQ(loose.sourceTransferSyntax(), EXS_Unknown);
	}

	// --- saveDescriptor

	struct Written
	{
		// The attributes saveDescriptor writes, read back for comparison; planar is optional so
		// that an absent PlanarConfiguration differs from 0.
		Uint16 bitsAllocated, bitsStored, highBit, pixelRepresentation, rows, columns, samples;
		std::string photometric;
		std::optional<Uint16> planar;
	};

	Written readBack(DcmDataset& d)
	{
		// Value-initialised, so every field starts at zero before the reads.
		Written w{};
		d.findAndGetUint16(DCM_BitsAllocated, w.bitsAllocated);
		d.findAndGetUint16(DCM_BitsStored, w.bitsStored);
		d.findAndGetUint16(DCM_HighBit, w.highBit);
		d.findAndGetUint16(DCM_PixelRepresentation, w.pixelRepresentation);
		d.findAndGetUint16(DCM_Rows, w.rows);
		d.findAndGetUint16(DCM_Columns, w.columns);
		d.findAndGetUint16(DCM_SamplesPerPixel, w.samples);
		OFString text;
		d.findAndGetOFString(DCM_PhotometricInterpretation, text);
		w.photometric = text.c_str();
		Uint16 planar = 0;
		// planar is set only when the attribute exists, which is what separates the monochrome
		// cases from RGB.
		if (d.findAndGetUint16(DCM_PlanarConfiguration, planar).good())
			w.planar = planar;
		return w;
	}

	TEST(ImagePixel, SaveDescriptorWritesThePixelDescription)
	{
		struct Case
		{
			// expected is in Written's order: bits allocated, stored and high bit, sign, rows,
			// columns, samples, photometric, planar. For Short 7 by 3 that gives 16, 16, 15, 1,
			// then rows 3 (the height) and columns 7 (the width).
			ImageDescriptor descriptor;
			bool bitplane;
			Written expected;
		} const cases[] = {
		    {ImageDescriptor(ImageDescriptor::Short, 7, 3, 1, 1), false, {16, 16, 15, 1, 3, 7, 1, "MONOCHROME2", std::nullopt}},
		    {ImageDescriptor(ImageDescriptor::UShort, 7, 3, 1, 1), false, {16, 16, 15, 0, 3, 7, 1, "MONOCHROME2", std::nullopt}},
		    {ImageDescriptor(ImageDescriptor::UByte, 7, 3, 1, 3), false, {8, 8, 7, 0, 3, 7, 3, "RGB", Uint16(0)}},
		    {ImageDescriptor(ImageDescriptor::Byte, 7, 3, 1, 1), false, {8, 8, 7, 1, 3, 7, 1, "MONOCHROME2", std::nullopt}},
		    {ImageDescriptor(ImageDescriptor::UByte, 7, 3, 1, 1), true, {1, 1, 0, 0, 3, 7, 1, "MONOCHROME2", std::nullopt}},
		    // A refused bitplane request still writes the type's own bits.
		    {ImageDescriptor(ImageDescriptor::UShort, 7, 3, 1, 1), true, {16, 16, 15, 0, 3, 7, 1, "MONOCHROME2", std::nullopt}}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << std::hex << c.descriptor.pixelType << " bitplane " << c.bitplane);
			DcmDataset dataset;
			PixelModule module(dataset);
			// saveDescriptor succeeds even when the bitplane request is refused for UShort; the
			// log must stay empty as well.
			EXPECT_TRUE(module.pixel.saveDescriptor(c.descriptor, c.bitplane));
			Written const w = readBack(dataset);
			EXPECT_EQ(w.bitsAllocated, c.expected.bitsAllocated);
			EXPECT_EQ(w.bitsStored, c.expected.bitsStored);
			EXPECT_EQ(w.highBit, c.expected.highBit);
			EXPECT_EQ(w.pixelRepresentation, c.expected.pixelRepresentation);
			EXPECT_EQ(w.rows, c.expected.rows);
			EXPECT_EQ(w.columns, c.expected.columns);
			EXPECT_EQ(w.samples, c.expected.samples);
			EXPECT_EQ(w.photometric, c.expected.photometric);
			EXPECT_EQ(w.planar, c.expected.planar);
			EXPECT_TRUE(module.log.errors.empty());
			// What was written reads back as the same pixel type.
			if (!c.bitplane)
			{
				// The round trip to the same pixel type is checked only for the cases without a
				// bitplane request.
				EXPECT_EQ(module.pixel.loadDescriptor().pixelType, c.descriptor.pixelType);
			}
		}
	}

	TEST(ImagePixel, PixelTypesThatCannotBeStoredAreRefusedWithFailure)
	{
		// Captures Error-level log records, which arrive apart from the module's error handler, so
		// both channels can be counted.
		struct ErrorSink : Log::Sink
		{
			void write(Log::Record const& r) override
			{
				if (r.level == Log::Error)
					messages.push_back(r.message);
			}
			std::vector<std::string> messages;
		} sink;
		std::vector<std::string>& logged = sink.messages;
		// The sink is a local object; it is registered here and removed after the loop.
		Log::addSink(&sink);
		for (int type : {ImageDescriptor::Float, ImageDescriptor::Double, ImageDescriptor::HalfFloat, ImageDescriptor::Int,
		                 ImageDescriptor::UInt})
		{
			SCOPED_TRACE(testing::Message() << std::hex << type);
			logged.clear();
			DcmDataset dataset;
			PixelModule module(dataset);
			ImageDescriptor const descriptor(type, 4, 4, 1, 1);
			// For each unstorable type both saveDescriptor and createPixelData refuse. That makes
			// two UnsupportedExport failures in the module log and two Error log lines; only the
			// float types have their first line's text checked.
			EXPECT_FALSE(module.pixel.saveDescriptor(descriptor, false));
			// An empty dataset shows that no part of the description was written.
			EXPECT_EQ(dataset.card(), 0u);  // no description without matching pixels
			EXPECT_FALSE(module.pixel.createPixelData(descriptor, 1, false));
			EXPECT_EQ(dataset.card(), 0u);
			ASSERT_EQ(module.log.errors.size(), 2u);
			for (auto const& e : module.log.errors)
			{
				EXPECT_EQ(e.code, Error::UnsupportedExport);
				EXPECT_EQ(e.type, Error::Failure);
			}
			ASSERT_EQ(logged.size(), 2u);
			if (type == ImageDescriptor::Float || type == ImageDescriptor::Double || type == ImageDescriptor::HalfFloat)
			{
				EXPECT_EQ(logged[0], "Dicom does not support float pixel data");
			}
		}
		Log::removeSink(&sink);
	}

	// --- createPixelData and convertAndStorePixelData

	TEST(ImagePixel, StoredSlicesReadBackUnchanged)
	{
		// The four types that can be stored, each as 5 by 3 pixels, 4 slices and 3 channels.
		for (int type : {ImageDescriptor::UByte, ImageDescriptor::Byte, ImageDescriptor::UShort, ImageDescriptor::Short})
		{
			SCOPED_TRACE(testing::Message() << std::hex << type);
			ImageDescriptor const descriptor(type, 5, 3, 4, 3);
			auto image = MemImage::create(descriptor);
			ASSERT_TRUE(image);
			for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
				image->setValueDouble(i, static_cast<double>((i * 37) % 200) - (descriptor.isSigned() ? 100 : 0));

			DcmDataset dataset;
			PixelModule module(dataset);
			// The module describes a single frame, and createPixelData then allocates 4 such
			// frames.
			ImageDescriptor slice = descriptor;
			slice.slices = 1;
			ASSERT_TRUE(module.pixel.saveDescriptor(slice, false));
			ASSERT_TRUE(module.pixel.createPixelData(slice, 4, false));
			// Slices in reverse order into the frames.
			for (int s = 0; s < 4; ++s)
				ASSERT_TRUE(module.pixel.convertAndStorePixelData(*image, s, 3 - s, false));
			// 5 x 3 pixels x 3 channels x sample size, times 4 frames.
			EXPECT_EQ(module.pixel.PixelData.value()->getLength(), slice.byteSize() * 4);

			auto loaded = MemImage::create(descriptor);
			for (int s = 0; s < 4; ++s)
				ASSERT_TRUE(module.pixel.copyAndConvertPixelData(*loaded, s, 3 - s));
			EXPECT_EQ(checksum(*loaded), checksum(*image));
			EXPECT_TRUE(module.log.errors.empty());
		}
	}

	TEST(ImagePixel, SixteenBitPixelDataSurviveBigEndianFiles)
	{
		// Values run from -5000 to 6000 in steps of 1000; both bytes of most of them are nonzero,
		// so swapped bytes would show.
		ImageDescriptor const descriptor(ImageDescriptor::Short, 6, 2, 1, 1);
		auto image = MemImage::create(descriptor);
		for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
			image->setValueDouble(i, 1000.0 * static_cast<double>(i) - 5000.0);

		DcmFileFormat file;
		DcmDataset& dataset = *file.getDataset();
		dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, "2.25.1");
		{
			PixelModule module(dataset);
			ASSERT_TRUE(module.pixel.saveDescriptor(descriptor, false));
			ASSERT_TRUE(module.pixel.createPixelData(descriptor, 1, false));
			ASSERT_TRUE(module.pixel.convertAndStorePixelData(*image, 0, 0, false));
		}
		TestSupport::TempFolder folder("pixels-bigendian");
		std::string const path = (folder / "big.dcm").string();
		// Written as Explicit VR Big Endian; loadFile converts it back to Explicit VR Little
		// Endian, and the samples must come out equal.
		ASSERT_TRUE(file.saveFile(path.c_str(), EXS_BigEndianExplicit).good());

		LoadedFrames loaded = loadFile(path);
		ASSERT_TRUE(loaded.image);
		EXPECT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::int16_t>(*loaded.image), values<std::int16_t>(*image));
	}

	TEST(ImagePixel, BitplaneStorageUsesOneBitPerSampleLeastSignificantFirst)
	{
		// UByte, 3 by 3 pixels, 2 slices of one channel. In slice0 the nonzero samples 7, 255 and
		// 1 sit at indices 0, 2 and 8, and each becomes a set bit whatever its value.
		ImageDescriptor const descriptor(ImageDescriptor::UByte, 3, 3, 2, 1);
		auto image = MemImage::create(descriptor);
		std::uint8_t const slice0[9] = {7, 0, 255, 0, 0, 0, 0, 0, 1};  // bits 0, 2, 8
		std::uint8_t const slice1[9] = {0, 1, 0, 1, 0, 1, 0, 1, 0};    // bits 1, 3, 5, 7
		std::memcpy(static_cast<std::uint8_t*>(image->data()), slice0, 9);
		std::memcpy(static_cast<std::uint8_t*>(image->data()) + 9, slice1, 9);

		DcmDataset dataset;
		PixelModule module(dataset);
		ImageDescriptor slice = descriptor;
		slice.slices = 1;
		ASSERT_TRUE(module.pixel.saveDescriptor(slice, true));
		ASSERT_TRUE(module.pixel.createPixelData(slice, 2, true));
		// The bitplane flag must be true in saveDescriptor, createPixelData and every store for
		// the one-bit layout.
		ASSERT_TRUE(module.pixel.convertAndStorePixelData(*image, 0, 0, true));
		ASSERT_TRUE(module.pixel.convertAndStorePixelData(*image, 1, 1, true));

		// Frames follow each other bit by bit: frame 1 starts at bit 9, 18 bits in 3 bytes (the
		// element pads them to an even length).
		DcmPixelData* pixelData = module.pixel.PixelData.value();
		// 18 bits need 3 bytes; the element may pad them to 4.
		ASSERT_GE(pixelData->getLength(), 3u);
		ASSERT_LE(pixelData->getLength(), 4u);
		Uint8* bytes = nullptr;
		ASSERT_TRUE(pixelData->getUint8Array(bytes).good());
		// Frame 0's indices 0 and 2 set bits 0 and 2: 1 + 4 = 0x05.
		EXPECT_EQ(bytes[0], 0x05);  // bits 0, 2
		// Bit 8 gives 0x01; frame 1's indices 1, 3 and 5 land on global bits 10, 12 and 14, that
		// is bits 2, 4 and 6 of this byte (0x54). Together they make 0x55.
		EXPECT_EQ(bytes[1], 0x55);  // bit 8 of frame 0; bits 10, 12, 14 (frame 1's 1, 3, 5)
		EXPECT_EQ(bytes[2], 0x01);  // bit 16 (frame 1's 7)

		// And back: one byte per pixel, 0 or 1.
		auto loaded = MemImage::create(descriptor);
		// Reading back gives 0 or 1 per pixel, so the 7 and 255 of slice 0 return as 1.
		ASSERT_TRUE(module.pixel.copyAndConvertPixelData(*loaded, 0, 0));
		ASSERT_TRUE(module.pixel.copyAndConvertPixelData(*loaded, 1, 1));
		EXPECT_EQ(values<std::uint8_t>(*loaded),
		          (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
	}

	TEST(ImagePixel, StoringChecksTheFrameAgainstPixelData)
	{
		// Two UShort frames of 4 by 4: frame 1 is the last valid index. Frames 2, INT_MAX and -1
		// are each refused, for three OperationFailed failures.
		ImageDescriptor const descriptor(ImageDescriptor::UShort, 4, 4, 1, 1);
		auto image = MemImage::create(descriptor);
		DcmDataset dataset;
		PixelModule module(dataset);
		ASSERT_TRUE(module.pixel.createPixelData(descriptor, 2, false));
		EXPECT_TRUE(module.pixel.convertAndStorePixelData(*image, 0, 1, false));
		EXPECT_FALSE(module.pixel.convertAndStorePixelData(*image, 0, 2, false));
		EXPECT_FALSE(module.pixel.convertAndStorePixelData(*image, 0, std::numeric_limits<int>::max(), false));
		EXPECT_FALSE(module.pixel.convertAndStorePixelData(*image, 0, -1, false));
		EXPECT_EQ(module.log.count(Error::OperationFailed, Error::Failure), 3u);
		EXPECT_TRUE(module.log.contains("Pixel data does not contain enough pixels!"));

		// An Int image into Pixel Data created for UShort is refused as an unsupported data type,
		// counted apart from the frame errors.
		auto wide = MemImage::create(ImageDescriptor(ImageDescriptor::Int, 4, 4, 1, 1));
		EXPECT_FALSE(module.pixel.convertAndStorePixelData(*wide, 0, 0, false));
		EXPECT_EQ(module.log.count(Error::Unexpected, Error::Failure), 1u);
		EXPECT_TRUE(module.log.contains("Cannot copy pixel data from DICOM file (unsupported data type)"));

		// A dataset with no Pixel Data at all; the exact message text, spelling included, is
		// compared.
		DcmDataset empty;
		PixelModule withoutPixelData(empty);
		// A refused createPixelData leaves no Pixel Data: an answer with a record, no exception.
		EXPECT_FALSE(withoutPixelData.pixel.convertAndStorePixelData(*image, 0, 0, false));
		EXPECT_TRUE(withoutPixelData.log.contains("Failed to retrieve pixel data (make sure createPixelData was successfull)"));
	}

	TEST(ImagePixel, CreatingMoreThanOneElementCanHoldIsRefused)
	{
		DcmDataset dataset;
		PixelModule module(dataset);
		// 2^31 bytes per frame: two frames wrap a 32-bit count to 0.
		ImageDescriptor const large(ImageDescriptor::UByte, 65536, 32768, 1, 1);
		EXPECT_FALSE(module.pixel.createPixelData(large, 2, false));
		// 65536 x 65536 pixels x 3 channels x 2 bytes is far beyond what one element can hold.
		// Zero frames are refused as well, and none of the three calls leaves Pixel Data behind.
		EXPECT_FALSE(module.pixel.createPixelData(ImageDescriptor(ImageDescriptor::UShort, 65536, 65536, 1, 3), 1, false));
		EXPECT_FALSE(module.pixel.createPixelData(ImageDescriptor(ImageDescriptor::UByte, 4, 4, 1, 1), 0, false));
		EXPECT_FALSE(dataset.tagExists(DCM_PixelData));

		// 5 frames of 9 bits back to back: 45 bits in 6 bytes.
		EXPECT_TRUE(module.pixel.createPixelData(ImageDescriptor(ImageDescriptor::UByte, 3, 3, 1, 1), 5, true));
		// 5 frames of 9 bits each are 45 bits, rounded up to 6 bytes, already an even length.
		EXPECT_EQ(module.pixel.PixelData.value()->getLength(), 6u);
	}
}
