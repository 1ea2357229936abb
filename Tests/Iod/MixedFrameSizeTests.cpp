// A series whose slices differ in size: the loader never stacks them into one volume, and every
// pixel of every image is the stored value of its own slice.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomLoader.h>

#include <Support/DicomFixtures.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	TEST(MixedFrameSizes, FourSmallAndOneLargeSliceGiveSeparateImagesWithEveryPixelRight)
	{
		for (int large : {0, 2, 4})
		{
			SCOPED_TRACE(testing::Message() << "large slice " << large);
			SeriesSpec small = SeriesSpec::ct(64, 64, 5);
			small.seedUids(77);
			SeriesSpec big = small;
			big.rows = 128;
			big.columns = 128;
			// Centred on the same stack axis as the small slices (0.5 mm pixels: 16 mm further out).
			big.origin = small.origin - Eigen::Vector3d(16, 16, 0);
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			for (int k = 0; k < 5; ++k)
				datasets.push_back(TestSupport::makeSliceDataset(k == large ? big : small, k));

			DicomLoader loader(datasets, nullptr, {});
			Errors errors(loader);
			auto sets = loader.loadImages();
			EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();

			// Every image holds slices of one size only, each slice where its dataset puts it.
			int smallSlices = 0;
			int largeSlices = 0;
			for (auto const& set : sets)
			{
				ASSERT_TRUE(set);
				for (int i = 0; i < set->size(); ++i)
				{
					SharedImage const& image = *set->get(i);
					ImageDescriptor const descriptor = image.descriptor();
					SeriesSpec const& spec = descriptor.width == 128 ? big : small;
					ASSERT_EQ(descriptor.width, spec.columns);
					ASSERT_EQ(descriptor.height, spec.rows);
					for (int k = 0; k < descriptor.slices; ++k)
					{
						// The dataset of this slice: the one at the slice's world position.
						Vector3d const world = image.pixelToWorld(Vector3d(0, 0, static_cast<double>(k)));
						int source = -1;
						for (int s = 0; s < 5; ++s)
							if ((world - spec.imagePosition(s)).norm() < 1e-6)
								source = s;
						ASSERT_GE(source, 0);
						EXPECT_EQ(source == large, &spec == &big) << "slice " << k;
						for (int y = 0; y < spec.rows; ++y)
							for (int x = 0; x < spec.columns; ++x)
								ASSERT_EQ(image.mem()->valueDouble(flatIndex(spec, x, y, k)),
								          static_cast<double>(spec.storedValue(x, y, source)))
								    << x << "," << y << "," << k;
						(&spec == &big ? largeSlices : smallSlices) += 1;
					}
				}
			}
			EXPECT_EQ(smallSlices, 4);
			EXPECT_EQ(largeSlices, 1);
		}
	}
}
