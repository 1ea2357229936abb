#pragma once

#include <Dicom/DicomError.h>
#include <Dicom/DicomIOD.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace Tessaron::Dicom
{
	class IOD_Registry;

	/// How the loader's messages name a dataset: its source `name`, else "instance <SOP Instance
	/// UID>", else "unnamed dataset".
	std::string datasetSourceText(std::string const& name, DcmItem& dataset);

	/// One dataset given to the loader, made ready on any thread: the dataset it keeps, the IOD
	/// built over it, and what the loader must tell about it, in order. Building an IOD reads and
	/// checks most of a dataset's attributes, so that a series of many files is made ready on
	/// several threads; what it records waits here, so that the loader tells it in the order the
	/// files were given, whatever the threads' timing.
	struct LoaderFile
	{
		/// The dataset the loader keeps: its own copy where the given one is shared, or where
		/// reading the pixels would change a caller's dataset. Null when the dataset is not loaded.
		std::shared_ptr<DcmDataset> dataset;
		/// Null when the dataset is not loaded; `records` say why, unless the dataset was null.
		std::unique_ptr<IOD> iod;
		/// For the load's records, in order; what the IOD records itself waits in the IOD until
		/// the loader subscribes to it.
		std::vector<Error> records;
		/// The IOD's class, for the loader's trace.
		std::string iodType;
	};

	/// Makes one dataset ready for the loader: null gives an empty file; a DICOMDIR (File-set ID
	/// at the top level) is not loaded (Minor InvalidLocation "Ignoring DICOMDIR <name>"); an
	/// object without pixel data of a SOP class that is not an image class is not loaded (Warning
	/// "<name>: SOP class <class> holds no image data; not loaded"), nor an image without Pixel
	/// Data (Warning "<name>: no Pixel Data, so no image; not loaded"); otherwise the registry's
	/// IOD is built (none: the registry recorded why). A value_error meanwhile is recorded as
	/// (UnsupportedSopClass, Failure), any other std::exception as (Unexpected, Failure); the
	/// dataset is then not loaded. Touches only `dataset` (a shared one only under its lock, to
	/// copy it) and reads `registry`; never throws a std::exception.
	LoaderFile prepareLoaderFile(std::shared_ptr<DcmDataset> dataset, std::string const& name, IOD_Registry const& registry);

	/// Threads for each file's own work in a load (copies, IODs, checks, frames that decode or
	/// inflate, tag-store entries): as many as parse the files (half the hardware threads), never
	/// more than there are files, at least one.
	std::size_t fileWorkThreads(std::size_t files);

	/// Threads that read `jobs` jobs of frames of `frameBytes` each. Small frames copied as they lie
	/// in their files (at most 256 KiB) cost mostly opening and reading each file, time spent
	/// waiting on the kernel: their readers take every hardware thread. Larger frames cost their
	/// copy, for which more threads only contend, and readers that decode or inflate (`decodes`)
	/// hold a frame or a file each: those take as many as fileWorkThreads. Never more than there
	/// are jobs, at least one.
	std::size_t frameReadThreads(std::size_t jobs, bool decodes, std::uint64_t frameBytes);

	/// Faults in the pages of `bytes` bytes at `memory` before several readers copy frames into
	/// them, without changing a value: the kernel makes them resident on two threads (Linux,
	/// MADV_POPULATE_WRITE). Readers that each touch fresh pages first cost the kernel several times
	/// the processor time of this pass, as their faults and their copies compete for the memory.
	/// Under 32 MiB, on other systems and where the kernel cannot, nothing happens and the readers
	/// fault the pages in. Before each step of 256 MiB `stop` (if given) is asked on this thread; a
	/// yes ends the pass there, and the readers fault in what is left.
	void faultInForReaders(void* memory, std::size_t bytes, std::function<bool()> const& stop);

	/// Calls `job(k)` for every IOD k of `iods` but the null ones, each call touching only IOD k
	/// and its dataset: on up to fileWorkThreads threads when no two IODs read one dataset (a
	/// lookup moves a dataset's place in its list, so that a dataset is read by one thread at a
	/// time), else in order on this thread. The first call that threw, by index, rethrows here.
	void forEachIodApart(std::vector<IOD*> const& iods, std::function<void(std::size_t)> const& job);

	/// The IODs of `frames`, each once, in the order of their first frames; `slots[i]` is where
	/// frame i's IOD stands among them (unset for a frame without IOD). What is read once per
	/// dataset is read over these with forEachIodApart.
	std::vector<IOD*> distinctIods(std::vector<FrameDescriptor> const& frames, std::vector<std::size_t>& slots);

	/// prepareLoaderFile for every dataset, on up to `threads` threads, in the order given (file
	/// i named names[i] when the counts agree, else ""). On one thread when a dataset is given
	/// twice: one dataset is never read by two threads at once.
	std::vector<LoaderFile> prepareLoaderFiles(std::vector<std::shared_ptr<DcmDataset>> const& datasets,
	                                           std::vector<std::string> const& names, IOD_Registry const& registry,
	                                           std::size_t threads);
}
