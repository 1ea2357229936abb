#pragma once

#include <Dicom/DicomParameter.h>

#include <Host/Lib/DataComponent.h>

#include <string>
#include <vector>

class DcmItem;

namespace Tessaron
{
	class Properties;
}

namespace Tessaron::Dicom
{
	/// The Clinical Trial Subject module (sponsor, protocol, site and subject identification) of an
	/// image set: thirteen texts kept as DICOM-bound parameters, plus the Other Clinical Trial
	/// Protocol IDs Sequence (0012,0023). Reads itself from a DCMTK item, writes itself into one and
	/// persists under "Dicom::ClinicalTrialSubjectDataComponent".
	///
	/// Persisted layout: the thirteen keys, then one sub-block "otherProtocolIDs" per list entry, in
	/// list order, each with "protocolID" and "issuerOfprotocolID" (lower-case "p", unlike the
	/// component's own "issuerOfProtocolID"). Equality looks at the thirteen texts only, never at
	/// the list. The four issuer attributes and the sequence are written with explicit VRs (LO, SQ)
	/// because DCMTK's dictionary does not know them. A plain value; not thread-safe.
	class ClinicalTrialSubjectDataComponent : public DataComponent<ClinicalTrialSubjectDataComponent>
	{
	public:
		/// One item of the Other Clinical Trial Protocol IDs Sequence.
		class OtherProtocolID : public Configurable
		{
		public:
			/// Both texts empty.
			OtherProtocolID();
			OtherProtocolID(OtherProtocolID const& other);
			OtherProtocolID(OtherProtocolID&& other);
			OtherProtocolID& operator=(OtherProtocolID const& other);
			~OtherProtocolID() override;

			/// Reads both attributes from the top level of the sequence item (absent ones become empty).
			void loadFromDicom(DcmItem& item);
			/// Writes both attributes into the sequence item, also when empty.
			void saveToDicom(DcmItem& item) const;

			DicomParameter<std::string> protocolID;           ///< "protocolID", (0012,0020)
			DicomParameter<std::string> issuerOfProtocolID;   ///< "issuerOfprotocolID", (0012,0022)
		};

		/// Thirteen empty texts, no other protocol IDs.
		ClinicalTrialSubjectDataComponent();
		/// Values, tags, write policies and the list.
		ClinicalTrialSubjectDataComponent(ClinicalTrialSubjectDataComponent const& other);
		/// As the copy; a parameter's change signal fires only when its value changes.
		ClinicalTrialSubjectDataComponent& operator=(ClinicalTrialSubjectDataComponent const& other);
		~ClinicalTrialSubjectDataComponent() override;

		/// "Dicom::ClinicalTrialSubjectDataComponent".
		std::string id() const override;

		/// Sets every parameter whose key is present; with a non-null block the list is then
		/// replaced by one entry per "otherProtocolIDs" sub-block, in order.
		void configure(Properties const* properties) override;
		/// Writes the thirteen keys and, with a non-null block, one "otherProtocolIDs" sub-block
		/// per list entry.
		void configuration(Properties* properties) const override;

		/// Reads the thirteen attributes from the top level of `item` (an absent or unreadable one
		/// returns to empty), and replaces the list by the items of (0012,0023) found directly in
		/// `item` (none when the sequence is absent). Never fails as a whole.
		void loadFromDicom(DcmItem& item);
		/// Writes nothing at all when the thirteen texts are empty, whatever the list holds.
		/// Otherwise writes the thirteen attributes by their policy (Always: an empty text leaves an
		/// empty attribute; SkipEmpty: an empty text removes it), then entry i into item i of
		/// (0012,0023), creating the sequence and items as needed; items beyond the list stay.
		void saveToDicom(DcmItem& item) const;

		/// All thirteen texts equal; the list is not compared.
		bool operator==(ClinicalTrialSubjectDataComponent const& other) const;
		bool operator!=(ClinicalTrialSubjectDataComponent const& other) const { return !(*this == other); }

		DicomParameter<std::string> sponsorName;                            ///< (0012,0010), Always
		DicomParameter<std::string> protocolID;                             ///< (0012,0020), Always
		DicomParameter<std::string> protocolName;                           ///< (0012,0021), Always
		DicomParameter<std::string> issuerOfProtocolID;                     ///< (0012,0022), SkipEmpty
		DicomParameter<std::string> siteID;                                 ///< (0012,0030), Always
		DicomParameter<std::string> siteName;                               ///< (0012,0031), Always
		DicomParameter<std::string> issuerOfSiteID;                         ///< (0012,0032), SkipEmpty
		DicomParameter<std::string> subjectID;                              ///< (0012,0040), Always
		DicomParameter<std::string> issuerOfSubjectID;                      ///< (0012,0041), SkipEmpty
		DicomParameter<std::string> subjectReadingID;                       ///< (0012,0042), SkipEmpty
		DicomParameter<std::string> issuerOfSubjectReadingID;               ///< (0012,0043), SkipEmpty
		DicomParameter<std::string> protocolEthicsCommitteeName;            ///< (0012,0081), SkipEmpty
		DicomParameter<std::string> protocolEthicsCommitteeApprovalNumber;  ///< (0012,0082), SkipEmpty

		/// The Other Clinical Trial Protocol IDs Sequence, in item order.
		std::vector<OtherProtocolID> otherProtocolIDs;
	};
}
