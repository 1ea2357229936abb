#pragma once

#include <Dicom/DicomError.h>

#include <map>
#include <optional>
#include <string>

class DcmDataset;

namespace Tessaron::Dicom
{
	/// De-identification profile chosen by the plug-in settings and by PACS connection records.
	enum class AnonymizationProfile : int
	{
		None = 0,     ///< datasets are left unchanged
		Relaxed = 1,  ///< the basic profile, but descriptions, acquisition date/time and all UIDs are kept
		Strict = 2    ///< the Basic Application Level Confidentiality Profile (PS3.15 Table E.1-1)
	};

	/// Per-tag action codes of the Basic Application Level Confidentiality Profile (276 whole tags).
	/// Built once on first use (thread-safe), immutable, alive until the library is unloaded.
	std::map<TagProxy, std::string> const& tagDeidentificationActionBasicProfile();

	/// The basic profile with Study/Series Description and Acquisition Date/Time/DateTime kept and every
	/// plain "U" turned into "K" (removals such as "X/Z/U*" stay). Same keys as the basic profile.
	std::map<TagProxy, std::string> const& tagDeidentificationActionRelaxedProfile();

	namespace Utils
	{
		/// Pseudonymises `dataset` in place with a table of tag -> action code:
		/// "X", "X/Z", "X/D", "X/Z/D", "X/Z/U*" remove; "Z", "D", "Z/D" put a dummy of the element's VR;
		/// "U" maps the UID; "K" keeps; any other code keeps the element and logs a warning.
		/// Tags missing from the table are removed in groups 50xx (curves) and, unless
		/// `keepPrivateTags`, in private groups; everything else is kept. Nested items are treated too.
		///
		/// Pseudonyms are process-wide and never reset: one Patient ID gets one running number
		/// (counting from 1), one UID one new UID, across all datasets, profiles and threads.
		/// Patient ID and Patient's Name anywhere in the dataset are numbered by the dataset's
		/// original top-level Patient ID. An element that should be replaced but whose VR has no dummy
		/// (UN, AE, AT, UL, UR, UC, ...) is removed, with a warning, so no identifying value survives.
		///
		/// Thread-safe for different datasets; the caller must keep `dataset` to itself during the call
		/// and `profile` alive. The two internal mutexes (patient table, UID table) are never held
		/// together and only around table access, so the caller may hold its own lock across the call.
		/// Never throws for unsuitable data; problems are logged (category "DICOM").
		void anonymize(DcmDataset& dataset, std::map<TagProxy, std::string> const& profile, bool keepPrivateTags = false);

		/// `Relaxed` and `Strict` apply their tables and then set Patient Identity Removed (0012,0062)
		/// to "YES" and De-identification Method (0012,0063) to the profile's description (one LO
		/// value per rule, as the confidentiality profiles ask); any other value leaves the dataset
		/// unchanged.
		void anonymize(DcmDataset& dataset, AnonymizationProfile profile, bool keepPrivateTags = false);

		/// Applies the basic (strict) profile, with the two attributes above.
		void anonymize(DcmDataset& dataset, bool keepPrivateTags = false);

		/// The pseudonym this process gave to the UID `original`; empty when it gave none (no new
		/// one is made). Thread-safe.
		std::optional<std::string> pseudonymousUid(std::string const& original);

		/// The UID whose pseudonym is `pseudonym`; empty when this process made no such pseudonym.
		/// Thread-safe.
		std::optional<std::string> originalUid(std::string const& pseudonym);

		/// True when the UID `value` of a dataset names what `filter` names: the two are equal, or
		/// one is the pseudonym this process gave to the other. So a filter holding the original UID
		/// finds a de-identified dataset, and one holding the pseudonym finds it as well.
		bool sameUidOrPseudonym(std::string const& value, std::string const& filter);
	}
}
