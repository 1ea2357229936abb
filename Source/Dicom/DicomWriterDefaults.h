#pragma once

#include <string>
#include <vector>

class DcmItem;

namespace Tessaron
{
	class SharedImageSet;
}

namespace Tessaron::Dicom::WriterDefaults
{
	/// Whether the image set knows where its images lie in the patient, so that a writer may state
	/// Image Position and Orientation. A set whose images all keep the identity matrix and whose
	/// source datasets (its tag store) hold Image Position (Patient) nowhere, nested items
	/// included, was loaded from images without geometry: false. Everything else is true; a set
	/// without readable source datasets is placed by its matrices. The answer for the last tag
	/// store asked is kept per process (by its hash), so asking once per slice stays cheap.
	/// Thread-safe.
	bool hasPatientGeometry(SharedImageSet const& set);

	/// Completes a dataset that a slice writer (CT, MR, secondary capture, ultrasound, computed
	/// radiography) has filled from an image set: attributes its class requires that the image set
	/// cannot give are added, empty where the class allows it, otherwise with a fixed default
	/// ("DERIVED\SECONDARY" image types, conversion type "WSD", rescale type "US"). Attributes that
	/// are already present are never changed, so values of the image set and user tags win.
	/// Call it after the writer IOD saved the slice; not thread-safe for one dataset.
	void completeImage(DcmItem& dataset, std::string const& sopClassUid);

	/// As `completeImage` for the one dataset of the enhanced multi-frame writer, once the
	/// per-frame items of all images are written (`slicesPerImage`: slice count of each image, in
	/// the order written). Enhanced CT and MR get one stack per image (Stack ID = image + 1,
	/// In-Stack Position Number = slice + 1, both as dimensions, so a reader's dimension sort keeps
	/// the written order) and derived-image frame types; the multi-frame secondary capture classes
	/// get their top-level rescale and a frame increment: with `frameTimes` (s, one per frame,
	/// rising) Frame Time when they rise by one interval, else Frame Time Vector; without them
	/// Page Number Vector. Without a `sliceThickness` (mm, 0 when unknown) the frames count as
	/// sampled rather than as a volume. Content Date and Time are the time of the call; the
	/// enhanced equipment values name this software as the segmentation writer does. Other
	/// SOP classes (segmentations included) are left alone.
	void completeEnhancedImage(DcmItem& dataset, std::string const& sopClassUid, std::vector<int> const& slicesPerImage,
	                           double sliceThickness, std::vector<double> const& frameTimes);

	/// What a source says of an earlier lossy compression of its values.
	struct LossyMarks
	{
		/// Lossy Image Compression "01".
		bool lossy = false;
		/// Its Lossy Image Compression Ratio and Method as it holds them (values separated by
		/// backslashes, one per lossy step); empty when it holds none.
		std::string ratios;
		std::string methods;
	};

	/// The lossy marks of `source` (top level only); nothing lossy unless it says "01".
	LossyMarks lossyMarksOf(DcmItem& source);

	/// What the set's source datasets (its tag store) say of themselves as a whole, for the
	/// attributes a written copy must repeat.
	struct SourceFacts
	{
		/// The Slice Thickness (mm) every source gives (nested items included); 0 when one has
		/// none, when they differ, or without readable sources.
		double sliceThickness = 0.0;
		/// Per listed source entry (a slice of the set, image by image), the Slice Thickness (mm)
		/// its own source gives for it: the k-th entry of one source takes its k-th frame's (an
		/// enhanced source's per-frame, else shared, pixel measures); 0 where it gives none.
		std::vector<double> entryThicknesses;
		/// "YES" when a source says text is burned into its pixels, "NO" when every source that
		/// tells says NO, empty when none tells.
		std::string burnedInAnnotation;
		/// True when the first source says Patient Identity Removed YES; then
		/// `deidentificationMethod` is its De-identification Method, or, when it names none, a
		/// text saying that the source said it was de-identified without naming a method.
		bool identityRemoved = false;
		std::string deidentificationMethod;
		/// Lossy when a source says so; with the ratio and method of each such source once, in
		/// source order (all of one when they agree; none when one names several steps or none).
		LossyMarks lossy;
	};

	/// The facts of the set's sources. The answer for the last tag store asked is kept per process
	/// (by its hash and entries), so asking once per slice stays cheap. Thread-safe.
	SourceFacts sourceFacts(SharedImageSet const& set);

	/// Writes what a copy repeats of its sources: Patient Identity Removed and De-identification
	/// Method when they were de-identified, their Burned In Annotation when they tell it, and
	/// their lossy marks when they were lossy-compressed. Present values (an extension's, the
	/// user's) are replaced, so every written file of a de-identified set says so.
	void putSourceFacts(DcmItem& dataset, SourceFacts const& facts);

	/// Puts `marks` on `dataset` in place of its own lossy marks: "01" with the ratios and methods
	/// (each left out when empty); marks of a source that was not lossy-compressed take away a
	/// "01" and its ratios and methods, and leave anything else as it is.
	void replaceLossyMarks(DcmItem& dataset, LossyMarks const& marks);

	/// Adds an empty Position Reference Indicator to a dataset that holds a Frame of Reference UID
	/// without one: the two always travel together.
	void completeFrameOfReference(DcmItem& dataset);
}
