/*
 * Tests label-value encoding: LabelOverlapEncoder keeps single labels at their own values and
 * gives each new combination of labels a code counting down from 255, returning 0 when no code is
 * left or a value is taken. LabelDataComponent stores label configs by value, copies and persists
 * the encoder, and takes it into account in equals. Also checks conversion between sRGB and Lab
 * and the generated label colours.
 */
#include <Host/Core/Properties.h>
#include <Host/Lib/ColorUtils.h>
#include <Host/Lib/LabelDataComponent.h>

#include <gtest/gtest.h>

#include <set>

using namespace Tessaron;

TEST(LabelOverlapEncoder, SingleLabelsKeepTheirPlainValues)
{
	LabelOverlapEncoder encoder;
	for (int label : {1, 7, 200, 255})
		EXPECT_EQ(encoder.addLabel(0, label), label);
	// Adding a label to a value that already holds it, or adding 0, leaves the value as it is.
	EXPECT_EQ(encoder.addLabel(7, 7), 7);
	EXPECT_EQ(encoder.addLabel(7, 0), 7);
	EXPECT_FALSE(encoder.containsOverlaps());
	// labelValues lists only the plain labels that were added, none of the combinations.
	EXPECT_EQ(encoder.labelValues(), (std::vector<int>{1, 7, 200, 255}));
}

TEST(LabelOverlapEncoder, PairCodeDecodesToBothLabels)
{
	LabelOverlapEncoder encoder;
	for (int label : {1, 2, 3})
		encoder.addLabel(0, label);

	// 1 with 3 gets the first combination code, 255; the same pair in either order gives that code
	// again, and adding 2 to it gives the next code, 254.
	int const pair = encoder.addLabel(encoder.addLabel(0, 1), 3);
	EXPECT_EQ(pair, 255);    // combinations count down from 255
	EXPECT_EQ(encoder.labels(pair), (std::vector<int>{1, 3}));
	EXPECT_TRUE(encoder.containsOverlaps());
	EXPECT_EQ(encoder.addLabel(3, 1), pair);
	int const triple = encoder.addLabel(pair, 2);
	EXPECT_EQ(triple, 254);
	EXPECT_EQ(encoder.labels(triple), (std::vector<int>{1, 2, 3}));
	// The values containing a label come in ascending order.
	EXPECT_EQ(encoder.pixelValuesContainingLabel(3), (std::vector<int>{3, 254, 255}));
	EXPECT_EQ(encoder.pixelValuesContainingLabel(2), (std::vector<int>{2, triple}));
}

TEST(LabelOverlapEncoder, ExhaustionAndCollisionGiveZero)
{
	LabelOverlapEncoder encoder;
	// With 30 plain labels registered, codes 255 down to 31 are left, 225 in all; the first pair
	// after those gets 0, which ends both loops.
	for (int label = 1; label <= 30; ++label)
		encoder.addLabel(0, label);
	int coded = 0;
	int last = -1;
	for (int a = 1; a <= 30 && last != 0; ++a)
		for (int b = a + 1; b <= 30 && last != 0; ++b)
		{
			last = encoder.addLabel(a, b);
			if (last != 0)
				++coded;
		}
	EXPECT_EQ(last, 0);
	EXPECT_EQ(coded, 255 - 30);

	LabelOverlapEncoder unregistered;
	// Labels need not be registered first: 1 and 2 still combine to 255, which then keeps label
	// 255 from taking its plain value.
	int const code = unregistered.addLabel(unregistered.addLabel(0, 1), 2);
	EXPECT_EQ(code, 255);
	EXPECT_EQ(unregistered.addLabel(0, 255), 0);    // plain value already taken by the pair
}

TEST(LabelOverlapEncoder, BitIStandsForLabelIPlusOne)
{
	LabelOverlapEncoder encoder;
	// Bits 0 and 4 stand for labels 1 and 5, set here directly on value 3.
	std::bitset<256> bits;
	bits.set(0);
	bits.set(4);
	encoder.setPixelValue(3, bits);
	EXPECT_EQ(encoder.labels(3), (std::vector<int>{1, 5}));
	EXPECT_EQ(encoder.pixelValuesContainingLabel(5), (std::vector<int>{3}));
	EXPECT_TRUE(encoder.containsOverlaps());
}

TEST(LabelDataComponent, AcceptsValuesAbove255AndCopiesTheEncoder)
{
	LabelDataComponent labels;
	// A label value of 300, above the 255 the encoder's codes reach, is stored like any other.
	LabelConfig config = LabelDataComponent::defaultLabelConfig(300);
	config.name = "Liver";
	config.segmentNumber = 257;    // persisted with the tracking identity; labels without them store neither
	config.trackingId = "Liver";
	config.trackingUid = "1.2.3.4";
	labels.setLabelConfig(300, config);
	labels.setLabelConfig(0, LabelDataComponent::defaultLabelConfig(0));
	labels.setLabelConfig(12, LabelDataComponent::defaultLabelConfig(12));
	labels.setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
	labels.overlapEncoder()->addLabel(labels.overlapEncoder()->addLabel(0, 1), 2);

	ASSERT_TRUE(labels.labelConfig(300).has_value());
	EXPECT_EQ(labels.labelConfig(300)->name, "Liver");
	// removeLabels drops the configs for 0 and 12, which lie within its bounds, and keeps 300.
	labels.removeLabels(0, 255);
	EXPECT_EQ(labels.labelValues(), (std::vector<int>{300}));

	// The clone holds an encoder of its own with the same content, so it still equals the
	// original.
	auto copy = labels.clone();
	auto const& typed = static_cast<LabelDataComponent const&>(*copy);
	ASSERT_NE(typed.overlapEncoder(), nullptr);
	EXPECT_NE(typed.overlapEncoder(), labels.overlapEncoder());
	EXPECT_TRUE(copy->equals(labels));

	// Writing the configuration to Properties and reading it into a fresh component gives an equal
	// component, encoder included.
	Properties stored;
	labels.configuration(&stored);
	LabelDataComponent restored;
	restored.configure(&stored);
	EXPECT_TRUE(restored.equals(labels));

	labels.setOverlapEncoder(nullptr);
	EXPECT_EQ(labels.overlapEncoder(), nullptr);
	// Once the original has no encoder the copy no longer equals it, so equals compares encoders.
	EXPECT_FALSE(copy->equals(labels));
}

TEST(ColorUtils, LabRoundTripAndKnownColours)
{
	struct Case
	{
		Vector3d rgb;
		Vector3d lab;
	};
	// Reference values for sRGB with the D65 white.
	std::vector<Case> const known = {
		{Vector3d(1, 1, 1), Vector3d(100, 0, 0)},
		{Vector3d(0, 0, 0), Vector3d(0, 0, 0)},
		{Vector3d(1, 0, 0), Vector3d(53.2408, 80.0925, 67.2032)},
		{Vector3d(0, 0, 1), Vector3d(32.2970, 79.1875, -107.8602)},
	};
	for (Case const& c : known)
	{
		// The forward conversion is held to 0.05 in Lab units and the way back to 1e-3 in RGB.
		EXPECT_LT((Math::RGBtoLAB(c.rgb) - c.lab).norm(), 0.05) << c.rgb.transpose();
		EXPECT_LT((Math::LABtoRGB(c.lab) - c.rgb).norm(), 1e-3) << c.lab.transpose();
	}
	// Other Lab values must survive a trip to RGB and back within 1e-6.
	for (Vector3d const& lab : {Vector3d(50, 20, -30), Vector3d(5, 0, 1), Vector3d(90, -80, 90), Vector3d(30, 100, -120)})
		EXPECT_LT((Math::RGBtoLAB(Math::LABtoRGB(lab)) - lab).norm(), 1e-6) << lab.transpose();
}

TEST(ColorUtils, GeneratesDistinctDeterministicColours)
{
	// The same arguments give the same list, with every channel within 0 to 1.
	auto const colors = Math::generateUniqueColors(47, false);
	ASSERT_EQ(colors.size(), 47u);
	EXPECT_EQ(colors, Math::generateUniqueColors(47, false));
	std::set<std::tuple<double, double, double>> distinct;
	for (Vector3d const& c : colors)
	{
		EXPECT_GE(c.minCoeff(), 0.0);
		EXPECT_LE(c.maxCoeff(), 1.0);
		distinct.insert({c[0], c[1], c[2]});
	}
	EXPECT_EQ(distinct.size(), 47u);
	// The smallest Lab distance over all 47 x 46 / 2 = 1081 pairs must be above 3.
	double closest = 1e9;
	for (std::size_t i = 0; i < colors.size(); ++i)
		for (std::size_t j = i + 1; j < colors.size(); ++j)
			closest = std::min(closest, (Math::RGBtoLAB(colors[i]) - Math::RGBtoLAB(colors[j])).norm());
	EXPECT_GT(closest, 3.0);    // visibly different (CIE76 distance)
	EXPECT_TRUE(Math::generateUniqueColors(0).empty());
}
