#include <Dicom/DicomWriterDefaults.h>

#include <Dicom/DicomUtils.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/String.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/ofstd/ofdatime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tessaron::Dicom::WriterDefaults
{
	namespace
	{
		/// Writes `value` only where the attribute is absent: what the image set, an extension or
		/// the user put there stays.
		void putIfAbsent(DcmItem& item, DcmTagKey const& tag, char const* value)
		{
			if (!item.tagExists(tag))
				item.putAndInsertString(tag, value);
		}

		bool is(std::string const& sopClassUid, char const* uid) { return sopClassUid == uid; }

		bool isSecondaryCapture(std::string const& uid)
		{
			return is(uid, UID_SecondaryCaptureImageStorage) || is(uid, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage) ||
			       is(uid, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage) ||
			       is(uid, UID_MultiframeTrueColorSecondaryCaptureImageStorage);
		}

		bool isMultiFrameSecondaryCapture(std::string const& uid) { return isSecondaryCapture(uid) && !is(uid, UID_SecondaryCaptureImageStorage); }

		std::string formatDecimal(double value)
		{
			char text[32];
			std::snprintf(text, sizeof text, "%.10g", value);
			return text;
		}

		bool isMonochrome(DcmItem& dataset)
		{
			OFString photometric;
			dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
			return photometric.compare(0, 10, "MONOCHROME") == 0;
		}

		/// Type 2 General Equipment and, for classes without a patient-based plane, the Type 2C
		/// Patient Orientation.
		void completeCommon(DcmItem& dataset, std::string const& sopClassUid)
		{
			putIfAbsent(dataset, DCM_Manufacturer, "");
			bool const hasPlane = is(sopClassUid, UID_CTImageStorage) || is(sopClassUid, UID_MRImageStorage) ||
			                      is(sopClassUid, UID_EnhancedCTImageStorage) || is(sopClassUid, UID_EnhancedMRImageStorage);
			if (!hasPlane)
				putIfAbsent(dataset, DCM_PatientOrientation, "");
			if (isSecondaryCapture(sopClassUid))
				// The image set comes out of a workstation, whatever produced it first.
				putIfAbsent(dataset, DCM_ConversionType, "WSD");
			completeFrameOfReference(dataset);
		}

		/// Content Date and Time: when this object was made.
		void putContentDateTime(DcmItem& dataset)
		{
			if (dataset.tagExists(DCM_ContentDate) && dataset.tagExists(DCM_ContentTime))
				return;
			OFDateTime now;
			now.setCurrentDateTime();
			OFString date, time;
			now.getDate().getISOFormattedDate(date, false);
			now.getTime().getISOFormattedTime(time, true, false, false, false);
			putIfAbsent(dataset, DCM_ContentDate, date.c_str());
			putIfAbsent(dataset, DCM_ContentTime, time.c_str());
		}

		DcmItem* firstItem(DcmItem& dataset, DcmTagKey const& sequence)
		{
			DcmItem* item = nullptr;
			dataset.findAndGetSequenceItem(sequence, item, 0);
			return item;
		}

		/// What follows frame after frame: Frame Time (ms) when the frames' `times` (s, one per
		/// frame) rise by one interval, Frame Time Vector (0, then each interval) when the intervals
		/// differ; without rising times only the order written, as Page Number Vector.
		void putFrameIncrement(DcmItem& dataset, int frameCount, std::vector<double> const& times)
		{
			bool timed = frameCount >= 2 && times.size() == static_cast<std::size_t>(frameCount);
			std::vector<double> intervals;
			for (std::size_t f = 1; timed && f < times.size(); ++f)
			{
				intervals.push_back((times[f] - times[f - 1]) * 1000.0);
				timed = std::isfinite(intervals.back()) && intervals.back() > 0.0;
			}
			if (!timed)
			{
				std::string pages;
				for (int f = 1; f <= frameCount; ++f)
					pages += (f > 1 ? "\\" : "") + std::to_string(f);
				putIfAbsent(dataset, DCM_PageNumberVector, pages.c_str());
				dataset.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_PageNumberVector);
				return;
			}
			// Times read as multiples of one Frame Time differ from it by rounding only.
			double const first = intervals.front();
			bool const even = std::all_of(intervals.begin(), intervals.end(),
			                              [first](double interval) { return std::abs(interval - first) <= 1e-6 * first; });
			if (even)
			{
				putIfAbsent(dataset, DCM_FrameTime, formatDecimal(first).c_str());
				dataset.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
				return;
			}
			std::string vector = "0";
			for (double interval : intervals)
				vector += "\\" + formatDecimal(interval);
			putIfAbsent(dataset, DCM_FrameTimeVector, vector.c_str());
			dataset.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTimeVector);
		}

		/// One item of `sequence` in `parent`, created when the sequence is absent.
		DcmItem* itemOf(DcmItem& parent, DcmTagKey const& sequence)
		{
			DcmItem* item = nullptr;
			parent.findOrCreateSequenceItem(sequence, item, 0);
			return item;
		}
	}

	bool hasPatientGeometry(SharedImageSet const& set)
	{
		for (int image = 0; image < set.size(); ++image)
			if (set.matrix(image) != Matrix4d::Identity())
				return true;
		TagStoreDataComponent const* store = set.components().get<TagStoreDataComponent>();
		if (!store || store->compressedDatasets().empty())
			return true;

		static std::mutex mutex;
		static std::uint64_t knownHash = 0;
		static bool knownAnswer = true;
		std::uint64_t const hash = store->bufferHash();
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (hash != 0 && hash == knownHash)
				return knownAnswer;
		}

		std::vector<std::unique_ptr<DcmDataset>> const sources = store->extractDatasets();
		bool placed = sources.empty();
		for (auto const& source : sources)
			if (source && source->tagExists(DCM_ImagePositionPatient, OFTrue))
			{
				placed = true;
				break;
			}
		std::lock_guard<std::mutex> lock(mutex);
		knownHash = hash;
		knownAnswer = placed;
		return placed;
	}

	LossyMarks lossyMarksOf(DcmItem& source)
	{
		LossyMarks marks;
		OFString lossy, ratios, methods;
		marks.lossy = source.findAndGetOFString(DCM_LossyImageCompression, lossy).good() && lossy == "01";
		if (marks.lossy && source.findAndGetOFStringArray(DCM_LossyImageCompressionRatio, ratios).good())
			marks.ratios = ratios.c_str();
		if (marks.lossy && source.findAndGetOFStringArray(DCM_LossyImageCompressionMethod, methods).good())
			marks.methods = methods.c_str();
		return marks;
	}

	namespace
	{
		/// The De-identification Method of a copy whose source said Patient Identity Removed YES
		/// without naming a method (at most 64 characters, as LO holds).
		char const* const sourceSaidDeidentified = "De-identified by its source, which names no method";

		/// The Slice Thickness (mm) a source gives for each of its frames: its top-level one for
		/// every frame, else (an enhanced source) each per-frame item's, else the shared item's,
		/// macros included; 0 where it gives none.
		std::vector<double> thicknessPerFrame(DcmItem& source)
		{
			auto const thicknessIn = [](DcmItem* item, bool nested) {
				Float64 value = 0.0;
				if (!item || item->findAndGetFloat64(DCM_SliceThickness, value, 0, nested ? OFTrue : OFFalse).bad() || !(value > 0.0))
					return 0.0;
				return static_cast<double>(value);
			};
			if (double const own = thicknessIn(&source, false); own > 0.0)
				return {own};
			double const shared = thicknessIn(firstItem(source, DCM_SharedFunctionalGroupsSequence), true);
			std::vector<double> frames;
			DcmSequenceOfItems* perFrame = nullptr;
			if (source.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good() && perFrame)
				for (DcmObject* item = perFrame->nextInContainer(nullptr); item; item = perFrame->nextInContainer(item))
				{
					double const frame = thicknessIn(dynamic_cast<DcmItem*>(item), true);
					frames.push_back(frame > 0.0 ? frame : shared);
				}
			if (frames.empty())
				frames.push_back(shared);
			return frames;
		}

		/// The lossy marks of several sources (`distinct`: those that differ, in source order) as
		/// those of one copy: each source's ratio and method once, in source order, when every one
		/// names a single step and they are few enough to list; else "01" alone.
		LossyMarks joinedLossyMarks(std::vector<LossyMarks> const& distinct)
		{
			constexpr std::size_t mostListed = 64;
			if (distinct.size() == 1)
				return distinct.front();
			LossyMarks joined;
			joined.lossy = !distinct.empty();
			std::vector<std::string> ratios, methods;
			for (LossyMarks const& marks : distinct)
			{
				if (distinct.size() > mostListed || marks.ratios.empty() || marks.methods.empty() ||
				    marks.ratios.find('\\') != std::string::npos || marks.methods.find('\\') != std::string::npos)
					return joined;
				ratios.push_back(marks.ratios);
				methods.push_back(marks.methods);
			}
			joined.ratios = String::join(ratios, "\\");
			joined.methods = String::join(methods, "\\");
			return joined;
		}

		SourceFacts readSourceFacts(TagStoreDataComponent const& store)
		{
			SourceFacts facts;
			TagStoreDataComponent::StoredDatasets const stored = store.storedDatasets();
			std::vector<std::vector<double>> storedThicknesses(stored.size());
			bool thicknessAgrees = true;
			bool first = true;
			std::vector<LossyMarks> lossy;
			for (std::size_t index = 0; index < stored.size(); ++index)
			{
				std::unique_ptr<DcmDataset> const source = stored.holdsBytes(index) ? stored.read(index) : nullptr;
				if (!source)
					continue;
				storedThicknesses[index] = thicknessPerFrame(*source);
				Float64 thickness = 0.0;
				if (source->findAndGetFloat64(DCM_SliceThickness, thickness, 0, OFTrue).bad() || !(thickness > 0.0) ||
				    (facts.sliceThickness > 0.0 && thickness != facts.sliceThickness))
					thicknessAgrees = false;
				else if (thicknessAgrees)
					facts.sliceThickness = thickness;
				OFString burnedIn;
				if (source->findAndGetOFString(DCM_BurnedInAnnotation, burnedIn).good() && !burnedIn.empty() &&
				    facts.burnedInAnnotation != "YES")
					facts.burnedInAnnotation = burnedIn == "YES" ? "YES" : "NO";
				if (LossyMarks const marks = lossyMarksOf(*source);
				    marks.lossy && std::none_of(lossy.begin(), lossy.end(), [&](LossyMarks const& known) {
					    return known.ratios == marks.ratios && known.methods == marks.methods;
				    }))
					lossy.push_back(marks);
				if (first)
				{
					OFString removed, method;
					facts.identityRemoved = source->findAndGetOFString(DCM_PatientIdentityRemoved, removed).good() && removed == "YES";
					if (facts.identityRemoved && source->findAndGetOFStringArray(DCM_DeidentificationMethod, method).good())
						facts.deidentificationMethod = method.c_str();
					// The method is required beside YES: what is known is that the source said so.
					if (facts.identityRemoved && facts.deidentificationMethod.empty())
						facts.deidentificationMethod = sourceSaidDeidentified;
					first = false;
				}
			}
			if (!thicknessAgrees || first)
				facts.sliceThickness = 0.0;

			// The k-th entry taken from one source is its k-th frame.
			std::unordered_map<std::uint64_t, std::size_t> taken;
			for (std::uint64_t const source : store.entryDatasets(stored))
			{
				double thickness = 0.0;
				if (source < storedThicknesses.size() && !storedThicknesses[source].empty())
				{
					std::vector<double> const& frames = storedThicknesses[source];
					std::size_t const frame = taken[source]++;
					thickness = frame < frames.size() ? frames[frame] : frames.size() == 1 ? frames.front() : 0.0;
				}
				facts.entryThicknesses.push_back(thickness);
			}
			facts.lossy = joinedLossyMarks(lossy);
			return facts;
		}
	}

	SourceFacts sourceFacts(SharedImageSet const& set)
	{
		TagStoreDataComponent const* store = set.components().get<TagStoreDataComponent>();
		if (!store || store->compressedDatasets().empty())
			return {};
		static std::mutex mutex;
		static std::uint64_t knownHash = 0;
		static std::vector<std::uint64_t> knownEntries;
		static SourceFacts known;
		std::uint64_t const hash = store->bufferHash();
		{
			// The entries too: stores of equal datasets may list their frames differently.
			std::lock_guard<std::mutex> lock(mutex);
			if (hash != 0 && hash == knownHash && store->frameDatasets() == knownEntries)
				return known;
		}
		SourceFacts const facts = readSourceFacts(*store);
		std::lock_guard<std::mutex> lock(mutex);
		knownHash = hash;
		knownEntries = store->frameDatasets();
		known = facts;
		return facts;
	}

	void putSourceFacts(DcmItem& dataset, SourceFacts const& facts)
	{
		if (facts.identityRemoved)
		{
			dataset.putAndInsertString(DCM_PatientIdentityRemoved, "YES");
			dataset.putAndInsertString(DCM_DeidentificationMethod, facts.deidentificationMethod.c_str());
		}
		if (!facts.burnedInAnnotation.empty())
			dataset.putAndInsertString(DCM_BurnedInAnnotation, facts.burnedInAnnotation.c_str());
		if (facts.lossy.lossy)
			replaceLossyMarks(dataset, facts.lossy);
	}

	void replaceLossyMarks(DcmItem& dataset, LossyMarks const& marks)
	{
		if (!marks.lossy && !lossyMarksOf(dataset).lossy)
			return;
		for (DcmTagKey const& tag : {DCM_LossyImageCompression, DCM_LossyImageCompressionRatio, DCM_LossyImageCompressionMethod})
			dataset.findAndDeleteElement(tag);
		if (!marks.lossy)
			return;
		dataset.putAndInsertString(DCM_LossyImageCompression, "01");
		if (!marks.ratios.empty())
			dataset.putAndInsertString(DCM_LossyImageCompressionRatio, marks.ratios.c_str());
		if (!marks.methods.empty())
			dataset.putAndInsertString(DCM_LossyImageCompressionMethod, marks.methods.c_str());
	}

	void completeFrameOfReference(DcmItem& dataset)
	{
		if (dataset.tagExists(DCM_FrameOfReferenceUID))
			putIfAbsent(dataset, DCM_PositionReferenceIndicator, "");
	}

	void completeImage(DcmItem& dataset, std::string const& sopClassUid)
	{
		if (is(sopClassUid, UID_CTImageStorage))
		{
			// Value 3 tells cross-sections from localizers; every slice the writer makes is one.
			putIfAbsent(dataset, DCM_ImageType, "DERIVED\\SECONDARY\\AXIAL");
			putIfAbsent(dataset, DCM_KVP, "");
			putIfAbsent(dataset, DCM_AcquisitionNumber, "");
		}
		else if (is(sopClassUid, UID_MRImageStorage))
		{
			putIfAbsent(dataset, DCM_ImageType, "DERIVED\\SECONDARY\\OTHER");
			// Scanning Sequence and Sequence Variant describe the acquisition, which the image set
			// does not know: they are left to the user's tags rather than made up.
			putIfAbsent(dataset, DCM_ScanOptions, "");
			putIfAbsent(dataset, DCM_MRAcquisitionType, "");
			putIfAbsent(dataset, DCM_RepetitionTime, "");
			putIfAbsent(dataset, DCM_EchoTime, "");
			putIfAbsent(dataset, DCM_EchoTrainLength, "");
		}
		else if (is(sopClassUid, UID_UltrasoundImageStorage))
			putIfAbsent(dataset, DCM_ImageType, "DERIVED\\SECONDARY");
		else if (is(sopClassUid, UID_ComputedRadiographyImageStorage))
		{
			putIfAbsent(dataset, DCM_BodyPartExamined, "");
			putIfAbsent(dataset, DCM_ViewPosition, "");
		}
		else if (!is(sopClassUid, UID_SecondaryCaptureImageStorage))
			return;
		if (!is(sopClassUid, UID_CTImageStorage) && !is(sopClassUid, UID_MRImageStorage) && dataset.tagExists(DCM_RescaleIntercept))
			putIfAbsent(dataset, DCM_RescaleType, "US");   // unspecified units
		completeCommon(dataset, sopClassUid);
	}

	void completeEnhancedImage(DcmItem& dataset, std::string const& sopClassUid, std::vector<int> const& slicesPerImage,
	                           double sliceThickness, std::vector<double> const& frameTimes)
	{
		bool const ct = is(sopClassUid, UID_EnhancedCTImageStorage);
		bool const mr = is(sopClassUid, UID_EnhancedMRImageStorage);
		bool const capture = isMultiFrameSecondaryCapture(sopClassUid);
		if (!ct && !mr && !capture)
			return;
		completeCommon(dataset, sopClassUid);
		putContentDateTime(dataset);
		bool const monochrome = isMonochrome(dataset);
		// Slices of a known thickness stand for a volume; single slices are samples of one.
		char const* const volumetricProperties = sliceThickness > 0 ? "VOLUME" : "SAMPLED";

		int frameCount = 0;
		for (int slices : slicesPerImage)
			frameCount += slices;
		// Frames are written image by image, slice by slice: one stack per image, the slices in
		// their order along the stack.
		DcmItem* perFrame = nullptr;
		DcmItem* shared = firstItem(dataset, DCM_SharedFunctionalGroupsSequence);
		if (ct || mr)
		{
			std::string const organization = Utils::generateUID();
			if (!dataset.tagExists(DCM_DimensionOrganizationSequence))
				if (DcmItem* item = itemOf(dataset, DCM_DimensionOrganizationSequence))
					item->putAndInsertString(DCM_DimensionOrganizationUID, organization.c_str());
			bool const writeIndex = !dataset.tagExists(DCM_DimensionIndexSequence);
			if (writeIndex)
			{
				DcmTagKey const pointers[] = {DCM_StackID, DCM_InStackPositionNumber};
				for (unsigned long d = 0; d < 2; ++d)
				{
					DcmItem* item = nullptr;
					if (dataset.findOrCreateSequenceItem(DCM_DimensionIndexSequence, item, -2).bad() || !item)
						break;
					item->putAndInsertString(DCM_DimensionOrganizationUID, organization.c_str());
					item->putAndInsertTagKey(DCM_DimensionIndexPointer, pointers[d]);
					item->putAndInsertTagKey(DCM_FunctionalGroupPointer, DCM_FrameContentSequence);
				}
			}
			// The per-frame items in order: looking each up by its number would seek from the first
			// item every time.
			DcmSequenceOfItems* perFrameItems = nullptr;
			if (dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrameItems).bad())
				perFrameItems = nullptr;
			DcmObject* next = nullptr;
			bool first = true;
			for (std::size_t image = 0; image < slicesPerImage.size(); ++image)
				for (int slice = 0; slice < slicesPerImage[image]; ++slice)
				{
					// Past the last item nothing follows (a null would start again at the first).
					next = perFrameItems && (first || next) ? perFrameItems->nextInContainer(next) : nullptr;
					first = false;
					perFrame = dynamic_cast<DcmItem*>(next);
					if (!perFrame || perFrame->tagExists(DCM_FrameContentSequence))
						continue;
					DcmItem* content = itemOf(*perFrame, DCM_FrameContentSequence);
					if (!content)
						continue;
					Uint32 const values[] = {static_cast<Uint32>(image + 1), static_cast<Uint32>(slice + 1)};
					content->putAndInsertString(DCM_StackID, std::to_string(values[0]).c_str());
					content->putAndInsertUint32(DCM_InStackPositionNumber, values[1]);
					if (writeIndex)
						content->putAndInsertUint32Array(DCM_DimensionIndexValues, values, 2);
				}

			if (shared)
			{
				if (DcmItem* type = itemOf(*shared, ct ? DCM_CTImageFrameTypeSequence : DCM_MRImageFrameTypeSequence))
				{
					putIfAbsent(*type, DCM_FrameType, "DERIVED\\PRIMARY\\OTHER\\NONE");
					putIfAbsent(*type, DCM_PixelPresentation, monochrome ? "MONOCHROME" : "COLOR");
					putIfAbsent(*type, DCM_VolumetricProperties, volumetricProperties);
					putIfAbsent(*type, DCM_VolumeBasedCalculationTechnique, "NONE");
					if (mr)
					{
						putIfAbsent(*type, DCM_ComplexImageComponent, "MAGNITUDE");
						putIfAbsent(*type, DCM_AcquisitionContrast, "UNKNOWN");
					}
				}
				// CT values are Hounsfield units by the modality's definition; MR values have none.
				if (DcmItem* transformation = firstItem(*shared, DCM_PixelValueTransformationSequence))
					putIfAbsent(*transformation, DCM_RescaleType, ct ? "HU" : "US");
			}

			putIfAbsent(dataset, DCM_ImageType, "DERIVED\\PRIMARY\\OTHER\\NONE");
			putIfAbsent(dataset, DCM_PixelPresentation, monochrome ? "MONOCHROME" : "COLOR");
			putIfAbsent(dataset, DCM_VolumetricProperties, volumetricProperties);
			putIfAbsent(dataset, DCM_VolumeBasedCalculationTechnique, "NONE");
			if (mr)
			{
				putIfAbsent(dataset, DCM_ComplexImageComponent, "MAGNITUDE");
				putIfAbsent(dataset, DCM_AcquisitionContrast, "UNKNOWN");
			}
			putIfAbsent(dataset, DCM_ContentQualification, "PRODUCT");   // of the software that wrote it
			putIfAbsent(dataset, DCM_BurnedInAnnotation, "NO");
			putIfAbsent(dataset, DCM_LossyImageCompression, "00");
			putIfAbsent(dataset, DCM_PresentationLUTShape, "IDENTITY");
			if (!dataset.tagExists(DCM_AcquisitionContextSequence))
				dataset.insertEmptyElement(DCM_AcquisitionContextSequence);
			// The enhanced equipment module needs values: the software that made this object, named
			// as the segmentation writer names it.
			if (DcmElement* manufacturer = nullptr; dataset.findAndGetElement(DCM_Manufacturer, manufacturer).good() && manufacturer &&
			                                        manufacturer->getLength() == 0)
				dataset.putAndInsertString(DCM_Manufacturer, "Tessaron");
			putIfAbsent(dataset, DCM_ManufacturerModelName, "TessaronLib");
			putIfAbsent(dataset, DCM_DeviceSerialNumber, "NA");
			putIfAbsent(dataset, DCM_SoftwareVersions, "4.5.0");
		}
		else
		{
			putIfAbsent(dataset, DCM_BurnedInAnnotation, "NO");
			if (monochrome)
			{
				putIfAbsent(dataset, DCM_PresentationLUTShape, "IDENTITY");
				// The classes repeat the rescale at the top level: the shared one, or the first
				// frame's when images differ (the functional groups keep each frame's own).
				DcmItem* transformation = shared ? firstItem(*shared, DCM_PixelValueTransformationSequence) : nullptr;
				if (!transformation && dataset.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, perFrame, 0).good() && perFrame)
					transformation = firstItem(*perFrame, DCM_PixelValueTransformationSequence);
				if (transformation)
				{
					OFString intercept("0"), slope("1");
					transformation->findAndGetOFString(DCM_RescaleIntercept, intercept);
					transformation->findAndGetOFString(DCM_RescaleSlope, slope);
					putIfAbsent(dataset, DCM_RescaleIntercept, intercept.c_str());
					putIfAbsent(dataset, DCM_RescaleSlope, slope.c_str());
				}
				putIfAbsent(dataset, DCM_RescaleIntercept, "0");
				putIfAbsent(dataset, DCM_RescaleSlope, "1");
				putIfAbsent(dataset, DCM_RescaleType, "US");
			}
			if (!dataset.tagExists(DCM_FrameIncrementPointer))
				putFrameIncrement(dataset, frameCount, frameTimes);
		}
	}
}
