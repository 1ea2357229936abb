/*
 * De-identifies DICOM datasets in place by walking every element, including those in nested
 * sequence items, and applying the action a tag-to-action profile gives it: removal, a dummy
 * value, a pseudonymous UID, or keeping it. The basic profile is built once from a static table;
 * the relaxed one starts from it and keeps UIDs and a few descriptions and acquisition times.
 * Pseudonyms live in two process-wide tables, each with its own mutex: one numbers patients by
 * their original ID, the other maps each original UID to one generated UID and back. Within the
 * process the same input therefore always gets the same pseudonym, and the original can be found
 * from a pseudonym. The entry points that take a profile kind or only the private-tag flag then
 * record in the dataset that identity was removed, and by which method.
 */
#include <Dicom/DicomAnonymization.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomLog.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Tessaron::Dicom
{
	namespace
	{
		// One row of the table: a tag as group and element numbers, and its action code as the
		// table writes it.
		struct ProfileRow
		{
			unsigned short group;
			unsigned short element;
			char const* action;
		};

		// PS3.15 Table E.1-1, Basic Application Level Confidentiality Profile, grouped by action.
		constexpr ProfileRow basicProfileRows[] = {
			// "X" (195)
			{0x0000, 0x1000, "X"}, {0x0008, 0x0015, "X"}, {0x0008, 0x0024, "X"}, {0x0008, 0x0025, "X"},
			{0x0008, 0x0034, "X"}, {0x0008, 0x0035, "X"}, {0x0008, 0x0081, "X"}, {0x0008, 0x0092, "X"},
			{0x0008, 0x0094, "X"}, {0x0008, 0x0096, "X"}, {0x0008, 0x009D, "X"}, {0x0008, 0x0201, "X"},
			{0x0008, 0x1030, "X"}, {0x0008, 0x103E, "X"}, {0x0008, 0x1040, "X"}, {0x0008, 0x1048, "X"},
			{0x0008, 0x1049, "X"}, {0x0008, 0x1050, "X"}, {0x0008, 0x1052, "X"}, {0x0008, 0x1060, "X"},
			{0x0008, 0x1062, "X"}, {0x0008, 0x1080, "X"}, {0x0008, 0x1084, "X"}, {0x0008, 0x1120, "X"},
			{0x0008, 0x2111, "X"}, {0x0008, 0x4000, "X"}, {0x0010, 0x0021, "X"}, {0x0010, 0x0032, "X"},
			{0x0010, 0x0050, "X"}, {0x0010, 0x0101, "X"}, {0x0010, 0x0102, "X"}, {0x0010, 0x1000, "X"},
			{0x0010, 0x1001, "X"}, {0x0010, 0x1002, "X"}, {0x0010, 0x1005, "X"}, {0x0010, 0x1010, "X"},
			{0x0010, 0x1020, "X"}, {0x0010, 0x1030, "X"}, {0x0010, 0x1040, "X"}, {0x0010, 0x1050, "X"},
			{0x0010, 0x1060, "X"}, {0x0010, 0x1080, "X"}, {0x0010, 0x1081, "X"}, {0x0010, 0x1090, "X"},
			{0x0010, 0x1100, "X"}, {0x0010, 0x2000, "X"}, {0x0010, 0x2110, "X"}, {0x0010, 0x2150, "X"},
			{0x0010, 0x2152, "X"}, {0x0010, 0x2154, "X"}, {0x0010, 0x2155, "X"}, {0x0010, 0x2160, "X"},
			{0x0010, 0x2180, "X"}, {0x0010, 0x21A0, "X"}, {0x0010, 0x21B0, "X"}, {0x0010, 0x21C0, "X"},
			{0x0010, 0x21D0, "X"}, {0x0010, 0x21F0, "X"}, {0x0010, 0x2297, "X"}, {0x0010, 0x2299, "X"},
			{0x0010, 0x4000, "X"}, {0x0018, 0x1004, "X"}, {0x0018, 0x1005, "X"}, {0x0018, 0x1007, "X"},
			{0x0018, 0x1008, "X"}, {0x0018, 0x4000, "X"}, {0x0018, 0x9424, "X"}, {0x0018, 0xA003, "X"},
			{0x0020, 0x3401, "X"}, {0x0020, 0x3404, "X"}, {0x0020, 0x3406, "X"}, {0x0020, 0x4000, "X"},
			{0x0020, 0x9158, "X"}, {0x0028, 0x4000, "X"}, {0x0032, 0x0012, "X"}, {0x0032, 0x1020, "X"},
			{0x0032, 0x1021, "X"}, {0x0032, 0x1030, "X"}, {0x0032, 0x1032, "X"}, {0x0032, 0x1033, "X"},
			{0x0032, 0x1070, "X"}, {0x0032, 0x4000, "X"}, {0x0038, 0x0004, "X"}, {0x0038, 0x0010, "X"},
			{0x0038, 0x0011, "X"}, {0x0038, 0x001E, "X"}, {0x0038, 0x0020, "X"}, {0x0038, 0x0021, "X"},
			{0x0038, 0x0040, "X"}, {0x0038, 0x0050, "X"}, {0x0038, 0x0060, "X"}, {0x0038, 0x0061, "X"},
			{0x0038, 0x0062, "X"}, {0x0038, 0x0300, "X"}, {0x0038, 0x0400, "X"}, {0x0038, 0x0500, "X"},
			{0x0038, 0x4000, "X"}, {0x0040, 0x0001, "X"}, {0x0040, 0x0002, "X"}, {0x0040, 0x0003, "X"},
			{0x0040, 0x0004, "X"}, {0x0040, 0x0005, "X"}, {0x0040, 0x0006, "X"}, {0x0040, 0x0007, "X"},
			{0x0040, 0x000B, "X"}, {0x0040, 0x0010, "X"}, {0x0040, 0x0011, "X"}, {0x0040, 0x0012, "X"},
			{0x0040, 0x0241, "X"}, {0x0040, 0x0242, "X"}, {0x0040, 0x0243, "X"}, {0x0040, 0x0244, "X"},
			{0x0040, 0x0245, "X"}, {0x0040, 0x0250, "X"}, {0x0040, 0x0251, "X"}, {0x0040, 0x0253, "X"},
			{0x0040, 0x0254, "X"}, {0x0040, 0x0275, "X"}, {0x0040, 0x0280, "X"}, {0x0040, 0x0555, "X"},
			{0x0040, 0x1001, "X"}, {0x0040, 0x1004, "X"}, {0x0040, 0x1005, "X"}, {0x0040, 0x1010, "X"},
			{0x0040, 0x1011, "X"}, {0x0040, 0x1102, "X"}, {0x0040, 0x1103, "X"}, {0x0040, 0x1104, "X"},
			{0x0040, 0x1400, "X"}, {0x0040, 0x2001, "X"}, {0x0040, 0x2008, "X"}, {0x0040, 0x2009, "X"},
			{0x0040, 0x2010, "X"}, {0x0040, 0x2011, "X"}, {0x0040, 0x2400, "X"}, {0x0040, 0x3001, "X"},
			{0x0040, 0x4005, "X"}, {0x0040, 0x4010, "X"}, {0x0040, 0x4011, "X"}, {0x0040, 0x4025, "X"},
			{0x0040, 0x4027, "X"}, {0x0040, 0x4028, "X"}, {0x0040, 0x4030, "X"}, {0x0040, 0x4034, "X"},
			{0x0040, 0x4035, "X"}, {0x0040, 0x4036, "X"}, {0x0040, 0x4037, "X"}, {0x0040, 0x4050, "X"},
			{0x0040, 0x4051, "X"}, {0x0040, 0x4052, "X"}, {0x0040, 0xA027, "X"}, {0x0040, 0xA078, "X"},
			{0x0040, 0xA07A, "X"}, {0x0040, 0xA07C, "X"}, {0x0040, 0xA192, "X"}, {0x0040, 0xA193, "X"},
			{0x0040, 0xA307, "X"}, {0x0040, 0xA352, "X"}, {0x0040, 0xA353, "X"}, {0x0040, 0xA354, "X"},
			{0x0040, 0xA358, "X"}, {0x0040, 0xA730, "X"}, {0x0070, 0x0086, "X"}, {0x0088, 0x0200, "X"},
			{0x0088, 0x0904, "X"}, {0x0088, 0x0906, "X"}, {0x0088, 0x0910, "X"}, {0x0088, 0x0912, "X"},
			{0x0400, 0x0100, "X"}, {0x0400, 0x0402, "X"}, {0x0400, 0x0403, "X"}, {0x0400, 0x0404, "X"},
			{0x0400, 0x0550, "X"}, {0x0400, 0x0561, "X"}, {0x2030, 0x0020, "X"}, {0x3008, 0x0105, "X"},
			{0x300C, 0x0113, "X"}, {0x4000, 0x0010, "X"}, {0x4000, 0x4000, "X"}, {0x4008, 0x0042, "X"},
			{0x4008, 0x0102, "X"}, {0x4008, 0x010A, "X"}, {0x4008, 0x010B, "X"}, {0x4008, 0x010C, "X"},
			{0x4008, 0x0111, "X"}, {0x4008, 0x0114, "X"}, {0x4008, 0x0115, "X"}, {0x4008, 0x0118, "X"},
			{0x4008, 0x0119, "X"}, {0x4008, 0x011A, "X"}, {0x4008, 0x0202, "X"}, {0x4008, 0x0300, "X"},
			{0x4008, 0x4000, "X"}, {0xFFFA, 0xFFFA, "X"}, {0xFFFC, 0xFFFC, "X"},
			// "U" (36)
			{0x0000, 0x1001, "U"}, {0x0002, 0x0003, "U"}, {0x0004, 0x1511, "U"}, {0x0008, 0x0014, "U"},
			{0x0008, 0x0018, "U"}, {0x0008, 0x0058, "U"}, {0x0008, 0x010D, "U"}, {0x0008, 0x1155, "U"},
			{0x0008, 0x1195, "U"}, {0x0008, 0x3010, "U"}, {0x0008, 0x9123, "U"}, {0x0018, 0x1002, "U"},
			{0x0018, 0x2042, "U"}, {0x0020, 0x000D, "U"}, {0x0020, 0x000E, "U"}, {0x0020, 0x0052, "U"},
			{0x0020, 0x0200, "U"}, {0x0020, 0x9161, "U"}, {0x0020, 0x9164, "U"}, {0x0028, 0x1199, "U"},
			{0x0028, 0x1214, "U"}, {0x0040, 0x4023, "U"}, {0x0040, 0xA124, "U"}, {0x0040, 0xA171, "U"},
			{0x0040, 0xA172, "U"}, {0x0040, 0xA402, "U"}, {0x0040, 0xDB0C, "U"}, {0x0040, 0xDB0D, "U"},
			{0x0062, 0x0021, "U"}, {0x0070, 0x031A, "U"}, {0x0070, 0x1101, "U"}, {0x0070, 0x1102, "U"},
			{0x0088, 0x0140, "U"}, {0x3006, 0x0024, "U"}, {0x3006, 0x00C2, "U"}, {0x300A, 0x0013, "U"},
			// "Z" (14)
			{0x0008, 0x0020, "Z"}, {0x0008, 0x0030, "Z"}, {0x0008, 0x0050, "Z"}, {0x0008, 0x0090, "Z"},
			{0x0008, 0x009C, "Z"}, {0x0010, 0x0010, "Z"}, {0x0010, 0x0020, "Z"}, {0x0010, 0x0030, "Z"},
			{0x0010, 0x0040, "Z"}, {0x0020, 0x0010, "Z"}, {0x0040, 0x2016, "Z"}, {0x0040, 0x2017, "Z"},
			{0x0040, 0xA088, "Z"}, {0x0070, 0x0084, "Z"},
			// "D" (5)
			{0x0040, 0x1101, "D"}, {0x0040, 0xA073, "D"}, {0x0040, 0xA075, "D"}, {0x0040, 0xA123, "D"},
			{0x0070, 0x0001, "D"},
			// "Z/D" (3)
			{0x0008, 0x0023, "Z/D"}, {0x0008, 0x0033, "Z/D"}, {0x0018, 0x0010, "Z/D"},
			// "X/Z" (6)
			{0x0008, 0x0022, "X/Z"}, {0x0008, 0x0032, "X/Z"}, {0x0008, 0x1110, "X/Z"}, {0x0010, 0x2203, "X/Z"},
			{0x0032, 0x1060, "X/Z"}, {0x300E, 0x0008, "X/Z"},
			// "X/D" (9)
			{0x0008, 0x0021, "X/D"}, {0x0008, 0x002A, "X/D"}, {0x0008, 0x0031, "X/D"}, {0x0008, 0x1072, "X/D"},
			{0x0018, 0x1030, "X/D"}, {0x0018, 0x1400, "X/D"}, {0x0018, 0x700A, "X/D"}, {0x0018, 0x9516, "X/D"},
			{0x0018, 0x9517, "X/D"},
			// "X/Z/D" (6)
			{0x0008, 0x0080, "X/Z/D"}, {0x0008, 0x0082, "X/Z/D"}, {0x0008, 0x1010, "X/Z/D"}, {0x0008, 0x1070, "X/Z/D"},
			{0x0008, 0x1111, "X/Z/D"}, {0x0018, 0x1000, "X/Z/D"},
			// "X/Z/U*" (2)
			{0x0008, 0x1140, "X/Z/U*"}, {0x0008, 0x2112, "X/Z/U*"},
		};

		// A tag listed twice keeps its first row, since map emplace does not overwrite.
		std::map<TagProxy, std::string> buildBasicProfile()
		{
			std::map<TagProxy, std::string> profile;
			for (auto const& row : basicProfileRows)
				profile.emplace(TagProxy(row.group, row.element), row.action);
			return profile;
		}

		// Built from the basic profile rather than from its own table, so every tag the basic
		// profile acts on is still present; operator[] adds any kept tag the basic table lacks.
		std::map<TagProxy, std::string> buildRelaxedProfile()
		{
			std::map<TagProxy, std::string> profile = tagDeidentificationActionBasicProfile();
			for (DcmTagKey const& kept : {DCM_SeriesDescription, DCM_StudyDescription, DCM_AcquisitionDate,
			                              DCM_AcquisitionTime, DCM_AcquisitionDateTime})
				profile[kept] = "K";
			// Every UID replacement becomes a keep, so under this profile a dataset keeps the UIDs
			// it arrived with and no element takes the Uid action.
			for (auto& entry : profile)
				if (entry.second == "U")
					entry.second = "K";
			return profile;
		}

		// Process-wide pseudonym state. Never cleared: one process, one mapping.
		struct PatientTable
		{
			std::mutex mutex;
			std::map<std::string, int> numbers;
			int counter = 0;
		};

		struct UidTable
		{
			std::mutex mutex;
			std::map<std::string, std::string> uids;       // original -> pseudonym
			std::map<std::string, std::string> originals;  // pseudonym -> original
		};

		PatientTable& patientTable()
		{
			static PatientTable table;
			return table;
		}

		UidTable& uidTable()
		{
			static UidTable table;
			return table;
		}

		// Numbers count up from 1 in order of first sight and are not reused: IDs "A", "B", "A"
		// get 1, 2, 1, whichever datasets they come from.
		int patientNumber(std::string const& patientId)
		{
			PatientTable& table = patientTable();
			std::lock_guard<std::mutex> lock(table.mutex);
			auto found = table.numbers.find(patientId);
			if (found != table.numbers.end())
				return found->second;
			int const number = ++table.counter;
			table.numbers.emplace(patientId, number);
			return number;
		}

		// A fresh UID from DCMTK's generator with its default prefix; unlike mappedUid, nothing is
		// recorded.
		std::string newUid()
		{
			char buffer[100];
			return dcmGenerateUniqueIdentifier(buffer);
		}

		// Returns the pseudonym already given to `original`, or makes one and records it in both
		// directions under one lock, so originalUid can resolve every pseudonym returned here.
		std::string mappedUid(std::string const& original)
		{
			UidTable& table = uidTable();
			std::lock_guard<std::mutex> lock(table.mutex);
			auto found = table.uids.find(original);
			if (found != table.uids.end())
				return found->second;
			// Only reached for a new original, so emplace inserts; the reference into the map node
			// stays valid while the reverse entry is added.
			std::string const& pseudonym = table.uids.emplace(original, newUid()).first->second;
			table.originals.emplace(pseudonym, original);
			return pseudonym;
		}

		enum class ActionKind
		{
			Remove,
			Dummy,
			Uid,
			Keep,
			Unsupported
		};

		// A code with several choices takes its first one: every code starting with X removes, and
		// Z, D and Z/D get a dummy. A code not listed here, such as a misspelt one, is
		// Unsupported.
		ActionKind actionKind(std::string const& code)
		{
			if (code == "X" || code == "X/Z" || code == "X/D" || code == "X/Z/D" || code == "X/Z/U*")
				return ActionKind::Remove;
			if (code == "Z" || code == "D" || code == "Z/D")
				return ActionKind::Dummy;
			if (code == "U")
				return ActionKind::Uid;
			if (code == "K")
				return ActionKind::Keep;
			return ActionKind::Unsupported;
		}

		// What kind of dummy value an element of this VR can take.
		enum class DummyKind
		{
			Text,
			Integer,
			Float,
			Uid,
			Container,  // sequences: their items are treated element by element
			Missing     // no dummy exists for this VR
		};

		// Groups VRs by the kind of value that can replace them. DCMTK's ambiguous internal VRs
		// ox, xs and lt count as integer data, and EVR_na is grouped with sequences; a VR not
		// listed here, such as UN or UL, gets no dummy.
		DummyKind dummyKind(DcmEVR vr)
		{
			switch (vr)
			{
				case EVR_AS: case EVR_DA: case EVR_DT: case EVR_TM: case EVR_PN:
				case EVR_CS: case EVR_LO: case EVR_LT: case EVR_SH: case EVR_ST: case EVR_UT:
				case EVR_IS: case EVR_DS:
					return DummyKind::Text;
				case EVR_OB: case EVR_OW: case EVR_SS: case EVR_US: case EVR_SL:
				case EVR_ox: case EVR_xs: case EVR_lt:
					return DummyKind::Integer;
				case EVR_FL: case EVR_OF: case EVR_FD: case EVR_OD:
					return DummyKind::Float;
				case EVR_UI:
					return DummyKind::Uid;
				case EVR_SQ: case EVR_na:
					return DummyKind::Container;
				default:
					return DummyKind::Missing;
			}
		}

		// A fixed text in the VR's format. The PN dummy keeps the four component separators, and
		// numeric strings become "0".
		std::string textDummy(DcmEVR vr)
		{
			switch (vr)
			{
				case EVR_AS: return "000Y";
				case EVR_DA: return "20000101";
				case EVR_DT: return "20121212121212.000000";
				case EVR_TM: return "010101.000000";
				case EVR_PN: return "<anonymised>^^^^";
				case EVR_IS: case EVR_DS: return "0";
				default: return "<anonymised>";
			}
		}

		// One zero of the element's own binary type; DCMTK refuses the accessors that do not fit the
		// element's class, so the first accepted one is the element's type.
		OFCondition putIntegerZero(DcmElement& element)
		{
			// OB takes one byte, SS and SL their signed types; US, OW and the ambiguous VRs go
			// through the chain below.
			switch (element.getVR())
			{
				case EVR_OB:
				{
					Uint8 const zero = 0;
					return element.putUint8Array(&zero, 1);
				}
				case EVR_SS:
				{
					Sint16 const zero = 0;
					return element.putSint16Array(&zero, 1);
				}
				case EVR_SL:
				{
					Sint32 const zero = 0;
					return element.putSint32Array(&zero, 1);
				}
				// Each type is tried in turn until one is accepted; the status of the last try is
				// returned, so a bad status means all three were refused.
				default:
				{
					Uint16 const zero16 = 0;
					OFCondition status = element.putUint16Array(&zero16, 1);
					if (status.bad())
					{
						Sint16 const signedZero = 0;
						status = element.putSint16Array(&signedZero, 1);
					}
					if (status.bad())
					{
						Uint8 const zero8 = 0;
						status = element.putUint8Array(&zero8, 1);
					}
					return status;
				}
			}
		}

		// FD and OD take a 64-bit zero; FL and OF, the only other VRs dummyKind sends here, take a
		// 32-bit zero.
		OFCondition putFloatZero(DcmElement& element)
		{
			DcmEVR const vr = element.getVR();
			if (vr == EVR_FD || vr == EVR_OD)
			{
				Float64 const zero = 0.0;
				return element.putFloat64Array(&zero, 1);
			}
			Float32 const zero = 0.0f;
			return element.putFloat32Array(&zero, 1);
		}

		// DCMTK's dictionary name of the element's tag (private dictionary included).
		std::string tagName(DcmElement const& element)
		{
			DcmTag tag(element.getTag());
			return tag.getTagName();
		}

		// Applies one profile to one dataset in a single pass, once per call of anonymize. It
		// holds the profile by reference, so the profile must outlive run().
		class Anonymizer
		{
		public:
			Anonymizer(DcmDataset& dataset, std::map<TagProxy, std::string> const& profile, bool keepPrivateTags)
			    : m_dataset(dataset), m_profile(profile), m_keepPrivateTags(keepPrivateTags)
			{
				// Read once before anything is replaced: nested Patient IDs and Names must map with the
				// patient's real identity, not with the pseudonym already written at the top level.
				DcmElement* patientId = nullptr;
				// OFFalse keeps the search at the top level; reading with normalisation set strips
				// padding before the value is used as the patient's key.
				if (dataset.findAndGetElement(DCM_PatientID, patientId, OFFalse).good() && patientId)
				{
					OFString value;
					patientId->getOFString(value, 0, OFTrue);
					m_patientId = std::string(value.c_str(), value.length());
					m_hasPatientId = true;
				}
			}

			void run()
			{
				// Elements are treated during the walk, but removals are only queued: taking an
				// element out now would leave nextIn without the element it continues from.
				walk(m_dataset, false);
				// Nothing queued lies inside another queued element, so the order does not matter and no
				// element is touched after the sequence holding it was deleted.
				for (auto& [parent, element] : m_removals)
					delete parent->remove(element);
				m_removals.clear();
			}

		private:
			void walk(DcmItem& item, bool insideRemoved)
			{
				// Only elements are handled; any other object the item holds is skipped.
				for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
				{
					auto* element = dynamic_cast<DcmElement*>(object);
					if (!element)
						continue;
					bool const removed = treat(*element);
					// An element inside a removed sequence is still treated but never queued:
					// deleting the sequence deletes it, and queueing it too would delete it twice.
					if (removed && !insideRemoved)
						m_removals.emplace_back(&item, element);

					// A sequence is treated itself (removed, or left as it is for a dummy or UID
					// action) and also descended into, so its items' elements get their own
					// actions.
					if (element->ident() == EVR_SQ)
					{
						auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
						for (DcmObject* child = sequence.nextInContainer(nullptr); child; child = sequence.nextInContainer(child))
							if (auto* childItem = dynamic_cast<DcmItem*>(child))
								walk(*childItem, insideRemoved || removed);
					}
				}
			}

			// An explicit profile entry wins over the group rules. An unlisted tag in a group
			// whose high byte is 0x50 is removed whatever keepPrivateTags says. An odd group such
			// as 0x0009 is removed unless private tags are kept, while 0x0007, or an even group
			// with no entry, is left untouched (nullptr).
			std::string const* actionFor(DcmTagKey const& tag) const
			{
				static std::string const remove = "X";
				auto found = m_profile.find(TagProxy(tag));
				if (found != m_profile.end())
					return &found->second;
				Uint16 const group = tag.getGroup();
				if ((group >> 8) == 0x50)
					return &remove;
				bool const isPrivate = (group & 1) != 0 && group != 0x0001 && group != 0x0003 && group != 0x0005 &&
				                       group != 0x0007 && group != 0xFFFF;
				if (isPrivate && !m_keepPrivateTags)
					return &remove;
				return nullptr;
			}

			// Applies the element's action; true when the element is to be removed after the walk.
			bool treat(DcmElement& element)
			{
				DcmTag const& tag = element.getTag();
				std::string const* action = actionFor(tag);
				if (!action)
					return false;

				// Each branch returns whether the element goes; only Remove, and a replacement the
				// VR cannot hold, lead to removal.
				switch (actionKind(*action))
				{
					case ActionKind::Remove:
						return true;
					case ActionKind::Keep:
						return false;
					// An unknown code is logged and the element stays as it is; it is not removed.
					case ActionKind::Unsupported:
						logStream(Log::Warn, "DICOM", "Unsupported anonymisation action: ", *action);
						return false;
					case ActionKind::Dummy:
						return replaceByDummy(element);
					case ActionKind::Uid:
						return replaceUid(element);
				}
				return false;
			}

			// Returns true when the element cannot hold a harmless value and must go.
			bool unknownVr(DcmElement& element)
			{
				logStream(Log::Warn, "DICOM", "Could not anonymise tag ", tagName(element), ": unknown VR");
				return true;
			}

			bool replaceByDummy(DcmElement& element)
			{
				DcmEVR const vr = element.getVR();
				DummyKind const kind = dummyKind(vr);
				if (kind == DummyKind::Missing)
					return unknownVr(element);

				DcmTagKey const key = element.getTag().getXTag();
				OFCondition status = EC_Normal;
				// Patient Name and Patient ID share one number per original Patient ID, read by
				// the constructor, so every dataset of that patient and every nested copy of these
				// tags gets the same pair. For example, the second distinct patient gets ID "2"
				// and name "Patient 2^^^^". Without a top-level Patient ID, both fall through to
				// the generic text dummy.
				if (kind == DummyKind::Text && (key == DCM_PatientName || key == DCM_PatientID) && m_hasPatientId)
				{
					int const number = patientNumber(m_patientId);
					std::string const value =
					    key == DCM_PatientID ? std::to_string(number) : "Patient " + std::to_string(number) + "^^^^";
					status = element.putString(value.c_str());
				}
				else if (kind == DummyKind::Text && key == DCM_PatientSex)
				{
					status = element.putString("O");
				}
				else
				{
					switch (kind)
					{
						case DummyKind::Text:
							status = element.putString(textDummy(vr).c_str());
							break;
						case DummyKind::Integer:
							status = putIntegerZero(element);
							break;
						case DummyKind::Float:
							status = putFloatZero(element);
							break;
						case DummyKind::Uid:
							// A UID dummy is new each time and is not recorded, so unlike the Uid
							// action it cannot be mapped back, and two elements with the same
							// original get different values.
							status = element.putString(newUid().c_str());
							break;
						// A sequence needs no value of its own: walk visits its items element by
						// element.
						case DummyKind::Container:
						case DummyKind::Missing:
							break;
					}
				}
				// A failed write is only logged; the element stays in the dataset and is not
				// queued for removal.
				if (status.bad())
					logStream(Log::Warn, "DICOM", "Could not anonymise tag ", tagName(element), " (",
					          status.text(), ")");
				return false;
			}

			// The same original UID gets the same pseudonym in every dataset of the process, so
			// UIDs that refer to one another across datasets still agree after de-identification.
			// An empty or unreadable value is left as it is.
			bool replaceUid(DcmElement& element)
			{
				DummyKind const kind = dummyKind(element.getVR());
				if (kind == DummyKind::Container)
					return false;
				// UIDs held under a text VR are mapped too; an element of any other VR cannot hold
				// one and is removed.
				if (kind != DummyKind::Uid && kind != DummyKind::Text)
					return unknownVr(element);

				OFString original;
				if (element.getOFString(original, 0, OFTrue).bad() || original.empty())
					return false;
				std::string const uid = mappedUid(std::string(original.c_str(), original.length()));
				OFCondition const status = element.putString(uid.c_str());
				if (status.bad())
					logStream(Log::Warn, "DICOM", "Could not anonymise tag ", tagName(element), " (",
					          status.text(), ")");
				return false;
			}

			DcmDataset& m_dataset;
			std::map<TagProxy, std::string> const& m_profile;
			bool m_keepPrivateTags;
			// False when the dataset has no top-level Patient ID; Patient Name and ID then get the
			// generic text dummy.
			bool m_hasPatientId = false;
			std::string m_patientId;
			// Each element to delete, paired with the item that holds it; filled by walk and
			// emptied by run.
			std::vector<std::pair<DcmItem*, DcmElement*>> m_removals;
		};
	}

	std::map<TagProxy, std::string> const& tagDeidentificationActionBasicProfile()
	{
		// Built on first use. C++ makes the initialisation of a function-local static thread-safe,
		// and the map is not changed afterwards.
		static std::map<TagProxy, std::string> const profile = buildBasicProfile();
		return profile;
	}

	std::map<TagProxy, std::string> const& tagDeidentificationActionRelaxedProfile()
	{
		// Built once, on first use; building it reads the basic profile first.
		static std::map<TagProxy, std::string> const profile = buildRelaxedProfile();
		return profile;
	}

	namespace
	{
		// Each value fits LO's 64 characters.
		char const* const strictMethod = "Basic Application Level Confidentiality Profile";
		// Backslashes separate the values of this multi-valued element; each value must fit on its
		// own.
		char const* const relaxedMethod = "Basic Application Level Confidentiality Profile\\"
		                                  "UIDs kept\\Study and Series Description kept\\"
		                                  "Acquisition Date and Time kept";

		/// The De-identification Method of a dataset de-identified by `method` now: a source that
		/// says it was de-identified before keeps its maker's method, ours following it, unless
		/// it already ends with ours (a copy we de-identified before).
		std::string methodAfter(DcmDataset& dataset, char const* method)
		{
			OFString removed, earlier;
			// For example, an earlier method "M" with Patient Identity Removed "YES" gives "M\"
			// followed by ours. A dataset without "YES", or without an earlier method, gets ours
			// alone, and any method it listed is replaced.
			if (dataset.findAndGetOFString(DCM_PatientIdentityRemoved, removed).bad() || removed != "YES" ||
			    dataset.findAndGetOFStringArray(DCM_DeidentificationMethod, earlier).bad() || earlier.empty())
				return method;
			std::string const before(earlier.c_str(), earlier.length());
			std::string const ours = std::string("\\") + method;
			// Keeps a repeated de-identification from appending ours again: the value is already
			// ours alone, or it ends with a backslash and ours after some other method.
			if (before == method || (before.size() > ours.size() && before.compare(before.size() - ours.size(), ours.size(), ours) == 0))
				return before;
			return before + ours;
		}

		// Readers of the result (and other systems it is sent to) learn that the patient's identity
		// was removed, and how, without comparing it with anything.
		void declareDeidentified(DcmDataset& dataset, char const* method)
		{
			std::string const methods = methodAfter(dataset, method);
			// Both are written at the top level, replacing any earlier value; if one write fails
			// it is logged and the other is still tried.
			for (auto const& [tag, value] : {std::pair<DcmTagKey, char const*>{DCM_PatientIdentityRemoved, "YES"},
			                                 std::pair<DcmTagKey, char const*>{DCM_DeidentificationMethod, methods.c_str()}})
			{
				OFCondition const status = dataset.putAndInsertString(tag, value, OFTrue);
				if (status.bad())
					logStream(Log::Warn, "DICOM", "Could not write ", DcmTag(tag).getTagName(), " (", status.text(), ")");
			}
		}
	}

	namespace Utils
	{
		// Applies the profile as given and writes no De-identification Method; the overloads below
		// add that.
		void anonymize(DcmDataset& dataset, std::map<TagProxy, std::string> const& profile, bool keepPrivateTags)
		{
			Anonymizer(dataset, profile, keepPrivateTags).run();
		}

		void anonymize(DcmDataset& dataset, AnonymizationProfile profile, bool keepPrivateTags)
		{
			// Strict goes through the overload below, which also declares its method; any other
			// value, None included, leaves the dataset untouched.
			switch (profile)
			{
				case AnonymizationProfile::Relaxed:
					anonymize(dataset, tagDeidentificationActionRelaxedProfile(), keepPrivateTags);
					declareDeidentified(dataset, relaxedMethod);
					break;
				case AnonymizationProfile::Strict:
					anonymize(dataset, keepPrivateTags);
					break;
				default:
					break;
			}
		}

		void anonymize(DcmDataset& dataset, bool keepPrivateTags)
		{
			anonymize(dataset, tagDeidentificationActionBasicProfile(), keepPrivateTags);
			declareDeidentified(dataset, strictMethod);
		}

		// Lookup only: a UID that was never mapped yields nothing, and no pseudonym is created.
		std::optional<std::string> pseudonymousUid(std::string const& original)
		{
			UidTable& table = uidTable();
			std::lock_guard<std::mutex> lock(table.mutex);
			auto found = table.uids.find(original);
			if (found == table.uids.end())
				return std::nullopt;
			return found->second;
		}

		// The reverse lookup; a value not made by mappedUid in this process yields nothing.
		std::optional<std::string> originalUid(std::string const& pseudonym)
		{
			UidTable& table = uidTable();
			std::lock_guard<std::mutex> lock(table.mutex);
			auto found = table.originals.find(pseudonym);
			if (found == table.originals.end())
				return std::nullopt;
			return found->second;
		}

		// True when the two are equal, or when one is the other's pseudonym in either direction.
		// For example, with original O mapped to P, both (P, O) and (O, P) match, while two
		// different unmapped UIDs do not; an empty side matches only another empty side.
		bool sameUidOrPseudonym(std::string const& value, std::string const& filter)
		{
			if (value == filter)
				return true;
			if (value.empty() || filter.empty())
				return false;
			std::optional<std::string> const original = originalUid(value);
			if (original && *original == filter)
				return true;
			std::optional<std::string> const pseudonym = pseudonymousUid(value);
			return pseudonym && *pseudonym == filter;
		}
	}
}
