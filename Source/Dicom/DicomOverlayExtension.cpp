/*
 * Reads the overlay groups of a DICOM dataset and turns each overlay frame into a 0/1 bitmap that
 * is stored in a component on the image set. For every loaded frame, OverlayExtension::load builds
 * a fresh OverlayPlane over a plain module list of the frame's dataset. The plane's constructor
 * walks the dataset once, keeps each complete group as an Overlay and notes the groups that are
 * only partly there as unusable. Problems that concern the whole dataset are reported with image
 * frame 0. For each frame, every overlay maps the image frame to its own frame, unpacks that
 * frame's bits in place from Overlay Data, and appends the bitmap with its origin and type to the
 * set's OverlayDataComponent. The component keeps parallel lists of bitmaps, origins, types and
 * (image, frame) keys, plus a map from each key to its bitmap indices.
 */
#include <Dicom/DicomOverlayExtension.h>

#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLog.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

namespace Tessaron::Dicom
{
	namespace
	{
		// Indexes the inner array of tagTable. RowsTag to DataTag are the five mandatory elements,
		// and reportUnusable walks exactly that range against its names table, so their order must
		// stay in step with both.
		enum OverlayTag
		{
			RowsTag,
			ColumnsTag,
			TypeTag,
			OriginTag,
			DataTag,
			FramesTag,
			FrameOriginTag
		};

		using TagTable = std::array<std::array<DcmTag, 7>, OverlayPlane::maxOverlays>;

		/// The tags of the sixteen overlay groups, built once (thread-safe) on first use.
		TagTable const& tagTable()
		{
			static TagTable const table = [] {
				TagTable t;
				for (int i = 0; i < OverlayPlane::maxOverlays; ++i)
				{
					// Only even groups: i = 0 gives 0x6000, and i = 15 gives 0x601E.
					auto const group = static_cast<Uint16>(0x6000 + 2 * i);
					// The element numbers are in OverlayTag order: rows, columns, type, origin,
					// data, frames in overlay, image frame origin.
					t[static_cast<std::size_t>(i)] = {DcmTag(group, 0x0010), DcmTag(group, 0x0011), DcmTag(group, 0x0040),
					                                  DcmTag(group, 0x0050), DcmTag(group, 0x3000), DcmTag(group, 0x0015),
					                                  DcmTag(group, 0x0051)};
				}
				return t;
			}();
			return table;
		}

		DcmTag const& tagOf(int index, OverlayTag which)
		{
			// at() throws std::out_of_range for an index outside 0..15, which is how the Overlay
			// constructor rejects a bad index.
			return tagTable().at(static_cast<std::size_t>(index))[which];
		}

		/// The overlay groups (by index) that hold any attribute of `item`, in one walk of its
		/// attributes: most datasets have none, and asking for each attribute of each group would
		/// search the dataset a hundred times.
		std::bitset<OverlayPlane::maxOverlays> groupsPresent(DcmItem& item)
		{
			std::bitset<OverlayPlane::maxOverlays> present;
			// From the end: the overlay groups come just before the pixel data.
			for (DcmElement* element : ElementBase::elementsFrom(item, DcmTagKey(0x6000, 0x0000)))
			{
				unsigned const group = element->getGTag();
				// Computed before the range test. For a group below 0x6000 the unsigned
				// subtraction wraps to a huge value, but the group test rejects it first. 0x6001
				// gives index 0 yet fails the even test, and 0x6020 gives 16, which is beyond the
				// bitset.
				unsigned const index = (group - 0x6000u) / 2;
				if (group >= 0x6000u && group % 2 == 0 && index < present.size())
					present.set(index);
			}
			return present;
		}

		/// How messages name overlay group `index` of `source` (the file; empty: not named).
		std::string groupName(std::string const& source, int index)
		{
			char groupText[8];
			// "%04X" prints the group in four hex digits, e.g. index 15 gives "601E". The buffer
			// of 8 holds these and the terminator.
			std::snprintf(groupText, sizeof groupText, "%04X", static_cast<unsigned>(0x6000 + 2 * index));
			return (source.empty() ? std::string() : source + ": ") + "overlay group " + groupText;
		}
	}

	// ---------------------------------------------------------------------------------------------
	// OverlayPlane::Overlay

	OverlayPlane::Overlay::Overlay(OverlayPlane& plane, int index)
	    : m_plane(plane)
	    , m_index(index)
	    , OverlayRows(*this, tagOf(index, RowsTag), ElementBase::Mandatory)
	    , OverlayColumns(*this, tagOf(index, ColumnsTag), ElementBase::Mandatory)
	    , OverlayType(*this, tagOf(index, TypeTag), ElementBase::Mandatory)
	    , OverlayOrigin(*this, tagOf(index, OriginTag), ElementBase::Mandatory)
	    , OverlayData(*this, tagOf(index, DataTag), ElementBase::Mandatory)
	    , NumberOfFramesInOverlay(*this, tagOf(index, FramesTag), ElementBase::Conditional)
	    , ImageFrameOrigin(*this, tagOf(index, FrameOriginTag), ElementBase::Conditional)
	{
		// Zero and negative values fail validation, so isValid() is false and every caller treats
		// them as absent.
		auto const positive = [](int const& v) { return v > 0; };
		OverlayRows.setValidator(positive);
		OverlayColumns.setValidator(positive);
		NumberOfFramesInOverlay.setValidator(positive);
		ImageFrameOrigin.setValidator(positive);
		// load() reads values[0] and values[1], so an origin with fewer than two values must not
		// pass.
		OverlayOrigin.setValidator([](std::vector<int> const& v) { return v.size() >= 2; });
	}

	OverlayPlane::Overlay::~Overlay() = default;

	DcmItem& OverlayPlane::Overlay::dataset() const { return m_plane.dataset(); }

	bool OverlayPlane::Overlay::exists() const
	{
		// Only the mandatory five count; a group without Number of Frames or Image Frame Origin
		// still exists.
		for (ElementBase const* element : elements())
			if (element->isMandatory() && !element->exists())
				return false;
		return true;
	}

	Uint16 const* OverlayPlane::Overlay::words(std::uint64_t& count) const
	{
		// Read in place: a copy per decoded frame would make decoding all frames quadratic.
		count = 0;
		DcmElement* element = nullptr;
		// OFFalse keeps the search at the top level of the dataset, not inside sequences.
		if (dataset().findAndGetElement(tagOf(m_index, DataTag), element, OFFalse).bad() || !element)
			return nullptr;
		Uint16* values = nullptr;
		if (element->getUint16Array(values).bad())
			return nullptr;
		// The byte length gives the word count, e.g. 1024 bytes give 512 words.
		count = values ? element->getLength() / sizeof(Uint16) : 0;
		// A readable but empty element returns a pointer to a static zero with count 0, so null
		// keeps meaning unreadable only.
		static Uint16 const none = 0;
		return values ? values : &none;
	}

	std::uint64_t OverlayPlane::Overlay::framesHeld() const
	{
		if (!OverlayColumns.isValid() || !OverlayRows.isValid())
			return 0;
		std::uint64_t count = 0;
		if (!words(count))
			return 0;
		std::uint64_t const bits = static_cast<std::uint64_t>(OverlayColumns.value()) * static_cast<std::uint64_t>(OverlayRows.value());
		// Integer division drops a partial frame. For example, 512 x 512 gives 262144 bits per
		// frame, and 32768 words give 524288 bits, so 2 frames. bits is never 0 here because both
		// sizes passed the positive check.
		return count * 16 / bits;
	}

	// Converts the 1-based origin to 0-based: Image Frame Origin 3 makes image frame 2 the first.
	int OverlayPlane::Overlay::firstImageFrame() const { return ImageFrameOrigin.isValid() ? ImageFrameOrigin.value() - 1 : 0; }

	int OverlayPlane::Overlay::frameCount() const
	{
		if (NumberOfFramesInOverlay.isValid())
			return NumberOfFramesInOverlay.value();
		// Without a count the data decide, up to the image frames from the origin on; one frame is
		// always tried, so that a single frame with too little data is reported.
		std::int64_t const imageFrames = std::max<std::int64_t>(std::int64_t(m_plane.NumberOfFrames.value(1)) - firstImageFrame(), 1);
		// Capped before the narrowing cast so that a huge word count still fits in an int.
		std::int64_t const held = static_cast<std::int64_t>(std::min<std::uint64_t>(framesHeld(), INT32_MAX));
		// Example: held 20 is cut to 8. Held 0 becomes 1, so frame 0 is still tried and its short
		// data is reported.
		return static_cast<int>(std::clamp<std::int64_t>(held, 1, imageFrames));
	}

	int OverlayPlane::Overlay::overlayFrameOf(int imageFrame) const
	{
		std::int64_t const frame = std::int64_t(imageFrame) - firstImageFrame();
		// Example: with first image frame 2 and 8 overlay frames, image frame 2 gives 0, image
		// frame 9 gives 7, and image frames 1 and 10 give -1.
		return frame >= 0 && frame < frameCount() ? static_cast<int>(frame) : -1;
	}

	std::unique_ptr<MemImage> OverlayPlane::Overlay::convertToImage(int frame) const
	{
		if (frame < 0 || !OverlayColumns.isValid() || !OverlayRows.isValid())
			return nullptr;
		std::uint64_t count = 0;
		Uint16 const* data = words(count);
		if (!data)
			return nullptr;
		int const columns = OverlayColumns.value();
		int const rows = OverlayRows.value();

		// Counted in 64 bits: the attributes may claim more than memory or the data can hold.
		std::uint64_t const bits = static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(rows);
		std::uint64_t const start = bits * static_cast<std::uint64_t>(frame);
		// Rounds up to whole words. For example, a 10 x 10 frame 1 starts at bit 100 and ends
		// before bit 200, so it needs (200 + 15) / 16 = 13 words.
		if ((start + bits + 15) / 16 > count)
		{
			std::string const message = "Not enough overlay data";
			m_plane.registerError(Error::InvalidValue, Error::Warning,
			                      m_plane.source.empty() ? message : m_plane.source + ": " + message, tagOf(m_index, DataTag));
			return nullptr;
		}

		auto image = std::make_unique<TypedImage<unsigned char>>(columns, rows, 1, 1);
		unsigned char* pixels = image->pointer();
		for (std::uint64_t p = 0; p < bits; ++p)
		{
			std::uint64_t const bit = start + p;
			// Bit n of the packed stream sits in word n / 16 at bit n % 16, least significant
			// first. Pixel p takes bit start + p, so pixels follow the packed order.
			pixels[p] = static_cast<unsigned char>((data[bit / 16] >> (bit % 16)) & 1u);
		}
		return image;
	}

	// ---------------------------------------------------------------------------------------------
	// OverlayPlane

	OverlayPlane::OverlayPlane(ModuleList& list)
	    : Module(list, Module::Optional)
	{
		// Groups that the single walk did not see are skipped without building an Overlay at all.
		std::bitset<maxOverlays> const present = groupsPresent(dataset());
		for (int i = 0; i < maxOverlays; ++i)
		{
			if (!present.test(static_cast<std::size_t>(i)))
				continue;
			auto overlay = std::make_unique<Overlay>(*this, i);
			// Incomplete groups go to `unusable` only when they hold one of the listed overlay
			// attributes. A group holding only other elements lands in neither list and is never
			// reported.
			if (overlay->exists())
				overlays.push_back(std::move(overlay));
			else if (hasOverlayAttributes(i))
				unusable.push_back(i);
		}
	}

	bool OverlayPlane::hasOverlayAttributes(int index) const
	{
		auto const group = static_cast<Uint16>(0x6000 + 2 * index);
		DcmItem& item = dataset();
		// Besides the five mandatory elements, this also looks for Overlay Bits Allocated (0100)
		// and Overlay Bit Position (0102), so a group that declares only the retired embedding is
		// reported too.
		for (Uint16 element : {Uint16(0x0010), Uint16(0x0011), Uint16(0x0040), Uint16(0x0050), Uint16(0x0100), Uint16(0x0102),
		                       Uint16(0x3000)})
			if (item.tagExists(DcmTagKey(group, element), OFFalse))
				return true;
		return false;
	}

	void OverlayPlane::reportUnusable() const
	{
		// Indexed by OverlayTag, so the order must match RowsTag through DataTag.
		static char const* const names[] = {"Overlay Rows", "Overlay Columns", "Overlay Type", "Overlay Origin", "Overlay Data"};
		DcmItem& item = dataset();
		for (int index : unusable)
		{
			auto const group = static_cast<Uint16>(0x6000 + 2 * index);
			std::string const name = groupName(source, index);

			// A separate overlay declares Overlay Bits Allocated 1 and Bit Position 0; the retired
			// embedding took a bit of the pixel cells, so it declares more bits or a later position.
			Uint16 bitsAllocated = 1;
			Uint16 bitPosition = 0;
			item.findAndGetUint16(DcmTagKey(group, 0x0100), bitsAllocated, 0, OFFalse);
			item.findAndGetUint16(DcmTagKey(group, 0x0102), bitPosition, 0, OFFalse);
			bool const hasData = item.tagExists(tagOf(index, DataTag), OFFalse);
			// An absent or unreadable Bits Allocated or Bit Position never exceeds 1 or 0, so only
			// a declared larger value, together with missing Overlay Data, counts as embedded.
			bool const embedded = !hasData && (bitsAllocated > 1 || bitPosition > 0);
			if (embedded)
			{
				Uint16 rows = 0;
				Uint16 columns = 0;
				Uint16 imageRows = 0;
				Uint16 imageColumns = 0;
				// All four reads must succeed, and the chain stops at the first failure. Without
				// all sizes the message falls back to the generic "not read" one.
				bool const sized = item.findAndGetUint16(tagOf(index, RowsTag), rows, 0, OFFalse).good() &&
				                   item.findAndGetUint16(tagOf(index, ColumnsTag), columns, 0, OFFalse).good() &&
				                   item.findAndGetUint16(DCM_Rows, imageRows, 0, OFFalse).good() &&
				                   item.findAndGetUint16(DCM_Columns, imageColumns, 0, OFFalse).good();
				// Example: a 256 x 256 overlay on a 512 x 512 image gives the InvalidValue
				// warning, attached to the Overlay Rows tag.
				if (sized && (rows != imageRows || columns != imageColumns))
					registerError(Error::InvalidValue, Error::Warning,
					              name + " is embedded in the Pixel Data (retired) and its Overlay Rows/Columns " + std::to_string(rows) +
					                  " x " + std::to_string(columns) + " differ from the image's " + std::to_string(imageRows) +
					                  " x " + std::to_string(imageColumns) + "; not loaded",
					              tagOf(index, RowsTag));
				else
					registerError(Error::UnsupportedValue, Error::Warning,
					              name + " is embedded in the Pixel Data (retired, not read) and has no Overlay Data; not loaded",
					              tagOf(index, DataTag));
				// Embedded groups are not also reported for their missing elements.
				continue;
			}

			std::string missing;
			TagProxy first;
			// Collects every missing mandatory element in enum order, e.g. "lacks Overlay Type …,
			// Overlay Data …", and attaches the record to the first missing tag.
			for (int which = RowsTag; which <= DataTag; ++which)
			{
				DcmTag const& tag = tagOf(index, static_cast<OverlayTag>(which));
				if (item.tagExists(tag, OFFalse))
					continue;
				if (missing.empty())
					first = tag;
				missing += (missing.empty() ? "" : ", ") + std::string(names[which]) + " " + TagProxy(tag).toString();
			}
			// When tagExists finds all five, nothing is said here, even though the Overlay itself
			// did not count as existing.
			if (missing.empty())
				continue;
			registerError(Error::MissingElement, Error::Warning, name + " lacks " + missing + "; not loaded", first);
		}
	}

	void OverlayPlane::reportShortData() const
	{
		for (auto const& overlay : overlays)
		{
			// Without a declared count the frame count is derived from the data, so only a
			// declared count can exceed it.
			if (!overlay->NumberOfFramesInOverlay.isValid())
				continue;
			std::uint64_t const declared = static_cast<std::uint64_t>(overlay->NumberOfFramesInOverlay.value());
			std::uint64_t const held = overlay->framesHeld();
			if (held >= declared)
				continue;
			// Held 0 gives "not loaded", 1 gives "only its first frame is loaded", and 3 gives
			// "only its first 3 frames are loaded".
			std::string const consequence = held == 0   ? "not loaded"
			                                : held == 1 ? "only its first frame is loaded"
			                                            : "only its first " + std::to_string(held) + " frames are loaded";
			registerError(Error::InvalidValue, Error::Warning,
			              groupName(source, overlay->index()) + " declares " + std::to_string(declared) +
			                  " frames in Number of Frames in Overlay " + TagProxy(tagOf(overlay->index(), FramesTag)).toString() +
			                  ", but its Overlay Data hold " + std::to_string(held) + "; " + consequence,
			              tagOf(overlay->index(), FramesTag));
		}
	}

	OverlayPlane::~OverlayPlane() = default;

	void OverlayPlane::load(SharedImageSet& set, int imageFrame, int imageIndex, int frame) const
	{
		// Returns before any reporting, so a plane without overlays records nothing here.
		if (overlays.empty())
			return;
		// What is wrong with the module is the same for every frame: told with the first one.
		if (imageFrame == 0)
		{
			// Both calls run only with image frame 0, so each problem is recorded once per dataset
			// rather than once per frame.
			checkErrors(false);
			reportShortData();
		}
		logStream(Log::Debug, "DICOM", "Loading ", overlays.size(), " overlay(s)");

		OverlayDataComponent* component = set.components().get<OverlayDataComponent>();
		for (auto const& overlay : overlays)
		{
			int const overlayFrame = overlay->overlayFrameOf(imageFrame);
			if (overlayFrame < 0)
				continue;
			// Frames follow each other in the data: only the first that does not fit is reported,
			// unless a declared count has told it already.
			std::uint64_t const held = overlay->framesHeld();
			// Frames past the held count were already covered by an earlier report, so they are
			// skipped. The first one that does not fit goes on to convertToImage, which warns,
			// unless a declared count was already reported by reportShortData. Example: held 3 and
			// declared 5 silently skip frames 3 and 4. Without a count and with held 0, frame 0
			// reaches convertToImage and warns.
			if (static_cast<std::uint64_t>(overlayFrame) > held ||
			    (static_cast<std::uint64_t>(overlayFrame) == held && overlay->NumberOfFramesInOverlay.isValid()))
				continue;
			std::unique_ptr<MemImage> bitmap = overlay->convertToImage(overlayFrame);
			if (!bitmap)
				continue;
			// Row and column are 1-based as in the dataset; (1, 1) stands in when the origin is
			// absent or fails validation.
			Eigen::Vector2i origin(1, 1);
			if (overlay->OverlayOrigin.isValid())
			{
				std::vector<int> const values = overlay->OverlayOrigin.value();
				origin = Eigen::Vector2i(values[0], values[1]);
			}
			// Created only when the first bitmap arrives, so a set whose overlays yield no bitmap
			// gains no component.
			if (!component)
				component = set.components().add(std::make_unique<OverlayDataComponent>());
			// The key is the set's image index and the slice passed by the caller, so several
			// groups that decode for one slice share a key.
			component->addOverlay(std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(bitmap))), origin,
			                      overlay->OverlayType.value(std::string()), imageIndex, frame);
		}
	}

	// ---------------------------------------------------------------------------------------------
	// OverlayDataComponent

	OverlayDataComponent::OverlayDataComponent() = default;

	OverlayDataComponent::~OverlayDataComponent() = default;

	void OverlayDataComponent::configure(Properties const*) {}

	void OverlayDataComponent::configuration(Properties*) const {}

	std::string OverlayDataComponent::id() const { return std::string(); }

	std::unique_ptr<DataComponentBase> OverlayDataComponent::clone() const
	{
		auto copy = std::make_unique<OverlayDataComponent>();
		// Going through assign() on an empty component makes all lists equal to this one's.
		copy->assign(*this);
		return copy;
	}

	bool OverlayDataComponent::assign(DataComponentBase const& other)
	{
		if (typeid(other) != typeid(OverlayDataComponent))
			return false;
		auto const& source = static_cast<OverlayDataComponent const&>(other);
		// By index: assigning a component to itself appends to the list being walked.
		std::size_t const count = source.m_images.size();
		for (std::size_t i = 0; i < count; ++i)
		{
			m_images.push_back(source.m_images[i]->clone());
			Key const key = source.m_keys[i];
			m_keys.push_back(key);
			// The new index is the copy's position in this component, after any bitmaps it already
			// held.
			m_index[key].push_back(static_cast<int>(m_images.size() - 1));
		}
		if (&source != this)
		{
			m_origins = source.m_origins;
			m_types = source.m_types;
		}
		return true;
	}

	SharedImage* OverlayDataComponent::overlay(int index) const
	{
		if (index < 0 || index >= numOverlays())
			return nullptr;
		return m_images[static_cast<std::size_t>(index)].get();
	}

	Eigen::Vector2i OverlayDataComponent::overlayOrigin(int index) const
	{
		if (index < 0 || static_cast<std::size_t>(index) >= m_origins.size())
			return Eigen::Vector2i::Zero();
		return m_origins[static_cast<std::size_t>(index)];
	}

	std::string OverlayDataComponent::overlayType(int index) const
	{
		if (index < 0 || static_cast<std::size_t>(index) >= m_types.size())
			return std::string();
		return m_types[static_cast<std::size_t>(index)];
	}

	int OverlayDataComponent::overlayImageIndex(int index) const
	{
		if (index < 0 || index >= numOverlays())
			return -1;
		return m_keys[static_cast<std::size_t>(index)].first;
	}

	int OverlayDataComponent::overlayFrame(int index) const
	{
		if (index < 0 || index >= numOverlays())
			return -1;
		return m_keys[static_cast<std::size_t>(index)].second;
	}

	std::vector<int> OverlayDataComponent::overlaysOf(int imageIndex, int frame) const
	{
		auto const found = m_index.find(Key(imageIndex, frame));
		return found == m_index.end() ? std::vector<int>() : found->second;
	}

	SharedImage* OverlayDataComponent::overlay(int imageIndex, int frame) const
	{
		auto const found = m_index.find(Key(imageIndex, frame));
		// front() always has an element, because each map entry is created together with one index
		// and entries are never emptied.
		return found == m_index.end() ? nullptr : overlay(found->second.front());
	}

	void OverlayDataComponent::addOverlay(std::unique_ptr<SharedImage> image, Eigen::Vector2i origin, std::string const& type)
	{
		// The image key is the position: the first bitmap gets (0, 0), the second (1, 0).
		addOverlay(std::move(image), origin, type, numOverlays(), 0);
	}

	void OverlayDataComponent::addOverlay(std::unique_ptr<SharedImage> image, Eigen::Vector2i origin, std::string const& type,
	                                      int imageIndex, int frame)
	{
		if (!image)
			return;
		image->prepare(false);
		m_images.push_back(std::move(image));
		m_origins.push_back(origin);
		m_types.push_back(type);
		m_keys.emplace_back(imageIndex, frame);
		// After the push_back, numOverlays() - 1 is the new bitmap's index, the same one that
		// m_keys.back() describes.
		m_index[m_keys.back()].push_back(numOverlays() - 1);
	}

	// ---------------------------------------------------------------------------------------------
	// OverlayExtension

	OverlayExtension::OverlayExtension() = default;

	OverlayExtension::OverlayExtension(OverlayExtension const& other) = default;

	OverlayExtension::~OverlayExtension() = default;

	std::unique_ptr<Extension> OverlayExtension::clone() const { return std::make_unique<OverlayExtension>(*this); }

	std::string OverlayExtension::name() const { return "DICOM Overlays"; }

	std::vector<std::unique_ptr<Data>> OverlayExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// A frame without an IOD or dataset is a caller error and throws rather than loading
		// nothing.
		if (!frame.iod || !frame.iod->dataset())
			throw std::invalid_argument("frame without dataset");
		// A module over the IOD itself would also pass its records to the IOD, which the loader
		// hears as well: over a plain list of the same dataset every record arrives once, here.
		DcmDataset& dataset = *frame.iod->dataset();
		DatasetModuleList list(dataset);
		OverlayPlane plane(list);
		// Messages name the file path, or else "instance" with the SOP Instance UID. With neither,
		// source stays empty and messages carry no name.
		if (!frame.iod->sourcePath.empty())
			plane.source = frame.iod->sourcePath;
		else
		{
			OFString uid;
			if (dataset.findAndGetOFString(DCM_SOPInstanceUID, uid).good() && !uid.empty())
				plane.source = "instance " + std::string(uid.c_str());
		}
		// Each frame decodes only its own overlay frames; what concerns the whole dataset is told
		// with its frame 0.
		plane.forwardErrors(this);
		if (frame.frameIndex == 0)
			plane.reportUnusable();
		// The slice index becomes the frame part of the component's key.
		plane.load(set, frame.frameIndex, frame.imageIndex, frame.sliceIndex);
		// Nothing is returned; the bitmaps live in the set's component.
		return {};
	}

	// Overlays are never written back.
	void OverlayExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}

	bool OverlayExtension::showInWriterUI() const { return false; }
}
