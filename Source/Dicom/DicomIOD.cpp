#include <Dicom/DicomIOD.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>

namespace Tessaron::Dicom
{
	IOD::IOD(DcmDataset& dataset, std::string const& sopClassUid)
		: m_dataset(&dataset)
		, m_sopClassUid(sopClassUid)
	{
		NumberOfFrames.setValidator([](int const& v) { return v > 0; });
	}

	IOD::~IOD() = default;

	DcmDataset* IOD::dataset() { return m_dataset; }

	DcmDataset& IOD::dataset() const { return *m_dataset; }

	void IOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
	{
		if (frame.imageIndex <= 0 && frame.sliceIndex <= 0)
			commonModule.load(set);
	}

	void IOD::save(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		// Numbered across the whole set, image by image (time point by time point): a reader that
		// sorts by Instance Number gets the slices of the first image first.
		int instanceNumber = sliceIndex + 1;
		for (int image = 0; image < imageIndex && image < set.size(); ++image)
			instanceNumber += set.get(image)->descriptor().slices;
		commonModule.save(set, imageIndex, instanceNumber, m_sopClassUid);
		bool bitplane = false;
		set.properties()->param("interpretAsBitplane", bitplane);
		if (SharedImage const* image = set.get(imageIndex))
			imagePixel.saveDescriptor(image->descriptor(), bitplane);
	}

	void IOD::checkErrors() const
	{
		// A copy: a module's check must not be disturbed by the list changing under it.
		std::vector<Module*> const modules = this->modules();
		for (Module const* module : modules)
			module->checkErrors(!module->isMandatory());
	}
}
