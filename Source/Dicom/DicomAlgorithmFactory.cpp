#include <Dicom/DicomAlgorithmFactory.h>

#include <Dicom/DicomIOAlgorithm.h>

namespace Tessaron
{
	DicomAlgorithmFactory::DicomAlgorithmFactory()
	    : AlgorithmFactory("DICOM")
	{
		// The RT structure converters come first once they exist:
		// "RTStructureToLabelMap" ("Segmentation;Convert RTStructureSet to LabelMap") and
		// "LabelMapToRTStructure" ("Segmentation;Convert LabelMap to RTStructureSet"), both without attributes.
		registerAlgorithm<DicomIOAlgorithmFile>("DicomIOAlgorithmFile", "IO;DICOM File", Descriptor::IoAttribute);
		registerAlgorithm<DicomIOAlgorithmFolder>("DicomIOAlgorithmFolder", "IO;DICOM Folder", Descriptor::IoAttribute);
		registerAlgorithm<DicomIOAlgorithmBrowser>("DicomIOAlgorithmBrowser", "IO;Scan for DICOM Files", Descriptor::IoAttribute);
	}

	DicomAlgorithmFactory::~DicomAlgorithmFactory() = default;

	bool DicomAlgorithmFactory::addAlgorithmFactoryToFront() const
	{
		return true;
	}
}
