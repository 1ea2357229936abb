/*
 * Keeps the process-wide tables of loader factories, writer rows, container factories, default
 * extensions and dataset-handler factories, and answers lookups from them for every registry
 * object. A static DefaultRegistration object fills the tables once while the library loads.
 * Loader lookups walk the factories newest first and end in an optional VolumetricImageIOD
 * fall-back. Each writer row pairs a name with a DefaultWriterSelectors function that reads the
 * set's SetFacts. Registry objects clone the default extensions and copy the handler factories
 * when they are made, and they map the extensions' enabled flags to and from Properties.
 * Registering a default extension also rebuilds the settings pages of the DICOM algorithms.
 */
#include <Dicom/DicomIOD_Registry.h>

#include <Dicom/ClinicalTrialSubjectExtension.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomIOD_GE.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomOverlayExtension.h>
#include <Dicom/DicomWriterDefaults.h>
#include <Dicom/EncryptedAttributesExtension.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>
#include <Dicom/GeneralEquipmentExtension.h>
#include <Dicom/MultiFrameImageIOD.h>
#include <Dicom/NuclearMedicineImageIOD.h>
#include <Dicom/PhilipsQLabIOD.h>
#include <Dicom/RealWorldValueMappingExtension.h>
#include <Dicom/SourceInfoExtension.h>
#include <Dicom/VOILUTExtension.h>
#include <Dicom/VolumetricImageIOD.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/SettingsDialog.h>
#include <Host/Lib/SettingsMigration.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace Tessaron::Dicom
{
	namespace
	{
		namespace Uid
		{
			constexpr char const* SecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
			constexpr char const* ComputedRadiography = "1.2.840.10008.5.1.4.1.1.1";
			constexpr char const* DigitalXRayForProcessing = "1.2.840.10008.5.1.4.1.1.1.1.1";
			constexpr char const* DigitalXRayForPresentation = "1.2.840.10008.5.1.4.1.1.1.1";
			constexpr char const* IntraOralForPresentation = "1.2.840.10008.5.1.4.1.1.1.3";
			constexpr char const* IntraOralForProcessing = "1.2.840.10008.5.1.4.1.1.1.3.1";
			constexpr char const* Ultrasound = "1.2.840.10008.5.1.4.1.1.6.1";
			constexpr char const* UltrasoundMultiFrame = "1.2.840.10008.5.1.4.1.1.3.1";
			constexpr char const* PositronEmissionTomography = "1.2.840.10008.5.1.4.1.1.128";
			constexpr char const* ComputedTomography = "1.2.840.10008.5.1.4.1.1.2";
			constexpr char const* MagneticResonance = "1.2.840.10008.5.1.4.1.1.4";
			constexpr char const* EnhancedCT = "1.2.840.10008.5.1.4.1.1.2.1";
			constexpr char const* EnhancedMR = "1.2.840.10008.5.1.4.1.1.4.1";
			constexpr char const* MultiFrameGrayscaleByteSC = "1.2.840.10008.5.1.4.1.1.7.2";
			constexpr char const* MultiFrameGrayscaleWordSC = "1.2.840.10008.5.1.4.1.1.7.3";
			constexpr char const* MultiFrameTrueColorSC = "1.2.840.10008.5.1.4.1.1.7.4";
			constexpr char const* NuclearMedicine = "1.2.840.10008.5.1.4.1.1.20";
		}

		/// The process-wide tables. Reached through a function so that registrations made from the
		/// static initialisation of other files never find them unconstructed.
		struct Tables
		{
			// createLoaderIOD asks these from the back, so the newest one is asked first.
			std::vector<IOD_Registry::LoaderIodFactory> loaderFactories;
			// registerWriterIOD keeps the names unique, so findWriter finds at most one row.
			std::vector<IOD_Registry::WriterIodFactory> writerFactories;
			// Unlike the loader factories, these are asked oldest first.
			std::vector<IOD_Registry::ContainerFactory> containerFactories;
			// Templates only: createDefault hands out clones, never these instances.
			std::vector<std::unique_ptr<Extension const>> defaultExtensions;
			std::vector<IOD_Registry::DatasetHandlerFactory> defaultDatasetHandlerFactories;
			// DefaultRegistration sets this only after registerDefaults has returned.
			bool defaultsAreRegistered = false;
		};

		Tables& tables()
		{
			// C++ constructs a function-local static exactly once, on the first call, even when
			// several threads call at the same time.
			static Tables instance;
			return instance;
		}

		/// The top-level SOP Class UID; empty when absent or without value. Read directly so that a
		/// lookup never converts the dataset's character set.
		std::string readSopClassUid(DcmDataset& dataset)
		{
			OFString uid;
			// Any bad status gives the empty string, which createLoaderIOD and createContainer
			// treat as no UID.
			if (Utils::topLevelStringArray(dataset, DCM_SOPClassUID, uid).bad())
				return std::string();
			return std::string(uid.c_str(), uid.length());
		}

		void record(ErrorRecorder const* recorder, Error::Code code, Error::Type type, std::string const& message,
		            TagProxy tag = TagProxy())
		{
			// Without a recorder the message is dropped, and nothing is logged in its place.
			if (recorder)
				recorder->registerError(code, type, message, tag);
		}

		IOD_Registry::WriterIodFactory const* findWriter(std::string const& name)
		{
			// Compares byte for byte, so "Single-Frame" and "Single-Frame " are different rows.
			for (IOD_Registry::WriterIodFactory const& row : tables().writerFactories)
				if (row.name == name)
					return &row;
			return nullptr;
		}

		/// The parameters of the algorithm's configuration that users may set (those carrying a
		/// "useroption" attribute) and all its sub-blocks, such as the extension flags.
		Properties userOptionsOf(Algorithm const& algorithm, std::string const& name)
		{
			Properties all;
			algorithm.configuration(&all);
			Properties options(name);
			for (Properties::Param const& param : all.params())
			{
				// Only the presence of a useroption attribute counts, whatever its value;
				// parameters without one stay off the settings page.
				auto const useroption = std::find_if(param.attributes.begin(), param.attributes.end(),
				                                     [](auto const& attribute) { return attribute.first == "useroption"; });
				if (useroption == param.attributes.end())
					continue;
				// The default value is carried over only when the parameter has one.
				if (param.defaultValue)
					options.setParamValue(param.name, param.value, *param.defaultValue);
				else
					options.setParamValue(param.name, param.value);
				options.setParamType(param.name, param.type);
				options.setParamAttributes(param.name, param.attributes);
			}
			// Sub-blocks are copied whole, without the useroption filter.
			for (Properties const* block : all.subProperties())
				options.addSubProperties(std::make_unique<Properties>(*block));
			return options;
		}

		/// Re-reads the user options of every algorithm of the "DICOM" factories and replaces their
		/// settings pages, so that a newly registered extension's flag can be set there.
		void refreshDicomSettingsPages()
		{
			for (AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
			{
				if (!factory || factory->moduleName() != "DICOM")
					continue;
				for (AlgorithmFactory::Descriptor const& descriptor : factory->algorithmDescriptors())
				{
					// A throwaway instance with an empty input list, made only to read its
					// configuration.
					std::unique_ptr<Algorithm> algorithm = factory->instantiateAlgorithm(descriptor.id, DataList());
					if (!algorithm)
						continue;
					Properties options = userOptionsOf(*algorithm, descriptor.id);
					SettingsMigration::migrateQt(descriptor.id, descriptor.id, options);
					// An algorithm without user options gets no new page, and any old page for it
					// stays as it was.
					if (!options.empty())
					{
						// A page per algorithm: the refreshed one takes the place of the old one.
						SettingsDialog::m_customSettingsSchema.removeSubProperties(descriptor.id);
						SettingsDialog::addCustomSettings(std::make_unique<Properties>(options));
					}
				}
			}
		}

		// The few properties of an image set that the writer selectors decide on; all counts stay
		// 0 when the set has no last image.
		struct SetFacts
		{
			Data::Modality modality = Data::OTHER;
			Data::Kind kind = Data::ANY;
			int images = 0;
			int slices = 0;
			int channels = 0;
			int typeSize = 0;
		};

		SetFacts factsOf(SharedImageSet const& set)
		{
			SetFacts facts;
			facts.modality = set.modality();
			facts.kind = set.kind();
			facts.images = set.size();
			// Index -1 asks for the last image. When there is none, slices, channels and typeSize
			// keep their 0 defaults.
			if (SharedImage const* last = set.get(-1))
			{
				ImageDescriptor const descriptor = last->descriptor();
				facts.slices = descriptor.slices;
				facts.channels = descriptor.channels;
				facts.typeSize = descriptor.typeSize();
			}
			return facts;
		}

		/// The single-frame classes of 2D images: ultrasound, computed radiography, or secondary
		/// capture for image kinds.
		std::string twoDimensionalSopClass(SetFacts const& facts)
		{
			// Modality is checked before kind, so an ultrasound or X-ray set gets its own class
			// whatever its kind, and a label map gets "" even when its kind is an image.
			if (facts.modality == Data::US)
				return Uid::Ultrasound;
			if (facts.modality == Data::XRAY)
				return Uid::ComputedRadiography;
			if (facts.modality == Data::LABEL)
				return std::string();
			if (facts.kind == Data::IMAGE || facts.kind == Data::IMAGE_SET)
				return Uid::SecondaryCapture;
			return std::string();
		}
	}

	namespace DefaultWriterSelectors
	{
		std::string enhancedMultiFrame(SharedImageSet const& set)
		{
			SetFacts const facts = factsOf(set);
			if (facts.images == 0)
				return std::string();
			// The enhanced CT and MR classes place every frame; a set without geometry would get a
			// made-up place, so it goes to a capture class, which needs none.
			if (facts.modality == Data::CT && WriterDefaults::hasPatientGeometry(set))
				return Uid::EnhancedCT;
			if (facts.modality == Data::MR && WriterDefaults::hasPatientGeometry(set))
				return Uid::EnhancedMR;
			if (facts.modality == Data::LABEL)
				return std::string();
			// Only a 1-byte pixel size picks the byte class; every other size picks the word
			// class, and any channel count other than 1 picks true colour.
			if (facts.channels == 1)
				return facts.typeSize == 1 ? Uid::MultiFrameGrayscaleByteSC : Uid::MultiFrameGrayscaleWordSC;
			return Uid::MultiFrameTrueColorSC;
		}

		std::string singleFrame(SharedImageSet const& set)
		{
			SetFacts const facts = factsOf(set);
			// Admits only a set of two or more images whose last image does not have exactly one
			// slice; for example, 3 images of 20 slices pass.
			if (facts.images == 0 || facts.images == 1 || facts.slices == 1)
				return std::string();
			return twoDimensionalSopClass(facts);
		}

		std::string multiFrame(SharedImageSet const& set)
		{
			SetFacts const facts = factsOf(set);
			if (facts.images == 0)
				return std::string();
			// CT and MR Image Storage need the image plane; without geometry only a volume is
			// written, as secondary capture slices without a plane.
			bool const placed = WriterDefaults::hasPatientGeometry(set);
			// A CT or MR set without geometry falls through to the kind test below.
			if (facts.modality == Data::CT && placed)
				return Uid::ComputedTomography;
			if (facts.modality == Data::MR && placed)
				return Uid::MagneticResonance;
			if (facts.modality == Data::LABEL)
				return std::string();
			if (facts.kind == Data::VOLUME || facts.kind == Data::VOLUME_SET)
				return Uid::SecondaryCapture;
			return std::string();
		}

		std::string singleImage(SharedImageSet const& set)
		{
			SetFacts const facts = factsOf(set);
			// Admits only a set of exactly one image with fewer than two slices.
			if (facts.images == 0 || facts.images > 1 || facts.slices >= 2)
				return std::string();
			// A placed CT or MR slice keeps its class and plane through the slice writer.
			if ((facts.modality == Data::CT || facts.modality == Data::MR) && WriterDefaults::hasPatientGeometry(set))
				return std::string();
			return twoDimensionalSopClass(facts);
		}
	}

	IOD_Registry::IOD_Registry() = default;

	IOD_Registry::~IOD_Registry() = default;

	void IOD_Registry::registerDefaults()
	{
		// Loader factories, oldest first; lookups ask the newest first, so where factories overlap
		// (a content test beside a class table) the later one decides.
		registerLoaderIOD<MultiFrameImageIOD>(Uid::SecondaryCapture);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::ComputedRadiography);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::DigitalXRayForProcessing);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::DigitalXRayForPresentation);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::IntraOralForPresentation);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::IntraOralForProcessing);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::Ultrasound);
		registerLoaderIOD<MultiFrameImageIOD>(Uid::UltrasoundMultiFrame);
		registerLoaderIOD<VolumetricImageIOD>(Uid::PositronEmissionTomography);
		registerLoaderIOD<VolumetricImageIOD>(Uid::ComputedTomography);
		registerLoaderIOD<VolumetricImageIOD>(Uid::MagneticResonance);
		// One exact-UID row per enhanced class, all asked before the rows above.
		for (char const* uid : EnhancedMultiFrameImageIOD::loaderSopClassUids)
			registerLoaderIOD<EnhancedMultiFrameImageIOD>(uid);
		// The GE content test claims any class, so only the two rows after it are asked first.
		registerLoaderIOD(&DicomGeSignaExciteIOD::canLoad);
		registerLoaderIOD<NuclearMedicineImageIOD>(Uid::NuclearMedicine);
		registerLoaderIOD<PhilipsQLabIOD>(PhilipsQLabIOD::privateSopClassUid);

		// Writer rows; availableWriterIODs offers them newest first, so the enhanced one comes last.
		registerWriterIOD<EnhancedMultiFrameImageIOD>(EnhancedMultiFrameImageIOD::writerName, true,
		                                              DefaultWriterSelectors::enhancedMultiFrame);
		// Registered after the enhanced row, so availableWriterIODs lists these ahead of it.
		registerWriterIOD<MultiFrameImageIOD>("Single-Frame", false, DefaultWriterSelectors::singleFrame);
		registerWriterIOD<VolumetricImageIOD>("Multi-Frame", false, DefaultWriterSelectors::multiFrame);
		// A second name for the same IOD, since names are unique: note the trailing blank.
		registerWriterIOD<MultiFrameImageIOD>("Single-Frame ", true, DefaultWriterSelectors::singleImage);

		// Default extensions, in the order loader and writer run them. Referenced instances are
		// written by the export road itself and are not among them.
		registerDefaultExtension(std::make_unique<GeneralEquipmentExtension>());
		registerDefaultExtension(std::make_unique<VOILUTExtension>());
		registerDefaultExtension(std::make_unique<OverlayExtension>());
		registerDefaultExtension(std::make_unique<RealWorldValueMappingExtension>());
		registerDefaultExtension(std::make_unique<EncryptedAttributesExtension>());
		registerDefaultExtension(std::make_unique<SourceInfoExtension>());
		registerDefaultExtension(std::make_unique<ClinicalTrialSubjectExtension>());
	}

	// False only while the library is still loading, before DefaultRegistration has finished.
	bool IOD_Registry::defaultsAreRegistered() { return tables().defaultsAreRegistered; }

	bool IOD_Registry::registerLoaderIOD(LoaderIodFactory factory)
	{
		// Invoking an empty std::function throws std::bad_function_call, so refusing it here keeps
		// every lookup able to call every factory.
		if (!factory)
		{
			logMessage(Log::Error, "DICOM", "Refusing to register an empty loader IOD factory");
			return false;
		}
		tables().loaderFactories.push_back(std::move(factory));
		return true;
	}

	bool IOD_Registry::registerWriterIOD(WriterIodFactory row)
	{
		// The name is checked first, so an incomplete row with a taken name is reported as a
		// duplicate.
		if (findWriter(row.name))
		{
			logMessage(Log::Error, "DICOM", "There is already a writer with that name: " + row.name);
			return false;
		}
		if (!row.sopClassSelector || !row.create)
		{
			logMessage(Log::Error, "DICOM", "Refusing to register an incomplete writer: " + row.name);
			return false;
		}
		// Rows are never removed, so the registration order is also the order that
		// availableWriterIODs reverses.
		tables().writerFactories.push_back(std::move(row));
		return true;
	}

	bool IOD_Registry::registerContainerFactory(ContainerFactory factory)
	{
		if (!factory)
		{
			logMessage(Log::Error, "DICOM", "Refusing to register an empty container factory");
			return false;
		}
		tables().containerFactories.push_back(std::move(factory));
		return true;
	}

	void IOD_Registry::registerDefaultExtension(std::unique_ptr<Extension const> extension)
	{
		// Null is ignored without a log, unlike an empty loader or container factory.
		if (!extension)
			return;
		tables().defaultExtensions.push_back(std::move(extension));
		// Runs on every registration, so registerDefaults rebuilds the pages once for each of its
		// seven extensions.
		refreshDicomSettingsPages();
	}

	void IOD_Registry::registerDefaultDatasetHandler(DatasetHandlerFactory factory)
	{
		// An empty function object is ignored without a log.
		if (factory)
			tables().defaultDatasetHandlerFactories.push_back(std::move(factory));
	}

	std::unique_ptr<IOD_Registry> IOD_Registry::createDefault()
	{
		std::unique_ptr<IOD_Registry> registry = createEmpty();
		for (std::unique_ptr<Extension const> const& extension : tables().defaultExtensions)
			registry->addExtension(extension->clone());
		for (DatasetHandlerFactory const& factory : tables().defaultDatasetHandlerFactories)
			registry->addDatasetHandler(factory);
		return registry;
	}

	// Built with new because the constructor is private, which std::make_unique cannot reach.
	std::unique_ptr<IOD_Registry> IOD_Registry::createEmpty() { return std::unique_ptr<IOD_Registry>(new IOD_Registry()); }

	std::unique_ptr<IOD> IOD_Registry::createLoaderIOD(DcmDataset& dataset, ErrorRecorder const* recorder,
	                                                   std::string const& source) const
	{
		std::string uid = readSopClassUid(dataset);
		if (uid.empty())
		{
			if (!m_enableFallbackLoader)
			{
				record(recorder, Error::MissingElement, Error::Failure, "Dicom file is missing the SOP Class UID", DCM_SOPClassUID);
				return nullptr;
			}
			// The CT table row registered in registerDefaults then normally answers, so a missing
			// UID rarely reaches the fall-back at the end as well.
			uid = fallbackSopClassUid;
			record(recorder, Error::MissingElement, Error::Warning,
			       "Missing dicom SOP in " + source + ". Using fall-back loader with CTImageStorage.");
		}

		std::vector<LoaderIodFactory> const& factories = tables().loaderFactories;
		// Newest first. For example, a CT dataset whose model name is "signa excite" reaches the
		// GE content test before the CT row and is loaded as a DicomGeSignaExciteIOD.
		for (auto factory = factories.rbegin(); factory != factories.rend(); ++factory)
			if (std::unique_ptr<IOD> iod = (*factory)(dataset, uid))
				return iod;

		// dcmFindNameOfUID returns the given default, here null, for a UID that DCMTK does not
		// know; the message then shows the raw UID.
		char const* const knownName = dcmFindNameOfUID(uid.c_str(), nullptr);
		std::string const name = knownName ? std::string(knownName) : uid;
		if (!m_enableFallbackLoader)
		{
			record(recorder, Error::UnsupportedSopClass, Error::Failure, fmt::format("Unsupported dicom SOP ({}) in {}.", name, source));
			return nullptr;
		}
		record(recorder, Error::UnsupportedSopClass, Error::Warning,
		       fmt::format("Unsupported dicom SOP ({}) in {}. Using fall-back loader; result may be incomplete/invalid.", name, source));
		// The fall-back IOD keeps the dataset's own UID rather than the CT one.
		return std::make_unique<VolumetricImageIOD>(dataset, uid);
	}

	std::unique_ptr<IOD> IOD_Registry::createWriterIOD(std::string const& name, DcmDataset& dataset, SharedImageSet& set,
	                                                   ErrorRecorder const* recorder) const
	{
		WriterIodFactory const* row = findWriter(name);
		if (!row)
		{
			record(recorder, Error::OperationFailed, Error::Failure, "No writer with that name: " + name);
			return nullptr;
		}
		// The row's creator builds the IOD for the set that is passed in here.
		return row->create(dataset, set);
	}

	std::vector<std::string> IOD_Registry::availableWriterIODs(SharedImageSet& set, ErrorRecorder const* /*recorder*/) const
	{
		std::vector<std::string> names;
		// Rows are collected in registration order and then reversed. For example, a placed CT
		// volume of one image with 50 slices gives "Multi-Frame" then "Enhanced Multi-Frame",
		// because singleFrame and singleImage give "".
		for (WriterIodFactory const& row : tables().writerFactories)
			if (!row.sopClassSelector(set).empty())
				names.push_back(row.name);
		std::reverse(names.begin(), names.end());
		return names;
	}

	bool IOD_Registry::isMultiFrameIOD(std::string const& name) const
	{
		WriterIodFactory const* row = findWriter(name);
		if (!row)
		{
			logMessage(Log::Error, "DICOM", "No writer with that name: " + name);
			return false;
		}
		// Tells the caller whether to make one dataset for the whole set or one per image and
		// slice.
		return row->isMultiFrame;
	}

	std::unique_ptr<SharedImageSet> IOD_Registry::createContainer(DcmDataset& dataset) const
	{
		std::string const uid = readSopClassUid(dataset);
		// Oldest first, and the first non-null set wins.
		for (ContainerFactory const& factory : tables().containerFactories)
			if (std::unique_ptr<SharedImageSet> set = factory(dataset, uid))
				return set;
		// The empty image set is the answer when no factory takes the dataset, so callers never
		// get null.
		return std::make_unique<SharedImageSet>();
	}

	void IOD_Registry::addExtension(std::unique_ptr<Extension> extension)
	{
		if (extension)
			m_extensions.push_back(std::move(extension));
	}

	// The pointers stay valid only as long as this registry keeps its extensions.
	std::vector<Extension*> IOD_Registry::extensions()
	{
		std::vector<Extension*> result;
		result.reserve(m_extensions.size());
		for (std::unique_ptr<Extension> const& extension : m_extensions)
			result.push_back(extension.get());
		return result;
	}

	std::vector<Extension const*> IOD_Registry::extensions() const
	{
		std::vector<Extension const*> result;
		result.reserve(m_extensions.size());
		for (std::unique_ptr<Extension> const& extension : m_extensions)
			result.push_back(extension.get());
		return result;
	}

	void IOD_Registry::addDatasetHandler(DatasetHandlerFactory factory)
	{
		if (factory)
			m_datasetHandlerFactories.push_back(std::move(factory));
	}

	std::vector<std::unique_ptr<DatasetHandler>> IOD_Registry::createDatasetHandlers() const
	{
		// Sized up front, so the handlers come out in the same order as the factories.
		std::vector<std::unique_ptr<DatasetHandler>> handlers(m_datasetHandlerFactories.size());
		for (std::size_t i = 0; i < m_datasetHandlerFactories.size(); ++i)
			handlers[i] = m_datasetHandlerFactories[i]();
		return handlers;
	}

	void IOD_Registry::configure(Properties const* properties)
	{
		if (!properties)
			return;
		for (std::unique_ptr<Extension> const& extension : m_extensions)
			properties->param(extension->name(), extension->enabled);
	}

	void IOD_Registry::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// A fresh default registry is built on each call to learn the default flags, and the inner
		// scope frees it straight away. emplace keeps the first flag when two defaults share a
		// name.
		std::map<std::string, bool> defaults;
		{
			std::unique_ptr<IOD_Registry> const fresh = createDefault();
			for (std::unique_ptr<Extension> const& extension : fresh->m_extensions)
				defaults.emplace(extension->name(), extension->enabled);
		}
		for (std::unique_ptr<Extension> const& extension : m_extensions)
		{
			auto const found = defaults.find(extension->name());
			// A name missing from the defaults defaults to false.
			bool const defaultFlag = found != defaults.end() && found->second;
			properties->setParam(extension->name(), extension->enabled, defaultFlag);
		}
	}

	namespace
	{
		/// Fills the tables while the library loads, before any registry object can be made.
		struct DefaultRegistration
		{
			// Runs during this file's dynamic initialisation; tables() is constructed on first
			// use, so the order of initialisation across files does not matter here.
			DefaultRegistration()
			{
				IOD_Registry::registerDefaults();
				tables().defaultsAreRegistered = true;
			}
		};

		DefaultRegistration const defaultRegistration;
	}
}
