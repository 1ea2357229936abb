#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomSequence.h>

#include <Host/Core/Types.h>
#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <vector>

namespace Tessaron::Dicom
{
	/// The Image Plane attributes (thickness, slice spacing, position, orientation) and, for
	/// nuclear medicine, the Detector Information Sequence; turns them into a frame-to-world matrix
	/// and writes one back (see DicomGeometry.h for the matrix convention).
	///
	/// Whether the dataset is nuclear medicine is decided once, at construction, from the SOP Class
	/// UID of the list's item: then the sequence is mandatory and the top-level position and
	/// orientation are optional, otherwise the other way round. Errors go to the module's channel.
	/// Which frame the elements describe is up to the owner. Not thread-safe.
	class ImagePlane : public Module
	{
	public:
		/// One item of the Detector Information Sequence: position and orientation of a detector
		/// (Conditional, exactly 3 and 6 values, no nested search). It is also a module list over
		/// its item (holding no modules here).
		class DetectorInformationSequence : public SequenceItem, public ModuleList
		{
		public:
			explicit DetectorInformationSequence(DcmItem& item, bool create = false);
			~DetectorInformationSequence() override;

			DcmItem& dataset() const override;

			Element<std::vector<double>> ImagePositionPatient{static_cast<ElementList&>(*this), DCM_ImagePositionPatient,
			                                                  ElementBase::Conditional};
			Element<std::vector<double>> ImageOrientationPatient{static_cast<ElementList&>(*this),
			                                                     DCM_ImageOrientationPatient, ElementBase::Conditional};
		};

		/// The item type under a name that the sequence member below does not hide.
		using DetectorInformationItem = DetectorInformationSequence;

		/// Slice Thickness (mandatory) must be > 0, Spacing Between Slices != 0, position exactly 3
		/// and orientation exactly 6 values. `searchIntoSub` applies to the four attributes.
		ImagePlane(ModuleList& list, Module::Type type, bool searchIntoSub = false);
		~ImagePlane() override;

		/// The matrix of the frame these elements describe, from the first detector item when this is
		/// nuclear medicine data with such an item, otherwise from the top-level attributes. False
		/// with the identity when they give none (a zero direction is recorded as a Warning).
		bool computeTransformation(ImageDescriptor const& descriptor, Matrix4d& matrix) const;

		/// Writes Slice Thickness = spacing z (only for two or more slices with a metric spacing),
		/// then position and orientation of slice `sliceIndex`. A non-rigid matrix writes neither
		/// and records an UnsupportedValue Warning. Spacing Between Slices is never written here.
		void saveTransformation(ImageDescriptor const& descriptor, Matrix4d const& matrix, int sliceIndex);

		/// True for Nuclear Medicine Image Storage ("1.2.840.10008.5.1.4.1.1.20").
		bool isNuclearMedicine() const { return m_isNuclearMedicine; }

	private:
		bool m_isNuclearMedicine;

	public:
		Element<double> SliceThickness;
		Element<double> SpacingBetweenSlices;
		Element<std::vector<double>> ImagePositionPatient;
		Element<std::vector<double>> ImageOrientationPatient;
		Sequence<DetectorInformationItem> DetectorInformationSequence;
	};
}
