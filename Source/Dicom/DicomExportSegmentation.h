#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class Progress;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	class ErrorRecorder;

	/// SNOMED CT codes of one segment name: the segmented property category and type.
	struct SnomedCodePair
	{
		std::int64_t categoryCode = 0;
		std::int64_t typeCode = 0;
	};

	/// SNOMED CT "Unknown", written for every code a segment lacks (meaning "Unknown").
	constexpr char const* SCTUnknownValue = "261665006";

	/// The 47 chest segment names (lungs and lobes, airways, vessels, mediastinum, findings, lymph
	/// nodes, pleural material) with their codes, keyed by the name as displayed. Built when the
	/// library loads and never changed, so it may be read from any thread without a lock.
	extern std::map<std::string, SnomedCodePair> const SegmentNameCodeTable;

	/// The form in which names are compared: lower case with every blank, line feed and tab
	/// removed; hyphens, slashes, points, parentheses and other white space stay.
	std::string normalizeSegmentName(std::string const& name);

	/// The table row whose normalised name equals the normalised `name` (the first in table order;
	/// no two rows share one), as (stored name, codes); none when nothing matches. Thread-safe.
	std::optional<std::pair<std::string, SnomedCodePair>> findSegmentNameCode(std::string const& name);

	/// Writes label maps as one new DICOM Segmentation Storage dataset of type "BINARY": every
	/// distinct non-zero value of every label map (its layer = position in the list) is one
	/// segment, ordered by layer then value; a map whose LabelDataComponent has an overlap encoder
	/// gives one segment per label of the encoder instead, set wherever the voxel's code contains
	/// the label. Every slice of every segment is one frame of one bit per pixel, frame f =
	/// slice × segments + segment. Names, colours, algorithm and SNOMED CT codes come from each
	/// map's LabelDataComponent, else from SegmentNameCodeTable by name, else SCTUnknownValue;
	/// "SegmentPixelValue" (1723,1000) keeps each segment's value (two layers may give the same
	/// value; the reader tells them apart). Segments are numbered 1..N in writing order, whatever
	/// number their configuration was read with; a segment keeps its Tracking ID and UID, or gets
	/// its name and a fresh UID (none without a name). Manual segments (algorithm type 3) get no
	/// Segment Algorithm Name, others their name or "Unknown"; Content Date and Time are local
	/// (the system's time zone, microseconds). No Frame of Reference UID is made up here: the
	/// writing road adds it after the references (addMissingFrameOfReference).
	///
	/// Input: label maps of one unsigned 8-bit, one-channel image each (no image counts as a map
	/// with several images), all with the first map's descriptor and exactly its matrix; none may
	/// be null. They are only read. Refusals register an UnsupportedExport or OperationFailed
	/// Failure on `errors` and give null (maps without any non-zero voxel too: they hold no
	/// segment); an empty list gives null silently; a value without a label configuration gets a default one ("Unnamed Label
	/// <segment index>") and an InconsistentInput Minor notice. value_error of DCMTK item creation
	/// leaves the call (the partial dataset is released). `reserved` and `progress` are not used:
	/// no progress, no cancelling. No transfer syntax is chosen and no file written.
	/// Result: owned by the caller. Runs on the calling thread; no shared state but the table.
	std::unique_ptr<DcmDataset> exportSegmentationsToDataset(std::vector<SharedImageSet*> const& labelMaps,
	                                                         ErrorRecorder& errors, bool reserved = false,
	                                                         Progress* progress = nullptr);
}
