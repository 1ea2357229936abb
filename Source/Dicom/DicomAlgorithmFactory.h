#pragma once

#include <Host/Lib/AlgorithmFactory.h>

namespace Tessaron
{
	/// The algorithm factory "DICOM": the RT structure converters "DICOM.RTStructureToLabelMap"
	/// ("Segmentation;Convert RTStructureSet to LabelMap") and "DICOM.LabelMapToRTStructure"
	/// ("Segmentation;Convert LabelMap to RTStructureSet"), without attributes, then the three
	/// variants of the DICOM IO algorithm, registered in the constructor as "DICOM.DicomIOAlgorithmFile" ("IO;DICOM File"), "DICOM.DicomIOAlgorithmFolder"
	/// ("IO;DICOM Folder") and "DICOM.DicomIOAlgorithmBrowser" ("IO;Scan for DICOM Files"), each with
	/// the IO attribute, and last the listing of a PACS or DICOMweb service "DICOM.DicomFindAlgorithm"
	/// ("IO;Find DICOM Studies and Series"), without attributes. Placed before the host's other factories. Immutable after construction, so
	/// its lookups may run on any thread; the host owns it.
	class DicomAlgorithmFactory : public AlgorithmFactory
	{
	public:
		DicomAlgorithmFactory();
		~DicomAlgorithmFactory() override;

		/// True.
		bool addAlgorithmFactoryToFront() const override;
	};
}
