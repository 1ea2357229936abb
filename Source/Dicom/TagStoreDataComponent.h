#pragma once

#include <Host/Core/ByteBuffer.h>
#include <Host/Lib/DataComponent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class Properties;
}

namespace Tessaron::Dicom
{
	/// The source datasets of a loaded image set, kept small: pixel data and non-text values over
	/// `maxValueLength` bytes are dropped, longer texts are cut to `maxValueLength` characters
	/// ending in `truncationMark`, and all datasets are serialised (explicit VR little endian,
	/// explicit lengths, no meta header) into one stream that is stored Zstandard-compressed with
	/// the byte offset of every dataset and a 64-bit MurmurHash of the compressed bytes.
	///
	/// A dataset listed several times (a multi-frame dataset is listed once per frame) is stored
	/// once; the list entry -> stored dataset index is kept beside the offsets, so per-frame
	/// access stays possible without storing the dataset per frame.
	///
	/// In memory, the top-level elements that all stored datasets hold byte for byte alike (nearly
	/// all of a series' slices) are held once, at the start of the stream, and each dataset keeps
	/// only its other elements; the offsets point at those, and extraction merges both in tag order
	/// again.
	///
	/// Persisted under "compressedDatasets" (Base64), "datasetOffsets", "bufferHash" and, when
	/// some entries share a stored dataset, "frameDatasets", always with every dataset whole (the
	/// shared elements merged back and the stream compressed anew), as earlier builds wrote and
	/// read these keys. Components persisted without "frameDatasets" hold one stored dataset per
	/// entry; components persisted with "sharedLength" (the bytes of the shared elements at the
	/// start of the stream, written by the build before) hold the shared elements once; both still
	/// load. Equality compares the entry indices and what the two components persist (the hashes
	/// alone when both hold their stream alike); `configure` takes the stored hash as it is, and
	/// `extractDatasets` refuses bytes that do not match it. Owns its bytes and keeps no pointer to
	/// the datasets it was built from. Nothing is thrown and nothing is recorded: problems are
	/// logged in the category "DICOM". Not thread-safe; one thread at a time, like the image set
	/// holding it.
	class TagStoreDataComponent : public DataComponent<TagStoreDataComponent>
	{
	public:
		/// Non-text values longer than this many bytes are dropped; texts are cut to this length.
		static constexpr std::size_t maxValueLength = 1024;
		/// Appended to a cut text, inside `maxValueLength`.
		static constexpr char const* truncationMark = " [TRUNCATED]";
		/// Zstandard level of the stored stream.
		static constexpr int compressionLevel = 10;
		/// Bound of its match tables (2^16 entries each): the stream repeats one slice's attributes
		/// after another, so small tables find the same repeats in a fraction of the time and
		/// memory the level's own take (24 MiB for a stream of 2 MB, held while a loaded volume is
		/// already whole).
		static constexpr int compressionTableLog = 16;
		/// Copies of a store larger than this many whole megabytes log a Trace performance note.
		static constexpr std::uint64_t copyWarningMB = 5;

		/// Empty: no bytes, no offsets, hash 0 (what the component factory creates before configure).
		TagStoreDataComponent();
		/// Index in `frameDatasets` of an entry whose dataset could not be stored.
		static constexpr std::uint64_t noDataset = ~std::uint64_t(0);

		/// Stores every distinct dataset of the list once, in the order of first appearance (a
		/// pointer listed twice is stored once), and remembers for every entry which stored dataset
		/// it is; null entries are stored as empty datasets. The datasets are only read. A dataset
		/// that fails to serialise is logged and left out; when none can be stored the component
		/// stays empty.
		explicit TagStoreDataComponent(std::vector<DcmDataset*> const& datasets);
		/// Full byte copies (see copyWarningMB).
		TagStoreDataComponent(TagStoreDataComponent const& other);
		TagStoreDataComponent& operator=(TagStoreDataComponent const& other);
		~TagStoreDataComponent() override;

		/// "Dicom::TagStoreDataComponent".
		std::string id() const override;

		/// Null does nothing; every present key replaces its member (an invalid Base64 text gives an
		/// empty buffer, logged). The hash is not recomputed.
		void configure(Properties const* properties) override;
		/// Null does nothing; writes the keys named above, every dataset whole ("frameDatasets" only
		/// when it holds something; "sharedLength" never, and an old one is removed). A component
		/// whose held bytes do not give their datasets back writes an empty store (logged).
		void configuration(Properties* properties) const override;

		/// True exactly when the entry indices are equal and the two persist the same "bufferHash":
		/// the held hashes when both hold the same shared length, else the hash of the whole form.
		bool operator==(TagStoreDataComponent const& other) const;
		bool operator!=(TagStoreDataComponent const& other) const { return !(*this == other); }

		/// The stored datasets, one per stored non-empty dataset, in stored order. Bytes that do not
		/// match the hash, a stream that does not decompress, or offsets that do not fit the stream
		/// give an empty list; a dataset that does not read completely is left out; empty datasets,
		/// trailing ones included, are skipped with a warning. Every case is logged.
		std::vector<std::unique_ptr<DcmDataset>> extractDatasets() const;

		/// The stored datasets read one at a time, for callers that need a few of them and should
		/// not pay for parsing all: the decompressed stream and where each dataset lies in it. Owns
		/// its bytes (the component may change or die meanwhile). read() is const and safe on
		/// several threads at once.
		class StoredDatasets
		{
		public:
			/// How many datasets are stored; 0 when the stream was refused.
			std::size_t size() const { return m_ranges.size(); }
			/// False for an index beyond size() and for a dataset that serialised to nothing.
			bool holdsBytes(std::size_t index) const;
			/// The `index`-th stored dataset, parsed anew on every call; null when it holds no bytes,
			/// and when it does not read completely (logged with its index and offset).
			std::unique_ptr<DcmDataset> read(std::size_t index) const;

		private:
			friend class TagStoreDataComponent;
			ByteBuffer m_stream;
			/// Per stored dataset, its first byte and the byte after it in `m_stream`.
			std::vector<std::pair<std::uint64_t, std::uint64_t>> m_ranges;
		};
		/// Checks the bytes against the hash, decompresses them and checks every offset, as
		/// `extractDatasets` does (with the same log messages, empty datasets included), without
		/// parsing any dataset. Empty when any of that fails.
		StoredDatasets storedDatasets() const;
		/// Per listed entry, the index of its dataset in `stored` (what storedDatasets() gave), or
		/// `noDataset` where the entry has none, its index lies beyond the stored datasets (logged)
		/// or its dataset holds no bytes. A component without entry indices gives one entry per
		/// stored dataset that holds bytes. Empty when `stored` is.
		std::vector<std::uint64_t> entryDatasets(StoredDatasets const& stored) const;

		/// The datasets of the listed entries (the frames of the image set, in order).
		struct FrameDatasets
		{
			/// What `extractDatasets` returns.
			std::vector<std::unique_ptr<DcmDataset>> datasets;
			/// One per listed entry, pointing into `datasets`; null where the entry's dataset was
			/// not stored or does not extract.
			std::vector<DcmDataset*> frames;
		};
		/// The stored datasets and, per listed entry, its dataset among them. A component that holds
		/// one stored dataset per entry (no entry indices) gives one entry per stored dataset.
		FrameDatasets extractFrameDatasets() const;

		/// The compressed stream as held (the shared elements once; see sharedLength).
		ByteBuffer const& compressedDatasets() const { return m_compressedDatasets; }
		/// Offset of each stored dataset (of its own elements, after the shared ones) in the
		/// uncompressed stream, non-decreasing.
		std::vector<std::uint64_t> const& datasetOffsets() const { return m_datasetOffsets; }
		std::uint64_t bufferHash() const { return m_bufferHash; }
		/// Per listed entry, the index of its stored dataset in `datasetOffsets` (`noDataset` when it
		/// was not stored); empty when every entry has a stored dataset of its own, in order.
		std::vector<std::uint64_t> const& frameDatasets() const { return m_frameDatasets; }
		/// Bytes at the start of the uncompressed stream that hold the elements every stored dataset
		/// shares; 0 when each dataset is held whole.
		std::uint64_t sharedLength() const { return m_sharedLength; }

	private:
		/// A stream with every stored dataset whole, compressed, as it is persisted.
		struct WholeStream
		{
			ByteBuffer compressed;
			std::vector<std::uint64_t> offsets;
			std::uint64_t hash = 0;
		};

		ByteBuffer m_compressedDatasets;
		std::vector<std::uint64_t> m_datasetOffsets;
		std::uint64_t m_bufferHash = 0;
		std::vector<std::uint64_t> m_frameDatasets;
		std::uint64_t m_sharedLength = 0;

		/// The datasets of `stored` that read, in order; `storedToResult`, when given, receives per
		/// stored dataset its index in the result, -1 for one left out.
		std::vector<std::unique_ptr<DcmDataset>> extract(StoredDatasets const& stored, std::vector<std::ptrdiff_t>* storedToResult) const;
		/// The held datasets with the shared elements merged back into each, compressed anew; no
		/// bytes, no offsets and the hash of no bytes when the held bytes do not give them back
		/// (logged).
		WholeStream wholeStream() const;
		/// What `configuration` writes under "bufferHash".
		std::uint64_t persistedHash() const;
	};
}
