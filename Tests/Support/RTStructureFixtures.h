#pragma once

// Synthetic RT Structure Sets over a generated CT series, written with DCMTK.
//
// An `RTStructureSetSpec` names the referenced CT series and the ROIs; each ROI gets its
// Structure Set ROI item (number, name, frame of reference, generation algorithm), one ROI
// Contour item with its colour and CLOSED_PLANAR contours, and one RT ROI Observations item
// (observation number = ROI number, interpreted type, optional label). The Referenced Frame of
// Reference Sequence lists the CT's study, series and every slice, as planning systems write it.
//
// Errors: throws std::runtime_error when DCMTK refuses an operation.
// Thread-safety: no state; different specs may be built from different threads.

#include <Support/DicomFixtures.h>

#include <array>
#include <string>
#include <vector>

namespace Tessaron::TestSupport {

struct RoiSpec {
    int number = 1;                                    // ROI Number (3006,0022)
    std::string name = "ROI";
    std::string interpretedType = "ORGAN";             // RT ROI Interpreted Type; written also when empty
    std::string observationLabel;                      // ROI Observation Label; written when not empty
    std::array<int, 3> color{{255, 0, 0}};
    std::vector<std::vector<Eigen::Vector3d>> contours;   // closed planar, patient coordinates (mm)
};

struct RTStructureSetSpec {
    SeriesSpec source = SeriesSpec::ct(8, 6, 4);       // the CT the structures are drawn on
    std::vector<RoiSpec> rois;
};

std::unique_ptr<DcmDataset> makeRTStructureSet(RTStructureSetSpec const& spec);

}  // namespace Tessaron::TestSupport
