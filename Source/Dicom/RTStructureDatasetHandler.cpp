#include <Dicom/RTStructureDatasetHandler.h>

#include <Dicom/DicomLog.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/ReferencedInstancesExtension.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Log.h>
#include <Host/Core/String.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/Progress.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace Tessaron::Dicom
{
	namespace
	{
		/// ROI Generation Algorithm (3006,0036) as the component's code; unknown texts give 0.
		std::int32_t generationAlgorithmCode(std::string text)
		{
			String::trim(text);
			String::toUpper(text);
			if (text == "AUTOMATIC")
				return 1;
			if (text == "SEMIAUTOMATIC")
				return 2;
			if (text == "MANUAL")
				return 3;
			return 0;
		}

		RTStructureDataComponent::Contour::GeometricType geometricType(std::string const& text)
		{
			// Not trimmed: a padded or misspelt type is worth a message.
			std::string const upper = String::toUpperCopy(text);
			if (upper == "POINT")
				return RTStructureDataComponent::Contour::POINT;
			if (upper == "OPEN_PLANAR")
				return RTStructureDataComponent::Contour::OPEN_PLANAR;
			if (upper == "CLOSED_PLANAR")
				return RTStructureDataComponent::Contour::CLOSED_PLANAR;
			if (upper == "OPEN_NONPLANAR")
				return RTStructureDataComponent::Contour::OPEN_NONPLANAR;
			logMessage(Log::Error, "DICOM", "Unknown ContourGeometricType '" + upper + "', using POINT instead");
			return RTStructureDataComponent::Contour::POINT;
		}

		/// ROI Display Color (3006,002A) in [0, 1] for the usual 0..255 values; missing components
		/// count as full intensity and nothing is clamped.
		Vector3d displayColor(std::vector<int> const& rgb)
		{
			if (rgb.empty())
				return Vector3d(1.0, 1.0, 1.0);
			return Vector3d(rgb[0] / 255.0, rgb.size() > 1 ? rgb[1] / 255.0 : 1.0, rgb.size() > 2 ? rgb[2] / 255.0 : 1.0);
		}

		/// Contour Data (3006,0050); empty when absent or unreadable. A value over 64 KiB cannot keep
		/// its DS VR in an explicit VR file and is then stored as UN, but its bytes are still the DS
		/// text, so they are read as such.
		std::vector<double> contourData(ContourSequenceItem const& item)
		{
			DcmElement* element = nullptr;
			if (item.dataset().findAndGetElement(DCM_ContourData, element, false).good() && element && element->getVR() == EVR_UN)
			{
				Uint8* bytes = nullptr;
				if (element->getUint8Array(bytes).bad() || !bytes)
					return {};
				return Utils::splitString<double>(std::string(reinterpret_cast<char const*>(bytes), element->getLength()));
			}
			return item.ContourData.value(std::vector<double>());
		}

		struct ROI
		{
			std::unique_ptr<PointCloud> pointCloud;
			std::string referencedFrameOfReferenceUID;
			std::int32_t generationAlgorithm = 0;
			std::optional<std::int32_t> number;    ///< none when the item has no readable ROI Number
			std::string interpretedType;
			std::string observationLabel;
			bool observed = false;    ///< an RT ROI Observations item has been taken
		};

		/// The value of an integer attribute, none when it is absent or unreadable.
		std::optional<std::int32_t> integerOf(Element<int> const& element)
		{
			try
			{
				return element.value();
			}
			catch (value_error const&)
			{
				return std::nullopt;
			}
		}
	}

	StructureSetROISequenceItem::StructureSetROISequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	StructureSetROISequenceItem::~StructureSetROISequenceItem() = default;

	ContourSequenceItem::ContourSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	ContourSequenceItem::~ContourSequenceItem() = default;

	ROIContourSequenceItem::ROIContourSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
		ContourSequence.forwardErrors(this);
	}

	ROIContourSequenceItem::~ROIContourSequenceItem() = default;

	RTROIObservationsSequenceItem::RTROIObservationsSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	RTROIObservationsSequenceItem::~RTROIObservationsSequenceItem() = default;

	RTStructureSetStorage::RTStructureSetStorage(DcmDataset& dataset)
		: m_dataset(&dataset)
	{
		StructureSetROISequence.forwardErrors(this);
		ROIContourSequence.forwardErrors(this);
		RTROIObservationsSequence.forwardErrors(this);
	}

	RTStructureSetStorage::~RTStructureSetStorage() = default;

	DcmDataset& RTStructureSetStorage::dataset() const
	{
		return *m_dataset;
	}

	OwningDataList RTStructureSetStorage::load(Progress* progress) const
	{
		std::map<int, ROI> rois;
		for (auto const& item : StructureSetROISequence)
		{
			ROI roi;
			roi.pointCloud = std::make_unique<PointCloud>(0, 0, std::string());
			roi.pointCloud->setName(item->ROIName.value(std::string()));
			common.load(*roi.pointCloud->components().getOrCreate<ImageInfoDataComponent>());
			roi.referencedFrameOfReferenceUID = item->ReferencedFrameOfReferenceUID.value(std::string());
			roi.generationAlgorithm = generationAlgorithmCode(item->ROIGenerationAlgorithm.value(std::string()));
			// A fresh extension, so that its errors (kept on it and never delivered) die with it.
			ReferencedInstancesExtension().load(*m_dataset, *roi.pointCloud);
			roi.number = integerOf(item->ROINumber);
			rois[roi.number.value_or(0)] = std::move(roi);
		}

		// The first observation of an ROI counts; observations of unknown ROIs are not used.
		for (auto const& item : RTROIObservationsSequence)
		{
			std::optional<std::int32_t> const number = integerOf(item->ReferencedROINumber);
			auto const found = number ? rois.find(*number) : rois.end();
			if (found == rois.end() || found->second.observed)
				continue;
			found->second.observed = true;
			found->second.interpretedType = item->RTROIInterpretedType.value(std::string());
			found->second.observationLabel = item->ROIObservationLabel.value(std::string());
		}

		Progress::Task task(progress, static_cast<int>(ROIContourSequence.size()), "Loading RTStructureSet...");
		int index = 0;
		for (auto const& item : ROIContourSequence)
		{
			int const j = index++;
			task.setCurrentStep(j);
			int const referencedNumber = item->ReferencedROINumber.value(-1);
			auto const found = rois.find(referencedNumber);
			if (found == rois.end())
			{
				registerError(Error::InvalidValue, Error::Warning,
				              fmt::format("Contour #{} references an non-existing roi ({}). Contour will be ignored", j, referencedNumber),
				              DCM_ReferencedROINumber);
				continue;
			}
			ROI& roi = found->second;
			auto* component = roi.pointCloud->components().getOrCreate<RTStructureDataComponent>();
			component->referencedFrameOfReferenceUID = roi.referencedFrameOfReferenceUID;
			component->generationAlgorithm = roi.generationAlgorithm;
			component->roiNumber = roi.number;
			component->interpretedType = roi.interpretedType;
			component->observationLabel = roi.observationLabel;
			component->color = displayColor(item->ROIDisplayColor.value(std::vector<int>{255, 0, 255}));

			// A second ROI Contour item of the same ROI continues after the points of the first, so
			// that every contour keeps pointing at its own points.
			std::vector<Vector3d> points = roi.pointCloud->points();
			for (auto const& contour : item->ContourSequence)
			{
				std::vector<double> const data = contourData(*contour);
				int const declared = contour->NumberOfContourPoints.value(0);
				if (static_cast<long long>(data.size()) != 3LL * declared)
					logFormat(Log::Warn, "DICOM",
					          "Size of ContourData ({}) does not match 3 * NumberOfContourPoints ({}). Resulting contour "
					          "might miss points or have additional points.",
					          data.size(), 3LL * declared);
				if (data.size() % 3 != 0)
					logMessage(Log::Warn, "DICOM",
					           "ContourData does not contain a multiple of 3 coordinates. The last point might be missing "
					           "or points might be at the wrong location.");

				RTStructureDataComponent::Contour entry;
				entry.startIndex = points.size();
				entry.length = data.size() / 3;
				entry.type = geometricType(contour->ContourGeometricType.value(std::string()));
				component->contours.push_back(entry);
				for (std::size_t k = 0; k + 2 < data.size(); k += 3)
					points.emplace_back(data[k], data[k + 1], data[k + 2]);
			}
			roi.pointCloud->setPoints(std::move(points));
		}

		OwningDataList result;
		if (rois.empty())
			return result;
		// One store serves as the template: every ROI of the set carries the same source dataset.
		TagStoreDataComponent const store(std::vector<DcmDataset*>{m_dataset});
		for (auto& [number, roi] : rois)
		{
			roi.pointCloud->components().add(std::make_unique<TagStoreDataComponent>(store));
			result.add(std::move(roi.pointCloud));
		}
		return result;
	}

	RTStructureDatasetHandler::RTStructureDatasetHandler() = default;

	RTStructureDatasetHandler::~RTStructureDatasetHandler() = default;

	DatasetHandler::Selection RTStructureDatasetHandler::selectDatasets(Datasets const& datasets) const
	{
		return selectDatasetsBySopClass(datasets, UID_RTStructureSetStorage);
	}

	OwningDataList RTStructureDatasetHandler::loadFromDataset(DcmDataset& dataset, ErrorRecorder* recorder, Progress* progress) const
	{
		RTStructureSetStorage storage(dataset);
		storage.forwardErrors(recorder);
		return storage.load(progress);
	}

	std::string RTStructureDatasetHandler::displayName() const
	{
		return "RTStructure";
	}
}

// ---- Writing ----

namespace Tessaron::Dicom
{
	namespace
	{
		/// ROI Generation Algorithm text of a component code; unknown codes give the empty text.
		std::string generationAlgorithmText(std::int32_t code)
		{
			switch (code)
			{
				case 1:
					return "AUTOMATIC";
				case 2:
					return "SEMIAUTOMATIC";
				case 3:
					return "MANUAL";
				default:
					return std::string();
			}
		}

		/// Contour Geometric Type text; empty for a type outside the four defined terms.
		std::string geometricTypeText(std::int32_t type)
		{
			switch (type)
			{
				case RTStructureDataComponent::Contour::POINT:
					return "POINT";
				case RTStructureDataComponent::Contour::OPEN_PLANAR:
					return "OPEN_PLANAR";
				case RTStructureDataComponent::Contour::CLOSED_PLANAR:
					return "CLOSED_PLANAR";
				case RTStructureDataComponent::Contour::OPEN_NONPLANAR:
					return "OPEN_NONPLANAR";
				default:
					return std::string();
			}
		}

		/// One colour component in 0..255: rounded half away from zero and clamped, NaN as 0.
		int displayColorValue(double component)
		{
			double const scaled = component * 255.0;
			if (!(scaled > 0.0))
				return 0;
			if (scaled >= 255.0)
				return 255;
			return static_cast<int>(std::lround(scaled));
		}

		bool sameSubject(ImageInfoDataComponent const& a, ImageInfoDataComponent const& b)
		{
			return a.patientId == b.patientId && a.patientName == b.patientName && a.studyInstanceUid == b.studyInstanceUid &&
			       a.seriesInstanceUid == b.seriesInstanceUid;
		}

		/// ROI Numbers of the point clouds (none for those without RT structure data): the kept
		/// number unless an earlier cloud took it, else the next after the highest kept number
		/// (the lowest free non-negative one when that would overflow); by position when no cloud
		/// keeps a number.
		std::vector<std::int32_t> roiNumbers(std::vector<PointCloud*> const& pointClouds)
		{
			std::vector<RTStructureDataComponent const*> structures;
			std::optional<std::int32_t> highest;
			for (PointCloud const* cloud : pointClouds)
			{
				auto const* rt = cloud->components().get<RTStructureDataComponent>();
				structures.push_back(rt);
				if (rt && rt->roiNumber)
					highest = std::max(highest.value_or(*rt->roiNumber), *rt->roiNumber);
			}
			std::vector<std::int32_t> numbers(pointClouds.size());
			if (!highest)
			{
				for (std::size_t i = 0; i < numbers.size(); ++i)
					numbers[i] = static_cast<std::int32_t>(i);
				return numbers;
			}
			std::set<std::int32_t> used;
			std::vector<bool> kept(numbers.size(), false);
			for (std::size_t i = 0; i < numbers.size(); ++i)
				if (structures[i] && structures[i]->roiNumber && used.insert(*structures[i]->roiNumber).second)
				{
					numbers[i] = *structures[i]->roiNumber;
					kept[i] = true;
				}
			std::int64_t next = std::int64_t(*highest) + 1;
			std::int32_t lowestFree = 0;
			for (std::size_t i = 0; i < numbers.size(); ++i)
			{
				if (kept[i] || !structures[i])
					continue;
				if (next <= std::numeric_limits<std::int32_t>::max())
					numbers[i] = static_cast<std::int32_t>(next++);
				else
				{
					while (used.count(lowestFree))
						++lowestFree;
					numbers[i] = lowestFree;
				}
				used.insert(numbers[i]);
			}
			return numbers;
		}

		/// The Frame of Reference UID of an item of a Referenced Frame of Reference Sequence; empty
		/// when it has none.
		std::string frameOfReferenceOf(DcmItem& item)
		{
			OFString uid;
			if (item.findAndGetOFString(DCM_FrameOfReferenceUID, uid).bad())
				return std::string();
			return uid.c_str();
		}

		/// Appends to `target` a copy of every item of the source's Referenced Frame of Reference
		/// Sequence whose frame `listed` does not hold yet, and notes those frames in `listed`.
		void copyFrameOfReferenceItems(DcmDataset& source, DcmSequenceOfItems& target, std::set<std::string>& listed)
		{
			DcmSequenceOfItems* sequence = nullptr;
			if (source.findAndGetSequence(DCM_ReferencedFrameOfReferenceSequence, sequence).bad() || !sequence)
				return;
			for (unsigned long i = 0; i < sequence->card(); ++i)
			{
				DcmItem* item = sequence->getItem(i);
				if (!item)
					continue;
				std::string const uid = frameOfReferenceOf(*item);
				if (uid.empty() || !listed.insert(uid).second)
					continue;
				auto* copy = dynamic_cast<DcmItem*>(item->clone());
				if (copy && target.append(copy).bad())
					delete copy;
			}
		}

		/// The Referenced Frame of Reference Sequence of the RT Structure Sets the structures were
		/// read from (as their tag stores tell): the items of every such set, the first item of a
		/// frame winning, so the study, series and images the sources referenced stay. Null when
		/// no source lists a frame.
		std::unique_ptr<DcmSequenceOfItems> sourceFrameOfReferenceSequence(std::vector<PointCloud*> const& pointClouds)
		{
			auto sequence = std::make_unique<DcmSequenceOfItems>(DCM_ReferencedFrameOfReferenceSequence);
			std::set<std::string> listed;
			// Structures of one set carry equal stores: each set is read once.
			std::vector<TagStoreDataComponent const*> seen;
			for (PointCloud const* cloud : pointClouds)
			{
				auto const* store = cloud->components().get<TagStoreDataComponent>();
				if (!store || !cloud->components().get<RTStructureDataComponent>() ||
				    std::any_of(seen.begin(), seen.end(), [&](TagStoreDataComponent const* other) { return *other == *store; }))
					continue;
				seen.push_back(store);
				for (auto const& source : store->extractDatasets())
				{
					OFString sopClass;
					if (source->findAndGetOFString(DCM_SOPClassUID, sopClass).good() && sopClass == UID_RTStructureSetStorage)
						copyFrameOfReferenceItems(*source, *sequence, listed);
				}
			}
			if (sequence->card() == 0)
				return nullptr;
			return sequence;
		}

		void writeRoi(RTStructureSetStorage& storage, StructureSetROISequenceItem& roiItem, PointCloud const& cloud,
		              RTStructureDataComponent const& rt, int number, std::string const& setFrameOfReference)
		{
			roiItem.ROIName.setValue(cloud.name());
			roiItem.ROINumber.setValue(number);
			roiItem.ReferencedFrameOfReferenceUID.setValue(rt.referencedFrameOfReferenceUID.empty() ? setFrameOfReference
			                                                                                        : rt.referencedFrameOfReferenceUID);
			roiItem.ROIGenerationAlgorithm.setValue(generationAlgorithmText(rt.generationAlgorithm));

			ROIContourSequenceItem& contourItem = storage.ROIContourSequence.insertItem();
			contourItem.ReferencedROINumber.setValue(number);
			contourItem.ROIDisplayColor.setValue(
			    {displayColorValue(rt.color[0]), displayColorValue(rt.color[1]), displayColorValue(rt.color[2])});

			RTROIObservationsSequenceItem& observation = storage.RTROIObservationsSequence.insertItem();
			observation.ObservationNumber.setValue(number);
			observation.ReferencedROINumber.setValue(number);
			if (!rt.observationLabel.empty())
				observation.ROIObservationLabel.setValue(rt.observationLabel);
			observation.RTROIInterpretedType.setValue(rt.interpretedType);
			observation.ROIInterpreter.setValue(std::string());

			for (RTStructureDataComponent::Contour const& contour : rt.contours)
			{
				// A run that no longer fits the cloud gives no points (and its own log message).
				std::vector<Vector3d> points = contour.extractPoints(cloud);
				// The closing edge of a closed contour is implied; a repeated first point would be
				// read by others as an edge of length zero.
				if (contour.type == RTStructureDataComponent::Contour::CLOSED_PLANAR && points.size() > 1 &&
				    points.front() == points.back())
					points.pop_back();
				ContourSequenceItem& item = contourItem.ContourSequence.insertItem();
				std::string const type = geometricTypeText(contour.type);
				if (type.empty())
					storage.registerError(Error::OperationFailed, Error::Warning, "Invalid Contour::GeometricType",
					                      DCM_ContourGeometricType);
				item.ContourGeometricType.setValue(type);
				item.NumberOfContourPoints.setValue(static_cast<int>(points.size()));
				std::vector<double> data;
				data.reserve(points.size() * 3);
				for (Vector3d const& p : points)
					data.insert(data.end(), {p[0], p[1], p[2]});
				item.ContourData.setValue(std::move(data));
			}
		}
	}

	std::unique_ptr<DcmDataset> exportRTStructToDataset(std::vector<PointCloud*> const& pointClouds, ErrorRecorder& recorder,
	                                                    Progress* /*progress*/)
	{
		// Declared before the model, so that the model, which binds to it, goes first.
		auto dataset = std::make_unique<DcmDataset>();
		RTStructureSetStorage storage(*dataset);
		storage.forwardErrors(&recorder);

		if (pointClouds.empty())
		{
			storage.registerError(Error::InconsistentInput, Error::Failure, "Need at least one point cloud for export");
			return dataset;
		}
		if (std::find(pointClouds.begin(), pointClouds.end(), nullptr) != pointClouds.end())
		{
			storage.registerError(Error::InconsistentInput, Error::Failure, "PointCloud list must not contain nullptrs!");
			return dataset;
		}

		ImageInfoDataComponent const* info = pointClouds.front()->components().get<ImageInfoDataComponent>();
		if (info)
			for (PointCloud const* cloud : pointClouds)
			{
				ImageInfoDataComponent const* other = cloud->components().get<ImageInfoDataComponent>();
				if (other && !sameSubject(*info, *other))
				{
					storage.registerError(Error::InconsistentInput, Error::Warning,
					                      "PointClouds seem to have different ImageInfoDataComponents. Only the first "
					                      "PointCloud is used to set patient and study tags.");
					break;
				}
			}

		storage.common.save(info);
		storage.common.saveMandatory(UID_RTStructureSetStorage);
		// Structures made here (traced from a label map without image information) know no study
		// or series; the set is a new series of a new study then, never one without UIDs.
		if (storage.common.StudyInstanceUID.value(std::string()).empty())
			storage.common.StudyInstanceUID.setValue(Utils::generateUID());
		if (storage.common.SeriesInstanceUID.value(std::string()).empty())
			storage.common.SeriesInstanceUID.setValue(Utils::generateUID());
		// Validators require the Frame of Reference module; without one from the image information
		// the frame the first structure's points are given in is the set's frame.
		if (storage.common.FrameOfReferenceUID.value(std::string()).empty())
			for (PointCloud const* cloud : pointClouds)
				if (auto const* rt = cloud->components().get<RTStructureDataComponent>(); rt && !rt->referencedFrameOfReferenceUID.empty())
				{
					storage.common.FrameOfReferenceUID.setValue(rt->referencedFrameOfReferenceUID);
					break;
				}
		if (storage.common.FrameOfReferenceUID.exists() && !dataset->tagExists(DCM_PositionReferenceIndicator))
			dataset->putAndInsertString(DCM_PositionReferenceIndicator, "");
		storage.common.Laterality.remove();
		storage.common.ImageType.setValue({"DERIVED", "PRIMARY"});
		storage.common.ModalityText.setValue("RTSTRUCT");
		if (storage.common.SeriesNumber.value(std::string()).empty())
			storage.common.SeriesNumber.setValue("1");
		storage.Manufacturer.setValue("Tessaron GmbH");
		storage.SoftwareVersions.setValue("4.5.0");
		storage.OperatorsName.setValue(std::string());

		// The Structure Set module's label is required and its date and time must be present, so
		// that the object is valid without the caller adding them; user attributes may override.
		OFString today;
		OFString now;
		DcmDate::getCurrentDate(today);
		DcmTime::getCurrentTime(now);
		dataset->putAndInsertString(DCM_StructureSetLabel, "RTSTRUCT");
		dataset->putAndInsertOFStringArray(DCM_StructureSetDate, today);
		dataset->putAndInsertOFStringArray(DCM_StructureSetTime, now);

		if (std::unique_ptr<DcmSequenceOfItems> references = sourceFrameOfReferenceSequence(pointClouds))
		{
			OFCondition const inserted = dataset->insert(references.get(), OFTrue);
			if (inserted.good())
				references.release();
			else
				storage.registerError(Error::OperationFailed, Error::Warning,
				                      fmt::format("Could not write the Referenced Frame of Reference Sequence ({})", inserted.text()),
				                      DCM_ReferencedFrameOfReferenceSequence);
		}

		std::string const setFrameOfReference = storage.common.FrameOfReferenceUID.value(std::string());
		std::vector<std::int32_t> const numbers = roiNumbers(pointClouds);
		for (std::size_t i = 0; i < pointClouds.size(); ++i)
		{
			PointCloud const& cloud = *pointClouds[i];
			StructureSetROISequenceItem& roiItem = storage.StructureSetROISequence.insertItem();
			auto const* rt = cloud.components().get<RTStructureDataComponent>();
			if (!rt)
			{
				storage.registerError(Error::InconsistentInput, Error::Warning,
				                      "PointCloud is missing a RTStructureDataComponent. Resulting dataset will most likely be invalid.");
				continue;
			}
			writeRoi(storage, roiItem, cloud, *rt, numbers[i], setFrameOfReference);
		}
		if (!listRoiFramesOfReference(*dataset))
			storage.registerError(Error::OperationFailed, Error::Warning, "Could not list the frames of reference of the ROIs",
			                      DCM_ReferencedFrameOfReferenceSequence);
		return dataset;
	}

	bool listRoiFramesOfReference(DcmDataset& dataset)
	{
		DcmSequenceOfItems* rois = nullptr;
		if (dataset.findAndGetSequence(DCM_StructureSetROISequence, rois).bad() || !rois)
			return true;
		std::set<std::string> listed;
		DcmSequenceOfItems* frames = nullptr;
		if (dataset.findAndGetSequence(DCM_ReferencedFrameOfReferenceSequence, frames).good() && frames)
			for (unsigned long i = 0; i < frames->card(); ++i)
				if (DcmItem* item = frames->getItem(i))
					listed.insert(frameOfReferenceOf(*item));
		bool complete = true;
		for (unsigned long i = 0; i < rois->card(); ++i)
		{
			DcmItem* roi = rois->getItem(i);
			OFString uid;
			if (!roi || roi->findAndGetOFString(DCM_ReferencedFrameOfReferenceUID, uid).bad() || uid.empty() ||
			    !listed.insert(uid.c_str()).second)
				continue;
			DcmItem* item = nullptr;
			complete = dataset.findOrCreateSequenceItem(DCM_ReferencedFrameOfReferenceSequence, item, -2).good() && item &&
			           item->putAndInsertOFStringArray(DCM_FrameOfReferenceUID, uid).good() && complete;
		}
		return complete;
	}
}
