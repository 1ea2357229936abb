#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomModule.h>

#include <Host/Lib/DataComponent.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmItem;

namespace Tessaron
{
	class MemImage;
	class SharedImage;
}

namespace Tessaron::Dicom
{
	/// The Overlay Plane module of one dataset: the overlays of the even groups 6000 to 601E that
	/// carry all of Rows, Columns, Type, Origin and Data, in group order. Odd groups are never
	/// overlays. Overlay frame k belongs to image frame Image Frame Origin - 1 + k (origin 1 when
	/// absent); an overlay has Number of Frames in Overlay frames, or, without that attribute, as
	/// many as its data hold, at least one and at most the image frames from its origin on.
	///
	/// The module binds to its list's dataset and registers there like any module (see Module);
	/// a plane lives for one load. Problems go to the plane's error channel. Not thread-safe.
	class OverlayPlane : public Module
	{
	public:
		/// One overlay group. Its five elements are mandatory and registered on the overlay's own
		/// list, not on the plane. The plane is not owned and must outlive the overlay.
		class Overlay : public ElementList
		{
		public:
			/// `index` 0..15 picks the group 0x6000 + 2 * index; throws std::out_of_range otherwise.
			Overlay(OverlayPlane& plane, int index);
			~Overlay() override;

			/// The plane's dataset.
			DcmItem& dataset() const override;
			/// Whether every element of the group exists.
			bool exists() const;
			int index() const { return m_index; }

			/// Frame `frame` (0-based) as a one-channel 8-bit image of Columns x Rows pixels holding 0
			/// or 1 (bits least significant first, rows one after the other, frames following each
			/// other without padding). Null without a valid size or data; null with an InvalidValue
			/// Warning on the plane when Overlay Data ends before the frame's last bit. Reads the
			/// data in place: the cost is one frame's, whatever the number of frames.
			std::unique_ptr<MemImage> convertToImage(int frame) const;

			/// How many whole frames Overlay Data holds; 0 without a valid size or data.
			std::uint64_t framesHeld() const;
			/// The image frame (0-based) of overlay frame 0.
			int firstImageFrame() const;
			/// The number of overlay frames (see OverlayPlane).
			int frameCount() const;
			/// The overlay frame that belongs to image frame `imageFrame` (both 0-based), or -1.
			int overlayFrameOf(int imageFrame) const;

		private:
			/// Overlay Data as 16-bit words in place, with their number; null when unreadable.
			Uint16 const* words(std::uint64_t& count) const;

			// Declared first: the elements below bind to dataset() while they are constructed.
			OverlayPlane& m_plane;
			int m_index;

		public:
			Element<int> OverlayRows;
			Element<int> OverlayColumns;
			Element<std::string> OverlayType;
			Element<std::vector<int>> OverlayOrigin;
			Element<std::vector<unsigned short>> OverlayData;
			/// Optional; a value below 1 counts as absent.
			Element<int> NumberOfFramesInOverlay;
			/// Optional, 1-based; a value below 1 counts as absent.
			Element<int> ImageFrameOrigin;
		};

		/// Number of overlay groups looked at (6000, 6002, ..., 601E).
		static constexpr int maxOverlays = 16;

		/// An optional module over the list's dataset; keeps the overlays that exist.
		explicit OverlayPlane(ModuleList& list);
		~OverlayPlane() override;

		/// Decodes, of every overlay, the one frame that belongs to image frame `imageFrame`
		/// (0-based; none when the overlay has no frame there) and adds it to the set's
		/// OverlayDataComponent, keyed by `imageIndex` and `frame` (the image of the set and the
		/// slice in it that show this image frame), with the overlay's origin ((1, 1) when
		/// unusable) and type. The component is created on the first bitmap. Called once per image
		/// frame, this decodes every overlay frame once; a short Overlay Data is reported once: at
		/// image frame 0 when a declared frame count exceeds it (reportShortData), else at its first
		/// frame that does not fit; the module's own problems at image frame 0.
		/// Nothing happens without overlays.
		void load(SharedImageSet& set, int imageFrame, int imageIndex, int frame) const;

		/// One Warning per group in `unusable`, naming `source`, the group and what makes it
		/// unusable: the elements it lacks, or (no Overlay Data, and Overlay Bits Allocated above 1
		/// or Overlay Bit Position above 0, as only the retired embedding declares) that it is
		/// embedded in the Pixel Data, retired and not read, with its size when that differs from
		/// the image's.
		void reportUnusable() const;

		/// One Warning per overlay whose Number of Frames in Overlay declares more frames than its
		/// Overlay Data hold, naming `source`, the group, both counts and what is loaded; such an
		/// overlay shows the frames it holds, and its further frames are passed over without
		/// another word. Told by load() with image frame 0.
		void reportShortData() const;

	private:
		/// Whether group `index` holds any overlay attribute (retired embedding ones included).
		bool hasOverlayAttributes(int index) const;

	public:
		/// Number of Frames of the image (1 when absent): bounds overlays without a frame count.
		Element<int> NumberOfFrames{*this, DCM_NumberOfFrames, ElementBase::Conditional};
		/// The overlays that exist, in group order.
		std::vector<std::unique_ptr<Overlay>> overlays;
		/// Indices of the groups that hold overlay attributes but not all five, in group order.
		std::vector<int> unusable;
		/// How messages name the dataset (its file); empty: not named.
		std::string source;
	};

	/// The decoded overlay bitmaps of an image set with their origins (row, column, 1-based, as
	/// in the dataset), types ("G" graphics, "R" region of interest) and keys: the image of the set
	/// and the frame (slice) of that image each bitmap belongs to; several overlay groups give
	/// several bitmaps of one key. Lives only in memory: nothing is persisted or exported; id() is
	/// empty.
	/// clone() copies the three lists (deep copies of the bitmaps). Not thread-safe.
	class OverlayDataComponent : public TemporaryDataComponent
	{
	public:
		OverlayDataComponent();
		~OverlayDataComponent() override;

		/// Nothing is configurable.
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;
		/// "": not persisted.
		std::string id() const override;

		/// An empty component that then assign()s this one.
		std::unique_ptr<DataComponentBase> clone() const override;
		/// Only from an OverlayDataComponent (exact type), else false and nothing changes: appends
		/// copies of the other's bitmaps, with their keys, to this one's and, unless it is this
		/// component, replaces the origins and types by the other's. So a component that already
		/// held bitmaps keeps them, and the lists may then differ in length. Loading adds to the
		/// component in place and never goes through here.
		bool assign(DataComponentBase const& other) override;

		int numOverlays() const { return static_cast<int>(m_images.size()); }
		/// Bitmap `index`, or null when out of range.
		SharedImage* overlay(int index) const;
		/// Origin `index` as (row, column), or (0, 0) when out of range.
		Eigen::Vector2i overlayOrigin(int index) const;
		/// Type `index`, or "" when out of range.
		std::string overlayType(int index) const;

		/// The image and frame bitmap `index` belongs to, or -1 when out of range.
		int overlayImageIndex(int index) const;
		int overlayFrame(int index) const;
		/// The indices of the bitmaps of frame `frame` of image `imageIndex`, in the order added.
		std::vector<int> overlaysOf(int imageIndex, int frame) const;
		/// The first bitmap of frame `frame` of image `imageIndex`, or null.
		SharedImage* overlay(int imageIndex, int frame) const;

		/// Prepares the bitmap for display and appends bitmap, origin and type, keyed by its position:
		/// image numOverlays(), frame 0 (one bitmap per image, in image order). Null is ignored.
		void addOverlay(std::unique_ptr<SharedImage> image, Eigen::Vector2i origin, std::string const& type);
		/// The same with the key given: frame `frame` of image `imageIndex`.
		void addOverlay(std::unique_ptr<SharedImage> image, Eigen::Vector2i origin, std::string const& type, int imageIndex,
		                int frame);

	private:
		using Key = std::pair<int, int>;

		std::vector<std::unique_ptr<SharedImage>> m_images;
		std::vector<Eigen::Vector2i> m_origins;
		std::vector<std::string> m_types;
		std::vector<Key> m_keys;              ///< parallel to m_images
		std::map<Key, std::vector<int>> m_index;
	};

	/// Runs the Overlay Plane module for every loaded frame: each frame adds the overlay frames that
	/// belong to it to the set's OverlayDataComponent, keyed by the frame's image and slice, so a
	/// dataset's overlay frames are decoded once each, however many frames it has. Problems of the
	/// whole dataset (named with its source) are recorded once, with its frame 0. Name
	/// "DICOM Overlays". Writes nothing, and the writer's user interface does not offer it.
	/// clone() copies the flag and the error channel. Keeps nothing between calls; not thread-safe.
	class OverlayExtension : public Extension
	{
	public:
		OverlayExtension();
		OverlayExtension(OverlayExtension const& other);
		~OverlayExtension() override;

		/// A copy: flag, handlers and buffered errors.
		std::unique_ptr<Extension> clone() const override;
		/// "DICOM Overlays".
		std::string name() const override;
		/// Every frame: the dataset's overlays into the set's component. The plane's problems are
		/// recorded on the extension. Returns no data.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Writes nothing.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
		/// False: there is nothing to write.
		bool showInWriterUI() const override;
	};
}
