/*
 * Builds an RT Structure Set dataset in memory from a spec and ties it to the spec's source
 * series. Patient and study attributes come from putPatientAndStudy. One frame-of-reference tree
 * lists every source slice as a contour image. Each ROI then adds a matching item to three
 * top-level sequences, linked by its number. Every string value goes through text, which throws on
 * failure, so a malformed fixture never comes back half-built. The caller owns the returned
 * dataset.
 */
#include <Support/RTStructureFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <sstream>
#include <stdexcept>

namespace Tessaron::TestSupport {

namespace {

// Writes one string element, creating or replacing it. A bad DCMTK status becomes a runtime_error
// naming the tag and the status text.
void text(DcmItem& item, DcmTagKey const& tag, std::string const& value)
{
    OFCondition const status = item.putAndInsertString(tag, value.c_str());
    if (status.bad())
        throw std::runtime_error("RT structure fixture: " + std::string(tag.toString().c_str()) + " (" + status.text() + ")");
}

}  // namespace

std::unique_ptr<DcmDataset> makeRTStructureSet(RTStructureSetSpec const& spec)
{
    SeriesSpec const& src = spec.source;
    auto dataset = std::make_unique<DcmDataset>();
    DcmDataset& d = *dataset;

    text(d, DCM_SpecificCharacterSet, "ISO_IR 192");
    text(d, DCM_SOPClassUID, UID_RTStructureSetStorage);
    text(d, DCM_SOPInstanceUID, freshUid());
    putPatientAndStudy(d, src);
    text(d, DCM_Modality, "RTSTRUCT");
    text(d, DCM_Manufacturer, "Fixture Writer");
    text(d, DCM_SeriesInstanceUID, freshUid());
    text(d, DCM_SeriesNumber, "200");
    text(d, DCM_InstanceNumber, "1");
    // An empty value still inserts the element, so the attribute is present but has no value.
    text(d, DCM_OperatorsName, "");
    text(d, DCM_StructureSetLabel, "Fixture");
    text(d, DCM_StructureSetDate, src.studyDate);
    text(d, DCM_StructureSetTime, src.studyTime);

    DcmItem& frame = appendItem(d, DCM_ReferencedFrameOfReferenceSequence);
    text(frame, DCM_FrameOfReferenceUID, src.frameOfReferenceUid);
    DcmItem& study = appendItem(frame, DCM_RTReferencedStudySequence);
    text(study, DCM_ReferencedSOPClassUID, "1.2.840.10008.3.1.2.3.1");   // Study Component Management
    text(study, DCM_ReferencedSOPInstanceUID, src.studyInstanceUid);
    DcmItem& series = appendItem(study, DCM_RTReferencedSeriesSequence);
    text(series, DCM_SeriesInstanceUID, src.seriesInstanceUid);
    // Adds one ContourImageSequence item per source slice, in slice order. For example,
    // numSlices() of 3 gives three items referencing sopInstanceUid(0), (1) and (2).
    for (int slice = 0; slice < src.numSlices(); ++slice) {
        DcmItem& image = appendItem(series, DCM_ContourImageSequence);
        text(image, DCM_ReferencedSOPClassUID, src.effectiveSopClassUid());
        text(image, DCM_ReferencedSOPInstanceUID, src.sopInstanceUid(slice));
    }

    // Each ROI appends exactly one item to each of the three sequences in the same order, all
    // carrying roi.number. Duplicate numbers are not checked.
    for (RoiSpec const& roi : spec.rois) {
        std::string const number = std::to_string(roi.number);
        DcmItem& structure = appendItem(d, DCM_StructureSetROISequence);
        text(structure, DCM_ROINumber, number);
        text(structure, DCM_ReferencedFrameOfReferenceUID, src.frameOfReferenceUid);
        text(structure, DCM_ROIName, roi.name);
        text(structure, DCM_ROIGenerationAlgorithm, "MANUAL");

        DcmItem& contours = appendItem(d, DCM_ROIContourSequence);
        // The three color components are joined as a backslash-separated multi-value, so {255, 0,
        // 0} becomes "255\0\0".
        text(contours, DCM_ROIDisplayColor,
             std::to_string(roi.color[0]) + "\\" + std::to_string(roi.color[1]) + "\\" + std::to_string(roi.color[2]));
        text(contours, DCM_ReferencedROINumber, number);
        for (auto const& points : roi.contours) {
            DcmItem& contour = appendItem(contours, DCM_ContourSequence);
            text(contour, DCM_ContourGeometricType, "CLOSED_PLANAR");
            // The count is the number of points, while ContourData holds three values per point.
            text(contour, DCM_NumberOfContourPoints, std::to_string(points.size()));
            std::ostringstream data;
            for (std::size_t i = 0; i < points.size(); ++i)
                data << (i ? "\\" : "") << points[i].x() << '\\' << points[i].y() << '\\' << points[i].z();
            text(contour, DCM_ContourData, data.str());
        }

        DcmItem& observation = appendItem(d, DCM_RTROIObservationsSequence);
        text(observation, DCM_ObservationNumber, number);
        text(observation, DCM_ReferencedROINumber, number);
        // With an empty label, the observation item has no ROIObservationLabel element at all.
        if (!roi.observationLabel.empty())
            text(observation, DCM_ROIObservationLabel, roi.observationLabel);
        text(observation, DCM_RTROIInterpretedType, roi.interpretedType);
        text(observation, DCM_ROIInterpreter, "");
    }
    return dataset;
}

}  // namespace Tessaron::TestSupport
