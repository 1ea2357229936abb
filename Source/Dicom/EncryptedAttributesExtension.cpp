/*
 * Carries the Encrypted Attributes Sequence of a dataset into an image set's properties and back,
 * without deciphering anything. Both load and save act only on the frame of image 0, slice 0. load
 * wraps that frame's dataset in a temporary sequence accessor and, when the sequence has items,
 * copies them into the set's sub-block named propertiesName. save takes that sub-block and
 * configures the sequence of the target dataset from it. Each item keeps its transfer syntax UID
 * and content under the two keys below.
 */
#include <Dicom/EncryptedAttributesExtension.h>

#include <Dicom/DicomIOD.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		char const* const transferSyntaxKey = "encryptedContentTransferSyntaxUID";
		char const* const contentKey = "encryptedContent";

		using EncryptedAttributesSequence = ConfigurableSequence<EncrypedAttributesItem>;

		// Throws invalid_argument when the frame has no IOD or the IOD has no dataset, so load and
		// save never dereference a missing dataset.
		DcmItem& frameDataset(FrameDescriptor const& frame)
		{
			if (!frame.iod || !frame.iod->dataset())
				throw std::invalid_argument("frame without dataset");
			return *frame.iod->dataset();
		}

		/// A temporary accessor bound to the dataset itself, so that it leaves no registration in
		/// the IOD's element list; "nElements" defaults to 0.
		std::unique_ptr<EncryptedAttributesSequence> sequenceOf(DcmItem& dataset)
		{
			return std::make_unique<EncryptedAttributesSequence>(dataset, DCM_EncryptedAttributesSequence,
			                                                     ElementBase::Conditional, 0);
		}
	}

	EncrypedAttributesItem::EncrypedAttributesItem(DcmItem& item, bool create)
	    : ConfigurableSequenceItem(item, create)
	    , EncryptedContentTransferSyntaxUID(item, DCM_EncryptedContentTransferSyntaxUID, ElementBase::Mandatory)
	    , EncryptedContent(item, DCM_EncryptedContent, ElementBase::Mandatory)
	{
	}

	EncrypedAttributesItem::~EncrypedAttributesItem() = default;

	void EncrypedAttributesItem::configure(Properties const* properties)
	{
		if (!properties)
			return;
		Configurable::configure(properties);
		setElement(*properties, EncryptedContentTransferSyntaxUID, transferSyntaxKey);
		setElement(*properties, EncryptedContent, contentKey);
	}

	void EncrypedAttributesItem::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		// Only valid elements are written, so an item lacking one leaves its key out, and a later
		// configure keeps that element unchanged.
		if (EncryptedContentTransferSyntaxUID.isValid())
			properties->setParam(transferSyntaxKey, EncryptedContentTransferSyntaxUID.value());
		if (EncryptedContent.isValid())
			properties->setParam(contentKey, EncryptedContent.value());
	}

	EncryptedAttributesExtension::EncryptedAttributesExtension() = default;

	EncryptedAttributesExtension::EncryptedAttributesExtension(EncryptedAttributesExtension const& other) = default;

	EncryptedAttributesExtension::~EncryptedAttributesExtension() = default;

	std::unique_ptr<Extension> EncryptedAttributesExtension::clone() const
	{
		return std::make_unique<EncryptedAttributesExtension>(*this);
	}

	std::string EncryptedAttributesExtension::name() const { return "EncryptedAttributesExtension"; }

	std::vector<std::unique_ptr<Data>> EncryptedAttributesExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// Every other frame returns at once, so the sequence is copied once however many frames
		// the set has.
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return {};
		auto const sequence = sequenceOf(frameDataset(frame));
		// A dataset without items leaves the properties untouched.
		if (sequence->empty())
			return {};
		sequence->configuration(set.properties()->subProperties(propertiesName, true));
		return {};
	}

	void EncryptedAttributesExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
	{
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return;
		Properties const* block = set.properties()->subProperties(propertiesName);
		// A set that never loaded the sequence has no block, so nothing is written to the dataset.
		if (!block)
			return;
		sequenceOf(frameDataset(frame))->configure(block);
	}
}
