#pragma once

#include <Dicom/DicomError.h>

#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <functional>
#include <memory>

class DcmDataset;
class DcmObject;
class DcmPixelItem;

namespace Tessaron
{
	namespace Dicom
	{
		class DatasetCache;
		class IOD_Registry;
	}

	/// Opens DICOM video in the transfer syntax MPEG-4 AVC/H.264 High Profile / Level 4.1 as a host
	/// video stream. The video is not decoded here: the fragments of the encapsulated Pixel Data
	/// after the basic offset table are written unchanged, in order, to a new temporary ".mpg" file
	/// (a stream may be split over several), which the host algorithm
	/// "Stream.VideoStreamIoFile" opens. The file is deleted when the returned stream is destroyed;
	/// when no stream results it is deleted at once.
	///
	/// As an IO algorithm (read mode only) it loads a location holding exactly one dataset through a
	/// private dataset cache; errors of the cache are counted and logged once each after the load
	/// (category "DICOM"; Warning entries at level Error).
	/// Threading: an instance is used by one thread at a time; `loadVideoStream` and
	/// `getPixelItem` keep no state and may run on any thread.
	class DicomVideoIOAlgorithm : public IoAlgorithm
	{
	public:
		/// Cache bound from the plug-in setting "cacheSize"; sets DCMTK's log level from "dcmtkLogLevel".
		DicomVideoIOAlgorithm();
		~DicomVideoIOAlgorithm() override;

		/// True exactly for an empty input; then, when `algorithm` is not null, a new instance (owned
		/// by the caller) is stored there.
		static bool createCompatible(DataList const& input, Algorithm** algorithm);

		/// The base parameters and the module-extension switches under "extensions".
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		/// Loads the location. With exactly one dataset: status 0 with the stream as output, or 1
		/// without, then the error summary is logged. With no dataset or several, nothing happens
		/// (no output, no summary, the status keeps its value).
		void compute() override;
		/// Moves the output out; the algorithm's output is empty afterwards.
		OwningDataList takeOutput() override;

		/// The video of one dataset as a host stream (owned by the caller), or null after logging
		/// the reason at Error under "DicomVideoIOAlgorithm". A null dataset gives null.
		static std::unique_ptr<Data> loadVideoStream(std::shared_ptr<DcmDataset> dataset);

		/// The first item with a non-zero length of an encapsulated Pixel Data element, the offset
		/// table included (not owned; lives as long as the element). Null for null, for an object
		/// that is not Pixel Data, for native pixel data and when every item is empty.
		static DcmPixelItem* getPixelItem(DcmObject* object);

		/// Counts one error; identical errors (type and message) share an entry.
		void collectError(Dicom::Error const& error);
		/// Logs every entry once under "DICOM" and empties the table: Failure and Warning at Error
		/// (" (n errors)" from two on), Minor at Warn without prefix (" (n warnings)"), others at Info.
		void printErrors();

		/// Replaces the user handler (an empty function removes it); it sees each error of the
		/// cache as it happens, besides the summary.
		void registerErrorHandler(std::function<void(Dicom::Error const&)> handler);

	private:
		struct Impl;

		std::unique_ptr<Impl> m_impl;
		OwningDataList m_output;
		std::shared_ptr<Dicom::DatasetCache> m_cache;
		std::shared_ptr<Dicom::IOD_Registry> m_registry;
		std::function<void(Dicom::Error const&)> m_errorHandler;
	};
}
