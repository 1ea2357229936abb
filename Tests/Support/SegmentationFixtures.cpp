/*
 * Builds DCMTK Segmentation datasets from a SegmentationSpec and can write them to a file.
 * makeSegmentationDataset fills, in order, the top-level attributes, a Referenced Series Sequence
 * over the source slices, the Segment Sequence, two dimension index items sharing one organization
 * UID, the shared and per-frame functional groups, and finally Pixel Data from
 * segmentationPixelBytes. The helpers in the anonymous namespace turn every failed DCMTK status
 * into std::runtime_error, so a half-built dataset is never returned. The per-frame loop and the
 * pixel packer both map a stored position to a spec frame through storedFrame, so per-frame item i
 * and bit frame i describe the same spec frame.
 */
#include <Support/SegmentationFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <stdexcept>

namespace Tessaron::TestSupport {

namespace {

void ok(OFCondition const& status, std::string const& what)
{
    // Every put and insert goes through here; the tag text or a short label passed as `what` names
    // the failing step in the exception message.
    if (status.bad())
        throw std::runtime_error("segmentation fixture: " + what + " (" + status.text() + ")");
}

void text(DcmItem& item, DcmTagKey const& tag, std::string const& value)
{
    ok(item.putAndInsertString(tag, value.c_str()), tag.toString().c_str());
}

// The int is cast to Uint16, so it is reduced modulo 65536; for example -1 is written as 65535.
void us(DcmItem& item, DcmTagKey const& tag, int value)
{
    ok(item.putAndInsertUint16(tag, static_cast<Uint16>(value)), tag.toString().c_str());
}

// Appends a new item to `sequence` under `parent` with value, scheme and meaning, so calling it
// twice on one sequence yields two items.
void code(DcmItem& parent, DcmTagKey const& sequence, SegmentCode const& c)
{
    DcmItem& item = appendItem(parent, sequence);
    text(item, DCM_CodeValue, c.value);
    text(item, DCM_CodingSchemeDesignator, c.scheme);
    text(item, DCM_CodeMeaning, c.meaning);
}

}  // namespace

std::vector<std::uint8_t> segmentationPixelBytes(SegmentationSpec const& spec)
{
    // Bits per frame; with the default 8 rows by 6 columns this is 48.
    std::size_t const frameSize = static_cast<std::size_t>(spec.source.rows) * static_cast<std::size_t>(spec.source.columns);
    // Rounds up to whole bytes with no padding between frames: 3 frames of 48 bits are 144 bits,
    // (144 + 7) / 8 = 18 bytes.
    std::vector<std::uint8_t> bytes((frameSize * spec.frames.size() + 7) / 8, 0);
    // The bit offset follows the stored position, while the mask comes from the spec frame that
    // storedFrame maps it to; with storedOrder {1, 0}, stored frame 0 carries frames[1]'s mask.
    for (int stored = 0; stored < spec.numFrames(); ++stored) {
        SegmentFrameSpec const& frame = spec.frames[static_cast<std::size_t>(spec.storedFrame(stored))];
        for (int y = 0; y < spec.source.rows; ++y)
            for (int x = 0; x < spec.source.columns; ++x) {
                if (!frame.isSet(x, y))
                    continue;
                // Stored frame offset plus the row-major pixel index; stored 1, y 2, x 3 on an 8x6
                // source gives 48 + 12 + 3 = 63.
                std::size_t const bit = static_cast<std::size_t>(stored) * frameSize +
                                        static_cast<std::size_t>(y) * static_cast<std::size_t>(spec.source.columns) +
                                        static_cast<std::size_t>(x);
                // LSB first inside each byte: bit 63 lands in byte 7 as 0x80.
                bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
            }
    }
    return bytes;
}

std::unique_ptr<DcmDataset> makeSegmentationDataset(SegmentationSpec const& spec)
{
    SeriesSpec const& src = spec.source;
    auto dataset = std::make_unique<DcmDataset>();
    DcmDataset& d = *dataset;

    text(d, DCM_SpecificCharacterSet, "ISO_IR 192");
    text(d, DCM_ImageType, "DERIVED\\PRIMARY");
    text(d, DCM_SOPClassUID, UID_SegmentationStorage);
    text(d, DCM_SOPInstanceUID, freshUid());
    putPatientAndStudy(d, src);
    text(d, DCM_Modality, "SEG");
    text(d, DCM_Manufacturer, "Fixture Writer");
    text(d, DCM_ManufacturerModelName, "Segmentation Fixture");
    text(d, DCM_DeviceSerialNumber, "1");
    text(d, DCM_SoftwareVersions, "1.0");
    text(d, DCM_PositionReferenceIndicator, "");
    text(d, DCM_ContentDate, src.studyDate);
    text(d, DCM_ContentTime, src.studyTime);
    text(d, DCM_SeriesInstanceUID, freshUid());
    text(d, DCM_SeriesNumber, "100");
    text(d, DCM_InstanceNumber, "1");
    text(d, DCM_FrameOfReferenceUID, src.frameOfReferenceUid);
    text(d, DCM_SeriesDescription, "Fixture segmentation");

    // References to the source slices the frames lie on.
    DcmItem& referencedSeries = appendItem(d, DCM_ReferencedSeriesSequence);
    text(referencedSeries, DCM_SeriesInstanceUID, src.seriesInstanceUid);
    // Every source slice is referenced, not only the ones frames lie on.
    for (int slice = 0; slice < src.numSlices(); ++slice) {
        DcmItem& instance = appendItem(referencedSeries, DCM_ReferencedInstanceSequence);
        text(instance, DCM_ReferencedSOPClassUID, src.effectiveSopClassUid());
        text(instance, DCM_ReferencedSOPInstanceUID, src.sopInstanceUid(slice));
    }

    // Samples per Pixel and Bits Allocated default to 1 but may be overridden for broken objects;
    // Bits Stored and High Bit stay 1 and 0 whatever those overrides say.
    us(d, DCM_SamplesPerPixel, spec.samplesPerPixel.value_or(1));
    text(d, DCM_PhotometricInterpretation, "MONOCHROME2");
    us(d, DCM_Rows, src.rows);
    us(d, DCM_Columns, src.columns);
    us(d, DCM_BitsAllocated, spec.bitsAllocated.value_or(1));
    us(d, DCM_BitsStored, 1);
    us(d, DCM_HighBit, 0);
    us(d, DCM_PixelRepresentation, 0);
    text(d, DCM_LossyImageCompression, "00");
    // Normally the count of spec frames; an override writes another number while Pixel Data still
    // holds every frame.
    text(d, DCM_NumberOfFrames, std::to_string(spec.numberOfFrames.value_or(spec.numFrames())));
    if (spec.writeSegmentationType)
        text(d, DCM_SegmentationType, spec.segmentationType);
    // Follows segmentationType even when writeSegmentationType is false, so the fractional
    // attributes can appear without the type itself.
    if (spec.segmentationType == "FRACTIONAL") {
        text(d, DCM_SegmentationFractionalType, "PROBABILITY");
        us(d, DCM_MaximumFractionalValue, 255);
    }
    text(d, DCM_ContentLabel, "FIXTURE");
    text(d, DCM_ContentDescription, "Fixture segmentation");
    text(d, DCM_ContentCreatorName, "Fixture^Writer");

    if (spec.writeSegmentSequence) {
        for (SegmentSpec const& s : spec.segments) {
            DcmItem& item = appendItem(d, DCM_SegmentSequence);
            code(item, DCM_SegmentedPropertyCategoryCodeSequence, s.category);
            us(item, DCM_SegmentNumber, s.number);
            if (!s.label.empty())
                text(item, DCM_SegmentLabel, s.label);
            text(item, DCM_SegmentAlgorithmType, s.algorithmType);
            if (!s.algorithmName.empty())
                text(item, DCM_SegmentAlgorithmName, s.algorithmName);
            if (s.cieLab) {
                // Components are cast to Uint16 as given; no colour conversion happens here.
                Uint16 const lab[3] = {static_cast<Uint16>((*s.cieLab)[0]), static_cast<Uint16>((*s.cieLab)[1]),
                                       static_cast<Uint16>((*s.cieLab)[2])};
                ok(item.putAndInsertUint16Array(DCM_RecommendedDisplayCIELabValue, lab, 3), "CIELab");
            }
            code(item, DCM_SegmentedPropertyTypeCodeSequence, s.type);
            if (s.pixelValue) {
                // The private creator in (1723,0010) reserves block 10 of group 1723, which is why
                // the value element is (1723,1000); the creator is written first.
                text(item, DcmTag(0x1723, 0x0010, EVR_LO), "Tessaron");
                ok(item.putAndInsertUint16(DcmTag(0x1723, 0x1000, EVR_US), static_cast<Uint16>(*s.pixelValue)), "pixel value");
            }
        }
    }

    // A single UID ties both dimension index items to the one Dimension Organization item written
    // below.
    std::string const organization = freshUid();
    addDimension(d, DCM_ReferencedSegmentNumber, DCM_SegmentIdentificationSequence, organization, "ReferencedSegmentNumber");
    addDimension(d, DCM_ImagePositionPatient, DCM_PlanePositionSequence, organization, "ImagePositionPatient");
    appendItem(d, DCM_DimensionOrganizationSequence);
    {
        DcmItem* organizationItem = nullptr;
        // findAndGetSequenceItem reads item 0 by default, which is the item just appended because
        // the sequence has exactly one item.
        ok(d.findAndGetSequenceItem(DCM_DimensionOrganizationSequence, organizationItem), "organization item");
        text(*organizationItem, DCM_DimensionOrganizationUID, organization);
    }

    DcmItem& shared = appendItem(d, DCM_SharedFunctionalGroupsSequence);
    // Passing nullopt leaves Spacing Between Slices out of the shared Pixel Measures.
    addPixelMeasures(shared, src.pixelSpacing, src.sliceThickness,
                     spec.writeSpacingBetweenSlices ? std::optional<double>(src.spacingBetweenSlices) : std::nullopt);
    addPlaneOrientation(shared, src.orientation);

    // The per-frame item count may differ from the frame count; the modulo below reuses frames
    // cyclically, so 3 frames and 5 items give stored frames 0, 1, 2, 0, 1. The spec needs at
    // least one frame for the modulo.
    int const perFrameItems = spec.perFrameItemCount.value_or(spec.numFrames());
    for (int stored = 0; stored < perFrameItems; ++stored) {
        SegmentFrameSpec const& frame = spec.frames[static_cast<std::size_t>(spec.storedFrame(stored % spec.numFrames()))];
        DcmItem& item = appendItem(d, DCM_PerFrameFunctionalGroupsSequence);
        DcmItem& derivation = appendItem(item, DCM_DerivationImageSequence);
        DcmItem& sourceImage = appendItem(derivation, DCM_SourceImageSequence);
        text(sourceImage, DCM_ReferencedSOPClassUID, src.effectiveSopClassUid());
        text(sourceImage, DCM_ReferencedSOPInstanceUID, src.sopInstanceUid(frame.sourceSlice));
        code(sourceImage, DCM_PurposeOfReferenceCodeSequence, {"121322", "DCM", "Source image for image processing operation"});
        code(derivation, DCM_DerivationCodeSequence, {"113076", "DCM", "Segmentation"});
        // Values are (segment, slice + 1); segment 2 on slice 0 gives (2, 1). A negative segment
        // is written as 0 here, and the identification item is then left out.
        addFrameContent(item, {static_cast<std::uint32_t>(std::max(frame.segment, 0)),
                               static_cast<std::uint32_t>(frame.sourceSlice + 1)});
        Eigen::Vector3d const position = src.imagePosition(frame.sourceSlice);
        addPlanePosition(item, position);
        // Only stored item 1 gets its own Plane Orientation, so this needs at least two per-frame
        // items to appear.
        if (spec.frameOrientation && stored == 1)
            addPlaneOrientation(item, *spec.frameOrientation);
        if (frame.segment >= 0) {
            DcmItem& identification = appendItem(item, DCM_SegmentIdentificationSequence);
            us(identification, DCM_ReferencedSegmentNumber, frame.segment);
        }
    }

    std::vector<std::uint8_t> bytes = segmentationPixelBytes(spec);
    // Truncates or zero-pads the packed bytes so the Pixel Data length can disagree with rows
    // times columns times frames.
    if (spec.pixelDataBytes)
        bytes.resize(*spec.pixelDataBytes, 0);
    // Once inserted, the element belongs to the dataset; OFTrue replaces any Pixel Data already
    // present.
    auto* pixelData = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OB));
    ok(pixelData->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size())), "Pixel Data value");
    ok(d.insert(pixelData, OFTrue), "Pixel Data");
    return dataset;
}

std::filesystem::path writeSegmentation(SegmentationSpec const& spec, std::filesystem::path const& file, E_TransferSyntax xfer)
{
    // Builds the dataset with the same spec and hands it to writeDataset in the requested transfer
    // syntax.
    std::unique_ptr<DcmDataset> dataset = makeSegmentationDataset(spec);
    writeDataset(*dataset, file, xfer);
    return file;
}

}  // namespace Tessaron::TestSupport
