#pragma once

#include <Dicom/DatasetHandler.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>

#include <Host/Core/Configurable.h>
#include <Host/Core/Utils.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class Properties;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	class ErrorRecorder;

	/// Decides which IOD reads a dataset and which one writes an image set, and carries the module
	/// extensions and dataset-handler factories of one use.
	///
	/// Two layers. Process-wide tables (loader factories by SOP Class UID, named writer rows,
	/// container factories, default extensions, default dataset-handler factories) are filled while
	/// the library loads and the plug-in starts, and only read afterwards: registering while loads
	/// run is not supported, and nothing is locked. Registry objects, made by createDefault() or
	/// createEmpty(), hold their own extensions (cloned from the defaults, each with its enabled
	/// flag), copies of the handler factories and a fall-back switch; configuring one object never
	/// changes another or the defaults. Every IOD, container and handler a registry creates passes
	/// to the caller. An object is used by one thread at a time.
	class IOD_Registry : public Configurable, public Tessaron::Utils::NotCopyable
	{
	public:
		/// Takes (dataset, SOP Class UID) and returns a new IOD, or null when it does not take the dataset.
		/// A load asks the factories on several threads at once, each thread for a dataset of its own.
		using LoaderIodFactory = std::function<std::unique_ptr<IOD>(DcmDataset&, std::string const&)>;
		/// Takes (dataset, SOP Class UID) and returns a new image set, or null when it does not take it.
		using ContainerFactory = std::function<std::unique_ptr<SharedImageSet>(DcmDataset&, std::string const&)>;
		/// Returns a new dataset handler; it must never return null.
		using DatasetHandlerFactory = std::function<std::unique_ptr<DatasetHandler>()>;
		/// The SOP Class UID a writer would write for the set; "" when it cannot write it.
		using SopClassSelector = std::function<std::string(SharedImageSet&)>;

		/// One row of the writer table.
		struct WriterIodFactory
		{
			/// Unique writer name, compared byte for byte.
			std::string name;
			/// True when the writer puts every image and slice of the set into one dataset; false
			/// when the caller makes one dataset per image and slice.
			bool isMultiFrame = false;
			SopClassSelector sopClassSelector;
			/// Builds the writer IOD over the target dataset.
			std::function<std::unique_ptr<IOD>(DcmDataset&, SharedImageSet&)> create;
		};

		/// CT Image Storage, which stands in for a missing SOP Class UID while the fall-back is on.
		static constexpr char const* fallbackSopClassUid = "1.2.840.10008.5.1.4.1.1.2";

		~IOD_Registry() override;

		// ---- Process-wide tables ----

		/// Fills the tables with the system's loader IODs, writer rows and extensions, in their
		/// fixed order. Runs once while the library loads; calling it again registers twice.
		static void registerDefaults();
		/// Whether registerDefaults() has run.
		static bool defaultsAreRegistered();

		/// Appends a loader factory; lookups ask the newest first, so it takes precedence over
		/// every earlier one. An empty function object is refused (logged) so that no lookup can
		/// fail on it; returns whether it was added.
		static bool registerLoaderIOD(LoaderIodFactory factory);

		/// Appends a factory that builds a T from (dataset, UID) when the UID it is asked with
		/// equals `sopClassUid` exactly, and answers null otherwise.
		template <class T>
		static bool registerLoaderIOD(char const* sopClassUid)
		{
			return registerLoaderIOD([uid = std::string(sopClassUid)](DcmDataset& dataset, std::string const& sopClass) -> std::unique_ptr<IOD> {
				if (sopClass != uid)
					return nullptr;
				return std::make_unique<T>(dataset, sopClass);
			});
		}

		/// Appends a writer row. Refused, with an Error logged under "DICOM" ("There is already a
		/// writer with that name: " + name), when the name exists; refused when the selector or the
		/// creator is empty. Returns whether it was added.
		static bool registerWriterIOD(WriterIodFactory row);

		/// Appends a writer row whose creator asks the selector again and builds a T from (dataset, UID).
		template <class T>
		static bool registerWriterIOD(std::string const& name, bool isMultiFrame, SopClassSelector selector)
		{
			WriterIodFactory row;
			row.name = name;
			row.isMultiFrame = isMultiFrame;
			row.sopClassSelector = selector;
			if (selector)
				row.create = [selector](DcmDataset& dataset, SharedImageSet& set) -> std::unique_ptr<IOD> {
					return std::make_unique<T>(dataset, selector(set));
				};
			return registerWriterIOD(std::move(row));
		}

		/// Appends a container factory; an empty function object is refused (logged). Returns
		/// whether it was added.
		static bool registerContainerFactory(ContainerFactory factory);

		/// Appends a default extension (null is ignored) and refreshes the settings pages of the
		/// host's "DICOM" algorithms so that its flag shows up there.
		static void registerDefaultExtension(std::unique_ptr<Extension const> extension);

		/// Appends a default dataset-handler factory; an empty function object is ignored.
		static void registerDefaultDatasetHandler(DatasetHandlerFactory factory);

		/// A new registry with clones of the default extensions and copies of the default handler
		/// factories, fall-back on. Later changes to the defaults do not reach it.
		static std::unique_ptr<IOD_Registry> createDefault();
		/// A new registry without extensions and handler factories, fall-back on.
		static std::unique_ptr<IOD_Registry> createEmpty();

		// ---- Lookups ----

		/// The IOD for the dataset: the SOP Class UID (0008,0016) of its top level is offered to the
		/// loader factories, newest first, and the first answer wins. With the fall-back on, a
		/// missing UID reads as CT Image Storage and an unanswered one gets a VolumetricImageIOD,
		/// each with a Warning; with it off both give null and a Failure. Records go to `recorder`
		/// when it is not null; `source` names the dataset's origin in them.
		std::unique_ptr<IOD> createLoaderIOD(DcmDataset& dataset, ErrorRecorder const* recorder, std::string const& source) const;

		/// The IOD of the first writer row called `name`, built over `dataset` for `set`; null and an
		/// OperationFailed Failure ("No writer with that name: " + name) when there is none.
		std::unique_ptr<IOD> createWriterIOD(std::string const& name, DcmDataset& dataset, SharedImageSet& set,
		                                     ErrorRecorder const* recorder = nullptr) const;

		/// Names of the writers whose selector gives a UID for the set, newest registration first.
		/// The recorder is not used.
		std::vector<std::string> availableWriterIODs(SharedImageSet& set, ErrorRecorder const* recorder = nullptr) const;

		/// The multi-frame flag of the first writer row called `name`; false, with an Error logged
		/// under "DICOM", when there is none.
		bool isMultiFrameIOD(std::string const& name) const;

		/// The first non-null answer of the container factories (oldest first) for the dataset and
		/// its SOP Class UID ("" when absent); otherwise a new, empty image set. Never null.
		std::unique_ptr<SharedImageSet> createContainer(DcmDataset& dataset) const;

		// ---- Extensions and dataset handlers of this object ----

		/// Appends an extension to this object only; null is ignored.
		void addExtension(std::unique_ptr<Extension> extension);
		/// This object's extensions in order (not owned by the caller); loader and writer run the
		/// enabled ones in this order.
		std::vector<Extension*> extensions();
		std::vector<Extension const*> extensions() const;

		/// Appends a handler factory to this object only; an empty function object is ignored.
		void addDatasetHandler(DatasetHandlerFactory factory);
		/// One new handler per factory of this object, in order.
		std::vector<std::unique_ptr<DatasetHandler>> createDatasetHandlers() const;

		/// Whether createLoaderIOD falls back for missing or unanswered SOP classes; true initially.
		bool enableFallbackLoader() const { return m_enableFallbackLoader; }
		void setEnableFallbackLoader(bool enable) { m_enableFallbackLoader = enable; }

		/// Null does nothing; otherwise every extension whose name() is a bool parameter of the
		/// block takes its value as enabled flag, the others keep theirs.
		void configure(Properties const* properties) override;
		/// Null does nothing; otherwise one bool parameter per extension, named by name(), valued
		/// with its flag and defaulting to the flag of the same-named extension of a fresh default
		/// registry (false when the defaults have no such name).
		void configuration(Properties* properties) const override;

	private:
		IOD_Registry();

		bool m_enableFallbackLoader = true;
		std::vector<DatasetHandlerFactory> m_datasetHandlerFactories;
		std::vector<std::unique_ptr<Extension>> m_extensions;
	};

	/// The SOP class choices of the default writer rows. They read the set's modality and kind, its
	/// image count and the last image's slice count, channel count and pixel size; an empty set
	/// gives "" everywhere.
	namespace DefaultWriterSelectors
	{
		/// "Enhanced Multi-Frame": Enhanced CT or MR for a set with geometry
		/// (WriterDefaults::hasPatientGeometry); "" for a label map; otherwise a multi-frame
		/// secondary capture class by channel count and pixel size (byte, word, true colour).
		std::string enhancedMultiFrame(SharedImageSet const& set);
		/// "Single-Frame" (one dataset per image and slice): only for several images whose last has
		/// several slices; then ultrasound, computed radiography, or secondary capture for 2D kinds.
		std::string singleFrame(SharedImageSet const& set);
		/// "Multi-Frame" (one dataset per slice of a volume): CT or MR Image Storage for a set with
		/// geometry, secondary capture for volume kinds, "" for a label map and everything else.
		std::string multiFrame(SharedImageSet const& set);
		/// "Single-Frame " (one 2D image into one dataset): only for one image of one slice that is
		/// not a CT or MR slice with geometry (those keep their class through "Multi-Frame"); then
		/// as singleFrame.
		std::string singleImage(SharedImageSet const& set);
	}
}
