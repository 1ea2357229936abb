#pragma once

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <string>

namespace Tessaron
{
	/// Lists what a PACS, a DICOMweb service, a file, a folder or a DICOMDIR holds: its patients,
	/// their studies and the series of each study, without retrieving any instance or reading any
	/// pixel data. Created without input; the parameter "location" names the source:
	///
	/// - "pacs://host:port/AETITLE": Study Root C-FIND at study level, then at series level for
	///   every study found (client AE title and de-identification from the plug-in settings);
	/// - "http(s)://host[:port]/root": the QIDO-RS searches of studies and of each study's series
	///   below the service root (a path ending in "/studies/UID" names one study); the answers are
	///   de-identified with the profile of the plug-in settings, as those of the C-FIND are;
	/// - a local path or "file:" URL: a file, a folder (its files; "?recursive=1" those of its
	///   subfolders too; without "?ignoreNonDicom=0" files without DICOM File Meta are skipped) or a
	///   DICOMDIR (the image files it names; one met in a folder is left out, as the loaders do).
	///   Each file is read only up to (0020,0012), after the stream-bounds pre-scan, with values
	///   above 4096 bytes left on disk; it is de-identified as the loaders do. The counts and
	///   modalities are those of the files listed; a file of a folder or a DICOMDIR that does not
	///   read, or whose header gives no Study or Series Instance UID, is a Warning and is left out,
	///   as are subfolders that cannot be read and links to folders (not followed). The file or
	///   folder the location names fails the listing when it cannot be listed.
	///
	/// De-identified listings show pseudonymous UIDs; given back in a location (path or subquery)
	/// in the same process, they are asked for by their originals, here and by the loaders.
	///
	/// The subqueries "study" and "series" narrow the listing to that study, or to that series.
	///
	/// After `compute` the listing is the sub-block "Listing" of `configuration`: one block
	/// "Patient" per patient (PatientName, PatientID), in it one block "Study" per study
	/// (StudyInstanceUID, StudyDate, StudyDescription, ModalitiesInStudy,
	/// NumberOfStudyRelatedSeries, NumberOfStudyRelatedInstances), in it one block "Series" per
	/// series (SeriesInstanceUID, SeriesNumber, SeriesDate, SeriesDescription, Modality,
	/// NumberOfSeriesRelatedInstances); every value is the text the source gave (empty when it gave
	/// none). Patients, studies and series are sorted (by name and ID, by date and UID, by number
	/// and UID), so that a listing does not depend on the order of the answers.
	///
	/// Status: 0 listed (possibly nothing), 1 a query failed or a local location does not exist or
	/// cannot be listed (the reasons are logged as errors under
	/// "DICOM" and kept in the listing's parameter "errors"), 2 the location is not one this
	/// algorithm can query, 8 cancelled through the progress object (checked before each study's
	/// series are asked for; no listing then). One thread at a time.
	class DicomFindAlgorithm : public Algorithm
	{
	public:
		DicomFindAlgorithm();
		~DicomFindAlgorithm() override;

		/// Only without input.
		static bool createCompatible(DataList const& data, Algorithm** out);

		void compute() override;
		/// The parameters, and after a `compute` the sub-block "Listing".
		void configuration(Properties* properties) const override;

		std::string const& location() const { return m_location.value(); }
		void setLocation(std::string const& location) { m_location = location; }

		/// The listing of the last `compute` (empty before).
		Properties const& listing() const { return m_listing; }

	private:
		Parameter<std::string> m_location;
		Properties m_listing{"Listing"};
		bool m_computed = false;
	};
}
