/*
 * Builds the Image Plane module's elements over a module list's dataset, with validators for
 * counts and signs. The SOP Class UID, read once in the constructor, decides which position and
 * orientation source is required. computeTransformation reads from the first detector item when
 * there is one in nuclear medicine data, otherwise from the top-level pair. saveTransformation
 * writes only to the top-level pair, through the Utils geometry helpers.
 */
#include <Dicom/DicomImagePlane.h>

#include <Dicom/DicomGeometry.h>

#include <dcmtk/dcmdata/dcitem.h>

#include <string>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* nuclearMedicineImageStorageUid = "1.2.840.10008.5.1.4.1.1.20";

		// False when the UID cannot be read, so a dataset without SOP Class UID is handled as
		// non-nuclear-medicine and its top-level position and orientation become the required
		// ones.
		bool isNuclearMedicineItem(DcmItem& item)
		{
			// Read without the text accessor: a UID needs no character-set conversion, and the
			// module must not change the dataset just by being built.
			OFString uid;
			if (item.findAndGetOFString(DCM_SOPClassUID, uid).bad())
				return false;
			return uid == nuclearMedicineImageStorageUid;
		}

		// Only an exact count passes: a position needs 3 values and an orientation 6, so an
		// orientation of 5 or 7 values fails validation.
		bool hasCount(std::vector<double> const& values, std::size_t count) { return values.size() == count; }
	}

	ImagePlane::DetectorInformationSequence::DetectorInformationSequence(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
		// Items get the same count rules as the module's own pair, so a detector item with a
		// 5-value orientation fails just as a top-level one would.
		ImagePositionPatient.setValidator([](std::vector<double> const& v) { return hasCount(v, 3); });
		ImageOrientationPatient.setValidator([](std::vector<double> const& v) { return hasCount(v, 6); });
	}

	ImagePlane::DetectorInformationSequence::~DetectorInformationSequence() = default;

	DcmItem& ImagePlane::DetectorInformationSequence::dataset() const { return SequenceItem::dataset(); }

	ImagePlane::ImagePlane(ModuleList& list, Module::Type type, bool searchIntoSub)
		: Module(list, type)
		, m_isNuclearMedicine(isNuclearMedicineItem(list.dataset()))
		, SliceThickness(*this, DCM_SliceThickness, ElementBase::Mandatory, searchIntoSub)
		, SpacingBetweenSlices(*this, DCM_SpacingBetweenSlices, ElementBase::Conditional, searchIntoSub)
		, ImagePositionPatient(*this, DCM_ImagePositionPatient, ElementBase::Conditional, searchIntoSub)
		, ImageOrientationPatient(*this, DCM_ImageOrientationPatient, ElementBase::Conditional, searchIntoSub)
		, DetectorInformationSequence(*this, DCM_DetectorInformationSequence, ElementBase::Conditional)
	{
		// Thickness must be strictly positive; spacing between slices may be negative, and only 0
		// is refused.
		SliceThickness.setValidator([](double const& v) { return v > 0.0; });
		SpacingBetweenSlices.setValidator([](double const& v) { return v != 0.0; });
		ImagePositionPatient.setValidator([](std::vector<double> const& v) { return hasCount(v, 3); });
		ImageOrientationPatient.setValidator([](std::vector<double> const& v) { return hasCount(v, 6); });
		// Only one side gets an always-true condition: the detector sequence for nuclear medicine,
		// otherwise the top-level position and orientation; the other side stays Conditional with
		// no condition set.
		if (m_isNuclearMedicine)
		{
			DetectorInformationSequence.setCondition([] { return true; });
		}
		else
		{
			ImagePositionPatient.setCondition([] { return true; });
			ImageOrientationPatient.setCondition([] { return true; });
		}
	}

	ImagePlane::~ImagePlane() = default;

	bool ImagePlane::computeTransformation(ImageDescriptor const& descriptor, Matrix4d& matrix) const
	{
		if (m_isNuclearMedicine && !DetectorInformationSequence.empty())
		{
			// Only item 0 is used, even when the sequence lists several detectors.
			auto const& detector = DetectorInformationSequence[0];
			return Utils::computeTransformation(detector.ImagePositionPatient, detector.ImageOrientationPatient, descriptor,
			                                    matrix, this);
		}
		return Utils::computeTransformation(ImagePositionPatient, ImageOrientationPatient, descriptor, matrix, this);
	}

	void ImagePlane::saveTransformation(ImageDescriptor const& descriptor, Matrix4d const& matrix, int sliceIndex)
	{
		// Thickness is taken from z spacing; for example, 40 slices at 1.25 mm write 1.25. A
		// single slice or a non-metric spacing leaves any stored thickness as it is.
		if (descriptor.slices >= 2 && descriptor.isMetric())
			SliceThickness.setValue(descriptor.spacing().z());
		// The thickness written above stays even when this fails; the failure is only recorded as
		// a Warning on this module and nothing is thrown.
		if (!Utils::saveTransformation(ImagePositionPatient, ImageOrientationPatient, descriptor, matrix, sliceIndex))
			registerError(Error::UnsupportedValue, Error::Warning,
			              "Can not write ImagePlane module: Non-rigid transformation matrix unsupported in DICOM.");
	}
}
