#include <Dicom/DicomFindAlgorithm.h>

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomFolderScan.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomOpenedFile.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPlugin.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomStreamBounds.h>
#include <Dicom/DicomdirLinks.h>
#include <Dicom/WebClient.h>

#include <Host/Lib/AuthorizationProvider.h>
#include <Host/Lib/Plugin.h>
#include <Host/Lib/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Tessaron
{
	namespace
	{
		char const* const category = "DICOM";

		/// One answer: keyword → text.
		using Record = std::map<std::string, std::string>;

		struct Attribute
		{
			char const* keyword;
			DcmTagKey tag;
		};

		// What is asked for and listed, per level, in the order of the listing.
		Attribute const patientAttributes[] = {{"PatientName", DCM_PatientName}, {"PatientID", DCM_PatientID}};
		Attribute const studyAttributes[] = {{"StudyInstanceUID", DCM_StudyInstanceUID},
		                                     {"StudyDate", DCM_StudyDate},
		                                     {"StudyDescription", DCM_StudyDescription},
		                                     {"ModalitiesInStudy", DCM_ModalitiesInStudy},
		                                     {"NumberOfStudyRelatedSeries", DCM_NumberOfStudyRelatedSeries},
		                                     {"NumberOfStudyRelatedInstances", DCM_NumberOfStudyRelatedInstances}};
		Attribute const seriesAttributes[] = {{"SeriesInstanceUID", DCM_SeriesInstanceUID},
		                                      {"SeriesNumber", DCM_SeriesNumber},
		                                      {"SeriesDate", DCM_SeriesDate},
		                                      {"SeriesDescription", DCM_SeriesDescription},
		                                      {"Modality", DCM_Modality},
		                                      {"NumberOfSeriesRelatedInstances", DCM_NumberOfSeriesRelatedInstances}};

		struct Study
		{
			Record values;   // patient and study attributes
			std::vector<Record> series;
		};

		struct Outcome
		{
			std::vector<Study> studies;
			std::vector<std::string> errors;
			bool refused = false;   // not a location this algorithm can query
			bool cancelled = false;
		};

		using CancelTest = std::function<bool()>;

		template <std::size_t N>
		void read(DcmItem& item, Attribute const (&attributes)[N], Record& out)
		{
			for (Attribute const& attribute : attributes)
			{
				OFString value;
				if (item.findAndGetOFStringArray(attribute.tag, value, false).good())
					out[attribute.keyword] = value.c_str();
				else
					out.emplace(attribute.keyword, std::string());
			}
		}

		template <std::size_t N>
		void ask(DcmDataset& identifier, Attribute const (&attributes)[N])
		{
			for (Attribute const& attribute : attributes)
				identifier.insertEmptyElement(attribute.tag, true);
		}

		std::string valueText(DcmItem& item, DcmTagKey const& tag)
		{
			OFString value;
			return item.findAndGetOFStringArray(tag, value, false).good() ? std::string(value.c_str()) : std::string();
		}

		std::string const& valueOf(Record const& record, char const* keyword)
		{
			static std::string const empty;
			auto const it = record.find(keyword);
			return it == record.end() ? empty : it->second;
		}

		// URL text for messages: the password stays out.
		std::string shown(Filesystem::Url url)
		{
			url.setPassword(std::string());
			return url.string();
		}

		// The UID the peer knows: a pseudonym this process made stands for its original.
		std::string peerUid(std::string const& uid)
		{
			if (uid.empty())
				return uid;
			return Dicom::Utils::originalUid(uid).value_or(uid);
		}

		// ---- PACS ----

		/// The studies the peer has (only the one the location names, when it names one), with
		/// their patients.
		void findStudies(DicomPacsCommunication::FindOnAssociation const& find, Dicom::Utils::UrlQueries const& queries,
		                 Outcome& outcome)
		{
			DcmDataset studyIdentifier;
			studyIdentifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
			ask(studyIdentifier, patientAttributes);
			ask(studyIdentifier, studyAttributes);
			if (!queries.studyInstanceUID.empty())
				studyIdentifier.putAndInsertString(DCM_StudyInstanceUID, peerUid(queries.studyInstanceUID).c_str());
			find(studyIdentifier, [&outcome](std::unique_ptr<DcmDataset> dataset) {
				if (!dataset)
					return;
				dataset->convertToUTF8();   // a failed conversion leaves the answer as it came
				Study study;
				read(*dataset, patientAttributes, study.values);
				read(*dataset, studyAttributes, study.values);
				outcome.studies.push_back(std::move(study));
			});
		}

		/// The series of every study found (only the one the location names, when it names one).
		void findSeriesOfStudies(DicomPacsCommunication::FindOnAssociation const& find, Dicom::Utils::UrlQueries const& queries,
		                         CancelTest const& cancelled, Outcome& outcome)
		{
			for (Study& study : outcome.studies)
			{
				if (!outcome.errors.empty())
					break;
				if (cancelled())
				{
					outcome.cancelled = true;
					break;
				}
				std::string const& uid = valueOf(study.values, "StudyInstanceUID");
				if (uid.empty())
					continue;
				DcmDataset seriesIdentifier;
				seriesIdentifier.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
				seriesIdentifier.putAndInsertString(DCM_StudyInstanceUID, peerUid(uid).c_str());
				ask(seriesIdentifier, seriesAttributes);
				if (!queries.seriesInstanceUID.empty())
					seriesIdentifier.putAndInsertString(DCM_SeriesInstanceUID, peerUid(queries.seriesInstanceUID).c_str());
				find(seriesIdentifier, [&study](std::unique_ptr<DcmDataset> dataset) {
					if (!dataset)
						return;
					dataset->convertToUTF8();
					Record series;
					read(*dataset, seriesAttributes, series);
					study.series.push_back(std::move(series));
				});
			}
		}

		Outcome findOnPacs(Filesystem::Url const& url, CancelTest const& cancelled)
		{
			Outcome outcome;
			DicomPacsConfiguration const record = DicomPacsConfiguration::fromUri(url);
			if (!record.isValid())
			{
				outcome.refused = true;
				std::string const portProblem = DicomPacsConfiguration::portProblem(url);
				outcome.errors.push_back((portProblem.empty() ? "Malformed PACS url: " + shown(url) : "The pacs URL " + shown(url) + " " + portProblem) +
				                         " (expected pacs://host:port/AETITLE)");
				return outcome;
			}
			Dicom::Utils::UrlQueries const queries = Dicom::Utils::parseUrlQueries(url);

			DicomPacsCommunication communication(record);
			void* const handler =
			    communication.registerErrorHandler([&outcome](Dicom::Error const& error) { outcome.errors.push_back(error.message); });

			// The study query and the series queries of every study found over one association: each
			// association costs the peer a set-up of its own (a process, for dcmqrscp).
			communication.sendFindRequests(
			    DicomPacsCommunication::StudyRootInformationModel,
			    [&](DicomPacsCommunication::FindOnAssociation const& find) {
				    findStudies(find, queries, outcome);
				    findSeriesOfStudies(find, queries, cancelled, outcome);
			    },
			    nullptr);
			communication.unregisterErrorHandler(handler);
			return outcome;
		}

		// ---- DICOMweb ----

		std::string includeFields(std::initializer_list<Attribute const*> lists, std::initializer_list<std::size_t> sizes)
		{
			std::string query;
			auto size = sizes.begin();
			for (Attribute const* list : lists)
			{
				for (std::size_t i = 0; i < *size; ++i)
				{
					char text[16];
					std::snprintf(text, sizeof(text), "%04X%04X", list[i].tag.getGroup(), list[i].tag.getElement());
					query += (query.empty() ? "" : "&") + std::string("includefield=") + text;
				}
				++size;
			}
			return query;
		}

		// An answer of a search as a dataset, the form de-identification works on.
		DcmDataset answerDataset(DcmItem& item)
		{
			DcmDataset dataset;
			for (unsigned long i = 0; i < item.card(); ++i)
				if (DcmElement* element = item.getElement(i))
					if (auto* copy = dynamic_cast<DcmElement*>(element->clone()))
						if (dataset.insert(copy, OFTrue).bad())
							delete copy;
			return dataset;
		}

		std::shared_ptr<Network::AuthorizationProvider> pluginAuthorizationProvider()
		{
			for (PluginManager::Entry const& entry : PluginManager::get().plugins())
				if (entry.state == PluginManager::Initialized && entry.plugin)
					if (auto const* plugin = dynamic_cast<DicomPlugin const*>(entry.plugin))
						return plugin->defaultAuthorizationProvider();
			return nullptr;
		}

		Outcome findOnWeb(Filesystem::Url const& url, CancelTest const& cancelled)
		{
			Outcome outcome;
			Dicom::Utils::UrlQueries queries = Dicom::Utils::parseUrlQueries(url);

			// The service root ends where "/studies" begins; "/studies/UID" names one study.
			std::string const& path = url.path();
			std::size_t const split = path.rfind("/studies");
			Filesystem::Url root = url;
			root.setQuery(std::string());
			root.setFragment(std::string());
			if (split != std::string::npos)
			{
				std::string rest = path.substr(split + 8);
				root.setPath(path.substr(0, split));
				if (!rest.empty() && rest.front() == '/')
					rest.erase(0, 1);
				while (!rest.empty() && rest.back() == '/')
					rest.pop_back();
				if (rest.find('/') != std::string::npos)
				{
					outcome.refused = true;
					outcome.errors.push_back("The URL " + shown(url) +
					                         " names more than a study; give the service root or /studies/UID");
					return outcome;
				}
				if (!rest.empty())
					queries.studyInstanceUID = rest;
			}
			if (path.find_first_of("\r\n&?#") != std::string::npos)
			{
				outcome.refused = true;
				outcome.errors.push_back("The URL " + shown(url) + " is not a DICOMweb service root");
				return outcome;
			}

			Dicom::WebClient client(root, nullptr);
			client.setAuthorizationProvider(pluginAuthorizationProvider());
			// The answers go through the profile the PACS road uses, so both list the same pseudonyms.
			Dicom::AnonymizationProfile const profile = DicomPluginSettings().anonymisePatients.value();

			std::string studyQuery = includeFields({patientAttributes, studyAttributes}, {std::size(patientAttributes), std::size(studyAttributes)});
			if (!queries.studyInstanceUID.empty())
				studyQuery = "StudyInstanceUID=" + peerUid(queries.studyInstanceUID) + "&" + studyQuery;
			Dicom::WebClient::SearchResult studies = client.getStudies(studyQuery, false);
			if (!studies)
			{
				outcome.errors.push_back(studies.error().message());
				return outcome;
			}
			for (DcmItem& item : studies.value())
			{
				DcmDataset answer = answerDataset(item);
				Dicom::Utils::anonymize(answer, profile, false);
				Study study;
				read(answer, patientAttributes, study.values);
				read(answer, studyAttributes, study.values);
				outcome.studies.push_back(std::move(study));
			}

			std::string seriesQuery = includeFields({seriesAttributes}, {std::size(seriesAttributes)});
			if (!queries.seriesInstanceUID.empty())
				seriesQuery = "SeriesInstanceUID=" + peerUid(queries.seriesInstanceUID) + "&" + seriesQuery;
			for (Study& study : outcome.studies)
			{
				if (cancelled())
				{
					outcome.cancelled = true;
					return outcome;
				}
				std::string const& uid = valueOf(study.values, "StudyInstanceUID");
				if (uid.empty())
					continue;
				Dicom::WebClient::SearchResult series = client.getSeries("/studies/" + peerUid(uid), seriesQuery, false);
				if (!series)
				{
					outcome.errors.push_back(series.error().message());
					return outcome;
				}
				for (DcmItem& item : series.value())
				{
					DcmDataset answer = answerDataset(item);
					Dicom::Utils::anonymize(answer, profile, false);
					Record record;
					read(answer, seriesAttributes, record);
					study.series.push_back(std::move(record));
				}
			}
			return outcome;
		}

		// ---- Files, folders and DICOMDIRs ----

		// Every listed attribute lies before (0020,0012): parsing stops there, so that pixel data is
		// never reached, and values longer than `Utils::maxValueReadAtParse` bytes stay on disk.
		DcmTagKey const endOfListedAttributes(0x0020, 0x0012);

		/// The attributes of a file before `endOfListedAttributes`, as UTF-8 where the conversion
		/// succeeds, after the stream-bounds pre-scan; null with the message in `failure` when the file
		/// is beyond the bounds or does not parse. `withMeta`: whether the parse read File Meta.
		std::unique_ptr<DcmDataset> readHeader(std::string const& path, std::string& failure, bool& withMeta)
		{
			withMeta = false;
			DcmFileFormat header;
			DcmFileFormat whole;
			DcmFileFormat* parsed = &header;
			OFCondition condition;
			try
			{
				// One open, without blocking, serves the bounds walk and the parse.
				Dicom::Utils::OpenedFile const file(path);
				std::shared_lock<std::shared_mutex> parsing(Dicom::Utils::dcmParserMutex());
				condition = Dicom::Utils::checkFileBounds(file);
				if (condition.good())
					condition = Dicom::Utils::parseFileKeepingLargeValues(header, file, endOfListedAttributes);
				// Attributes that all come after the stop tag leave the header as empty as a file that
				// ends after its File Meta: only a read to the end tells the two apart.
				if (condition.good() && header.getDataset()->card() == 0)
				{
					parsed = &whole;
					condition = Dicom::Utils::parseFileKeepingLargeValues(whole, file);
				}
			}
			catch (std::exception const& e)
			{
				failure = "Could not read file: " + path + " (" + e.what() + ")";
				return nullptr;
			}
			if (condition.bad())
			{
				failure = Dicom::Utils::readFailedText(path, condition);
				return nullptr;
			}
			parsed->convertToUTF8();   // a failed conversion leaves the values as they are stored
			withMeta = parsed->getMetaInfo() && parsed->getMetaInfo()->card() > 0;
			return std::unique_ptr<DcmDataset>(parsed->getAndRemoveDataset());
		}

		bool isDicomdir(DcmDataset& dataset)
		{
			return dataset.tagExists(DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity);
		}

		/// The UID a header lacks to be listed under a study and a series ("Study Instance UID",
		/// "Series Instance UID" or "Study or Series Instance UID"); "" when it has both. A header
		/// that parsed without them was misread (implicit data under a meta header that says
		/// explicit parses "good" past its stop tag) or is no instance.
		std::string missingUid(DcmDataset& header)
		{
			bool const study = !valueText(header, DCM_StudyInstanceUID).empty();
			bool const series = !valueText(header, DCM_SeriesInstanceUID).empty();
			if (study && series)
				return std::string();
			return study ? "Series Instance UID" : series ? "Study Instance UID" : "Study or Series Instance UID";
		}

		/// The value of a 0/1 subquery, or `fallback` when it is absent (`checkLocation` has refused
		/// values that do not read).
		bool subqueryFlag(Filesystem::Url const& url, std::string const& key, bool fallback)
		{
			auto const item = url.findSubquery(key);
			if (!item)
				return fallback;
			try
			{
				return std::stoi(item->value()) == 1;
			}
			catch (std::exception const&)
			{
				return fallback;
			}
		}

		/// The image files a DICOMDIR names, as paths; what is wrong with it is logged.
		std::vector<std::string> dicomdirFiles(std::string const& path)
		{
			Dicom::ErrorRecorder errors;
			void* const handler = errors.registerErrorHandler([](Dicom::Error const& error) {
				Dicom::logMessage(error.type == Dicom::Error::Failure ? Log::Error : Log::Warn, category, error.message);
			});
			std::vector<std::string> files;
			try
			{
				Filesystem::Path const folder = Filesystem::Path(path).parentPath().makeAbsolute();
				for (std::string const& fileId : Dicom::dicomdirImageFileIds(path, errors))
				{
					if (auto const components = Dicom::fileIdComponents(fileId))
						files.push_back(Dicom::resolveFileId(folder, *components));
					else
						Dicom::logMessage(Log::Warn, category, "DICOMDIR " + path + ": invalid Referenced File ID '" + fileId + "' not followed");
				}
			}
			catch (std::exception const& e)
			{
				Dicom::logMessage(Log::Error, category, "Could not read DICOMDIR " + path + " (" + e.what() + ")");
			}
			errors.unregisterErrorHandler(handler);
			return files;
		}

		/// The files a local location names: a file, a DICOMDIR's image files, or a folder's files
		/// (with ?recursive=1 those of its subfolders too). Why a folder cannot be read goes to `failure`.
		std::vector<std::string> locationFiles(Filesystem::Url const& url, std::string const& path, bool& isFolder, std::string& failure)
		{
			Filesystem::Path const location(path);
			isFolder = location.isDirectory();
			if (!isFolder)
				return {path};
			Dicom::Utils::FolderScan const scan = Dicom::Utils::scanFolder(location, subqueryFlag(url, "recursive", false), {});
			failure = scan.failure;
			for (std::string const& text : Dicom::Utils::leftOutTexts(scan))
				Dicom::logMessage(Log::Warn, category, text);
			std::vector<Filesystem::Path> const& entries = scan.files;
			std::vector<std::string> files;
			files.reserve(entries.size());
			for (Filesystem::Path const& entry : entries)
				files.push_back(entry.string());
			return files;
		}

		/// Adds one instance to the study and series it belongs to.
		void addInstance(std::map<std::string, Study>& studies, std::map<std::string, std::map<std::string, int>>& instances,
		                 DcmDataset& header)
		{
			Record values;
			read(header, patientAttributes, values);
			read(header, studyAttributes, values);
			Record series;
			read(header, seriesAttributes, series);
			std::string const& studyUid = valueOf(values, "StudyInstanceUID");
			std::string const& seriesUid = valueOf(series, "SeriesInstanceUID");

			Study& study = studies[studyUid];
			if (study.values.empty())
				study.values = values;
			int& count = instances[studyUid][seriesUid];
			if (count++ == 0)
				study.series.push_back(series);
		}

		/// The counts and modalities of each study and series, from the instances listed.
		void countInstances(std::map<std::string, Study>& studies, std::map<std::string, std::map<std::string, int>> const& instances)
		{
			for (auto& [uid, study] : studies)
			{
				std::map<std::string, int> const& perSeries = instances.at(uid);
				int total = 0;
				std::set<std::string> modalities;
				for (Record& series : study.series)
				{
					int const count = perSeries.at(valueOf(series, "SeriesInstanceUID"));
					series["NumberOfSeriesRelatedInstances"] = std::to_string(count);
					total += count;
					if (!valueOf(series, "Modality").empty())
						modalities.insert(valueOf(series, "Modality"));
				}
				std::string joined;
				for (std::string const& modality : modalities)
					joined += (joined.empty() ? "" : "\\") + modality;
				study.values["ModalitiesInStudy"] = joined;
				study.values["NumberOfStudyRelatedSeries"] = std::to_string(study.series.size());
				study.values["NumberOfStudyRelatedInstances"] = std::to_string(total);
			}
		}

		Outcome findInFiles(Filesystem::Url const& url, CancelTest const& cancelled)
		{
			Outcome outcome;
			std::string const refusal = Dicom::DatasetCache::checkLocation(url);
			if (!refusal.empty())
			{
				outcome.refused = true;
				outcome.errors.push_back(refusal);
				return outcome;
			}
			std::string const path = url.toLocalFile();
			if (std::string const missing = Filesystem::Path(path).lookupFailure(); !missing.empty())
			{
				outcome.errors.push_back(missing + ": " + path);
				return outcome;
			}
			// A FIFO is never opened: it would wait for a writer.
			if (!Filesystem::Path(path).isDirectory() && !Filesystem::Path(path).isFile())
			{
				outcome.errors.push_back("Not a regular file: " + path);
				return outcome;
			}
			Dicom::Utils::UrlQueries const queries = Dicom::Utils::parseUrlQueries(url);
			// Listed as the loaders give them: under the profile of the plug-in settings.
			Dicom::AnonymizationProfile const profile = DicomPluginSettings().anonymisePatients.value();

			bool isFolder = false;
			std::string failure;
			std::vector<std::string> files = locationFiles(url, path, isFolder, failure);
			if (!failure.empty())
			{
				outcome.errors.push_back(failure);
				return outcome;
			}
			bool const ignoreNonDicom = isFolder && subqueryFlag(url, "ignoreNonDicom", true);
			std::vector<std::string> skipped;   // without File Meta, not read
			std::map<std::string, Study> studies;
			std::map<std::string, std::map<std::string, int>> instances;
			for (std::size_t i = 0; i < files.size(); ++i)
			{
				if (cancelled())
				{
					outcome.cancelled = true;
					return outcome;
				}
				std::string const file = files[i];
				// The file the location names fails the listing; one of a folder or a DICOMDIR is left out.
				bool const named = i == 0 && !isFolder;
				auto const notListed = [](std::string const& failure) {
					Dicom::logMessage(Log::Warn, category, failure + "; it is not listed");
				};
				// As on the loading road: in a folder, files without DICOM File Meta are not read; one
				// that cannot be opened is named, not counted among them.
				if (ignoreNonDicom && !Dicom::Utils::hasDicomHeader(file))
				{
					Dicom::Utils::OpenedFile const opened(file);
					if (!opened.isOpen() && opened.status() != EC_InvalidFilename)
						notListed(Dicom::Utils::readFailedText(file, opened.status()));
					else
						skipped.push_back(file);
					continue;
				}
				std::string failure;
				bool withMeta = false;
				std::unique_ptr<DcmDataset> header = readHeader(file, failure, withMeta);
				std::string const missing = header && !isDicomdir(*header) ? missingUid(*header) : std::string();
				// A file whose File Meta and header read, but give nothing to list it under, is told as
				// such a file, not as one that does not read; without File Meta, what parsed is no header.
				if (!missing.empty() && withMeta)
				{
					std::string const empty = Dicom::Utils::emptyDatasetText(*header);
					std::string const text = file + ": " + (empty.empty() ? "a file without " + missing : empty) + "; not listed";
					if (named)
					{
						outcome.errors.push_back(text);
						return outcome;
					}
					Dicom::logMessage(Log::Warn, category, text);
					continue;
				}
				if (!missing.empty())
					failure = "Could not read file: " + file + " (no " + missing + " read from its header)";
				if (!header || !failure.empty())
				{
					if (named)
					{
						outcome.errors.push_back(failure);
						return outcome;
					}
					notListed(failure);
					continue;
				}
				if (isDicomdir(*header))
				{
					// The location's own DICOMDIR names the files to list; one met in a folder is left
					// out, as the loader leaves it.
					if (named)
					{
						std::vector<std::string> const listed = dicomdirFiles(file);
						files.insert(files.end(), listed.begin(), listed.end());
					}
					else
						Dicom::logMessage(Log::Info, category, "Ignoring DICOMDIR " + file);
					continue;
				}
				Dicom::Utils::anonymize(*header, profile, false);
				bool const seriesMatches = !queries.seriesInstanceUID.empty() &&
				                           Dicom::Utils::sameUidOrPseudonym(valueText(*header, DCM_SeriesInstanceUID), queries.seriesInstanceUID);
				bool const studyMatches = !queries.studyInstanceUID.empty() &&
				                          Dicom::Utils::sameUidOrPseudonym(valueText(*header, DCM_StudyInstanceUID), queries.studyInstanceUID);
				if ((queries.seriesInstanceUID.empty() && queries.studyInstanceUID.empty()) || seriesMatches || studyMatches)
					addInstance(studies, instances, *header);
			}
			if (!skipped.empty())
				Dicom::logMessage(Log::Info, category, Dicom::Utils::skippedFilesText(skipped));
			countInstances(studies, instances);
			for (auto& [uid, study] : studies)
				outcome.studies.push_back(std::move(study));
			return outcome;
		}

		// ---- Listing ----

		// Numbers compare as numbers, other texts as texts; empty last.
		bool lessByNumberThenText(std::string const& a, std::string const& b)
		{
			char* endA = nullptr;
			char* endB = nullptr;
			double const na = std::strtod(a.c_str(), &endA);
			double const nb = std::strtod(b.c_str(), &endB);
			bool const numberA = !a.empty() && *endA == '\0';
			bool const numberB = !b.empty() && *endB == '\0';
			if (numberA && numberB && na != nb)
				return na < nb;
			if (numberA != numberB)
				return numberA;
			return a < b;
		}

		template <std::size_t N>
		void write(Properties& block, Attribute const (&attributes)[N], Record const& record)
		{
			for (Attribute const& attribute : attributes)
				block.setParam(attribute.keyword, valueOf(record, attribute.keyword));
		}

		void buildListing(Outcome& outcome, Properties& listing)
		{
			std::stable_sort(outcome.studies.begin(), outcome.studies.end(), [](Study const& a, Study const& b) {
				auto key = [](Study const& s) {
					return std::tie(valueOf(s.values, "PatientName"), valueOf(s.values, "PatientID"), valueOf(s.values, "StudyDate"),
					                valueOf(s.values, "StudyInstanceUID"));
				};
				return key(a) < key(b);
			});
			Properties* patient = nullptr;
			std::pair<std::string, std::string> current;
			for (Study& study : outcome.studies)
			{
				std::pair<std::string, std::string> const who{valueOf(study.values, "PatientName"), valueOf(study.values, "PatientID")};
				if (!patient || who != current)
				{
					patient = listing.addSubProperties("Patient");
					write(*patient, patientAttributes, study.values);
					current = who;
				}
				Properties* studyBlock = patient->addSubProperties("Study");
				write(*studyBlock, studyAttributes, study.values);
				std::stable_sort(study.series.begin(), study.series.end(), [](Record const& a, Record const& b) {
					std::string const& na = valueOf(a, "SeriesNumber");
					std::string const& nb = valueOf(b, "SeriesNumber");
					if (na != nb)
						return lessByNumberThenText(na, nb);
					return valueOf(a, "SeriesInstanceUID") < valueOf(b, "SeriesInstanceUID");
				});
				for (Record const& series : study.series)
					write(*studyBlock->addSubProperties("Series"), seriesAttributes, series);
			}
		}
	}

	DicomFindAlgorithm::DicomFindAlgorithm()
	    : m_location("location", std::string(), *this)
	{
		m_location.setLabel("Location");
		m_location.setAttribute("tooltip", "pacs://host:port/AETITLE or the root URL of a DICOMweb service; "
		                                   "the subqueries \"study\" and \"series\" narrow the listing");
	}

	DicomFindAlgorithm::~DicomFindAlgorithm() = default;

	bool DicomFindAlgorithm::createCompatible(DataList const& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new DicomFindAlgorithm();
		return true;
	}

	void DicomFindAlgorithm::compute()
	{
		m_listing = Properties("Listing");
		m_computed = true;

		{
			// DCMTK's debug output shows the answers before they are de-identified.
			DicomPluginSettings const settings;
			Dicom::Utils::setDcmLogLevel(settings.dcmtkLogLevel.value(), settings.anonymisePatients.value());
		}

		Outcome outcome;
		try
		{
			Filesystem::Url const url = Dicom::Utils::parseUserInput(m_location.value());
			CancelTest const cancelled = [this] { return progress() && progress()->wasCanceled(); };
			if (url.scheme() == "pacs")
				outcome = findOnPacs(url, cancelled);
			else if (url.scheme() == "http" || url.scheme() == "https")
				outcome = findOnWeb(url, cancelled);
			else if (url.scheme() == "file")
				outcome = findInFiles(url, cancelled);
			else
			{
				outcome.refused = true;
				outcome.errors.push_back("Cannot list " + (url.scheme().empty() ? std::string("a location without scheme") : "\"" + url.scheme() + "\" locations") +
				                         ": give a file, a folder, a DICOMDIR, pacs://host:port/AETITLE or a DICOMweb URL (http:// or https://)");
			}
		}
		catch (std::exception const& e)
		{
			outcome.studies.clear();
			outcome.errors.push_back(std::string("Listing failed: ") + e.what());
		}

		if (outcome.cancelled)
		{
			setStatus(8);
			return;
		}
		if (outcome.errors.empty())
			buildListing(outcome, m_listing);
		else
		{
			for (std::string const& error : outcome.errors)
				Dicom::logMessage(Log::Error, category, error);
			m_listing.setParam("errors", outcome.errors);
		}
		setStatus(outcome.refused ? 2 : outcome.errors.empty() ? 0 : 1);
	}

	void DicomFindAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		if (m_computed)
		{
			properties->removeSubProperties("Listing");
			properties->addSubProperties(std::make_unique<Properties>(m_listing));
		}
	}
}
