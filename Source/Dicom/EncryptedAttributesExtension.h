#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomSequence.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	/// One item of the Encrypted Attributes Sequence as a configurable item: the transfer syntax
	/// of the enciphered content and the content itself, as opaque bytes. Persisted as
	/// "encryptedContentTransferSyntaxUID" and "encryptedContent", each written only when its
	/// element is valid and applied only when its key is present. The accessors are bound to the
	/// item directly (not on the item's element list). The item is not owned and must outlive it.
	class EncrypedAttributesItem : public ConfigurableSequenceItem
	{
	public:
		explicit EncrypedAttributesItem(DcmItem& item, bool create = false);
		~EncrypedAttributesItem() override;

		/// Null does nothing; absent keys leave their element unchanged.
		void configure(Properties const* properties) override;
		/// Null does nothing.
		void configuration(Properties* properties) const override;

		Element<std::string> EncryptedContentTransferSyntaxUID;
		Element<std::vector<unsigned char>> EncryptedContent;
	};

	/// Carries the Encrypted Attributes Sequence of the first frame's dataset through a loaded
	/// image set, in the sub-block "EncryptedAttributesExtension" of the set's properties
	/// ("nElements" and one block per item, "0", "1", ...), and rebuilds it in the dataset the set
	/// is written to. Nothing is ever deciphered. Name "EncryptedAttributesExtension".
	///
	/// Both directions act on the first frame (image 0, slice 0) only; a set without the block
	/// writes nothing, and a dataset without items leaves the properties untouched. Saving
	/// configures existing items of the target dataset and appends missing ones; it never removes
	/// items. Reports nothing itself; a failing item insertion throws value_error.
	/// clone() copies the flag and the error channel. Keeps nothing between calls; not thread-safe.
	class EncryptedAttributesExtension : public Extension
	{
	public:
		/// Name of the sub-block of the image set's properties.
		static constexpr char const* propertiesName = "EncryptedAttributesExtension";

		EncryptedAttributesExtension();
		EncryptedAttributesExtension(EncryptedAttributesExtension const& other);
		~EncryptedAttributesExtension() override;

		/// A copy: flag, handlers and buffered errors.
		std::unique_ptr<Extension> clone() const override;
		/// "EncryptedAttributesExtension".
		std::string name() const override;
		/// Copies the sequence into the set's properties. Returns no data.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Rebuilds the sequence in the frame's dataset from the set's properties.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	};
}
