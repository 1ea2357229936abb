/*
 * Tests the ModalityLUT module. A Rescale Intercept and Slope load into an ImageDescriptor as
 * shift = -intercept and scale = 1/slope, so that real = stored / scale - shift, and saving writes
 * the inverse. A Modality LUT Sequence is checked against its descriptor and burned into image
 * values. addLut and ramp build the datasets, and Recorded collects what the module reports. Each
 * test builds a dataset first, wraps it in a DatasetModuleList, and only then constructs the
 * module, which reads the sequence at construction.
 */
#include <Dicom/DicomModalityLUT.h>
#include <Dicom/DicomModule.h>
#include <Dicom/MultiFrameImageIOD.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::text;

namespace
{
	using Recorded = TestSupport::RecordedErrors;

	/// Adds one Modality LUT Sequence item with the given descriptor and entries (none: an empty
	/// LUT Data; nullopt: no LUT Data at all).
	void addLut(DcmItem& dataset, std::vector<Uint16> const& descriptor, std::optional<std::vector<Uint16>> const& entries)
	{
		DcmItem* item = nullptr;
		// Item number -2 makes DCMTK append a new item, so each call adds one more sequence item
		// rather than reusing the first.
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, -2).good());
		// The three descriptor words are the entry count (0 stands for 65536), the first mapped
		// stored value and the bits per entry.
		ASSERT_TRUE(item->putAndInsertUint16Array(DcmTag(DCM_LUTDescriptor, EVR_US), descriptor.data(),
		                                          static_cast<unsigned long>(descriptor.size()))
		                .good());
		// Without entries the item has no LUT Data element at all, which differs from the empty
		// element written below.
		if (!entries)
			return;
		// An empty vector gives a present but empty LUT Data, which the module accepts as valid
		// and then ignores when burning in.
		if (entries->empty())
			ASSERT_TRUE(item->insertEmptyElement(DcmTag(DCM_LUTData, EVR_US)).good());
		else
			ASSERT_TRUE(item->putAndInsertUint16Array(DcmTag(DCM_LUTData, EVR_US), entries->data(),
			                                          static_cast<unsigned long>(entries->size()))
			                .good());
	}

	// Entries wrap modulo 65536 through the cast; for example ramp(8, 40000, 1000) gives 40000 up
	// to 47000, all of which fit.
	std::vector<Uint16> ramp(std::size_t count, int start, int step)
	{
		std::vector<Uint16> values(count);
		for (std::size_t i = 0; i < count; ++i)
			values[i] = static_cast<Uint16>(start + step * static_cast<int>(i));
		return values;
	}

	// ------------------------------------------------------------------------------------------
	// Linear rescale

	struct RescaleCase
	{
		char const* name;
		// The intercept and slope are given as decimal strings, as they are stored in the dataset.
		char const* intercept;  ///< nullptr: absent
		char const* slope;      ///< nullptr: absent
		// applied is what load is expected to return; shift and scale are the descriptor values
		// expected afterwards.
		bool applied;
		double shift, scale;
		// Without a code, no error may be recorded; with one, exactly one warning naming tag is
		// expected.
		std::optional<Error::Code> code;
		TagProxy tag;
	};

	class ModalityLutLoad : public ::testing::TestWithParam<RescaleCase>
	{
	};

	TEST_P(ModalityLutLoad, MovesRescaleIntoTheDescriptor)
	{
		RescaleCase const& c = GetParam();
		DcmDataset dataset;
		if (c.intercept)
			dataset.putAndInsertString(DCM_RescaleIntercept, c.intercept);
		if (c.slope)
			dataset.putAndInsertString(DCM_RescaleSlope, c.slope);
		DatasetModuleList list(dataset);
		ModalityLUT module(list, Module::Optional);
		Recorded recorded(module);

		// Every case that does not apply expects shift 0 and scale 1, so load has to leave this
		// descriptor unchanged when it returns false.
		ImageDescriptor descriptor(ImageDescriptor::Short, 2, 2);
		EXPECT_EQ(module.load(descriptor), c.applied);
		EXPECT_EQ(descriptor.shift, c.shift);
		EXPECT_EQ(descriptor.scale, c.scale);
		if (!c.code)
		{
			EXPECT_TRUE(recorded.errors.empty()) << ::testing::PrintToString(recorded.messages());
			return;
		}
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, *c.code);
		EXPECT_EQ(recorded.errors[0].type, Error::Warning);
		EXPECT_EQ(recorded.errors[0].tag, c.tag);
	}

	// The name lambda turns each case's name field into the test name, so names must stay valid
	// identifiers.
	INSTANTIATE_TEST_SUITE_P(
	    ModalityLut, ModalityLutLoad,
	    ::testing::Values(RescaleCase{"HounsfieldOffset", "-1024", "1", true, 1024, 1, std::nullopt, {}},
	                      RescaleCase{"SlopeTwoGivesScaleHalf", "0", "2", true, 0, 0.5, std::nullopt, {}},
	                      RescaleCase{"SlopeZeroKeepsScaleOne", "5", "0", true, -5, 1, Error::InvalidValue,
	                                  TagProxy(DCM_RescaleSlope)},
	                      RescaleCase{"InterceptWithoutSlope", "-1024", nullptr, false, 0, 1, Error::MissingElement,
	                                  TagProxy(DCM_RescaleSlope)},
	                      RescaleCase{"SlopeWithoutIntercept", nullptr, "2", false, 0, 1, Error::MissingElement,
	                                  TagProxy(DCM_RescaleIntercept)},
	                      RescaleCase{"NeitherIsNoProblem", nullptr, nullptr, false, 0, 1, std::nullopt, {}}),
	    [](auto const& info) { return std::string(info.param.name); });

	TEST(ModalityLut, MissingSlopeMessageNamesTheTag)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_RescaleIntercept, "-1024");
		DatasetModuleList list(dataset);
		ModalityLUT module(list, Module::Optional);
		Recorded recorded(module);
		ImageDescriptor descriptor(ImageDescriptor::Short, 2, 2);
		module.load(descriptor);
		EXPECT_EQ(recorded.messages(),
		          std::vector<std::string>{"RescaleIntercept and RescaleSlope must appear together but (0028,1053) is "
		                                   "missing. The rescaling will not be applied and displayed values might be wrong"});
	}

	// Strings are compared exactly, so save has to format "12.5" and "0.25" without padding or
	// exponent, and must not invent a Rescale Type.
	TEST(ModalityLut, SaveWritesTheInverseOfLoad)
	{
		for (auto const& [intercept, slope] :
		     std::vector<std::pair<std::string, std::string>>{{"-1024", "1"}, {"0", "2"}, {"12.5", "0.25"}, {"0", "1"}})
		{
			DcmDataset source;
			source.putAndInsertString(DCM_RescaleIntercept, intercept.c_str());
			source.putAndInsertString(DCM_RescaleSlope, slope.c_str());
			DatasetModuleList sourceList(source);
			ModalityLUT reader(sourceList, Module::Optional);
			ImageDescriptor descriptor(ImageDescriptor::Short, 2, 2);
			ASSERT_TRUE(reader.load(descriptor));

			DcmDataset target;
			DatasetModuleList targetList(target);
			ModalityLUT writer(targetList, Module::Optional);
			writer.save(descriptor);
			EXPECT_EQ(text(target, DCM_RescaleIntercept), intercept);
			EXPECT_EQ(text(target, DCM_RescaleSlope), slope);
			EXPECT_FALSE(target.tagExists(DCM_RescaleType));
		}
	}

	// A zero scale has no finite slope (1/0); save falls back to "1" and reports one problem on
	// the slope tag.
	TEST(ModalityLut, SaveOfAZeroScaleWritesSlopeOneAndWarns)
	{
		DcmDataset target;
		DatasetModuleList list(target);
		ModalityLUT module(list, Module::Optional);
		Recorded recorded(module);
		ImageDescriptor descriptor(ImageDescriptor::Short, 2, 2);
		descriptor.scale = 0.0;
		module.save(descriptor);
		EXPECT_EQ(text(target, DCM_RescaleSlope), "1");
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].tag, TagProxy(DCM_RescaleSlope));
	}

	TEST(ModalityLut, RescaleAndSequenceStandInForEachOther)
	{
		// With a table, a missing rescale is no problem; with neither, both are reported.
		for (bool withTable : {true, false})
		{
			DcmDataset dataset;
			dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
			if (withTable)
				addLut(dataset, {4, 0, 16}, ramp(4, 0, 1));
			DatasetModuleList list(dataset);
			ModalityLUT module(list, Module::Mandatory);
			Recorded recorded(module);
			// As a Mandatory module, either the rescale or the sequence satisfies the requirement;
			// only with neither are both reported.
			module.checkErrors(false);
			if (withTable)
				EXPECT_TRUE(recorded.errors.empty()) << ::testing::PrintToString(recorded.messages());
			else
				EXPECT_EQ(recorded.messages(), (std::vector<std::string>{
				                                   "Missing mandatory element: (0028,1052) RescaleIntercept",
				                                   "Missing mandatory element: (0028,3000) ModalityLUTSequence"}));
		}
	}

	TEST(ModalityLut, LutDataMustMatchTheDescriptorCount)
	{
		// The LUT Data count must equal the descriptor count, with 0 meaning 65536; a count of 0
		// gives an empty LUT Data, which stays valid whatever the descriptor says.
		for (auto const& [descriptor, count, valid] : std::vector<std::tuple<std::vector<Uint16>, std::size_t, bool>>{
		         {{0, 0, 16}, 65536, true},
		         {{0, 0, 16}, 4096, false},
		         {{0, 0, 16}, 0, true},
		         {{4096, 0, 16}, 4096, true},
		         {{4096, 0, 16}, 4095, false}})
		{
			DcmDataset dataset;
			addLut(dataset, descriptor, ramp(count, 0, 1));
			DatasetModuleList list(dataset);
			ModalityLUT module(list, Module::Optional);
			ASSERT_EQ(module.ModalityLUTSequence.size(), 1u);
			EXPECT_EQ(module.ModalityLUTSequence[0].LUTData.isValid(), valid) << descriptor[0] << " with " << count;
		}
	}

	// ------------------------------------------------------------------------------------------
	// Lookup table

	struct LutImage
	{
		// The members are declared dataset first, so list{dataset} refers to a constructed
		// dataset; the body fills the dataset before the module is made from it.
		LutImage(std::vector<Uint16> const& descriptor, std::optional<std::vector<Uint16>> const& entries, bool isSigned)
		{
			dataset.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
			addLut(dataset, descriptor, entries);
			module = std::make_unique<ModalityLUT>(list, Module::Optional);
			recorded = std::make_unique<Recorded>(*module);
		}
		DcmDataset dataset;
		DatasetModuleList list{dataset};
		std::unique_ptr<ModalityLUT> module;
		std::unique_ptr<Recorded> recorded;
	};

	TEST(ModalityLut, UnsignedValuesMapFromTheFirstMappedValue)
	{
		// 4096 entries 7, 10, 13, ... mapped from stored 100. Values below 100 take the first
		// entry, 101 takes entry 1 = 10, 4195 takes the last entry 7 + 3 * 4095, and 65535 is
		// clamped to that last entry.
		LutImage lut({4096, 100, 16}, ramp(4096, 7, 3), false);
		TypedImage<std::uint16_t> image(6, 1);
		std::vector<std::uint16_t> const stored{0, 100, 101, 4194, 4195, 65535};
		for (std::size_t i = 0; i < stored.size(); ++i)
			image.setValue(i, stored[i]);
		ASSERT_TRUE(lut.module->burnInLut(image));
		std::vector<std::uint16_t> const expected{7, 7, 10, 7 + 3 * 4094, 7 + 3 * 4095, 7 + 3 * 4095};
		for (std::size_t i = 0; i < expected.size(); ++i)
			EXPECT_EQ(image.value(i), expected[i]) << "stored " << stored[i];
		// An unsigned table that fits the image type leaves the shift alone.
		EXPECT_EQ(image.descriptor().shift, 0.0);
	}

	TEST(ModalityLut, SignedTableIsStoredMovedDownWithTheShift)
	{
		// First mapped value 64512 is -1024 for signed data; entries do not fit a signed 16-bit
		// value, so they are stored minus 32768 and the shift says so.
		LutImage lut({8, 64512, 16}, ramp(8, 40000, 1000), true);
		TypedImage<std::int16_t> image(4, 1);
		image.setScale(0.5);
		image.setShift(10.0);
		std::vector<std::int16_t> const stored{-2000, -1024, -1020, 3000};
		for (std::size_t i = 0; i < stored.size(); ++i)
			image.setValue(i, stored[i]);
		ASSERT_TRUE(lut.module->burnInLut(image));
		std::vector<int> const entries{40000, 40000, 44000, 47000};
		for (std::size_t i = 0; i < entries.size(); ++i)
		{
			EXPECT_EQ(image.value(i), entries[i] - 32768) << "stored " << stored[i];
			// The real value is the table's entry, read with the image's own rescale.
			EXPECT_DOUBLE_EQ(image.descriptor().storageToReal(image.value(i)), entries[i] / 0.5 - 10.0);
		}
		// The shift moves by 32768 / scale: 10 - 65536 = -65526, so the stored 40000 - 32768 =
		// 7232 reads as 7232 / 0.5 + 65526 = 79990 = 40000 / 0.5 - 10.
		EXPECT_EQ(image.descriptor().shift, 10.0 - 32768 / 0.5);
	}

	TEST(ModalityLut, NarrowImageIsRefusedUnchanged)
	{
		// The table has 16-bit entries while the image has only 8-bit values, so nothing is
		// written and one Unexpected warning explains why.
		LutImage lut({4, 0, 16}, ramp(4, 1000, 1), false);
		TypedImage<std::uint8_t> image(3, 1);
		image.fill(2);
		EXPECT_FALSE(lut.module->burnInLut(image));
		for (std::size_t i = 0; i < 3; ++i)
			EXPECT_EQ(image.value(i), 2);
		ASSERT_EQ(lut.recorded->errors.size(), 1u);
		EXPECT_EQ(lut.recorded->errors[0].code, Error::Unexpected);
		EXPECT_EQ(lut.recorded->errors[0].type, Error::Warning);
		EXPECT_EQ(lut.recorded->errors[0].message,
		          "Cannot apply Modality LUT sequence: Image type size is smaller than LUT type size.");
	}

	TEST(ModalityLut, EmptyTableIsIgnored)
	{
		// Descriptor count 0 with empty data passes validation; burnInLut returns false, leaves
		// the values and records one Minor problem.
		LutImage lut({0, 0, 16}, std::vector<Uint16>(), false);
		ASSERT_TRUE(lut.module->ModalityLUTSequence[0].LUTData.isValid());
		TypedImage<std::uint16_t> image(3, 1);
		image.fill(9);
		EXPECT_FALSE(lut.module->burnInLut(image));
		EXPECT_EQ(image.value(1), 9);
		ASSERT_EQ(lut.recorded->errors.size(), 1u);
		EXPECT_EQ(lut.recorded->errors[0].code, Error::InvalidValue);
		EXPECT_EQ(lut.recorded->errors[0].type, Error::Minor);
		EXPECT_EQ(lut.recorded->errors[0].message, "Empty Modality LUT Data is ignored.");
	}

	TEST(ModalityLut, LookupsStayWithinTheEntriesPresent)
	{
		// Descriptors that promise more entries than LUT Data holds (0 stands for 65536) never
		// make the lookup read past the table.
		for (std::vector<Uint16> const& descriptor : {std::vector<Uint16>{0, 0, 16}, std::vector<Uint16>{4096, 0, 16}})
		{
			// Only 8 entries are present, so stored 7 maps to the last entry 507 and stored 8 and
			// 65535 are clamped to it as well.
			LutImage lut(descriptor, ramp(8, 500, 1), false);
			TypedImage<std::uint16_t> image(4, 1);
			std::vector<std::uint16_t> const stored{0, 7, 8, 65535};
			for (std::size_t i = 0; i < stored.size(); ++i)
				image.setValue(i, stored[i]);
			ASSERT_TRUE(lut.module->burnInLut(image));
			EXPECT_EQ(image.value(0), 500);
			EXPECT_EQ(image.value(1), 507);
			EXPECT_EQ(image.value(2), 507);
			EXPECT_EQ(image.value(3), 507);
		}
	}

	TEST(ModalityLut, OnlyTheGivenSliceIsMapped)
	{
		LutImage lut({4, 0, 16}, ramp(4, 100, 1), false);
		// Two pixels per slice across three slices, all stored 1; only slice 1 (indices 2 and 3)
		// becomes entry 1 = 101.
		TypedImage<std::uint16_t> image(2, 1, 3);
		image.fill(1);
		ASSERT_TRUE(lut.module->burnInLut(image, 1, false));
		std::vector<std::uint16_t> const expected{1, 1, 101, 101, 1, 1};
		for (std::size_t i = 0; i < expected.size(); ++i)
			EXPECT_EQ(image.value(i), expected[i]) << i;
	}

	TEST(ModalityLut, RescaleTypeGoesToOneRealWorldMappingComponent)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_RescaleType, "HU");
		DatasetModuleList list(dataset);
		ModalityLUT module(list, Module::Optional);
		SharedImageSet set;
		// A second load must not add a second component; the count below is 1.
		module.loadRescaleType(set);
		module.loadRescaleType(set);
		int count = 0;
		for (auto const& component : set.components())
			if (dynamic_cast<RealWorldMappingDataComponent const*>(component.get()))
				++count;
		EXPECT_EQ(count, 1);
		ASSERT_NE(set.components().get<RealWorldMappingDataComponent>(), nullptr);
		EXPECT_EQ(set.components().get<RealWorldMappingDataComponent>()->rescaleType(), "HU");

		DcmDataset without;
		DatasetModuleList withoutList(without);
		ModalityLUT empty(withoutList, Module::Optional);
		SharedImageSet untouched;
		// Without a Rescale Type, no RealWorldMappingDataComponent is added.
		empty.loadRescaleType(untouched);
		EXPECT_EQ(untouched.components().get<RealWorldMappingDataComponent>(), nullptr);
	}

	TEST(ModalityLut, VolumeIsMappedOncePerValueAndItsShiftMovesOnce)
	{
		// Three signed slices, each dataset with the same 16-bit table, loaded slice by slice into
		// one volume as the loader does (in an order other than slice order).
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 3);
		// With no rescale written, only the table changes the values. The pattern makes each
		// stored value equal its flat index, at most 47, within the 64 entries.
		spec.writeRescale = false;
		spec.pattern = [](int x, int y, int slice, int) { return x + 4 * y + 16 * slice; };
		spec.extra = [](DcmDataset& dataset, int) { addLut(dataset, {64, 0, 16}, ramp(64, 1000, 10)); };

		std::vector<std::unique_ptr<DcmDataset>> datasets;
		std::vector<std::unique_ptr<MultiFrameImageIOD>> iods;
		for (int slice = 0; slice < 3; ++slice)
		{
			datasets.push_back(TestSupport::makeSliceDataset(spec, slice));
			iods.push_back(std::make_unique<MultiFrameImageIOD>(*datasets.back(), spec.effectiveSopClassUid()));
		}

		TypedImage<std::int16_t> volume(4, 4, 3);
		volume.setShift(5.0);
		// Slices load out of order, so the checks below show that each slice is mapped once and
		// the shared volume's shift is not moved again per slice.
		for (int slice : {2, 0, 1})
		{
			std::vector<FrameDescriptor> const frames = iods[static_cast<std::size_t>(slice)]->loadFrames();
			ASSERT_EQ(frames.size(), 1u);
			ASSERT_TRUE(iods[static_cast<std::size_t>(slice)]->loadFrameData(frames[0], volume, slice));
		}

		for (int slice = 0; slice < 3; ++slice)
			for (int y = 0; y < 4; ++y)
				for (int x = 0; x < 4; ++x)
				{
					std::size_t const index = static_cast<std::size_t>(x + 4 * y + 16 * slice);
					int const stored = x + 4 * y + 16 * slice;
					// For example slice 2, x = 1, y = 0 has stored 33 and entry 1330, kept as 1330
					// - 32768 = -31438.
					EXPECT_EQ(volume.value(index), 1000 + 10 * stored - 32768) << x << "," << y << "," << slice;
				}
		// The volume's shift of 5 moves by 32768 once in total, not once per slice loaded.
		EXPECT_EQ(volume.descriptor().shift, 5.0 - 32768);
	}
}
