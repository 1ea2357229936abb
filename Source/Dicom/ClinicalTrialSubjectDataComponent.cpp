/*
 * Maps the Clinical Trial Subject module between DCMTK items, persisted properties and thirteen
 * text parameters plus a list of other protocol IDs. Each parameter is built with its persisted
 * key, an empty default, the owning component, its DICOM tag and a write policy, and
 * DicomParameterHelper reads or writes all of them at the top level of an item through
 * parameters(). The list is handled beside them: configure and configuration map it to repeated
 * "otherProtocolIDs" sub-blocks, while loadFromDicom and saveToDicom map it to the items of
 * sequence (0012,0023). saveToDicom first compares against a default-built component, so an
 * all-empty module writes nothing.
 */
#include <Dicom/ClinicalTrialSubjectDataComponent.h>

#include <Host/Core/Properties.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>

namespace Tessaron::Dicom
{
	namespace
	{
		// DCMTK 3.6.7's dictionary lacks these; without an explicit VR the issuers would read as UN
		// and the sequence could not be created.
		DcmTag const issuerOfProtocolIDTag(DcmTagKey(0x0012, 0x0022), DcmVR(EVR_LO));
		DcmTag const issuerOfSiteIDTag(DcmTagKey(0x0012, 0x0032), DcmVR(EVR_LO));
		DcmTag const issuerOfSubjectIDTag(DcmTagKey(0x0012, 0x0041), DcmVR(EVR_LO));
		DcmTag const issuerOfSubjectReadingIDTag(DcmTagKey(0x0012, 0x0043), DcmVR(EVR_LO));
		// The explicit SQ VR lets findAndGetSequence and findOrCreateSequenceItem work on
		// (0012,0023) without a dictionary entry.
		DcmTag const otherProtocolIDsSequenceTag(DcmTagKey(0x0012, 0x0023), DcmVR(EVR_SQ));

		// The same key is used for reading and writing sub-blocks, so configuration's output can
		// be fed back to configure.
		constexpr char const* otherProtocolIDsBlock = "otherProtocolIDs";

		// These short aliases keep the long constructor lists readable; Always keeps an empty
		// attribute, while SkipEmpty removes it.
		constexpr WritePolicy always = WritePolicy::Always;
		constexpr WritePolicy skipEmpty = WritePolicy::SkipEmpty;
	}

	// ---- OtherProtocolID ----

	ClinicalTrialSubjectDataComponent::OtherProtocolID::OtherProtocolID()
	    : protocolID("protocolID", std::string(), *this, DcmTag(DCM_ClinicalTrialProtocolID), always)
	    , issuerOfProtocolID("issuerOfprotocolID", std::string(), *this, issuerOfProtocolIDTag, always)
	{
	}

	ClinicalTrialSubjectDataComponent::OtherProtocolID::OtherProtocolID(OtherProtocolID const& other) = default;

	ClinicalTrialSubjectDataComponent::OtherProtocolID::OtherProtocolID(OtherProtocolID&& other) = default;

	ClinicalTrialSubjectDataComponent::OtherProtocolID& ClinicalTrialSubjectDataComponent::OtherProtocolID::operator=(
	    OtherProtocolID const& other) = default;

	ClinicalTrialSubjectDataComponent::OtherProtocolID::~OtherProtocolID() = default;

	void ClinicalTrialSubjectDataComponent::OtherProtocolID::loadFromDicom(DcmItem& item)
	{
		// Both members were given this object and their tag at construction, and the helper reads
		// each one through parameters().
		DicomParameterHelper::loadFromDicom(item, parameters());
	}

	void ClinicalTrialSubjectDataComponent::OtherProtocolID::saveToDicom(DcmItem& item) const
	{
		DicomParameterHelper::saveToDicom(item, parameters());
	}

	// ---- ClinicalTrialSubjectDataComponent ----

	ClinicalTrialSubjectDataComponent::ClinicalTrialSubjectDataComponent()
	    : sponsorName("sponsorName", std::string(), *this, DcmTag(DCM_ClinicalTrialSponsorName), always)
	    , protocolID("protocolID", std::string(), *this, DcmTag(DCM_ClinicalTrialProtocolID), always)
	    , protocolName("protocolName", std::string(), *this, DcmTag(DCM_ClinicalTrialProtocolName), always)
	    , issuerOfProtocolID("issuerOfProtocolID", std::string(), *this, issuerOfProtocolIDTag, skipEmpty)
	    , siteID("siteID", std::string(), *this, DcmTag(DCM_ClinicalTrialSiteID), always)
	    , siteName("siteName", std::string(), *this, DcmTag(DCM_ClinicalTrialSiteName), always)
	    , issuerOfSiteID("issuerOfSiteID", std::string(), *this, issuerOfSiteIDTag, skipEmpty)
	    , subjectID("subjectID", std::string(), *this, DcmTag(DCM_ClinicalTrialSubjectID), always)
	    , issuerOfSubjectID("issuerOfSubjectID", std::string(), *this, issuerOfSubjectIDTag, skipEmpty)
	    , subjectReadingID("subjectReadingID", std::string(), *this, DcmTag(DCM_ClinicalTrialSubjectReadingID), skipEmpty)
	    , issuerOfSubjectReadingID("issuerOfSubjectReadingID", std::string(), *this, issuerOfSubjectReadingIDTag, skipEmpty)
	    , protocolEthicsCommitteeName("protocolEthicsCommitteeName", std::string(), *this,
	                                  DcmTag(DCM_ClinicalTrialProtocolEthicsCommitteeName), skipEmpty)
	    , protocolEthicsCommitteeApprovalNumber("protocolEthicsCommitteeApprovalNumber", std::string(), *this,
	                                            DcmTag(DCM_ClinicalTrialProtocolEthicsCommitteeApprovalNumber), skipEmpty)
	{
	}

	ClinicalTrialSubjectDataComponent::ClinicalTrialSubjectDataComponent(ClinicalTrialSubjectDataComponent const& other) = default;

	ClinicalTrialSubjectDataComponent& ClinicalTrialSubjectDataComponent::operator=(ClinicalTrialSubjectDataComponent const& other) = default;

	ClinicalTrialSubjectDataComponent::~ClinicalTrialSubjectDataComponent() = default;

	std::string ClinicalTrialSubjectDataComponent::id() const { return "Dicom::ClinicalTrialSubjectDataComponent"; }

	// The base call sets the thirteen parameters first; only after that is the list rebuilt.
	void ClinicalTrialSubjectDataComponent::configure(Properties const* properties)
	{
		Configurable::configure(properties);
		// A null block returns before the clear, so the list stays as it was.
		if (!properties)
			return;
		// The list is cleared first, so a block with no "otherProtocolIDs" sub-blocks leaves it
		// empty; two sub-blocks give two entries in their order.
		otherProtocolIDs.clear();
		for (Properties const* block : properties->subPropertiesAll(otherProtocolIDsBlock))
		{
			// Each entry starts from empty texts, so a key missing from its sub-block leaves that
			// text empty.
			OtherProtocolID entry;
			entry.configure(block);
			otherProtocolIDs.push_back(entry);
		}
	}

	void ClinicalTrialSubjectDataComponent::configuration(Properties* properties) const
	{
		Configurable::configuration(properties);
		if (!properties)
			return;
		// Each entry gets a fresh sub-block appended in list order, which is the order configure
		// reads them back in.
		for (OtherProtocolID const& entry : otherProtocolIDs)
			entry.configuration(properties->addSubProperties(otherProtocolIDsBlock));
	}

	void ClinicalTrialSubjectDataComponent::loadFromDicom(DcmItem& item)
	{
		// The parameters are read before the list. The list is then cleared before the sequence is
		// looked for, so an item without (0012,0023) yields an empty list rather than the previous
		// one.
		DicomParameterHelper::loadFromDicom(item, parameters());

		otherProtocolIDs.clear();
		DcmSequenceOfItems* sequence = nullptr;
		// OFFalse limits the search to the top level of item. A missing sequence gives a bad
		// status or a null pointer, and loading stops with the list empty.
		if (item.findAndGetSequence(otherProtocolIDsSequenceTag, sequence, OFFalse).bad() || !sequence)
			return;
		// card() is the sequence's item count. Null items are skipped, so the list can hold fewer
		// entries than card().
		for (unsigned long i = 0; i < sequence->card(); ++i)
		{
			DcmItem* sequenceItem = sequence->getItem(i);
			if (!sequenceItem)
				continue;
			OtherProtocolID entry;
			entry.loadFromDicom(*sequenceItem);
			otherProtocolIDs.push_back(entry);
		}
	}

	void ClinicalTrialSubjectDataComponent::saveToDicom(DcmItem& item) const
	{
		// A component without any of the thirteen values stands for "no module": writing its list
		// alone would leave a stray sequence.
		if (*this == ClinicalTrialSubjectDataComponent())
			return;

		// Skipped when every text is empty, even if the list has entries.
		DicomParameterHelper::saveToDicom(item, parameters());

		for (std::size_t i = 0; i < otherProtocolIDs.size(); ++i)
		{
			DcmItem* sequenceItem = nullptr;
			// With index i, DCMTK creates the sequence and item i when they are missing. If that
			// fails, only this entry is skipped. For example, two entries written into an item
			// whose sequence already has three items fill items 0 and 1, and item 2 stays.
			if (item.findOrCreateSequenceItem(otherProtocolIDsSequenceTag, sequenceItem, static_cast<signed long>(i)).bad() ||
			    !sequenceItem)
				continue;
			otherProtocolIDs[i].saveToDicom(*sequenceItem);
		}
	}

	bool ClinicalTrialSubjectDataComponent::operator==(ClinicalTrialSubjectDataComponent const& other) const
	{
		// The list is left out, so a component that holds only other protocol IDs counts as empty
		// here and in saveToDicom.
		return sponsorName.value() == other.sponsorName.value() && protocolID.value() == other.protocolID.value() &&
		       protocolName.value() == other.protocolName.value() &&
		       issuerOfProtocolID.value() == other.issuerOfProtocolID.value() && siteID.value() == other.siteID.value() &&
		       siteName.value() == other.siteName.value() && issuerOfSiteID.value() == other.issuerOfSiteID.value() &&
		       subjectID.value() == other.subjectID.value() &&
		       issuerOfSubjectID.value() == other.issuerOfSubjectID.value() &&
		       subjectReadingID.value() == other.subjectReadingID.value() &&
		       issuerOfSubjectReadingID.value() == other.issuerOfSubjectReadingID.value() &&
		       protocolEthicsCommitteeName.value() == other.protocolEthicsCommitteeName.value() &&
		       protocolEthicsCommitteeApprovalNumber.value() == other.protocolEthicsCommitteeApprovalNumber.value();
	}
}
