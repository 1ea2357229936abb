#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomTypes.h>

#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmFileCache;
class DcmPixelData;

namespace Tessaron
{
	class MemImage;
}

namespace Tessaron::Dicom
{
	/// One frame of encapsulated pixel data as its decoder gave it: `length` bytes of samples in
	/// the photometric interpretation the decoder reports (`colorModel`), in the dataset's Planar
	/// Configuration. Not owned.
	struct DecodedFrame
	{
		std::uint8_t const* samples = nullptr;
		std::uint64_t length = 0;
		std::string colorModel;
	};

	/// The Image Pixel module: size, samples, bit depths, sign, photometric interpretation, planar
	/// configuration, palette tables and the Pixel Data element, translated to and from the host's
	/// image descriptor, and the pixel values copied between Pixel Data and host image memory.
	///
	/// Pixel Data is read here only when it is native (uncompressed): the loader decodes
	/// encapsulated frames one by one and hands each over as a DecodedFrame with the colour model
	/// its decoder reports. Whether YBR colour still needs converting is decided by the transfer
	/// syntax the dataset was read in (DcmDataset::getOriginalXfer); datasets built in memory count
	/// as native data.
	/// Only 8- and 16-bit integer images can be stored; 32-bit signed and unsigned images can be
	/// loaded.
	/// Every size is checked in 64 bits before memory is touched: no call reads past the Pixel Data
	/// or writes past the image, whatever the attributes claim.
	/// The pixel loops run on the calling thread (see PixelConversion); the caller must not touch
	/// the image memory or the dataset's Pixel Data during a call. Not thread-safe (one thread per
	/// module).
	class ImagePixel : public Module
	{
	public:
		/// Builds the sixteen elements on the list's item and installs conditions and validators.
		ImagePixel(ModuleList& list, Module::Type type);
		~ImagePixel() override;

		/// Pixel type (from Bits Allocated and Pixel Representation; 1 and 8 give 8-bit, 64 gives
		/// 64-bit float whatever the sign), width, height, 1 slice, channels (3 for a valid PALETTE
		/// COLOR, else Samples per Pixel, default 1); spacing (1, 1, 1) not metric, shift 0, scale 1.
		/// Throws value_error when Bits Allocated, Columns or Rows is missing or unreadable. Bits
		/// Allocated other than 1, 8, 16, 32, 64 records an UnsupportedValue Failure and answers the
		/// invalid 0 x 0 descriptor.
		ImageDescriptor loadDescriptor() const;

		/// Writes Bits Allocated, Bits Stored, High Bit, Pixel Representation, Rows, Columns,
		/// Samples per Pixel, Photometric Interpretation (MONOCHROME2 below 2 channels, else RGB
		/// with Planar Configuration 0). `bitplane` (1 bit per sample) only applies to 8-bit
		/// unsigned data; for other types it is logged and ignored. Pixel types that cannot be
		/// stored (every float and 32-bit type) write nothing, record an UnsupportedExport Failure
		/// and answer false, so a dataset never carries a description without matching pixels.
		bool saveDescriptor(ImageDescriptor const& descriptor, bool bitplane);

		/// Copies frame `frame` (0-based) of Pixel Data into slice `slice` of the image (any slice
		/// outside 0 .. slices - 1 means the start of the memory), unpacking 1-bit data (frames
		/// follow each other bit by bit: frame k starts at bit k x Rows x Columns x samples), expanding
		/// palette colour (the stored indices are masked to Bits Stored before the lookup; 8-bit
		/// or 16-bit entries as the length of each table says), turning
		/// YBR_FULL / YBR_FULL_422 into RGB, planar into interleaved colour, and masking to Bits
		/// Stored with sign extension. 32-bit samples of a big-endian file are read as the 32-bit
		/// big-endian words the file holds (through a copy of the frame), not as DCMTK's pairs of
		/// 16-bit OW words. Answers false, with a Failure recorded, when the frame is
		/// shorter than it must be (the image is then untouched), when the palette or the layout is
		/// inconsistent, or for a destination type without a conversion (the slice is zeroed).
		/// A value left in its file is read frame by frame (straight into the slice when nothing
		/// converts) and stays out of memory; 1-bit data and frames that do not line up with the
		/// value's byte-swapping units are read whole. `openFile`, when given, is the file the
		/// frames of this dataset are read through one after the other (without it DCMTK opens the
		/// file for every frame); one per reading thread, never shared, and it must not outlive the
		/// dataset. When the file changed since it was parsed, before or while the frame is read,
		/// the copy fails with a Failure naming the file. Throws value_error when Pixel Data or Bits
		/// Allocated is absent.
		/// With `decoded`, the frame is that decoded frame instead (see copyDecodedFrame), and Pixel
		/// Data is not read.
		bool copyAndConvertPixelData(MemImage& image, int slice, int frame, DcmFileCache* openFile = nullptr,
		                             DecodedFrame const* decoded = nullptr) const;

		/// Where a decoder may write frame after frame of `decodedBytes` bytes straight into slice
		/// `slice` of the image (any slice outside the image: its start): the slice's memory when
		/// its samples are the slice's values as they stand (one sample per pixel, no palette, the
		/// slice's size), for copyDecodedFrame to finish in place; null when the frame must be
		/// decoded elsewhere and converted.
		std::uint8_t* decodedFrameTarget(MemImage& image, int slice, std::uint64_t decodedBytes) const;


		/// Whether Pixel Data can hold `frames` frames of the described image, checked before
		/// anything is allocated for them: Samples per Pixel must be 1 for MONOCHROME1/2 and
		/// PALETTE COLOR and 3 for RGB and YBR_*; native data must hold frames x Rows x Columns x
		/// samples x Bits Allocated bits (frames of 1-bit data follow each other bit by bit, and
		/// YBR_FULL_422 counts two samples per pixel); encapsulated data hold at most one frame per
		/// fragment (not checked for the video syntaxes, whose stream spans fragments), and their
		/// decoded value must fit into one element (4 GiB). The count must also fit a frame index
		/// (int). Otherwise records an InvalidValue Failure whose message starts with `source`
		/// (the file, when known) and answers false; a missing Pixel Data is refused the same way.
		/// All sizes are computed in 64 bits.
		bool checkFrameCount(std::int64_t frames, std::string const& source) const;

		/// Why Pixel Data cannot hold `frames` frames (see checkFrameCount), and the attribute at
		/// fault; nothing when it can. Records nothing.
		struct Problem
		{
			std::string reason;
			DcmTagKey tag;
		};
		std::optional<Problem> frameCountProblem(std::int64_t frames) const;

		/// How many frames Pixel Data holds: the whole frames of native data, the fragments of
		/// encapsulated data (at most one frame each). Nothing when no frame can be had (see
		/// checkFrameCount) or the fragments are not counted (video syntaxes). Records nothing.
		std::optional<std::uint64_t> framesHeld() const;

		/// Replaces Pixel Data by a zeroed element of `frames` frames of the descriptor's byteSize()
		/// (one bit per sample, rounded up to whole bytes per frame, for 8-bit unsigned with
		/// `bitplane`). 16-bit data get an OW element so that every byte order is written right.
		/// Answers false without changing the dataset when the pixel type cannot be stored
		/// (recorded as with saveDescriptor), when frames < 1 or the size exceeds the 4 GiB limit
		/// of one element, or when DCMTK refuses.
		bool createPixelData(ImageDescriptor const& descriptor, int frames, bool bitplane) const;

		/// Stores slice `slice` of the image (any slice outside the image: its start) as frame
		/// `frame` of Pixel Data, packed to one bit per sample (least significant bit first, any
		/// non-zero value counting as 1) with `bitplane` for 8-bit unsigned images. Answers false
		/// with a Failure recorded when Pixel Data is absent or too short or its bytes cannot be
		/// had, and for images other than 8 or 16 bits; never throws for an absent Pixel Data.
		bool convertAndStorePixelData(MemImage const& image, int slice, int frame, bool bitplane);

		/// Replaces Pixel Data by slice `slice` of the image (any slice outside the image: its
		/// start) as the one frame, copied once from the image's memory into the new value, which is
		/// never blanked first; after setLendSlices(true), the value of a 16-bit slice refers to
		/// the image's memory instead and is read from there when it is written or asked for; the
		/// value then holds `keep` (the owner of that memory; may be null) alive.
		/// 16-bit samples become OW as with createPixelData. Answers false with the dataset
		/// unchanged for what createPixelData refuses, recording only what it records.
		bool storeSlice(MemImage const& image, int slice, std::shared_ptr<void const> keep = nullptr);

		/// Replaces Pixel Data by every slice of `images`, image by image, as consecutive frames
		/// whose value refers to the images' memory, which the value holds alive, as storeSlice
		/// lends a slice after setLendSlices(true): never blanked, never copied, for a dataset
		/// written at once and let go. Only 16-bit integer images of one frame shape (width,
		/// height, channels, pixel type) within the 4 GiB limit of one element; false, with the
		/// dataset unchanged and nothing recorded, for any other (createPixelData and
		/// convertAndStorePixelData then copy them).
		bool lendFrames(std::vector<std::shared_ptr<MemImage const>> const& images);

		/// Whether storeSlice lends 16-bit slices rather than copying them (false at first): their
		/// values then refer to the image's memory, which must stay unchanged for as long as the
		/// dataset holds them (DCMTK writes a file from such a value piece by piece, and reads it
		/// whole into memory only for whoever asks for the whole value, an encoder for one).
		void setLendSlices(bool lend) { m_lendSlices = lend; }
		/// Whether setLendSlices(true) was called: writers of several frames then lend them whole
		/// (lendFrames).
		bool lendsSlices() const { return m_lendSlices; }

		/// The transfer syntax the pixel data were encoded in: the enclosing dataset's original
		/// transfer syntax; for a dataset made in memory the Transfer Syntax UID of the item when
		/// present, else the dataset's current one; EXS_Unknown outside any dataset without a
		/// Transfer Syntax UID.
		E_TransferSyntax sourceTransferSyntax() const;

		/// Whether pixel data of this transfer syntax arrive as raw samples in their photometric
		/// interpretation, so that YBR colour must be converted here: the native syntaxes
		/// (deflated included) and RLE. JPEG, JPEG-LS, JPEG 2000, video and unknown answer false.
		static bool xferNeedsColorConversion(E_TransferSyntax xfer);

		/// Whether the host pixel type can be written as DICOM pixel data (8- and 16-bit integers).
		static bool isStorablePixelType(int pixelType);

		Element<int> Rows{*this, DCM_Rows, ElementBase::Mandatory};
		Element<int> Columns{*this, DCM_Columns, ElementBase::Mandatory};
		Element<int> SamplesPerPixel{*this, DCM_SamplesPerPixel, ElementBase::Mandatory};
		Element<int> BitsAllocated{*this, DCM_BitsAllocated, ElementBase::Mandatory};
		Element<int> BitsStored{*this, DCM_BitsStored, ElementBase::Mandatory};
		Element<int> HighBit{*this, DCM_HighBit, ElementBase::Mandatory};
		Element<bool> PixelRepresentation{*this, DCM_PixelRepresentation, ElementBase::Mandatory};
		Element<int> PlanarConfiguration{*this, DCM_PlanarConfiguration, ElementBase::Conditional};
		Element<std::string> TransferSyntaxUID{*this, DCM_TransferSyntaxUID, ElementBase::Conditional};
		Element<Dicom::PhotometricInterpretation> PhotometricInterpretation{*this, DCM_PhotometricInterpretation,
		                                                                    ElementBase::Mandatory};
		Element<std::vector<int>> RedPaletteColorLookupTableDescriptor{*this, DCM_RedPaletteColorLookupTableDescriptor,
		                                                               ElementBase::Conditional};
		Element<std::vector<int>> RedPaletteColorLookupTableData{*this, DCM_RedPaletteColorLookupTableData,
		                                                         ElementBase::Conditional};
		Element<std::vector<int>> GreenPaletteColorLookupTableData{*this, DCM_GreenPaletteColorLookupTableData,
		                                                           ElementBase::Conditional};
		Element<std::vector<int>> BluePaletteColorLookupTableData{*this, DCM_BluePaletteColorLookupTableData,
		                                                          ElementBase::Conditional};
		Element<std::vector<double>> PixelAspectRatio{*this, DCM_PixelAspectRatio, ElementBase::Conditional};
		Element<DcmPixelData*> PixelData{*this, DCM_PixelData, ElementBase::Mandatory};

	private:
		/// What Pixel Data holds for frames of the described image, or why it holds none.
		struct Capacity
		{
			std::optional<Problem> problem;
			std::string frameText;           ///< "R rows x C columns x S samples x B bits"
			std::uint64_t frameBits = 0;     ///< bits one stored frame takes
			bool encapsulated = false;
			std::uint64_t length = 0;        ///< bytes of native data
			std::optional<std::uint64_t> held;  ///< whole native frames, or fragments
		};
		Capacity capacity() const;

		/// How one frame's source samples are laid out, which decides the conversion and how many
		/// bytes a frame takes.
		enum class SourceLayout
		{
			Plain,       ///< c samples per pixel, interleaved or planar
			Palette,     ///< one index per pixel
			YbrFull,     ///< 3 samples per pixel
			YbrFull422   ///< 2 samples per pixel on average
		};

		/// Copies one decoded frame into slice `slice` as copyAndConvertPixelData copies a native
		/// frame (colour, planar configuration and Bits Stored included), its samples read as the
		/// colour model the decoder reported; the samples may be the slice itself
		/// (decodedFrameTarget). False, with a Failure recorded, when the frame is too short.
		bool copyDecodedFrame(DecodedFrame const& decoded, MemImage& image, int slice) const;

		/// Whether the photometric interpretation fits Samples per Pixel (1: MONOCHROME1/2 and
		/// PALETTE COLOR; 3: RGB and YBR_FULL(_422)). The validator of Photometric Interpretation
		/// also takes YBR_ICT and YBR_RCT with 3 samples in a JPEG 2000 transfer syntax.
		static bool fitsSamples(Dicom::PhotometricInterpretation pi, int samples);
		/// Whether the item's Photometric Interpretation is YBR_ICT or YBR_RCT and its pixel data
		/// are JPEG 2000, whose code stream then holds the colour transform its decoder undoes.
		bool holdsJpeg2000ComponentTransform() const;

		/// One slice of an image: its descriptor and its first byte.
		struct SliceTarget
		{
			ImageDescriptor descriptor;
			std::uint8_t* destination = nullptr;
		};
		/// Slice `slice` of the image; any slice outside it means the start of the memory.
		static SliceTarget sliceTarget(MemImage& image, int slice);

		/// How the frames of a value of `length` bytes in photometric interpretation `pi` are laid
		/// out for the slice `descriptor` describes.
		struct FrameLayout
		{
			SourceLayout layout = SourceLayout::Plain;
			bool jpegRgb = false;         ///< JPEG Baseline labelled RGB: may still hold YCbCr
			bool sizeKnown = false;       ///< whether frameBytes fits 64 bits
			std::uint64_t frameBytes = 0; ///< bytes one source frame takes
		};
		FrameLayout frameLayout(Dicom::PhotometricInterpretation pi, bool piValid, std::uint64_t length,
		                        ImageDescriptor const& descriptor) const;

		/// Converts one frame at `source` (of the layout; 32-bit samples in big-endian units of
		/// `valueWidth` bytes, 0 for host order) into the slice at `destination`. False, with a
		/// Failure recorded, when nothing was written.
		bool convertFrame(std::uint8_t const* source, FrameLayout const& layout, Dicom::PhotometricInterpretation pi, int valueWidth,
		                  ImageDescriptor const& descriptor, std::uint8_t* destination) const;

		/// Converts one frame (source samples of the given layout) into the destination described
		/// by `descriptor` (one slice). False, with a Failure recorded, when nothing was written.
		template <typename T>
		bool copyAndConvertPixelData(T const* source, SourceLayout layout, bool jpegRgbHint, Dicom::PhotometricInterpretation pi,
		                             ImageDescriptor const& descriptor, T* destination) const;

		/// The whole value in memory (read from the file first when it was left there); null, with a
		/// Failure recorded, when DCMTK cannot give it or the file changed.
		std::uint8_t* wholeValue(DcmPixelData& pixelData) const;
		/// Reads `frameBytes` bytes at `offset` of a value left in its file (through `openFile`
		/// when given) into `destination`, or into `frameCopy` when `destination` is null; the
		/// bytes read, or null with a Failure recorded. The range must lie within the value.
		std::uint8_t const* readFrameFromFile(DcmPixelData& pixelData, std::uint64_t offset, std::uint64_t frameBytes,
		                                      std::uint8_t* destination, std::vector<std::uint8_t>& frameCopy,
		                                      DcmFileCache* openFile) const;

		/// The Failure recorded for pixel types that cannot be stored; false when refused.
		bool checkStorable(int pixelType) const;

		bool m_lendSlices = false;
	};
}
