/*
 * Collects the instance references in a dataset's Referenced Series Sequence into a map keyed by
 * Series Instance UID, then merges that map into the target's ReferencedInstancesComponent with
 * one addSeries call. The frame overload passes in the frame IOD's dataset, with the image set as
 * the target, so every frame of a set merges into the same component.
 */
#include <Dicom/ReferencedInstancesExtension.h>

#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomIOD.h>

#include <Host/Lib/Data.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>

#include <stdexcept>

namespace Tessaron::Dicom
{
	ReferencedInstanceSequenceItem::ReferencedInstanceSequenceItem(DcmItem& item, bool create)
	    : SequenceItem(item, create)
	{
	}

	ReferencedInstanceSequenceItem::~ReferencedInstanceSequenceItem() = default;

	ReferencedSeriesSequenceItem::ReferencedSeriesSequenceItem(DcmItem& item, bool create)
	    : SequenceItem(item, create)
	{
		// Problems found in the nested instance sequence are forwarded to this item, so reading a
		// series item also reports them.
		ReferencedInstanceSequence.forwardErrors(this);
	}

	ReferencedSeriesSequenceItem::~ReferencedSeriesSequenceItem() = default;

	ReferencedInstancesExtension::ReferencedInstancesExtension() = default;

	ReferencedInstancesExtension::ReferencedInstancesExtension(ReferencedInstancesExtension const& other) = default;

	ReferencedInstancesExtension::~ReferencedInstancesExtension() = default;

	std::unique_ptr<Extension> ReferencedInstancesExtension::clone() const
	{
		return std::make_unique<ReferencedInstancesExtension>(*this);
	}

	std::string ReferencedInstancesExtension::name() const { return "Referenced Instances"; }

	void ReferencedInstancesExtension::load(DcmDataset& dataset, Data& target) const
	{
		ReferencedInstancesComponent::SeriesMap references;
		// Default for absent elements: a missing UID reads as empty, and the checks below skip it.
		std::string const none;

		Sequence<ReferencedSeriesSequenceItem> series(dataset, DCM_ReferencedSeriesSequence);
		for (auto const& seriesItem : series)
		{
			std::string const seriesUid = seriesItem->SeriesInstanceUID.value(none);
			// A series without a UID is dropped together with all its instances.
			if (seriesUid.empty())
				continue;
			for (auto const& instanceItem : seriesItem->ReferencedInstanceSequence)
			{
				ReferencedInstancesComponent::ReferencedInstance instance{instanceItem->ReferencedSOPClassUID.value(none),
				                                                          instanceItem->ReferencedSOPInstanceUID.value(none)};
				if (instance.sopClassUID.empty() || instance.sopInstanceUID.empty())
					continue;
				// The series entry is created only here, so a series whose instances all lack a
				// UID never appears in the map.
				references[seriesUid].insert(std::move(instance));
			}
		}

		// Data that references nothing must not grow an empty component.
		if (references.empty())
			return;
		target.components().getOrCreate<ReferencedInstancesComponent>()->addSeries(references);
	}

	std::vector<std::unique_ptr<Data>> ReferencedInstancesExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// Both the IOD and its dataset must exist before they are dereferenced.
		if (!frame.iod || !frame.iod->dataset())
			throw std::invalid_argument("frame without dataset");
		load(*frame.iod->dataset(), set);
		return {};
	}

	void ReferencedInstancesExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}
}
