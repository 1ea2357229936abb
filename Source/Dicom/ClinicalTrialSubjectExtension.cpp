/*
 * Connects the Clinical Trial Subject component to the per-frame DICOM import and export. load
 * reads the module from the first frame's dataset into a new component and attaches it to the set
 * unless all thirteen texts are empty. save writes the set's component into each frame's dataset,
 * except for later frames of an enhanced multi-frame IOD.
 */
#include <Dicom/ClinicalTrialSubjectExtension.h>

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>

#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		DcmItem& frameDataset(FrameDescriptor const& frame)
		{
			// A frame with no IOD, or whose IOD has no dataset, throws out of both load and save.
			if (!frame.iod || !frame.iod->dataset())
				throw std::invalid_argument("frame without dataset");
			return *frame.iod->dataset();
		}

		// The first frame is the one with image index 0 and slice index 0.
		bool isFirstFrame(FrameDescriptor const& frame) { return frame.imageIndex == 0 && frame.sliceIndex == 0; }
	}

	ClinicalTrialSubjectExtension::ClinicalTrialSubjectExtension() = default;

	ClinicalTrialSubjectExtension::ClinicalTrialSubjectExtension(ClinicalTrialSubjectExtension const& other) = default;

	ClinicalTrialSubjectExtension::~ClinicalTrialSubjectExtension() = default;

	std::unique_ptr<Extension> ClinicalTrialSubjectExtension::clone() const
	{
		return std::make_unique<ClinicalTrialSubjectExtension>(*this);
	}

	std::string ClinicalTrialSubjectExtension::name() const { return "Clinical Trial Subject"; }

	std::vector<std::unique_ptr<Data>> ClinicalTrialSubjectExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// The module describes the whole series; the first frame speaks for all.
		if (!isFirstFrame(frame))
			return {};

		auto component = std::make_unique<ClinicalTrialSubjectDataComponent>();
		component->loadFromDicom(frameDataset(frame));
		// If every one of the thirteen texts is empty, the component is dropped and nothing is
		// attached.
		if (*component == ClinicalTrialSubjectDataComponent())
			return {};
		set.components().add(std::move(component));
		return {};
	}

	void ClinicalTrialSubjectExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
	{
		// One enhanced multi-frame dataset holds every slice: writing the module once is enough.
		if (dynamic_cast<EnhancedMultiFrameImageIOD const*>(frame.iod) && !isFirstFrame(frame))
			return;

		// Without a component in the set, the frame is left untouched.
		ClinicalTrialSubjectDataComponent const* component = set.components().get<ClinicalTrialSubjectDataComponent>();
		if (!component)
			return;
		component->saveToDicom(frameDataset(frame));
	}
}
