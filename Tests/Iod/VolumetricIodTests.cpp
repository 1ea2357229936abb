/*
 * Checks how VolumetricImageIOD loads, places, groups and writes frames, using real pydicom files
 * and synthetic datasets built from SeriesSpec. The Series helper makes each IOD through the
 * default registry with one shared ErrorRecorder, and appends every IOD's frames in the order
 * datasets are added; group() then hands all of them to the first IOD's sortAndGroupFrames. The
 * expected values come straight from the datasets, not from the IOD: readDoubles, positionOf,
 * expectedCentre and storedValue read the elements and pixel words themselves. Errors are observed
 * through RecordedErrors objects made from an IOD or the recorder before the call under test.
 */
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/VolumeReconstruction.h>
#include <Dicom/VolumetricImageIOD.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::SeriesSpec;

namespace
{
	using Frames = std::vector<FrameDescriptor>;
	using Volumes = std::vector<Frames>;

	using Recorded = TestSupport::RecordedErrors;

	/// Datasets of one series with their IODs (made by the default registry, as the loader makes
	/// them) and all their frames.
	struct Series
	{
		// The dataset is stored before the registry builds the IOD on it, so the series owns what
		// the IOD refers to. The ASSERT returns from add only, not from the calling test, so
		// callers check frames.size() afterwards.
		void add(std::shared_ptr<DcmDataset> dataset, std::string const& source = "test")
		{
			datasets.push_back(std::move(dataset));
			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*datasets.back(), &recorder, source);
			ASSERT_NE(dynamic_cast<VolumetricImageIOD*>(iod.get()), nullptr) << source;
			// Ownership moves to the typed vector only after the check passed; on failure the
			// local unique_ptr deletes the IOD when add returns.
			iods.emplace_back(static_cast<VolumetricImageIOD*>(iod.release()));
			records.push_back(std::make_unique<Recorded>(*iods.back()));
			// Frames are appended in dataset order; grouping, not this order, decides slice order.
			Frames const loaded = iods.back()->loadFrames();
			frames.insert(frames.end(), loaded.begin(), loaded.end());
		}
		// One single-frame dataset and IOD per slice of the spec, as a folder of slice files would
		// load.
		void add(SeriesSpec const& spec)
		{
			for (int slice = 0; slice < spec.numSlices(); ++slice)
				add(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, slice)));
		}
		// Needs at least one IOD, since front() of an empty vector is undefined; the first IOD's
		// rules, such as CT or MR splitting, apply to every frame.
		Volumes group() const { return iods.front()->sortAndGroupFrames(frames); }

		// Members are destroyed in reverse order, so frames, records and IODs go before the
		// datasets, recorder and registry they were made from.
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		ErrorRecorder recorder;
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<std::unique_ptr<VolumetricImageIOD>> iods;  // destroyed before their datasets
		// Declared after iods, so each Recorded is destroyed before the IOD it was made from.
		std::vector<std::unique_ptr<Recorded>> records;
		Frames frames;
	};

	// Reads the values of a multi-valued element one index at a time until the lookup fails, so a
	// missing element gives an empty vector and Image Position gives {x, y, z}.
	std::vector<double> readDoubles(DcmItem& item, DcmTagKey const& tag)
	{
		std::vector<double> values;
		Float64 value = 0.0;
		for (unsigned long i = 0; item.findAndGetFloat64(tag, value, i).good(); ++i)
			values.push_back(value);
		return values;
	}

	Vector3d positionOf(IOD& iod)
	{
		std::vector<double> const p = readDoubles(*iod.dataset(), DCM_ImagePositionPatient);
		// Any count but three yields a far-off point, so a later distance check fails instead of
		// indexing past the end.
		return p.size() == 3 ? Vector3d(p[0], p[1], p[2]) : Vector3d::Constant(1e300);
	}

	/// The centre of the frame: Image Position (Patient) moved to the middle of the pixel grid.
	Vector3d expectedCentre(IOD& iod, ImageDescriptor const& descriptor)
	{
		// Assumes six orientation values; o is indexed without a size check.
		std::vector<double> const o = readDoubles(*iod.dataset(), DCM_ImageOrientationPatient);
		Vector3d const row(o[0], o[1], o[2]);
		Vector3d const column(o[3], o[4], o[5]);
		// Image Position is the centre of the first pixel, so the grid centre lies half of (n - 1)
		// spacings along each axis; for 16 columns at 0.488281 mm that is 7.5 × 0.488281 ≈ 3.662
		// mm along the row direction.
		return positionOf(iod) + (descriptor.width - 1) * descriptor.spacing().x() * 0.5 * row.normalized() +
		       (descriptor.height - 1) * descriptor.spacing().y() * 0.5 * column.normalized();
	}

	// The translation column of the frame's transformation, which the tests compare with the
	// pixel-grid centre rather than with Image Position.
	Vector3d centreOf(FrameDescriptor const& frame) { return frame.transformation.block<3, 1>(0, 3); }

	/// The stored value at flat index i of the dataset's first frame.
	double storedValue(DcmDataset& dataset, std::size_t i)
	{
		// Pixel Data is read as 16-bit words from the start of the element, so this fits only
		// 16-bit data, and index i lies in the dataset's first frame whatever frame is being
		// checked.
		Uint16 const* words = nullptr;
		Uint16 representation = 0;
		dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
		// A missing or unreadable Pixel Data yields a sentinel that no loaded value equals, so the
		// comparison fails visibly.
		if (dataset.findAndGetUint16Array(DCM_PixelData, words).bad() || !words)
			return -1e300;
		// Pixel Representation 1 reinterprets the word as two's complement, so 0xFFFF reads as -1;
		// a missing Pixel Representation leaves 0 and the value is unsigned.
		return representation ? static_cast<double>(static_cast<std::int16_t>(words[i])) : static_cast<double>(words[i]);
	}

	/// Fills an image from the group, as the loader does, and compares every slice with the
	/// stored values of the dataset that holds its frame.
	void expectPixelsOfGroup(Frames const& group)
	{
		// The first frame's descriptor stands for the whole group; only the slice count is widened
		// to the number of frames.
		ImageDescriptor descriptor = group.front().descriptor;
		descriptor.slices = static_cast<int>(group.size());
		std::unique_ptr<MemImage> image = MemImage::create(descriptor);
		ASSERT_NE(image, nullptr);
		std::size_t const perSlice = static_cast<std::size_t>(descriptor.width) * static_cast<std::size_t>(descriptor.height);
		for (std::size_t slice = 0; slice < group.size(); ++slice)
		{
			FrameDescriptor const& frame = group[slice];
			ASSERT_TRUE(frame.iod->loadFrameData(frame, *image, static_cast<int>(slice)));
			// Three samples per slice: the first, one a little past the middle and the last; for
			// 16 × 16 pixels (256 per slice) these are 0, 131 and 255.
			for (std::size_t i : {std::size_t(0), perSlice / 2 + 3, perSlice - 1})
				EXPECT_EQ(image->valueDouble(slice * perSlice + i), storedValue(*frame.iod->dataset(), i)) << "slice " << slice;
		}
	}

	std::shared_ptr<DcmDataset> readDataset(std::filesystem::path const& file)
	{
		std::unique_ptr<DcmFileFormat> format = TestSupport::readFile(file);
		// The dataset is detached from the file format, which is destroyed on return, and the
		// shared_ptr becomes its owner.
		return std::shared_ptr<DcmDataset>(format->getAndRemoveDataset());
	}

	TEST(VolumetricIod, PydicomCtSeriesLoadsAsOneVolume)
	{
		std::filesystem::path const folder = TestSupport::pydicomDicomdirTests() / "98892001" / "CT5N";
		TESSARON_REQUIRE_FILE(TestSupport::pydicomDicomdirTests());
		TESSARON_REQUIRE_FILE(folder);
		std::vector<std::filesystem::path> files;
		for (auto const& entry : std::filesystem::directory_iterator(folder))
			files.push_back(entry.path());
		// directory_iterator has no fixed order, so the paths are sorted to add the datasets the
		// same way on every run.
		std::sort(files.begin(), files.end());
		ASSERT_EQ(files.size(), 5u);

		Series series;
		// Made before the datasets are added, so it captures every record made while the five IODs
		// are created and loaded.
		Recorded recorded(series.recorder);
		for (std::filesystem::path const& file : files)
			series.add(readDataset(file), file.string());
		EXPECT_TRUE(recorded.errors.empty());
		ASSERT_EQ(series.frames.size(), 5u);

		// Two acquisitions of one evenly spaced stack stay one volume.
		Volumes const volumes = series.group();
		ASSERT_EQ(volumes.size(), 1u);
		Frames const& volume = volumes[0];
		ASSERT_EQ(volume.size(), 5u);
		// One volume of five frames: the spacing comes from the positions, 2.5 mm apart.
		EXPECT_NEAR(VolumeReconstruction::computeSliceSpacing(volume), 2.5, 1e-9);

		for (std::size_t k = 0; k < volume.size(); ++k)
		{
			FrameDescriptor const& frame = volume[k];
			SCOPED_TRACE(testing::Message() << "slice " << k);
			EXPECT_TRUE(frame.hasTransformation);
			EXPECT_EQ(frame.descriptor.width, 16);
			EXPECT_EQ(frame.descriptor.height, 16);
			EXPECT_EQ(frame.descriptor.pixelType, ImageDescriptor::Short);
			EXPECT_NEAR(frame.descriptor.spacing().x(), 0.488281, 1e-9);
			EXPECT_NEAR(frame.descriptor.spacing().y(), 0.488281, 1e-9);
			EXPECT_TRUE(frame.descriptor.isMetric());
			EXPECT_DOUBLE_EQ(frame.descriptor.shift, 1024.0);
			EXPECT_DOUBLE_EQ(frame.descriptor.scale, 1.0);
			// The orientation is axial, so the rotation part is the identity and only the
			// translation varies per slice.
			EXPECT_TRUE((frame.transformation.block<3, 3>(0, 0).isIdentity(1e-12)));
			EXPECT_LT((centreOf(frame) - expectedCentre(*frame.iod, frame.descriptor)).norm(), 1e-9);
			// Slice order runs along the normal (feet to head here), against the Instance Numbers.
			EXPECT_NEAR(positionOf(*frame.iod).z(), -1.2375 + 2.5 * static_cast<double>(k), 1e-6);
		}
		expectPixelsOfGroup(volume);
	}

	TEST(VolumetricIod, PydicomSingleSlicesLoadAsSingleImages)
	{
		struct Case
		{
			char const* file;
			int size;
			double spacing;
			double shift;
		};
		// CT rescales by 1024 and MR not at all, so shift tells the two single-slice files apart.
		for (Case const& c : {Case{"CT_small.dcm", 128, 0.661468, 1024.0}, Case{"MR_small.dcm", 64, 0.3125, 0.0}})
		{
			SCOPED_TRACE(c.file);
			std::filesystem::path const file = TestSupport::pydicomTestFile(c.file);
			TESSARON_REQUIRE_FILE(file);
			Series series;
			series.add(readDataset(file), c.file);
			ASSERT_EQ(series.frames.size(), 1u);

			Volumes const volumes = series.group();
			ASSERT_EQ(volumes.size(), 1u);
			ASSERT_EQ(volumes[0].size(), 1u);
			FrameDescriptor const& frame = volumes[0][0];
			EXPECT_EQ(frame.frameIndex, 0);
			EXPECT_EQ(frame.descriptor.width, c.size);
			EXPECT_EQ(frame.descriptor.height, c.size);
			EXPECT_NEAR(frame.descriptor.spacing().x(), c.spacing, 1e-9);
			EXPECT_DOUBLE_EQ(frame.descriptor.shift, c.shift);
			EXPECT_TRUE(frame.hasTransformation);
			EXPECT_LT((centreOf(frame) - expectedCentre(*frame.iod, frame.descriptor)).norm(), 1e-9);
			// A group of one frame reports a slice spacing of 1.0, since there is no neighbour to
			// measure from.
			EXPECT_DOUBLE_EQ(VolumeReconstruction::computeSliceSpacing(volumes[0]), 1.0);
			expectPixelsOfGroup(volumes[0]);
		}
	}

	TEST(VolumetricIod, ComputedTomographyRequiresRescaleInterceptAndSlope)
	{
		struct Case
		{
			std::string uid;
			std::vector<DcmTagKey> removed;
			std::vector<DcmTagKey> reportedMissing;
		};
		std::string const ct = UID_CTImageStorage;
		std::string const mr = UID_MRImageStorage;
		// Each case names the elements removed and which of them must be reported: for CT only
		// Rescale Intercept and Slope, never Rescale Type; for MR nothing at all.
		for (Case const& c : std::vector<Case>{
		         {ct, {DCM_RescaleType}, {}},
		         {ct, {DCM_RescaleSlope, DCM_RescaleType}, {DCM_RescaleSlope}},
		         {ct, {DCM_RescaleIntercept}, {DCM_RescaleIntercept}},
		         {ct, {DCM_RescaleIntercept, DCM_RescaleSlope}, {DCM_RescaleIntercept, DCM_RescaleSlope}},
		         {mr, {DCM_RescaleSlope, DCM_RescaleType}, {}},
		         {mr, {DCM_RescaleIntercept, DCM_RescaleSlope}, {}},
		     })
		{
			SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
			// Rescale Type is set first so that removing it is a real removal, and the first case
			// shows that its absence alone raises no record.
			spec.rescaleType = "HU";
			// Runs while the slice dataset is built; capturing c by reference is fine because the
			// dataset is made within the same iteration.
			spec.extra = [&c](DcmDataset& dataset, int) {
				for (DcmTagKey const& tag : c.removed)
					dataset.findAndDeleteElement(tag);
			};
			std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
			VolumetricImageIOD iod(*dataset, c.uid);
			Recorded recorded(iod);
			// Only checkErrors runs here, so the records come from the element checks and not from
			// loading frames.
			iod.checkErrors();

			// The modality LUT module is mandatory for the CT SOP class alone.
			EXPECT_EQ(iod.modalityLUT.isMandatory(), c.uid == ct);
			for (DcmTagKey const& tag : {DCM_RescaleIntercept, DCM_RescaleSlope, DCM_RescaleType})
			{
				bool const expected = std::find(c.reportedMissing.begin(), c.reportedMissing.end(), tag) != c.reportedMissing.end();
				std::vector<Error> const found = recorded.withTag(tag);
				ASSERT_EQ(found.size(), expected ? 1u : 0u) << c.uid << " " << TagProxy(tag).toString();
				if (expected)
				{
					EXPECT_EQ(found[0].code, Error::MissingElement);
					// rfind with position 0 tests that the message starts with the prefix; the
					// text after it is not checked.
					EXPECT_EQ(found[0].message.rfind("Missing mandatory element: ", 0), 0u) << found[0].message;
				}
			}
		}
	}

	TEST(VolumetricIod, ColourAndEightBitDataAreReportedButStillRead)
	{
		struct Case
		{
			int bitsAllocated;
			int samples;
			std::vector<DcmTagKey> invalid;
		};
		// Eight bits and three samples are each reported on their own tag, and both together give
		// two records; 16-bit monochrome gives none.
		for (Case const& c : std::vector<Case>{{8, 1, {DCM_BitsAllocated}},
		                                       {16, 3, {DCM_SamplesPerPixel}},
		                                       {8, 3, {DCM_SamplesPerPixel, DCM_BitsAllocated}},
		                                       {16, 1, {}}})
		{
			SCOPED_TRACE(testing::Message() << c.bitsAllocated << " bits, " << c.samples << " samples");
			SeriesSpec spec = SeriesSpec::mr(4, 4, 1);
			spec.bitsAllocated = c.bitsAllocated;
			spec.bitsStored = c.bitsAllocated;
			spec.isSigned = false;
			spec.samplesPerPixel = c.samples;
			spec.photometric = c.samples == 3 ? "RGB" : "MONOCHROME2";
			std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
			VolumetricImageIOD iod(*dataset, UID_MRImageStorage);
			Recorded recorded(iod);
			// Loading goes ahead despite the records: the frame keeps the channel count and a
			// value size of bitsAllocated / 8 bytes.
			Frames const frames = iod.loadFrames();
			ASSERT_EQ(frames.size(), 1u);
			EXPECT_EQ(frames[0].descriptor.channels, c.samples);
			EXPECT_EQ(frames[0].descriptor.typeSize(), c.bitsAllocated / 8);

			for (DcmTagKey const& tag : {DCM_BitsAllocated, DCM_SamplesPerPixel})
			{
				std::vector<Error> const found = recorded.withTag(tag);
				bool const expected = std::find(c.invalid.begin(), c.invalid.end(), tag) != c.invalid.end();
				ASSERT_EQ(found.size(), expected ? 1u : 0u) << TagProxy(tag).toString();
				if (expected)
				{
					EXPECT_EQ(found[0].message.rfind("Element has invalid value: ", 0), 0u) << found[0].message;
				}
			}
		}
	}

	TEST(VolumetricIod, SingleSliceWithoutOrientationKeepsTheIdentity)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
		// Without Image Orientation the plane cannot be computed, so the frame reports no
		// transformation and keeps the identity matrix.
		spec.extra = [](DcmDataset& dataset, int) { dataset.findAndDeleteElement(DCM_ImageOrientationPatient); };
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
		VolumetricImageIOD iod(*dataset, UID_CTImageStorage);
		Frames const frames = iod.loadFrames();
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_FALSE(frames[0].hasTransformation);
		EXPECT_TRUE(frames[0].transformation.isIdentity());
	}

	TEST(VolumetricIod, MultiFrameDatasetsAreStackedAlongTheNormal)
	{
		struct Case
		{
			char const* what;
			std::optional<std::string> spacingBetweenSlices;
			bool sliceThickness;
			std::optional<std::string> sliceVector;
			std::optional<std::string> angularViewVector;
			double spacing;
			// Frame k is expected at spacing × positions[k] along the normal from frame 0; a
			// vector shorter than five values leaves the Slice Vector case in order, while the
			// short Angular View Vector case still expects frames 1 and 2 swapped.
			std::vector<double> positions;  // of frames 0..4 in units of the spacing
			std::optional<Error::Code> record;
			TagProxy recordTag;
		};
		std::vector<double> const straight{0, 1, 2, 3, 4};
		for (Case const& c : std::vector<Case>{
		         {"plain", "2.5", true, std::nullopt, std::nullopt, 2.5, straight, std::nullopt, {}},
		         {"slice vector", "2.5", true, "7\\3\\2\\4\\5", std::nullopt, 2.5, {0, 2, 1, 3, 4}, std::nullopt, {}},
		         {"short slice vector", "2.5", true, "1\\3\\2", std::nullopt, 2.5, straight, std::nullopt, {}},
		         {"angular view vector", "2.5", true, std::nullopt, "1\\3\\2\\5\\4", 2.5, {0, 2, 1, 4, 3}, std::nullopt, {}},
		         {"short angular view vector", "2.5", true, std::nullopt, "1\\3\\2", 2.5, {0, 2, 1, 3, 4}, std::nullopt, {}},
		         {"negative spacing", "-1.5", true, std::nullopt, std::nullopt, -1.5, straight, std::nullopt, {}},
		         {"thickness only", std::nullopt, true, std::nullopt, std::nullopt, 2.0, straight, Error::NonStandardData,
		          DCM_SliceThickness},
		         {"no spacing", std::nullopt, false, std::nullopt, std::nullopt, 0.0, straight, Error::MissingElement,
		          DCM_SpacingBetweenSlices},
		     })
		{
			SCOPED_TRACE(c.what);
			SeriesSpec spec = SeriesSpec::ct(4, 3, 1);
			spec.orientation = {0, 1, 0, 0, 0, -1};  // sagittal: the normal is -x
			spec.sliceThickness = 2.0;
			// spec is captured to build pixel bytes for five frames, matching the Number of Frames
			// written just above, so loadFrames yields five frames.
			spec.extra = [&c, &spec](DcmDataset& dataset, int) {
				dataset.putAndInsertString(DCM_NumberOfFrames, "5");
				std::vector<std::uint8_t> const bytes = TestSupport::pixelBytes(spec, {0, 0, 0, 0, 0});
				dataset.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size()));
				if (c.spacingBetweenSlices)
					dataset.putAndInsertString(DCM_SpacingBetweenSlices, c.spacingBetweenSlices->c_str());
				if (!c.sliceThickness)
					dataset.findAndDeleteElement(DCM_SliceThickness);
				if (c.sliceVector)
					dataset.putAndInsertString(DCM_SliceVector, c.sliceVector->c_str());
				if (c.angularViewVector)
					dataset.putAndInsertString(DCM_AngularViewVector, c.angularViewVector->c_str());
			};
			std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
			VolumetricImageIOD iod(*dataset, UID_CTImageStorage);
			Recorded recorded(iod);
			Frames const frames = iod.loadFrames();
			ASSERT_EQ(frames.size(), 5u);

			Vector3d const normal(-1, 0, 0);
			for (std::size_t k = 0; k < frames.size(); ++k)
			{
				EXPECT_TRUE(frames[k].hasTransformation);
				EXPECT_EQ(frames[k].frameIndex, static_cast<int>(k));
				EXPECT_TRUE((frames[k].transformation.block<3, 3>(0, 0).isApprox(frames[0].transformation.block<3, 3>(0, 0))));
				// With the -x normal, "negative spacing" puts frame 2 at -1.5 × 2 × (-1, 0, 0),
				// that is 3 mm along +x from frame 0.
				Vector3d const expected = centreOf(frames[0]) + c.spacing * c.positions[k] * normal;
				EXPECT_LT((centreOf(frames[k]) - expected).norm(), 1e-9) << "frame " << k;
			}
			EXPECT_LT((centreOf(frames[0]) - expectedCentre(iod, frames[0].descriptor)).norm(), 1e-9);

			// Only spacing-related records are counted: any NonStandardData record, and
			// MissingElement only when it names Spacing Between Slices.
			std::vector<Error> spacingRecords;
			for (Error const& e : recorded.errors)
				if (e.code == Error::NonStandardData || (e.code == Error::MissingElement && e.tag == TagProxy(DCM_SpacingBetweenSlices)))
					spacingRecords.push_back(e);
			ASSERT_EQ(spacingRecords.size(), c.record ? 1u : 0u);
			if (c.record.has_value())
			{
				EXPECT_EQ(spacingRecords[0].code, *c.record);
				EXPECT_EQ(spacingRecords[0].tag, c.recordTag);
				EXPECT_EQ(spacingRecords[0].type, *c.record == Error::NonStandardData ? Error::Minor : Error::Warning);
			}
		}
	}

	/// Group sizes, each group's slice positions along the stack given by the first values.
	std::vector<std::size_t> sizesOf(Volumes const& volumes)
	{
		// Only the group sizes are compared; slice positions are checked by the callers.
		std::vector<std::size_t> sizes;
		for (Frames const& volume : volumes)
			sizes.push_back(volume.size());
		return sizes;
	}

	TEST(VolumetricIod, ComputedTomographySplitsByAcquisitionOnlyForStraySlices)
	{
		// Slices at 0, 2, 4, 6 and 7 mm: grouped alone they give {0, 2, 4}, {6}, {7}; the last
		// slice's own acquisition lets CT keep {0, 2, 4, 6} together.
		struct Case
		{
			TestSupport::SeriesModality modality;
			std::vector<int> acquisitions;
			std::vector<std::size_t> sizes;
			bool partitioned;
		};
		using M = TestSupport::SeriesModality;
		for (Case const& c : std::vector<Case>{
		         {M::CT, {1, 1, 1, 1, 2}, {4, 1}, true},
		         {M::CT, {1, 1, 1, 1, 1}, {3, 1, 1}, false},
		         {M::CT, {1, 2, 3, 4, 5}, {3, 1, 1}, false},
		         {M::PT, {1, 1, 1, 1, 2}, {3, 1, 1}, false},
		     })
		{
			SCOPED_TRACE(testing::Message() << "modality " << static_cast<int>(c.modality) << ", acquisition " << c.acquisitions[0]
			                                << c.acquisitions[1] << c.acquisitions[4]);
			SeriesSpec spec = c.modality == M::CT ? SeriesSpec::ct(4, 4, 1) : SeriesSpec::pt(4, 4, 1);
			// The instance numbers are shuffled, so the expected order can only come from the
			// slice positions.
			spec.sliceOffsets = {0, 2, 4, 6, 7};
			spec.instanceNumbers = {5, 1, 4, 2, 3};
			spec.extra = [&c](DcmDataset& dataset, int slice) {
				// The acquisition number is chosen by slice index, so with {1, 1, 1, 1, 2} only
				// the slice at 7 mm gets its own acquisition.
				dataset.putAndInsertString(DCM_AcquisitionNumber, std::to_string(c.acquisitions[static_cast<std::size_t>(slice)]).c_str());
			};
			Series series;
			series.add(spec);

			// The sink is created right before grouping, so the counts below see only the messages
			// logged by group().
			CapturingLogSink log;
			Volumes const volumes = series.group();
			EXPECT_EQ(sizesOf(volumes), c.sizes);
			// Every volume is in position order, starting at 0 mm.
			ASSERT_FALSE(volumes.empty());
			// series.frames[0] is the slice at 0 mm, so the first volume has to start with that
			// slice.
			EXPECT_LT((centreOf(volumes[0][0]) - centreOf(series.frames[0])).norm(), 1e-9);
			for (Frames const& volume : volumes)
				for (std::size_t k = 1; k < volume.size(); ++k)
					EXPECT_GT(centreOf(volume[k]).z(), centreOf(volume[k - 1]).z());
			// Only CT considers Acquisition Number; PT logs neither message, and CT logs
			// "Ignoring" whenever the split gives no better grouping.
			bool const considered = c.modality == M::CT;
			EXPECT_EQ(log.count(Log::Debug, "", "Partitioning according to Acquisition Number"), considered ? 1 : 0);
			EXPECT_EQ(log.count(Log::Debug, "", "Ignoring Acquisition Number"), considered && !c.partitioned ? 1 : 0);
		}
	}

	TEST(VolumetricIod, ComputedTomographyKeepsTheRecordsOfTheGroupingItUses)
	{
		// Positions 0, 1, 2, 4, 5, 6 and a stray slice at 20: one frame is missing in the stack.
		for (bool const strayOwnAcquisition : {false, true})
		{
			SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
			spec.sliceOffsets = {0, 1, 2, 4, 5, 6, 20};
			spec.extra = [strayOwnAcquisition](DcmDataset& dataset, int slice) {
				dataset.putAndInsertString(DCM_AcquisitionNumber, slice == 6 && strayOwnAcquisition ? "2" : "1");
			};
			Series series;
			series.add(spec);
			// Attached to the first IOD, the one whose sortAndGroupFrames runs in group(); the gap
			// at 3 mm must be reported exactly once, whichever grouping CT ends up using.
			Recorded recorded(*series.iods.front());
			Volumes const volumes = series.group();
			int missing = 0;
			for (Error const& e : recorded.errors)
				missing += e.message == "1 frames are missing from volume" ? 1 : 0;
			EXPECT_EQ(missing, 1) << strayOwnAcquisition;
			// The gap splits {0, 1, 2} from {4, 5, 6}, and the slice at 20 mm stays alone, whether
			// or not it has its own acquisition.
			EXPECT_EQ(sizesOf(volumes), (std::vector<std::size_t>{3, 3, 1})) << strayOwnAcquisition;
		}
	}

	TEST(VolumetricIod, MagneticResonanceSplitsByEchoInOrderOfFirstOccurrence)
	{
		SeriesSpec spec = SeriesSpec::mr(4, 4, 1);
		spec.sliceOffsets = {0, 0, 3, 3, 6, 6};
		spec.extra = [](DcmDataset& dataset, int slice) {
			// Even slices carry echo 2, so echo 2 is met first and its frames form volume 0, each
			// echo holding positions 0, 3 and 6.
			dataset.putAndInsertString(DCM_EchoNumbers, slice % 2 == 0 ? "2" : "1");
		};
		Series series;
		series.add(spec);
		Volumes const volumes = series.group();
		ASSERT_EQ(sizesOf(volumes), (std::vector<std::size_t>{3, 3}));
		for (std::size_t v = 0; v < 2; ++v)
			for (std::size_t k = 0; k < 3; ++k)
			{
				auto const* iod = static_cast<VolumetricImageIOD const*>(volumes[v][k].iod);
				EXPECT_EQ(iod->EchoNumbers.value(), v == 0 ? 2 : 1);
				EXPECT_NEAR(centreOf(volumes[v][k]).z() - centreOf(volumes[v][0]).z(), 3.0 * static_cast<double>(k), 1e-9);
			}
		EXPECT_DOUBLE_EQ(VolumeReconstruction::computeSliceSpacing(volumes[1]), 3.0);
	}

	/// A CT volume of 3 slices, 4 x 3 pixels, spacing 0.5 x 0.5 x 2, with a rotation and a shift.
	std::unique_ptr<SharedImageSet> rotatedVolume(Matrix4d& matrix)
	{
		// 4 × 3 × 3 gives 36 values, from -30 at index 0 up to 35 × 7 - 30 = 215 at index 35, so
		// signed values and distinct slices are both exercised.
		auto memory = std::make_unique<TypedImage<std::int16_t>>(4, 3, 3);
		for (std::size_t i = 0; i < memory->descriptor().valueCount(); ++i)
			memory->setValue(i, static_cast<std::int16_t>(static_cast<int>(i) * 7 - 30));
		memory->setSpacing(Vector3d(0.5, 0.5, 2.0), true);
		memory->setShift(1024.0);
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::make_unique<SharedImage>(std::move(memory)));
		set->setModality(Data::CT);
		// matrix is an out-parameter: the caller receives the same pose written into the set, a
		// rotation of 0.4 rad about (1, 2, 3) plus a shift.
		matrix = Matrix4d::Identity();
		matrix.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		matrix.block<3, 1>(0, 3) = Vector3d(-20.0, 35.5, 7.25);
		set->setMatrix(0, matrix);
		return set;
	}

	TEST(VolumetricIod, VolumeWrittenSliceBySliceLoadsBackInPlace)
	{
		Matrix4d matrix;
		std::unique_ptr<SharedImageSet> set = rotatedVolume(matrix);
		std::unique_ptr<IOD_Registry> writers = IOD_Registry::createDefault();

		Series series;
		for (int slice = 0; slice < 3; ++slice)
		{
			auto dataset = std::make_shared<DcmDataset>();
			{
				std::unique_ptr<IOD> writer = writers->createWriterIOD("Multi-Frame", *dataset, *set);
				ASSERT_NE(dynamic_cast<VolumetricImageIOD*>(writer.get()), nullptr);
				Recorded recorded(*writer);
				writer->save(*set, 0, slice);
				ASSERT_TRUE(writer->savePixelData(*set, 0, slice));
				for (Error const& e : recorded.errors)
					EXPECT_NE(e.type, Error::Failure) << e.message;
			}
			// The plane of the slice: the first pixel's centre, the rotated axes, the thickness.
			Vector3d const c0 = matrix.block<3, 1>(0, 0), c1 = matrix.block<3, 1>(0, 1), c2 = matrix.block<3, 1>(0, 2);
			// The matrix translation is the volume centre: half of (4 - 1) × 0.5 mm gives 0.75
			// along column 0, half of (3 - 1) × 0.5 mm gives 0.5 along column 1, and slice s lies
			// (s - 1) × 2 mm along column 2.
			Vector3d const first = matrix.block<3, 1>(0, 3) - 0.75 * c0 - 0.5 * c1 + 2.0 * (slice - 1) * c2;
			std::vector<double> const position = readDoubles(*dataset, DCM_ImagePositionPatient);
			ASSERT_EQ(position.size(), 3u);
			EXPECT_LT((Vector3d(position[0], position[1], position[2]) - first).norm(), 1e-6);
			std::vector<double> const orientation = readDoubles(*dataset, DCM_ImageOrientationPatient);
			ASSERT_EQ(orientation.size(), 6u);
			EXPECT_LT((Vector3d(orientation[0], orientation[1], orientation[2]) - c0).norm(), 1e-6);
			EXPECT_LT((Vector3d(orientation[3], orientation[4], orientation[5]) - c1).norm(), 1e-6);
			EXPECT_EQ(readDoubles(*dataset, DCM_SliceThickness), std::vector<double>{2.0});
			series.add(dataset, "slice " + std::to_string(slice));
		}

		Volumes const volumes = series.group();
		ASSERT_EQ(sizesOf(volumes), std::vector<std::size_t>{3});
		Frames const& volume = volumes[0];
		EXPECT_NEAR(VolumeReconstruction::computeSliceSpacing(volume), 2.0, 1e-6);
		// The middle slice's centre is the volume centre, so its transformation must equal the
		// matrix the volume was written with.
		EXPECT_TRUE(volume[1].transformation.isApprox(matrix, 1e-6));
		EXPECT_DOUBLE_EQ(volume[0].descriptor.shift, 1024.0);

		ImageDescriptor descriptor = volume[0].descriptor;
		descriptor.slices = 3;
		std::unique_ptr<MemImage> image = MemImage::create(descriptor);
		ASSERT_NE(image, nullptr);
		for (int slice = 0; slice < 3; ++slice)
			ASSERT_TRUE(volume[static_cast<std::size_t>(slice)].iod->loadFrameData(volume[static_cast<std::size_t>(slice)], *image, slice));
		// Every value must come back exactly, including the negative ones, so writing and reading
		// keep the stored 16-bit values.
		for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
			ASSERT_EQ(image->valueDouble(i), set->mem(0)->valueDouble(i)) << i;
	}

	TEST(VolumetricIod, SavingAnImageWithoutMemoryIsReported)
	{
		SharedImageSet set;
		// The SharedImage holds an empty MemImage pointer, so save has no pixel memory to read.
		set.add(std::make_unique<SharedImage>(std::shared_ptr<MemImage>()));
		DcmDataset dataset;
		VolumetricImageIOD writer(dataset, UID_CTImageStorage);
		Recorded recorded(writer);
		writer.save(set, 0, 0);
		std::vector<Error> failures;
		for (Error const& e : recorded.errors)
			if (e.message == "Failed to retrieve MemImage")
				failures.push_back(e);
		// Two records with the same text are expected: first OperationFailed, then an Unexpected
		// record of type Failure.
		ASSERT_EQ(failures.size(), 2u);
		EXPECT_EQ(failures[0].code, Error::OperationFailed);
		EXPECT_EQ(failures[1].code, Error::Unexpected);
		EXPECT_EQ(failures[1].type, Error::Failure);
		// No Image Position is written, so the failure stops save before the plane is stored.
		EXPECT_FALSE(dataset.tagExists(DCM_ImagePositionPatient));
	}
}
