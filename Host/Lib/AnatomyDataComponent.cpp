/*
 * Maps free text or single names onto a fixed table of body-part terms and keeps an ordered,
 * duplicate-free list of them as a data component. An Anatomy holds only an index into the table,
 * and indices come only from findTerm, which name() relies on. The component registers itself at
 * static initialization and round-trips its list through the "anatomies" text list.
 */
#include <Host/Lib/AnatomyDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponentFactory.h>

#include <algorithm>
#include <iterator>
#include <cctype>

namespace Tessaron
{
	namespace
	{
		// Body Part Examined defined terms (DICOM PS3.16, Annex L).
		constexpr char const* g_terms[] = {
			"ABDOMEN",        "ABDOMENPELVIS",  "ADRENAL",      "ANKLE",         "AORTA",          "ARM",
			"AXILLA",         "BACK",           "BLADDER",      "BRAIN",         "BREAST",         "BRONCHUS",
			"BUTTOCK",        "CALCANEUS",      "CALF",         "CAROTID",       "CEREBELLUM",     "CSPINE",
			"CTSPINE",        "CERVIX",         "CHEEK",        "CHEST",         "CHESTABDOMEN",   "CHESTABDPELVIS",
			"CIRCLEOFWILLIS", "CLAVICLE",       "COCCYX",       "COLON",         "CORNEA",         "CORONARYARTERY",
			"DUODENUM",       "EAR",            "ELBOW",        "WHOLEBODY",     "ESOPHAGUS",      "EXTREMITY",
			"EYE",            "EYELID",         "FACE",         "FEMUR",         "FINGER",         "FOOT",
			"GALLBLADDER",    "HAND",           "HEAD",         "HEADNECK",      "HEART",          "HIP",
			"HUMERUS",        "IAC",            "ILEUM",        "ILIUM",         "JAW",            "JEJUNUM",
			"KIDNEY",         "KNEE",           "LARYNX",       "LEG",           "LIVER",          "LSPINE",
			"LSSPINE",        "LUNG",           "MAXILLA",      "MEDIASTINUM",   "MOUTH",          "NECK",
			"NECKCHEST",      "NECKCHESTABDOMEN", "NECKCHESTABDPELV", "NOSE",    "ORBIT",          "OVARY",
			"PANCREAS",       "PAROTID",        "PATELLA",      "PELVIS",        "PENIS",          "PHARYNX",
			"PROSTATE",       "RECTUM",         "RIB",          "SSPINE",        "SCALP",          "SCAPULA",
			"SCLERA",         "SCROTUM",        "SHOULDER",     "SKULL",         "SPINE",          "SPLEEN",
			"STERNUM",        "STOMACH",        "SUBMANDIBULAR", "TMJ",          "TESTIS",         "THIGH",
			"TSPINE",         "TLSPINE",        "THUMB",        "THYMUS",        "THYROID",        "TOE",
			"TONGUE",         "TRACHEA",        "UTERUS",       "VAGINA",        "VULVA",          "WRIST",
			"ZYGOMA"};

		// Exact, case-sensitive linear search; returns the table position or -1, so callers
		// upper-case first.
		int findTerm(std::string const& upper)
		{
			for (std::size_t i = 0; i < std::size(g_terms); ++i)
				if (upper == g_terms[i])
					return static_cast<int>(i);
			return -1;
		}

		// The unsigned char cast keeps std::toupper defined for bytes above 127.
		std::string upperCopy(std::string text)
		{
			for (char& c : text)
				c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
			return text;
		}

		// Registers at static initialization under the same string id() returns.
		struct Registration
		{
			Registration()
			{
				DataComponentFactory::get().registerComponent("AnatomyDataComponent",
															  [] { return std::make_unique<AnatomyDataComponent>(); });
			}
		} const g_registration;
	}

	std::vector<Anatomy> Anatomy::fromText(std::string const& text)
	{
		std::string const upper = upperCopy(text);
		// Empty or all-blank text gives an empty list.
		auto const first = upper.find_first_not_of(" \t\r\n");
		if (first == std::string::npos)
			return {};
		auto const last = upper.find_last_not_of(" \t\r\n");
		// The trimmed text is tried as one term first: " headneck " returns just HEADNECK.
		int const whole = findTerm(upper.substr(first, last - first + 1));
		if (whole >= 0)
			return {Anatomy(whole)};

		std::vector<Anatomy> result;
		std::string word;
		// Appends the word only when known and not yet listed, then empties it; empty words
		// between consecutive separators are skipped.
		auto const flush = [&]
		{
			int const index = word.empty() ? -1 : findTerm(word);
			if (index >= 0 && std::find(result.begin(), result.end(), Anatomy(index)) == result.end())
				result.push_back(Anatomy(index));
			word.clear();
		};
		// Every non-alphanumeric byte ends a word, so "Chest/abdomen and chest" yields CHEST,
		// ABDOMEN: AND is unknown and the second CHEST is a duplicate.
		for (char c : upper)
		{
			if (std::isalnum(static_cast<unsigned char>(c)))
				word += c;
			else
				flush();
		}
		// Flushes the last word, which has no separator after it.
		flush();
		return result;
	}

	std::optional<Anatomy> Anatomy::fromName(std::string const& term)
	{
		// Unlike fromText, no trimming or splitting: " chest" finds nothing.
		int const index = findTerm(upperCopy(term));
		if (index < 0)
			return std::nullopt;
		return Anatomy(index);
	}

	std::string const& Anatomy::name() const
	{
		static std::vector<std::string> const names(std::begin(g_terms), std::end(g_terms));
		return names[static_cast<std::size_t>(m_index)];
	}

	AnatomyDataComponent::AnatomyDataComponent() = default;

	AnatomyDataComponent::AnatomyDataComponent(AnatomyDataComponent const& other) = default;

	AnatomyDataComponent& AnatomyDataComponent::operator=(AnatomyDataComponent const& other) = default;

	AnatomyDataComponent::~AnatomyDataComponent() = default;

	std::string AnatomyDataComponent::id() const { return "AnatomyDataComponent"; }

	void AnatomyDataComponent::add(std::vector<Anatomy> const& anatomies)
	{
		for (Anatomy const& a : anatomies)
			add(a);
	}

	void AnatomyDataComponent::add(Anatomy const& anatomy)
	{
		// Keeps first-insertion order; a repeated anatomy is ignored.
		if (std::find(m_anatomies.begin(), m_anatomies.end(), anatomy) == m_anatomies.end())
			m_anatomies.push_back(anatomy);
	}

	void AnatomyDataComponent::configure(Properties const* properties)
	{
		std::vector<std::string> names;
		// When properties is null or param() returns false, the current list is kept unchanged.
		if (!properties || !properties->param("anatomies", names))
			return;
		// Otherwise the list is replaced, not merged; unknown names are dropped and duplicates
		// collapse through add().
		m_anatomies.clear();
		for (std::string const& n : names)
			if (auto a = Anatomy::fromName(n))
				add(*a);
	}

	void AnatomyDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		std::vector<std::string> names;
		// Names are written in list order, so configure() on the result rebuilds an equal
		// component.
		for (Anatomy const& a : m_anatomies)
			names.push_back(a.name());
		properties->setParam("anatomies", names);
	}
}
