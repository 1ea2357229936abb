/*
 * Turns DICOM Segmentation objects into one 8-bit label volume and moves segment metadata between
 * DICOM items and property blocks. SegmentItem wraps one Segment Sequence item: it reads and
 * writes its elements through Properties and converts its stored CIELab colour to and from RGB.
 * SegmentationStorageIOD keeps each frame as its own group; when the first frame's properties
 * load, it writes the metadata block and calls combineSegmentsAndSlices. That step gives each
 * segment a distinct pixel value through labelMapValues, stacks the frames along the slice normal
 * into one volume and replaces the set's images with it. splitIntoSegments goes back from a label
 * image to one mask per label.
 */
#include <Dicom/DicomIOD_SegmentationStorage.h>

#include <Dicom/DicomDataDictionary.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/ColorUtils.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		// Builds the private SegmentPixelValue tag with VR US and attaches its private creator, so
		// the element belongs to that creator's reserved block.
		DcmTag segmentPixelValueTag()
		{
			DcmTag tag(segmentPixelValueGroup, segmentPixelValueElement, EVR_US);
			tag.setPrivateCreator(segmentPixelValueCreator);
			return tag;
		}

		// Invalid elements leave the key untouched in the block rather than writing an empty or
		// default value.
		template <class T>
		void writeIfValid(Properties& block, Element<T> const& element, std::string const& key)
		{
			if (element.isValid())
				block.setParam(key, element.value());
		}

		// Maps the three defined algorithm type strings to integer codes, for example
		// "SEMIAUTOMATIC" to 2; any other string, including an empty one, gives 0.
		int algorithmTypeCode(std::string const& type)
		{
			if (type == "MANUAL")
				return 3;
			if (type == "SEMIAUTOMATIC")
				return 2;
			if (type == "AUTOMATIC")
				return 1;
			return 0;
		}

		/// Squared difference within `relative` squared times the smaller squared size.
		template <class A, class B>
		bool nearlyEqual(A const& a, B const& b, double relativeSquared)
		{
			// Example: a = (1, 0, 0) and b = (1.001, 0, 0) with relativeSquared 1e-6 give 1e-6 <=
			// 1e-6 * 1, so true. If either vector is zero, the bound is 0 and only an exact match
			// passes.
			return (a - b).squaredNorm() <= relativeSquared * std::min(a.squaredNorm(), b.squaredNorm());
		}

		// If the key is missing, the element keeps its current value; it is not cleared.
		template <class T>
		void setIfPresent(Properties const& block, Element<T>& element, std::string const& key)
		{
			T value{};
			if (block.param(key, value))
				element.setValue(std::move(value));
		}
	}

	void addSegmentPixelValueDictionaryEntry()
	{
		// The write lock on the global dictionary is held until this object goes out of scope,
		// which covers the whole insertion.
		WriteLockedDictionary const dictionary;
		addSegmentPixelValueDictionaryEntry(*dictionary);
	}

	void addSegmentPixelValueDictionaryEntry(DcmDataDictionary& dictionary)
	{
		// The lookup first keeps repeated calls from adding a second entry for the same private
		// tag and creator; DCMTK's dictionary takes ownership of the new entry.
		if (!dictionary.findEntry(DcmTagKey(segmentPixelValueGroup, segmentPixelValueElement), segmentPixelValueCreator))
			dictionary.addEntry(new DcmDictEntry(segmentPixelValueGroup, segmentPixelValueElement, EVR_US, "SegmentPixelValue", 1, 1,
			                                     "private", OFTrue, segmentPixelValueCreator));
	}

	// ---- SegmentItem ----

	SegmentItem::SegmentedPropertyCode::SegmentedPropertyCode(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	SegmentItem::SegmentedPropertyCode::~SegmentedPropertyCode() = default;

	// SegmentPixelValue is registered in this item's element list as a conditional element under
	// the private tag.
	SegmentItem::SegmentItem(DcmItem& item, bool create)
		: ConfigurableSequenceItem(item, create)
		, SegmentPixelValue(static_cast<ElementList&>(*this), segmentPixelValueTag(), ElementBase::Conditional)
	{
		SegmentAlgorithmType.setValidator(
		    [](std::string const& v) { return v == "AUTOMATIC" || v == "SEMIAUTOMATIC" || v == "MANUAL"; });
		// The algorithm name is required for every algorithm type except MANUAL.
		SegmentAlgorithmName.setCondition([this] { return SegmentAlgorithmType.value() != "MANUAL"; });
		RecommendedDisplayCIELabValue.setValidator([](std::vector<int> const& v) { return v.size() == 3; });
		// TrackingID and TrackingUID each become required once the other exists, so the pair is
		// present together or not at all.
		TrackingID.setCondition([this] { return TrackingUID.exists(); });
		TrackingUID.setCondition([this] { return TrackingID.exists(); });

		// The creator is part of the item, not of its element list: it reserves block 0x10.
		item.putAndInsertString(DcmTag(segmentPixelValueGroup, 0x0010, EVR_LO), segmentPixelValueCreator, OFTrue);
	}

	SegmentItem::~SegmentItem() = default;

	// A null pointer makes this a no-op. Each key that is absent leaves its element as it was.
	void SegmentItem::configure(Properties const* properties)
	{
		if (!properties)
			return;
		int number = 0;
		if (properties->param("segmentNumber", number))
			SegmentNumber.setValue(number);
		setIfPresent(*properties, SegmentLabel, "segmentLabel");
		setIfPresent(*properties, SegmentAlgorithmType, "segmentAlgorithmType");
		setIfPresent(*properties, SegmentAlgorithmName, "segmentAlgorithmName");
		setIfPresent(*properties, RecommendedDisplayCIELabValue, "recommendedDisplayCIELabValue");
		setIfPresent(*properties, TrackingID, "trackingID");
		setIfPresent(*properties, TrackingUID, "trackingUID");
	}

	// The label, algorithm type and algorithm name are always written, falling back to fixed
	// defaults when invalid. The number, colour and tracking keys appear only for valid elements.
	void SegmentItem::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		writeIfValid(*properties, SegmentNumber, "segmentNumber");
		properties->setParam("segmentLabel", SegmentLabel.isValid() ? SegmentLabel.value() : std::string("Unknown"),
		                     std::string("Unknown"));
		properties->setParam("segmentAlgorithmType",
		                     SegmentAlgorithmType.isValid() ? SegmentAlgorithmType.value() : std::string("SEMIAUTOMATIC"),
		                     std::string("SEMIAUTOMATIC"));
		properties->setParam("segmentAlgorithmName",
		                     SegmentAlgorithmName.isValid() ? SegmentAlgorithmName.value() : std::string("TESSARON"),
		                     std::string("TESSARON"));
		writeIfValid(*properties, RecommendedDisplayCIELabValue, "recommendedDisplayCIELabValue");
		writeIfValid(*properties, TrackingID, "trackingID");
		writeIfValid(*properties, TrackingUID, "trackingUID");
	}

	// Stored Lab values are unsigned 16-bit scalings: L over 0..100, a and b over -128..127.
	// Example: (65535, 32896, 32896) gives L = 100 and a, b about 0. Alpha is always 1.
	Vector4d SegmentItem::color() const
	{
		std::vector<int> const lab = RecommendedDisplayCIELabValue.value();
		// Fewer than three values cannot be converted and raise a value_error that names the
		// element's tag.
		if (lab.size() < 3)
			throw value_error(RecommendedDisplayCIELabValue.tag(), "expected three values");
		double const l = static_cast<double>(lab[0]) * 100.0 / 65535.0;
		double const a = static_cast<double>(lab[1]) * 255.0 / 65535.0 - 128.0;
		double const b = static_cast<double>(lab[2]) * 255.0 / 65535.0 - 128.0;
		Vector3d const rgb = Math::LABtoRGB(Vector3d(l, a, b));
		return Vector4d(rgb[0], rgb[1], rgb[2], 1.0);
	}

	// Inverse of color(); the alpha channel is ignored. Example: L = 50 gives 50 * 65535 / 100 =
	// 32767.5, which rounds to 32768.
	void SegmentItem::setColor(Vector4d const& color)
	{
		Vector3d const lab = Math::RGBtoLAB(Vector3d(color[0], color[1], color[2]));
		// std::lround rounds halves away from zero.
		RecommendedDisplayCIELabValue.setValue({static_cast<int>(std::lround(lab[0] * 65535.0 / 100.0)),
		                                        static_cast<int>(std::lround((lab[1] + 128.0) * 65535.0 / 255.0)),
		                                        static_cast<int>(std::lround((lab[2] + 128.0) * 65535.0 / 255.0))});
	}

	// The private pixel value wins when valid; otherwise the segment number serves as the pixel
	// value.
	int SegmentItem::labelValue() const
	{
		return SegmentPixelValue.isValid() ? SegmentPixelValue.value() : SegmentNumber.value();
	}

	// ---- SegmentationStorageIOD ----

	SegmentationStorageIOD::SegmentationStorageIOD(DcmDataset& dataset, std::string const& /*sopClassUid*/)
		: EnhancedMultiFrameImageIOD(dataset, sopClassUidValue)
		, SegmentSequence(static_cast<DcmItem&>(dataset), DCM_SegmentSequence, ElementBase::Mandatory)
		, SegmentationType(static_cast<DcmItem&>(dataset), DCM_SegmentationType, ElementBase::Mandatory)
		, SegmentationFractionalType(static_cast<DcmItem&>(dataset), DCM_SegmentationFractionalType, ElementBase::Conditional)
		, SegmentsOverlap(static_cast<DcmItem&>(dataset), DCM_SegmentsOverlap, ElementBase::Conditional)
		, ContentLabel(static_cast<DcmItem&>(dataset), DCM_ContentLabel, ElementBase::Mandatory)
		, MaximumFractionalValue(static_cast<DcmItem&>(dataset), DCM_MaximumFractionalValue, ElementBase::Conditional)
	{
		SegmentationType.setValidator([](std::string const& v) { return v == "BINARY" || v == "FRACTIONAL"; });
		SegmentationFractionalType.setCondition([this] { return SegmentationType.value() == "FRACTIONAL"; });
		MaximumFractionalValue.setCondition([this] { return SegmentationType.value() == "FRACTIONAL"; });
		// Computed once at construction, so later edits to SegmentationType do not change how
		// frames are combined.
		m_fractional = SegmentationType.isValid() && SegmentationType.value() == "FRACTIONAL";
		// Errors raised inside sequence items are forwarded into this IOD's own error list.
		SegmentSequence.registerErrorHandler([this](Error const& error) { registerError(error); });
	}

	SegmentationStorageIOD::~SegmentationStorageIOD() = default;

	// Frames are kept in input order, each as a one-element group. Nothing is reordered or merged
	// here.
	std::vector<std::vector<FrameDescriptor>> SegmentationStorageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
	{
		std::vector<std::vector<FrameDescriptor>> groups;
		groups.reserve(frames.size());
		for (FrameDescriptor const& frame : frames)
			groups.push_back({frame});
		return groups;
	}

	// Reports Failed when pixel copy or conversion fails, otherwise Copied; no other outcome is
	// produced.
	FrameDataResult SegmentationStorageIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
	{
		if (!imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, frame.openFile, frame.decoded))
			return FrameDataResult::Failed;
		return FrameDataResult::Copied;
	}

	// Missing type and content label are written as empty strings; the fractional keys appear only
	// when valid.
	void SegmentationStorageIOD::writeMetadata(Properties& block) const
	{
		SegmentSequence.configuration(block.subProperties("segmentSequence", true));
		block.setParam("segmentationType", SegmentationType.value(std::string()));
		block.setParam("contentLabel", ContentLabel.value(std::string()));
		if (SegmentationFractionalType.isValid())
			block.setParam("segmentationFractionalType", SegmentationFractionalType.value());
		if (MaximumFractionalValue.isValid())
			block.setParam("maximumFractionalValue", MaximumFractionalValue.value(0));
	}

	// Returns one pixel value per segment item, in item order. Example: items whose values are 2,
	// 2 and 300 give [2, 0, 0] after the first pass; the second pass fills the zeros to give [2,
	// 1, 3].
	std::optional<std::vector<int>> SegmentationStorageIOD::labelMapValues() const
	{
		std::vector<int> values;
		values.reserve(SegmentSequence.size());
		// Indexed directly by pixel value, so values must stay below 256.
		std::array<bool, 256> used{};
		for (auto const& item : SegmentSequence)
		{
			int const value = item->labelValue();
			// A value an earlier item holds would merge two segments (two layers written together
			// keep the same pixel value): the later one takes a free value instead.
			bool const fits = value >= 1 && value <= maxLabelValue && !used[static_cast<std::size_t>(value)];
			values.push_back(fits ? value : 0);
			if (fits)
				used[static_cast<std::size_t>(value)] = true;
		}
		// Values outside 1..255 or taken take free ones in item order, so that no two segments share a value.
		int next = 1;
		for (int& value : values)
		{
			if (value != 0)
				continue;
			while (next <= maxLabelValue && used[static_cast<std::size_t>(next)])
				++next;
			// Every value from 1 to maxLabelValue is taken, so this segment cannot get a distinct
			// value.
			if (next > maxLabelValue)
				return std::nullopt;
			value = next;
			used[static_cast<std::size_t>(next)] = true;
		}
		return values;
	}

	std::optional<std::string> SegmentationStorageIOD::labelVolumeSizeProblem(int width, int height, double depth)
	{
		// Written as a negated comparison so that a NaN depth is also rejected, not only a depth
		// that is too large.
		if (!(depth <= static_cast<double>(maxLabelMapSlices)))
			return fmt::format("The segmentation frames span {:.0f} slices; at most {} are loaded", depth, maxLabelMapSlices);
		// Negative sizes count as zero. Example: 512 x 512 x 1000 gives 262,144,000 voxels, which
		// is compared with the limit.
		std::uint64_t const voxels = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0)) *
		                             static_cast<std::uint64_t>(std::max(depth, 0.0));
		if (voxels > maxLabelMapVoxels)
			return fmt::format("A label map of {} x {} x {:.0f} voxels exceeds the limit of {} voxels", width, height, depth,
			                   maxLabelMapVoxels);
		return std::nullopt;
	}

	std::string SegmentationStorageIOD::tooManySegmentsMessage() const
	{
		return fmt::format("The segmentation has {} segments; an 8-bit label map holds at most {} of them", SegmentSequence.size(),
		                   maxLabelValue);
	}

	// Returns false before touching labels if the segments cannot get distinct values. Otherwise
	// it clears labels 0..255, restores the default for background 0, and stores one config per
	// segment, keyed by its assigned pixel value.
	bool SegmentationStorageIOD::fillLabelConfigs(LabelDataComponent& labels, bool withCodes) const
	{
		std::optional<std::vector<int>> const values = labelMapValues();
		if (!values)
			return false;
		labels.removeLabels(0, 255);
		labels.setLabelConfig(0, LabelDataComponent::defaultLabelConfig(0));

		// One colour is generated per segment, which is enough even if no segment carries its own
		// colour.
		std::vector<Vector3d> const colors = Math::generateUniqueColors(static_cast<int>(SegmentSequence.size()), false);
		std::size_t nextColor = 0;
		for (std::size_t index = 0; index < SegmentSequence.size(); ++index)
		{
			SegmentItem const& item = SegmentSequence[index];
			int const value = (*values)[index];
			// Each segment value is registered with the overlap encoder as combined with
			// background 0, when an encoder exists.
			if (LabelOverlapEncoder* encoder = labels.overlapEncoder())
				encoder->addLabel(0, value);

			LabelConfig config;
			config.visible = true;
			config.visibleIn3d = true;
			config.name = item.SegmentLabel.value();
			if (item.RecommendedDisplayCIELabValue.isValid())
				config.color = item.color();
			else
			{
				// Only segments without a colour of their own use up generated colours.
				Vector3d const rgb = colors[nextColor++];
				config.color = Vector4d(rgb[0], rgb[1], rgb[2], 1.0);
			}
			if (item.SegmentAlgorithmName.isValid())
				config.segmentationAlgorithmName = item.SegmentAlgorithmName.value();
			if (item.SegmentAlgorithmType.isValid())
				config.segmentationAlgorithmType = algorithmTypeCode(item.SegmentAlgorithmType.value());

			auto const& category = item.SegmentedPropertyCategoryCodeSequence;
			auto const& type = item.SegmentedPropertyTypeCodeSequence;
			// Codes are copied only when asked for, and only when the first category and first
			// type items both use the SCT scheme.
			if (withCodes && !category.empty() && !type.empty() &&
			    category[0].CodingSchemeDesignator.value(std::string()) == "SCT" &&
			    type[0].CodingSchemeDesignator.value(std::string()) == "SCT")
			{
				config.categoryCodeValue = category[0].CodeValue.value(std::string());
				config.categoryCodeMeaning = category[0].CodeMeaning.value(std::string());
				config.typeCodeValue = type[0].CodeValue.value(std::string());
				config.typeCodeMeaning = type[0].CodeMeaning.value(std::string());
				// 261665006 is SNOMED CT's "Unknown": no code says as much.
				if (config.categoryCodeValue == "261665006")
				{
					config.categoryCodeValue.clear();
					config.categoryCodeMeaning.clear();
				}
				if (config.typeCodeValue == "261665006")
				{
					config.typeCodeValue.clear();
					config.typeCodeMeaning.clear();
				}
			}
			// The segment's identity goes back into the DICOM object on export.
			config.segmentNumber = item.SegmentNumber.value(0);
			// Tracking identity is kept only when both ID and UID are valid, matching the pairing
			// rule on SegmentItem.
			if (item.TrackingID.isValid() && item.TrackingUID.isValid())
			{
				config.trackingId = item.TrackingID.value();
				config.trackingUid = item.TrackingUID.value();
			}
			labels.setLabelConfig(value, config);
		}
		return true;
	}

	void SegmentationStorageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
	{
		// Only the first slice of the first image triggers this, so the metadata block and the
		// combine step run once per set.
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return;
		EnhancedMultiFrameImageIOD::loadFrameProperties(frame, set);

		Properties* block = set.properties()->subProperties(metadataBlockName, true);
		SegmentSequence.configuration(block->subProperties("segmentSequence", true));
		// Unlike writeMetadata, these reads pass no fallback value.
		block->setParam("segmentationType", SegmentationType.value());
		block->setParam("contentLabel", ContentLabel.value());
		if (SegmentationFractionalType.isValid())
			block->setParam("segmentationFractionalType", SegmentationFractionalType.value());
		if (MaximumFractionalValue.isValid())
			block->setParam("maximumFractionalValue", MaximumFractionalValue.value(0));

		// Failures inside the combine step have already been registered; this turns them into an
		// exception.
		if (!combineSegmentsAndSlices(set))
			throw std::runtime_error("Unable to combine segmentation bitfields");
		set.setModality(Data::LABEL);
	}

	// Merges all frame images into a single UByte volume. It checks slice counts and geometry,
	// groups frames by pixel value, finds or estimates slice spacing, places each frame by its
	// distance along the slice normal, then replaces the set's images with the volume. Every
	// failure returns false; most also register an error.
	bool SegmentationStorageIOD::combineSegmentsAndSlices(SharedImageSet& set)
	{
		int const imageCount = set.size();
		std::size_t const itemCount = PerFrameFunctionalGroupsSequence.size();

		// For binary data, the total slice count of all images must equal the number of per-frame
		// items.
		if (!m_fractional)
		{
			std::size_t slices = 0;
			for (int i = 0; i < imageCount; ++i)
				slices += static_cast<std::size_t>(set.get(i)->descriptor().slices);
			if (slices != itemCount)
			{
				registerError(Error::InvalidValue, Error::Failure, "Number of segments does not match provided bitplanes");
				return false;
			}
		}

		for (int i = 1; i < imageCount; ++i)
		{
			ImageDescriptor const first = set.get(0)->descriptor();
			ImageDescriptor const other = set.get(i)->descriptor();
			Matrix4d const a = set.matrix(0);
			Matrix4d const b = set.matrix(i);
			// Every image must match image 0 in size, spacing, rotation and in-plane (x, y)
			// translation, and must be single-channel UByte. Z translation may differ, since
			// frames sit at different depths. A relative squared tolerance of 1e-24 means a
			// relative difference of 1e-12.
			bool const same = other.width == first.width && other.height == first.height &&
			                  nearlyEqual(other.spacing(), first.spacing(), 1e-24) &&
			                  nearlyEqual(Eigen::Matrix3d(b.block<3, 3>(0, 0)), Eigen::Matrix3d(a.block<3, 3>(0, 0)), 1e-18) &&
			                  nearlyEqual(Eigen::Vector2d(b.block<2, 1>(0, 3)), Eigen::Vector2d(a.block<2, 1>(0, 3)), 1e-18) &&
			                  other.pixelType == ImageDescriptor::UByte && other.channels == 1;
			if (!same)
			{
				registerError(Error::Unexpected, Error::Failure, "Unable to create label volumes from individual segment slices");
				return false;
			}
		}

		if (itemCount < static_cast<std::size_t>(imageCount))
		{
			registerError(Error::InvalidValue, Error::Failure,
			              "Invalid file, perFrameSequence shorter than number of frames (" + std::to_string(itemCount) + " vs " +
			                  std::to_string(imageCount));
			return false;
		}

		std::optional<std::vector<int>> const values = labelMapValues();
		if (!values)
		{
			registerError(Error::UnsupportedValue, Error::Failure, tooManySegmentsMessage());
			return false;
		}
		// Maps each pixel value to the indices of the frames that carry it. Fractional data puts
		// every frame under key 0.
		std::map<int, std::vector<int>> groups;
		// Frames count as identified only if every one has exactly one segment identification
		// item.
		bool identified = true;
		for (int i = 0; i < imageCount; ++i)
			identified = identified && PerFrameFunctionalGroupsSequence[static_cast<std::size_t>(i)].SegmentIdentificationSequence.size() == 1;
		for (int i = 0; i < imageCount; ++i)
		{
			if (m_fractional)
				groups[0].push_back(i);
			else if (identified)
			{
				int const referenced =
				    PerFrameFunctionalGroupsSequence[static_cast<std::size_t>(i)].SegmentIdentificationSequence[0].ReferencedSegmentNumber.value();
				auto const match = std::find_if(SegmentSequence.begin(), SegmentSequence.end(),
				                                [&](auto const& item) { return item->SegmentNumber.value() == referenced; });
				if (match == SegmentSequence.end())
				{
					registerError(Error::InvalidValue, Error::Failure, "ReferencedSegmentNumber does not match any SegmentItem");
					return false;
				}
				// The matching item's position indexes the labelMapValues result, so the key is
				// the assigned pixel value, not the referenced segment number.
				groups[(*values)[static_cast<std::size_t>(match - SegmentSequence.begin())]].push_back(i);
			}
			else if (SegmentSequence.size() == 1)
				groups[1].push_back(i);
			else
			{
				registerError(Error::MissingElement, Error::Failure,
				              "referencedSegmentNumber tag is missing, file is invalid and cannot be restored");
				return false;
			}
		}

		// SpacingBetweenSlices takes priority, then SliceThickness; zero means neither is valid
		// and spacing is estimated below.
		double spacing = 0.0;
		if (SpacingBetweenSlices.isValid())
			spacing = SpacingBetweenSlices.value();
		else if (SliceThickness.isValid())
			spacing = SliceThickness.value();

		// The image returned for index -1 supplies the reference geometry. A null result returns
		// false without registering an error.
		SharedImage const* current = set.get(-1);
		if (!current)
			return false;
		Vector3d const p0 = current->pixelToWorld(Vector3d(0, 0, 0));
		Vector3d const p1 = current->pixelToWorld(Vector3d(0, 0, 1));
		// Unit slice normal taken from one pixel step in z. It is left unnormalised only if that
		// step has zero length.
		Vector3d n = p1 - p0;
		if (n.norm() > 0.0)
			n.normalize();
		// Signed distance of an image's first slice from the reference point p1, measured along
		// the normal.
		auto firstSlice = [&](int i) { return n.dot(set.get(i)->pixelToWorld(Vector3d(0, 0, 0)) - p1); };
		auto lastSlice = [&](int i) {
			SharedImage const* image = set.get(i);
			return n.dot(image->pixelToWorld(Vector3d(0, 0, image->descriptor().slices - 1)) - p1);
		};
		double zmin = 0.0;
		double zmax = 0.0;
		for (int i = 0; i < imageCount; ++i)
		{
			zmin = i == 0 ? firstSlice(i) : std::min(zmin, firstSlice(i));
			zmax = i == 0 ? lastSlice(i) : std::max(zmax, lastSlice(i));
		}

		// Each group with at least two frames gives span / (frames - 1). Example: frames at 0, 2.5
		// and 5 give 5 / 2 = 2.5. Estimates are averaged over groups, with 1.0 as the fallback.
		if (spacing == 0.0)
		{
			double sum = 0.0;
			int estimates = 0;
			for (auto const& [label, images] : groups)
			{
				if (images.size() < 2)
					continue;
				double low = firstSlice(images.front());
				double high = lastSlice(images.front());
				for (int i : images)
				{
					low = std::min(low, firstSlice(i));
					high = std::max(high, lastSlice(i));
				}
				sum += (high - low) / static_cast<double>(images.size() - 1);
				++estimates;
			}
			if (estimates > 0)
				spacing = sum / estimates;
			if (spacing == 0.0)
				spacing = 1.0;
		}

		ImageDescriptor descriptor = current->descriptor();
		// Example: zmin -2.5, zmax 5 and spacing 2.5 give 1 + round(3) = 4 slices.
		double const depth = 1.0 + std::round((zmax - zmin) / spacing);
		if (std::optional<std::string> const problem = labelVolumeSizeProblem(descriptor.width, descriptor.height, depth))
		{
			registerError(Error::UnsupportedValue, Error::Failure, *problem);
			return false;
		}
		descriptor.slices = static_cast<int>(depth);
		// Only the z spacing is replaced; in-plane spacing and the metric flag stay as they were.
		descriptor.setSpacing(Vector3d(descriptor.spacing()[0], descriptor.spacing()[1], spacing), descriptor.isMetric());
		auto volume = std::make_unique<TypedImage<unsigned char>>(descriptor);

		auto* labels = set.components().getOrCreate<LabelDataComponent>();
		// Binary segments may overlap, so an encoder that combines several labels into one pixel
		// value is installed first.
		if (!m_fractional)
			labels->setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
		fillLabelConfigs(*labels, false);    // cannot run out of values: checked above
		LabelOverlapEncoder* encoder = labels->overlapEncoder();

		std::size_t const sliceSize = static_cast<std::size_t>(descriptor.width) * static_cast<std::size_t>(descriptor.height);
		std::size_t const volumeSize = descriptor.pixelCount();
		unsigned char* voxels = volume->pointer();
		for (auto const& [label, images] : groups)
		{
			// Wraps the value into 0..255; for example -1 becomes 255 and 256 becomes 0.
			int const code = ((label % 256) + 256) % 256;
			for (int i : images)
			{
				MemImage const* source = set.mem(i);
				// Frames with no memory image or no bytes are skipped.
				std::size_t const size = source ? source->descriptor().byteSize() : 0;
				if (size == 0)
					continue;
				// Slice index from the frame's depth. Frames before the volume are dropped, and
				// the loop bound clips writes past its end.
				long const z = std::lround((firstSlice(i) - zmin) / spacing);
				if (z < 0)
					continue;
				std::size_t const offset = static_cast<std::size_t>(z) * sliceSize;
				auto const* bytes = static_cast<unsigned char const*>(source->data());
				for (std::size_t j = 0; j < size && offset + j < volumeSize; ++j)
				{
					// Zero source bytes never overwrite a voxel, so background cannot erase an
					// earlier segment.
					if (!bytes[j])
						continue;
					unsigned char& voxel = voxels[offset + j];
					if (m_fractional)
					{
						// In fractional data each voxel may get a nonzero probability from only
						// one frame.
						if (voxel)
						{
							registerError(Error::InvalidValue, Error::Failure,
							              "Corrupt file, tried to assign multiple probability values to the same voxel.");
							return false;
						}
						voxel = bytes[j];
						continue;
					}
					// The encoder merges the voxel's existing value with this segment's code into
					// one pixel value. A result of 0 aborts the merge without registering an
					// error.
					int const combined = encoder->addLabel(voxel, code);
					if (combined == 0)
						return false;
					voxel = static_cast<unsigned char>(combined);
				}
			}
		}

		// The host's matrices map image to world: the volume's centre goes to the middle of the
		// stack along the normal.
		Matrix4d matrix = current->matrix();
		Vector3d const centre = matrix.block<3, 1>(0, 3);
		// Only the component along n changes: the new translation t satisfies n·t = n·p1 + (zmin +
		// zmax) / 2, and its components across n are kept.
		matrix.block<3, 1>(0, 3) = centre + n * (n.dot(p1) + (zmin + zmax) / 2.0 - n.dot(centre));

		// If no voxel ended up holding two segments, the encoder is removed and pixel values map
		// directly to labels.
		if (encoder && !encoder->containsOverlaps())
			labels->setOverlapEncoder(nullptr);

		// The per-frame images are discarded; the set then holds only the merged volume and its
		// corrected matrix.
		set.clear();
		set.add(std::make_unique<SharedImage>(std::move(volume)));
		set.setMatrix(matrix);
		return true;
	}

	// Returns one binary mask per label found in a UByte label image, or an empty list for any
	// other pixel type. Labels with no config get placeholder configs first. The masks are then
	// built in parallel, each cropped to the slices its label occupies when m_crop is set.
	std::vector<SegmentationStorageIOD::Segment> SegmentationStorageIOD::splitIntoSegments(SharedImage const& labelImage,
	                                                                                       LabelDataComponent& labels) const
	{
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(labelImage.mem());
		if (!image)
			return {};
		ImageDescriptor const& descriptor = image->descriptor();
		std::size_t const valueCount = descriptor.valueCount();
		std::array<bool, 256> present{};
		for (std::size_t i = 0; i < valueCount; ++i)
			present[image->value(i)] = true;

		std::vector<int> labelList;
		LabelOverlapEncoder const* encoder = labels.overlapEncoder();
		if (encoder)
			labelList = encoder->labelValues();
		else
			for (int v = 1; v < 256; ++v)
				if (present[static_cast<std::size_t>(v)])
					labelList.push_back(v);

		// Placeholder names are numbered from 0 in label order, for example "Unknown 0" and
		// "Unknown 1".
		int unnamed = 0;
		for (int label : labelList)
			if (!labels.labelConfig(label))
			{
				LabelConfig config;
				config.name = "Unknown " + std::to_string(unnamed++);
				config.color = Vector4d(0.1, 0.0, 0.1, 1.0);
				config.segmentationAlgorithmName = "Auto generated from unknown pixel data";
				config.visible = true;
				config.visibleIn3d = true;
				labels.setLabelConfig(label, config);
			}

		// Which pixel values hold each label, decided before the threads start.
		std::vector<std::array<bool, 256>> members(labelList.size());
		for (std::size_t i = 0; i < labelList.size(); ++i)
		{
			members[i].fill(false);
			if (encoder)
			{
				// With an encoder, one label can appear in several combined pixel values; each
				// such value counts as part of the label.
				for (int v : encoder->pixelValuesContainingLabel(labelList[i]))
					if (v >= 0 && v < 256)
						members[i][static_cast<std::size_t>(v)] = true;
			}
			else if (labelList[i] >= 0 && labelList[i] < 256)
				members[i][static_cast<std::size_t>(labelList[i])] = true;
		}

		std::vector<Segment> segments(labelList.size());
		Matrix4d const imageMatrix = labelImage.matrix();
		int const slices = descriptor.slices;
		// Values per slice. The slice count is clamped to at least 1 so the division cannot be by
		// zero.
		std::size_t const sliceValues = valueCount / static_cast<std::size_t>(std::max(slices, 1));
		long const count = static_cast<long>(labelList.size());
#pragma omp parallel for schedule(static)
		// Each iteration writes only its own Segment and reads the shared image and membership
		// tables, so the iterations share no mutable state.
		for (long i = 0; i < count; ++i)
		{
			auto const& member = members[static_cast<std::size_t>(i)];
			Segment& segment = segments[static_cast<std::size_t>(i)];
			segment.label = static_cast<unsigned char>(labelList[static_cast<std::size_t>(i)]);
			auto mask = std::make_shared<TypedImage<unsigned char>>(descriptor);
			int first = -1;
			int last = -1;
			for (std::size_t v = 0; v < valueCount; ++v)
			{
				bool const inside = member[image->value(v)];
				mask->setValue(v, inside ? 1 : 0);
				if (inside)
				{
					// Slice index recovered from the flat value index.
					int const z = static_cast<int>(v / sliceValues);
					first = first < 0 ? z : std::min(first, z);
					last = std::max(last, z);
				}
			}
			// A label that is absent (first < 0) keeps a full-size, all-zero mask with the image's
			// own matrix.
			if (m_crop && first >= 0)
			{
				ImageDescriptor cropped = descriptor;
				cropped.slices = last - first + 1;
				auto croppedMask = std::make_shared<TypedImage<unsigned char>>(cropped);
				// Copies the contiguous run of whole slices from first to last, one byte per
				// value.
				std::memcpy(croppedMask->pointer(), mask->pointer() + static_cast<std::size_t>(first) * sliceValues,
				            static_cast<std::size_t>(cropped.slices) * sliceValues);
				Matrix4d shift = Matrix4d::Identity();
				shift(2, 3) = first;
				// Voxel p of the crop is voxel p + (0, 0, first) of the full image.
				segment.matrix = imageMatrix * image->pixelToImageMatrix() * shift * croppedMask->pixelToImageMatrix().inverse();
				segment.mask = std::move(croppedMask);
			}
			else
			{
				segment.matrix = imageMatrix;
				segment.mask = std::move(mask);
			}
		}
		return segments;
	}
}
