/*
 * Builds a binary DICOM Segmentation dataset from one or more 8-bit label maps that share one
 * image descriptor and matrix. exportSegmentationsToDataset checks every layer, then
 * collectSegments turns each layer's voxel values, or its overlap encoder's labels, into segments.
 * The pixels of each segment are bit-packed into one frame per slice and segment, slice-major.
 * Label configurations from each layer's LabelDataComponent give names, colors, tracking
 * identifiers and codes, and segmentCodes falls back to the name table when no code values are
 * set. The common module, source facts, shared and per-frame functional groups and a dimension
 * index are then written through the SegmentationIOD wrapper.
 */
#include <Dicom/DicomExportSegmentation.h>

#include <Dicom/DicomError.h>
#include <Dicom/DicomExportSegmentationModel.h>
#include <Dicom/DicomGeometry.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomWriterDefaults.h>

#include <Host/Core/Log.h>
#include <Host/Core/String.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <array>
#include <chrono>
#include <ctime>
#include <set>
#include <stdexcept>

namespace Tessaron::Dicom
{
	// Category and type code pairs by segment name, consulted only when a label's configuration
	// sets neither code value. Lookups go through normalizeSegmentName, so case and blanks in the
	// stored name do not matter.
	std::map<std::string, SnomedCodePair> const SegmentNameCodeTable = {
	    {"Lung ULL", {91723000, 31094006}},
	    {"Lung LLL", {91723000, 31094006}},
	    {"Lung ULR", {91723000, 31094006}},
	    {"Lung MLR", {91723000, 31094006}},
	    {"Lung LLR", {91723000, 31094006}},
	    {"Lung ALL", {91723000, 31094006}},
	    {"Lung ALR", {91723000, 31094006}},
	    {"Lung Left", {91723000, 39607008}},
	    {"Lung Right", {91723000, 39607008}},
	    {"Trachea and mediastinal Bronchi", {91723000, 89187006}},
	    {"Intrapulmonary Bronchi", {91723000, 89187006}},
	    {"Vessels", {91723000, 59820001}},
	    {"Mediastinum / Hilus", {91723000, 46750007}},
	    {"Collapsed lung", {49755003, 261665006}},
	    {"Cons Non - Tumor - Associated", {49755003, 261665006}},
	    {"Cons Nec Non - Tumor - Associated", {49755003, 6574001}},
	    {"Cons Tumor - Associated", {49755003, 4147007}},
	    {"Cons Nec Tumor - Associated", {49755003, 6574001}},
	    {"Cons of undefined dignity", {49755003, 261665006}},
	    {"Parenchymal calcification", {49755003, 261665006}},
	    {"GGO", {49755003, 261665006}},
	    {"Emphysema", {49755003, 261665006}},
	    {"Reticulation interlobular", {49755003, 261665006}},
	    {"Reticulation intralobular", {49755003, 261665006}},
	    {"Reticulation w / architectural destruction", {49755003, 261665006}},
	    {"Reticulation Honey - combing", {49755003, 261665006}},
	    {"Cavity thick - walled", {49755003, 44132006}},
	    {"Cavity thin - walled", {49755003, 367643001}},
	    {"Bronchus normal ventilated", {91723000, 261665006}},
	    {"Bronchus normal obstructed", {49755003, 261665006}},
	    {"Bronchus ectatic ventilated", {49755003, 261665006}},
	    {"Bronchus ectatic obstructed", {49755003, 261665006}},
	    {"Bronchus Tree - in - bud", {49755003, 261665006}},
	    {"Pulmonary Embolus", {49755003, 55584005}},
	    {"Pleural thickening", {49755003, 4147007}},
	    {"Pleural Effusion", {49755003, 261665006}},
	    {"Pneumothorax", {49755003, 261665006}},
	    {"Pericardial Effusion", {49755003, 261665006}},
	    {"Enlarged LN mediastinal", {49755003, 261665006}},
	    {"Enlarged LN hilar right", {49755003, 261665006}},
	    {"Enlarged LN hilar left", {49755003, 261665006}},
	    {"Material intrapleural", {260787004, 261665006}},
	    {"Material extrapleural", {260787004, 261665006}},
	    {"Reticulation(all)", {49755003, 261665006}},
	    {"Cons malignant lesion(inklusion)", {49755003, 261665006}},
	    {"Cons non malignant", {49755003, 261665006}},
	    {"Cavity", {49755003, 261665006}},
	};

	std::string normalizeSegmentName(std::string const& name)
	{
		// Lower-cases the name, then strips every space, newline and tab; hyphens and other
		// punctuation stay. For example, "Lung  Left\n" becomes "lungleft" and "Cavity thin -
		// walled" becomes "cavitythin-walled".
		std::string result = String::toLowerCopy(name);
		for (char const* blank : {" ", "\n", "\t"})
			result = String::replaceAll(result, blank, "");
		return result;
	}

	// Linear scan that normalizes each key on every call; the first matching key in map order
	// wins. The key is returned in the table's own spelling, which segmentCodes then writes as the
	// code meaning.
	std::optional<std::pair<std::string, SnomedCodePair>> findSegmentNameCode(std::string const& name)
	{
		std::string const wanted = normalizeSegmentName(name);
		for (auto const& [key, codes] : SegmentNameCodeTable)
			if (normalizeSegmentName(key) == wanted)
				return std::make_pair(key, codes);
		return std::nullopt;
	}

	namespace
	{
		using SegmentationWriter::SegmentationIOD;

		constexpr char const* segmentationSopClassUid = UID_SegmentationStorage;

		/// One written segment: a label of one layer and the voxel values that hold it (the value
		/// itself, or with an overlap encoder every code that contains the label).
		struct Segment
		{
			// Index into the label maps given to collectSegments.
			int layer = 0;
			// Written as Segment Pixel Value, and used to look up the label's configuration.
			int value = 0;
			// Indexed by voxel byte: true means voxels holding that code belong to this segment
			// when the frame is packed.
			std::array<bool, 256> members{};
		};

		struct Codes
		{
			// Code value and meaning for the category and the type, with "Unknown" fallbacks
			// filled in by segmentCodes.
			std::string categoryValue, categoryMeaning, typeValue, typeMeaning;
		};

		void fail(ErrorRecorder& errors, Error::Code code, char const* message)
		{
			// The error is not tied to any tag, so an empty TagProxy is passed.
			errors.registerError(code, Error::Failure, message, TagProxy());
		}

		/// The first failing check's message, or none.
		char const* checkLabelMap(SharedImageSet const& labelMap)
		{
			// A set without an image cannot be written either; it gets the image-count message.
			if (labelMap.size() != 1)
				return "Exporting labelmaps with multiple images is currently not supported";
			ImageDescriptor const descriptor = labelMap.get(-1)->descriptor();
			// Only single-channel unsigned byte images pass, because packing reads one byte per
			// voxel and indexes the 256-entry member tables with it.
			if (descriptor.pixelType != ImageDescriptor::UByte || descriptor.channels != 1)
				return "Can only export 8bit labelmaps at the moment";
			return nullptr;
		}

		TypedImage<unsigned char> const* bytesOf(SharedImageSet const& labelMap)
		{
			// Returns null when the memory image is not an unsigned byte image; callers skip such
			// a layer rather than fail.
			return dynamic_cast<TypedImage<unsigned char> const*>(labelMap.mem(-1));
		}

		/// The segments of every layer, by layer, then label value. Without an overlap encoder, each
		/// non-zero value present is one segment. With one (and any non-zero voxel), each label of the
		/// encoder and each label of a value present is one segment, holding every voxel whose code
		/// contains it: codes of overlapping labels are not segments of their own.
		std::vector<Segment> collectSegments(std::vector<SharedImageSet*> const& labelMaps)
		{
			std::vector<Segment> segments;
			for (std::size_t layer = 0; layer < labelMaps.size(); ++layer)
			{
				TypedImage<unsigned char> const* image = bytesOf(*labelMaps[layer]);
				if (!image)
					continue;
				std::array<bool, 256> present{};
				unsigned char const* voxels = image->pointer();
				// Marks every byte value that occurs in the layer; index 0 is background and never
				// becomes a segment.
				std::size_t const count = image->descriptor().valueCount();
				for (std::size_t i = 0; i < count; ++i)
					present[voxels[i]] = true;

				LabelDataComponent const* labels = labelMaps[layer]->components().get<LabelDataComponent>();
				LabelOverlapEncoder const* encoder = labels ? labels->overlapEncoder() : nullptr;
				if (!encoder)
				{
					// Each present non-zero value becomes its own segment. For example, voxels {0,
					// 3, 5, 3} give segments 3 and 5, each with only its own code as member.
					for (int value = 1; value < 256; ++value)
						if (present[static_cast<std::size_t>(value)])
						{
							Segment segment{static_cast<int>(layer), value, {}};
							segment.members[static_cast<std::size_t>(value)] = true;
							segments.push_back(segment);
						}
					continue;
				}
				// A layer of background only has no segments, encoder or not.
				if (std::none_of(present.begin() + 1, present.end(), [](bool p) { return p; }))
					continue;
				// The wanted labels are the encoder's labels plus every label held by a present
				// code. Using a std::set sorts them ascending and drops duplicates.
				std::vector<int> const encoded = encoder->labelValues();
				std::set<int> wanted(encoded.begin(), encoded.end());
				for (int code = 1; code < 256; ++code)
					if (present[static_cast<std::size_t>(code)])
						for (int label : encoder->labels(code))
							wanted.insert(label);
				for (int label : wanted)
				{
					Segment segment{static_cast<int>(layer), label, {}};
					for (int code = 1; code < 256; ++code)
					{
						std::vector<int> const held = encoder->labels(code);
						// A code belongs to the segment when the label list it decodes to contains
						// the label. std::binary_search relies on labels() returning its list in
						// ascending order. Example: if code 3 decodes to {1, 2}, voxels of value 3
						// are set in both segment 1 and segment 2.
						segment.members[static_cast<std::size_t>(code)] = std::binary_search(held.begin(), held.end(), label);
					}
					segments.push_back(segment);
				}
			}
			return segments;
		}

		/// Segment Numbers in segment order: 1, 2, 3, ... Segment Numbers must start at 1 and grow
		/// by 1, so the number a label was read with is used only where it is that one anyway;
		/// segments of two read Segmentations written together would otherwise come out of order.
		std::vector<int> segmentNumbers(std::size_t count)
		{
			// Example: count 3 gives {1, 2, 3}. Each entry lines up by index with the segment and
			// the configuration written for it.
			std::vector<int> numbers(count);
			for (std::size_t s = 0; s < count; ++s)
				numbers[s] = static_cast<int>(s) + 1;
			return numbers;
		}

		// A UI value may hold at most 64 characters, and only UID characters.
		bool isUid(std::string const& value) { return value.size() <= 64 && DefaultValidators::uidCharacters(value); }

		/// Configuration codes first; without both code values the name table; "Unknown" for the rest.
		Codes segmentCodes(LabelConfig const& config)
		{
			// If either code value is set, the table is not used, and a missing value becomes
			// SCTUnknownValue. If neither is set, a table row replaces all four fields, meanings
			// included, with the table key as both meanings.
			Codes codes{config.categoryCodeValue, config.categoryCodeMeaning, config.typeCodeValue, config.typeCodeMeaning};
			if (codes.categoryValue.empty() && codes.typeValue.empty())
			{
				if (auto const row = findSegmentNameCode(config.name))
				{
					logMessage(Log::Debug, "DICOM", "Using hardcoded SCT code value for label '" + config.name + "'");
					codes = {std::to_string(row->second.categoryCode), row->first, std::to_string(row->second.typeCode),
					         row->first};
				}
			}
			for (std::string* value : {&codes.categoryValue, &codes.typeValue})
				if (value->empty())
					*value = SCTUnknownValue;
			for (std::string* meaning : {&codes.categoryMeaning, &codes.typeMeaning})
				if (meaning->empty())
					*meaning = "Unknown";
			return codes;
		}

		std::string algorithmTypeText(int type)
		{
			// Algorithm type 0 and 2 both map to SEMIAUTOMATIC. Any value outside 0 to 3 yields an
			// empty string.
			switch (type)
			{
			case 0:
			case 2:
				return "SEMIAUTOMATIC";
			case 1:
				return "AUTOMATIC";
			case 3:
				return "MANUAL";
			default:
				return std::string();
			}
		}

		void writeCode(Sequence<SegmentItem::SegmentedPropertyCode>& sequence, std::string const& value,
		               std::string const& meaning)
		{
			// Each call appends one item, always with coding scheme "SCT".
			SegmentItem::SegmentedPropertyCode& code = sequence.insertItem();
			code.CodeValue.setValue(value);
			code.CodeMeaning.setValue(meaning);
			code.CodingSchemeDesignator.setValue("SCT");
		}

		/// Content Date and Time: now, in the system's current time zone (microseconds kept).
		std::pair<std::string, std::string> localDateAndTime()
		{
			// The time is rounded down to whole seconds only to get a time_t for localtime_r. The
			// microsecond time point itself is kept for formatting.
			auto const now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
			std::time_t const seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
			std::tm local{};
			if (!localtime_r(&seconds, &local))
				throw std::runtime_error("zoned_time constructed with a time zone pointer == nullptr");
			// Adding the zone's UTC offset (tm_gmtoff) lets date::format, which formats as UTC,
			// print local wall time. Because the precision is microseconds, %S prints fractional
			// seconds, as in "143005.123456".
			auto const shifted = now + std::chrono::seconds(local.tm_gmtoff);
			return {date::format("%Y%m%d", shifted), date::format("%H%M%S", shifted)};
		}

		void writeSegmentItems(SegmentationIOD& iod, std::vector<Segment> const& segments,
		                       std::vector<LabelConfig> const& configs, std::vector<int> const& numbers)
		{
			for (std::size_t s = 0; s < segments.size(); ++s)
			{
				// numbers and configs run parallel to segments, so index s addresses the same
				// segment in all three.
				int const number = numbers[s];
				LabelConfig const& config = configs[s];
				SegmentItem& item = iod.SegmentSequence.insertItem();
				item.SegmentNumber.setValue(number);
				item.SegmentPixelValue.setValue(segments[s].value);
				item.SegmentLabel.setValue(config.name);
				item.setColor(config.color);
				item.SegmentAlgorithmType.setValue(algorithmTypeText(config.segmentationAlgorithmType));
				// Manual segments carry no algorithm name: the attribute is only allowed when an
				// algorithm made the segment, so writing it (even empty) breaks conformance.
				if (config.segmentationAlgorithmType != 3)
					item.SegmentAlgorithmName.setValue(config.segmentationAlgorithmName.empty() ? std::string("Unknown")
					                                                                          : config.segmentationAlgorithmName);
				// Tracking ID and UID go together: a segment keeps the pair it was read with; a new
				// one gets its name and a fresh UID, or neither when it has no name.
				if (!config.trackingId.empty() && isUid(config.trackingUid))
				{
					item.TrackingID.setValue(config.trackingId);
					item.TrackingUID.setValue(config.trackingUid);
				}
				else if (!config.name.empty())
				{
					// Without a valid pair read from the source, the label name serves as the
					// Tracking ID and a newly generated UID is paired with it.
					item.TrackingID.setValue(config.name);
					item.TrackingUID.setValue(Utils::generateUID(std::string()));
				}
				Codes const codes = segmentCodes(config);
				writeCode(item.SegmentedPropertyCategoryCodeSequence, codes.categoryValue, codes.categoryMeaning);
				writeCode(item.SegmentedPropertyTypeCodeSequence, codes.typeValue, codes.typeMeaning);
			}
		}
	}

	// Returns null on every refusal, and each refusal except an empty input records an error in
	// errors. On success it returns the complete dataset.
	std::unique_ptr<DcmDataset> exportSegmentationsToDataset(std::vector<SharedImageSet*> const& labelMaps,
	                                                         ErrorRecorder& errors, bool /*reserved*/, Progress* /*progress*/)
	{
		// With no label maps there is nothing to write, and no error is recorded.
		if (labelMaps.empty())
			return nullptr;

		SharedImageSet const& first = *labelMaps.front();
		if (char const* message = checkLabelMap(first))
		{
			fail(errors, Error::UnsupportedExport, message);
			return nullptr;
		}
		// Every later layer must pass the same checks and match the first layer's descriptor and
		// matrix. One geometry is written for all frames, taken from the first layer.
		for (std::size_t layer = 1; layer < labelMaps.size(); ++layer)
		{
			SharedImageSet const& other = *labelMaps[layer];
			if (char const* message = checkLabelMap(other))
			{
				fail(errors, Error::UnsupportedExport, message);
				return nullptr;
			}
			if (other.get(-1)->descriptor() != first.get(-1)->descriptor())
			{
				fail(errors, Error::UnsupportedExport,
				     "Exporting multiple labelmaps with different image descriptors is not supported.");
				return nullptr;
			}
			if (other.matrix() != first.matrix())
			{
				fail(errors, Error::UnsupportedExport, "Exporting multiple labelmaps with different matrices is not supported.");
				return nullptr;
			}
		}

		std::vector<Segment> const segments = collectSegments(labelMaps);
		// A Segmentation needs at least one segment; without a reason the caller cannot tell this
		// refusal from a failure.
		if (segments.empty())
		{
			fail(errors, Error::UnsupportedExport, "The label map has no segment: every voxel is background (0)");
			return nullptr;
		}

		auto dataset = std::make_unique<DcmDataset>();
		// Example: a 512 x 512 map with 100 slices and 3 segments gives frameSize 262144 and 300
		// frames. That makes 78643200 bits, or 9830400 bytes.
		ImageDescriptorWorld const world = first.get(-1)->descriptorWorld();
		TypedImage<unsigned char> const* firstBytes = bytesOf(first);
		std::size_t const columns = static_cast<std::size_t>(world.width);
		std::size_t const rows = static_cast<std::size_t>(world.height);
		std::size_t const frameSize = rows * columns;
		std::size_t const slices = static_cast<std::size_t>(firstBytes ? firstBytes->descriptor().slices : world.slices);
		std::size_t const segmentCount = segments.size();
		std::size_t const frames = slices * segmentCount;

		auto* pixelData = new DcmPixelData(DCM_PixelData);
		// On success the dataset owns pixelData; only on failure is it deleted here.
		if (dataset->insert(pixelData, true).bad())
		{
			delete pixelData;
			fail(errors, Error::OperationFailed, "Failed to create pixel data");
			return nullptr;
		}
		Uint8* bits = nullptr;
		// Bits are rounded up to whole bytes, so 10 bits take 2 bytes. The check below keeps the
		// multiplication from wrapping and the length within the 32-bit Pixel Data length.
		std::size_t const byteCount = (frames * frameSize + 7) / 8;
		// Pixel Data of explicit length holds at most 2^32 - 2 bytes.
		if (frameSize != 0 && (frames > std::numeric_limits<std::size_t>::max() / frameSize || byteCount > 0xFFFFFFFEu))
		{
			fail(errors, Error::OperationFailed, "The segmentation is too large for one Pixel Data element");
			return nullptr;
		}
		// The size check above keeps byteCount within Uint32 for this cast.
		if (pixelData->createUint8Array(static_cast<Uint32>(byteCount), bits).bad() || !bits)
		{
			fail(errors, Error::OperationFailed, "Failed to retrieve pixel data");
			return nullptr;
		}
		// Packing only ORs bits in, so the buffer has to start at zero.
		std::fill(bits, bits + byteCount, Uint8(0));

		std::vector<LabelConfig> configs;
		configs.reserve(segmentCount);
		// Frames are ordered slice-major. Configurations are collected only while z is 0, so they
		// end up in segment order with one per segment.
		for (std::size_t z = 0; z < slices; ++z)
			for (std::size_t s = 0; s < segmentCount; ++s)
			{
				Segment const& segment = segments[s];
				SharedImageSet const& labelMap = *labelMaps[static_cast<std::size_t>(segment.layer)];
				if (z == 0)
				{
					LabelDataComponent const* labels = labelMap.components().get<LabelDataComponent>();
					std::optional<LabelConfig> config = labels ? labels->labelConfig(segment.value) : std::nullopt;
					if (!config)
					{
						errors.registerError(Error::InconsistentInput, Error::Minor,
						                     fmt::format("The label with pixel value {} which is present in labelmap layer {} is "
						                                 "missing in the LabelDataComponent. A default value will be used for "
						                                 "the name and color.",
						                                 segment.value, segment.layer),
						                     TagProxy());
						config = LabelDataComponent::defaultLabelConfig(segment.value);
						// The fallback name counts the segments configured so far, so an
						// unconfigured third segment becomes "Unnamed Label 2".
						config->name = "Unnamed Label " + std::to_string(configs.size());
					}
					configs.push_back(*config);
				}
				TypedImage<unsigned char> const* image = bytesOf(labelMap);
				// A layer without byte memory, or with fewer slices, leaves its remaining frames
				// all zero.
				if (!image || z >= static_cast<std::size_t>(image->descriptor().slices))
					continue;
				unsigned char const* slice = image->pointer() + z * frameSize;
				// Frame index is z * segmentCount + s, and bits fill each byte from the lowest bit
				// up. Example: with 3 segments and frameSize 4, z 1, s 2 and p 3 gives bit 23,
				// which is byte 2, bit 7.
				std::size_t const firstBit = (z * segmentCount + s) * frameSize;
				for (std::size_t p = 0; p < frameSize; ++p)
				{
					std::size_t const bit = firstBit + p;
					bits[bit >> 3] |= static_cast<Uint8>((segment.members[slice[p]] ? 1u : 0u) << (bit & 7u));
				}
			}

		SegmentationIOD iod(*dataset);
		// Patient, study and series data come from the first label map only.
		iod.commonModule.save(first, 0, 0, segmentationSopClassUid);
		// A label map read from de-identified data says so again; its pixels are its own, with no
		// text and never lossy-compressed.
		WriterDefaults::SourceFacts facts = WriterDefaults::sourceFacts(first);
		facts.burnedInAnnotation.clear();
		facts.lossy = {};
		WriterDefaults::putSourceFacts(*dataset, facts);
		iod.imagePixel.saveDescriptor(first.get(-1)->descriptor(), true);

		// Only empty UIDs are replaced, so a segmentation keeps the study and series it was read
		// with.
		if (iod.commonModule.SeriesInstanceUID.value(std::string()).empty())
			iod.commonModule.SeriesInstanceUID.setValue(Utils::generateUID("1.2.276.0.7230010.3.1.3"));
		if (iod.commonModule.StudyInstanceUID.value(std::string()).empty())
			iod.commonModule.StudyInstanceUID.setValue(Utils::generateUID("1.2.276.0.7230010.3.1.2"));
		// An empty Laterality is removed rather than written empty.
		if (iod.commonModule.Laterality.value(std::string()).empty())
			iod.commonModule.Laterality.remove();
		if (iod.commonModule.SeriesNumber.value(std::string()).empty())
			iod.commonModule.SeriesNumber.setValue("1");

		iod.Manufacturer.setValue("Tessaron");
		iod.ManufacturerModelName.setValue("TessaronLib");
		iod.DeviceSerialNumber.setValue("NA");
		iod.SoftwareVersions.setValue("4.5.0");
		iod.ImageType.setValue({"DERIVED", "PRIMARY"});
		// "00" states that the pixels were never lossy-compressed, consistent with the cleared
		// lossy facts above.
		iod.LossyImageCompression.setValue("00");
		iod.ContentCreatorName.setValue("");
		iod.ContentDescription.setValue("");
		iod.ContentLabel.setValue("TESSARON");
		auto const [contentDate, contentTime] = localDateAndTime();
		iod.ContentDate.setValue(contentDate);
		iod.ContentTime.setValue(contentTime);
		iod.PositionReferenceIndicator.setValue("");
		// BINARY matches the one-bit-per-voxel packing above.
		iod.SegmentationType.setValue("BINARY");

		// configs holds one entry per segment whenever there is at least one slice, so the numbers
		// line up with the segments.
		std::vector<int> const numbers = segmentNumbers(configs.size());
		writeSegmentItems(iod, segments, configs, numbers);

		// Shared groups: in-plane spacing, slice spacing and the orientation of all frames.
		auto& shared = iod.SharedFunctionalGroupsSequence.insertItem();
		shared.pixelSpacing.save(world, segmentationSopClassUid);
		std::vector<double> position, orientation;
		// Orientation is the same for every frame and is taken from slice 0. Positions differ per
		// slice and are written per frame below.
		if (Utils::saveTransformation(position, orientation, world, world.matrixToWorld, 0))
			shared.plane.ImageOrientationPatient.setValue(orientation);

		std::string const dimensionOrganizationUid = Utils::generateUID(std::string());
		iod.DimensionOrganizationSequence.insertItem().DimensionOrganizationUID.setValue(dimensionOrganizationUid);
		auto& dimension = iod.DimensionIndexSequence.insertItem();
		dimension.DimensionOrganizationUID.setValue(dimensionOrganizationUid);
		// The index pointer names Segment Number, which matches the single DimensionIndexValues
		// entry written in each frame below.
		dimension.DimensionIndexPointer.setValue({0x0062, 0x0004});
		dimension.FunctionalGroupPointer.setValue({0x0062, 0x0002});
		dimension.DimensionDescriptionLabel.setValue("SegmentNumber");

		iod.NumberOfFrames.setValue(static_cast<int>(frames));

		for (std::size_t f = 0; f < frames; ++f)
		{
			// Recovers the slice and segment from the frame index. Example: with 3 segments, frame
			// 7 is slice 2, segment index 1, Segment Number 2.
			std::size_t const z = f / segmentCount;
			int const number = numbers[f - segmentCount * z];
			auto& group = iod.PerFrameFunctionalGroupsSequence.insertItem();
			position.clear();
			orientation.clear();
			// All frames of one slice get the same position, computed from slice z of the first
			// layer's geometry.
			if (Utils::saveTransformation(position, orientation, world, world.matrixToWorld, static_cast<int>(z)))
				group.plane.ImagePositionPatient.setValue(position);
			group.SegmentIdentificationSequence.insertItem().ReferencedSegmentNumber.setValue(number);
			group.FrameContentSequence.insertItem().DimensionIndexValues.setValue({number});
		}
		return dataset;
	}
}
