/*
 * Registers the six algorithms of the factory named "DICOM" in a fixed order. These are the two
 * converters between structure sets and label maps, the three DICOM IO variants for a file, a
 * folder and a scan, and the finder of studies and series; nothing else is registered here.
 */
#include <Dicom/DicomAlgorithmFactory.h>

#include <Dicom/DicomFindAlgorithm.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/LabelMapToRTStructure.h>
#include <Dicom/RTStructureToLabelMap.h>

namespace Tessaron
{
	DicomAlgorithmFactory::DicomAlgorithmFactory()
	    : AlgorithmFactory("DICOM")
	{
		// The third argument is the attribute set: 0 for none, Descriptor::IoAttribute for the IO
		// variants below.
		registerAlgorithm<RTStructureToLabelMap>("RTStructureToLabelMap", "Segmentation;Convert RTStructureSet to LabelMap", 0);
		registerAlgorithm<LabelMapToRTStructure>("LabelMapToRTStructure", "Segmentation;Convert LabelMap to RTStructureSet", 0);
		registerAlgorithm<DicomIOAlgorithmFile>("DicomIOAlgorithmFile", "IO;DICOM File", Descriptor::IoAttribute);
		registerAlgorithm<DicomIOAlgorithmFolder>("DicomIOAlgorithmFolder", "IO;DICOM Folder", Descriptor::IoAttribute);
		registerAlgorithm<DicomIOAlgorithmBrowser>("DicomIOAlgorithmBrowser", "IO;Scan for DICOM Files", Descriptor::IoAttribute);
		registerAlgorithm<DicomFindAlgorithm>("DicomFindAlgorithm", "IO;Find DICOM Studies and Series", 0);
	}

	DicomAlgorithmFactory::~DicomAlgorithmFactory() = default;

	bool DicomAlgorithmFactory::addAlgorithmFactoryToFront() const
	{
		return true;
	}
}
