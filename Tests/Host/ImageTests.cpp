/*
 * Tests the in-memory image layer: how MemImage::create picks a typed image for a pixel-type code,
 * descriptor sizes and equality, reads and writes that convert through double, and slice views and
 * slice ranges that share memory. It also covers handing slice pages back to the system, on Linux
 * also while the kernel collapses huge pages, the allocation limit for tests, and zero-filled
 * creation. Beyond single images it checks the pixel-to-world mapping of SharedImage, indexing,
 * cloning and modality propagation in SharedImageSet, the kind a Data object derives from its
 * images, the deletion signal, and lookup by kind and modality in OwningDataList. The only state
 * the tests share is the process-wide allocation limit, which AllocationLimit sets and clears
 * within one scope.
 */
#include <Host/Core/Properties.h>
#include <Host/Lib/Data.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace Tessaron;

namespace
{
	// Builds a 3 x 2 image with two slices and one channel of the given pixel type and reports
	// whether create made a TypedImage of element type T; a null result also counts as false.
	template <class T>
	bool createsTyped(int pixelType)
	{
		auto image = MemImage::create(ImageDescriptor(pixelType, 3, 2, 2, 1));
		return dynamic_cast<TypedImage<T>*>(image.get()) != nullptr;
	}

	// Scoped guard for the process-wide allocation limit used by tests: the constructor sets it
	// and the destructor puts it back to 0, so an assertion that leaves the test early cannot
	// leave the limit behind for later tests.
	struct AllocationLimit
	{
		explicit AllocationLimit(std::size_t bytes) { MemImage::setAllocationLimitForTesting(bytes); }
		~AllocationLimit() { MemImage::setAllocationLimitForTesting(0); }
	};

	// A 4 x 4 single-byte SharedImage with the given number of slices; further down, the slice
	// count alone decides whether a set reports an image or a volume kind.
	std::unique_ptr<SharedImage> image(int slices)
	{
		return std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UByte, 4, 4, slices));
	}
}

TEST(MemImage, CreateReturnsTheTypedImageOfThePixelType)
{
	// Each pixel-type code from 0x1400 to 0x1406, and 0x140A, must map to the element type named
	// beside it.
	EXPECT_TRUE(createsTyped<std::int8_t>(0x1400));
	EXPECT_TRUE(createsTyped<unsigned char>(0x1401));
	EXPECT_TRUE(createsTyped<std::int16_t>(0x1402));
	EXPECT_TRUE(createsTyped<std::uint16_t>(0x1403));
	EXPECT_TRUE(createsTyped<std::int32_t>(0x1404));
	EXPECT_TRUE(createsTyped<std::uint32_t>(0x1405));
	EXPECT_TRUE(createsTyped<float>(0x1406));
	EXPECT_TRUE(createsTyped<double>(0x140A));
	// 0x140B gives no image at all, although the descriptor test below treats it as valid with a
	// two-byte type size.
	EXPECT_EQ(MemImage::create(ImageDescriptor(0x140B, 3, 2)), nullptr);
}

TEST(ImageDescriptor, SizesAndValidity)
{
	struct Case
	{
		ImageDescriptor descriptor;
		bool valid;
		int typeSize;
		std::size_t byteSize;
	};
	// byteSize is width x height x slices x channels x typeSize, for example 512 x 512 x 30 x 2 =
	// 15728640 and 10 x 10 x 10 x 4 x 4 = 16000; a zero width or slice count makes the descriptor
	// invalid with size 0, and code 0x1407 has type size 0.
	std::vector<Case> const cases = {
		{ImageDescriptor(0x1401, 512, 512, 1, 1), true, 1, 262144},
		{ImageDescriptor(0x1403, 512, 512, 30, 1), true, 2, 15728640},
		{ImageDescriptor(0x1401, 64, 48, 1, 3), true, 1, 9216},
		{ImageDescriptor(0x1406, 10, 10, 10, 4), true, 4, 16000},
		{ImageDescriptor(0x140A, 2, 2, 1, 1), true, 8, 32},
		{ImageDescriptor(0x140B, 2, 2, 1, 1), true, 2, 8},
		{ImageDescriptor(0x1401, 0, 0, 1, 1), false, 1, 0},
		{ImageDescriptor(0x1401, 4, 4, 0, 1), false, 1, 0},
		{ImageDescriptor(0x1407, 4, 4, 1, 1), false, 0, 0},
	};
	for (Case const& c : cases)
	{
		EXPECT_EQ(c.descriptor.isValid(), c.valid) << c.descriptor.pixelType << " " << c.descriptor.width;
		EXPECT_EQ(c.descriptor.typeSize(), c.typeSize);
		EXPECT_EQ(c.descriptor.byteSize(), c.byteSize);
	}
	// An invalid descriptor makes create return null, not an empty image.
	EXPECT_EQ(MemImage::create(ImageDescriptor(0x1401, 0, 0)), nullptr);

	ImageDescriptor a(0x1403, 4, 4);
	ImageDescriptor b = a;
	// Equality covers the spacing: a different spacing makes the descriptors unequal, and setting
	// ones again (here with the flag false) makes them equal once more.
	b.setSpacing(Vector3d(0.5, 0.5, 1), true);
	EXPECT_NE(a, b);
	b.setSpacing(Vector3d::Ones(), false);
	EXPECT_EQ(a, b);
	// The shift field takes part in equality as well.
	b.shift = 1024;
	EXPECT_NE(a, b);
}

TEST(MemImage, FlatDoubleAccessConvertsToTheStoredType)
{
	struct Case
	{
		int pixelType;
		double written;
		double read;
	};
	// Writes go through the stored type: integer types round half away from zero (2.5 to 3, -2.5
	// to -3) and clamp to their range (300 to 255, -5 to 0, -40000 to -32768), NaN becomes 0 in
	// the 16-bit unsigned image, and 32-bit unsigned, float and double keep the value exactly.
	std::vector<Case> const cases = {
		{0x1401, 300, 255},
		{0x1401, -5, 0},
		{0x1401, 2.5, 3},
		{0x1402, -2.5, -3},
		{0x1402, -40000, -32768},
		{0x1403, std::numeric_limits<double>::quiet_NaN(), 0},
		{0x1405, 4294967295.0, 4294967295.0},
		{0x1406, 0.25, 0.25},
		{0x140A, -1e300, -1e300},
	};
	for (Case const& c : cases)
	{
		// 2 x 2 pixels x 2 slices x 3 channels = 24 values, so last is 23; writing only the last
		// value tests the top end of flat indexing, and value 0 must still hold the zero that
		// create starts with.
		auto image = MemImage::create(ImageDescriptor(c.pixelType, 2, 2, 2, 3));
		ASSERT_NE(image, nullptr);
		std::size_t const last = image->descriptor().valueCount() - 1;
		image->setValueDouble(last, c.written);
		EXPECT_EQ(image->valueDouble(last), c.read) << c.pixelType << " " << c.written;
		EXPECT_EQ(image->valueDouble(0), 0.0);
	}
}

TEST(TypedImage, SlicesAreContiguousAndViewsShareMemory)
{
	// Width 3, height 2, 4 slices, 2 channels: 3 x 2 x 2 = 12 values a slice, the number perSlice
	// repeats.
	TypedImage<std::uint16_t> image(3, 2, 4, 2);
	std::size_t const perSlice = 3 * 2 * 2;
	// Each value holds its own flat index, so any value read back shows where it lies.
	for (std::size_t i = 0; i < image.descriptor().valueCount(); ++i)
		image.setValue(i, static_cast<std::uint16_t>(i));

	// Slice 2 starts at flat index 24 and is a view, not a copy: its pointer lies inside the
	// image, and a write through it at index 1 lands on image index 25.
	auto view = image.getSliceView(2);
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(view->descriptor().slices, 1);
	EXPECT_EQ(view->pointer(), image.pointer() + 2 * perSlice);
	EXPECT_EQ(view->value(0), 2 * perSlice);
	view->setValue(1, 999);
	EXPECT_EQ(image.value(2 * perSlice + 1), 999);
	// Slice indices outside 0 to 3 give null.
	EXPECT_EQ(image.getSliceView(4), nullptr);
	EXPECT_EQ(image.getSliceView(-1), nullptr);

	// clone copies the values, so a later write to the image leaves the copy's first value at 0.
	auto copy = image.clone();
	image.setValue(0, 7);
	EXPECT_EQ(copy->valueDouble(0), 0.0);
}

// A range of slices as an image of its own over the same memory, which outlives the image it
// came from; and slices whose pages are given back, while the slices beside them keep their values
// (a large image on huge-page boundaries, and a small one from the ordinary heap).
TEST(MemImage, SliceRangesShareTheMemoryAndReleasedSlicesLeaveTheOthersAlone)
{
	// UShort, 3 x 2, 5 slices, 2 channels: 12 values a slice and 60 in all, each set to its own
	// flat index.
	ImageDescriptor const descriptor(ImageDescriptor::UShort, 3, 2, 5, 2);
	std::unique_ptr<MemImage> image = MemImage::create(descriptor);
	ASSERT_NE(image, nullptr);
	std::size_t const perSlice = 3 * 2 * 2;
	for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
		image->setValueDouble(i, static_cast<double>(i));

	ImageDescriptor part = descriptor;
	part.slices = 3;
	part.setSpacing(Vector3d(1.0, 2.0, 3.0), true);
	// Slices 1 to 3 as an image of their own: the range keeps the image's element type, takes the
	// slice count and spacing from the descriptor passed in, and starts 12 values into the image's
	// memory.
	std::unique_ptr<MemImage> range = image->sliceRange(1, part);
	ASSERT_NE(range, nullptr);
	EXPECT_NE(dynamic_cast<TypedImage<std::uint16_t>*>(range.get()), nullptr);
	EXPECT_EQ(range->descriptor().slices, 3);
	EXPECT_EQ(range->descriptor().spacing(), Vector3d(1.0, 2.0, 3.0));
	EXPECT_EQ(range->data(), static_cast<std::uint16_t*>(image->data()) + perSlice);
	// Image index 13 is range index 1; it is written before the image is destroyed and read after,
	// so the memory must live on while the range holds it.
	image->setValueDouble(perSlice + 1, 999.0);
	image.reset();
	EXPECT_EQ(range->valueDouble(0), static_cast<double>(perSlice));
	EXPECT_EQ(range->valueDouble(1), 999.0);
	// Range index 35, its last, is image index 4 x 12 - 1 = 47.
	EXPECT_EQ(range->valueDouble(3 * perSlice - 1), static_cast<double>(4 * perSlice - 1));

	// The layout is the image's, and the slices lie within it.
	std::unique_ptr<MemImage> const whole = MemImage::create(descriptor);
	// A descriptor whose pixel type or width differs from the image's is refused.
	ImageDescriptor other = part;
	other.pixelType = ImageDescriptor::Short;
	EXPECT_EQ(whole->sliceRange(0, other), nullptr);
	other = part;
	other.width = 2;
	EXPECT_EQ(whole->sliceRange(0, other), nullptr);
	// Start 3 with 3 slices would end at slice 6 of 5, and start -1 lies before the image, so both
	// give null; start 2 ends exactly at slice 5 and is accepted.
	EXPECT_EQ(whole->sliceRange(3, part), nullptr);
	EXPECT_EQ(whole->sliceRange(-1, part), nullptr);
	EXPECT_NE(whole->sliceRange(2, part), nullptr);

	for (int const width : {4096, 64})
	{
		SCOPED_TRACE(width);
		// 4096 x 4096 bytes, 16 MiB a slice: 80 MiB on huge-page boundaries; 64 x 64: heap memory.
		std::unique_ptr<MemImage> const large = MemImage::create(ImageDescriptor(ImageDescriptor::UByte, width, width, 5));
		ASSERT_NE(large, nullptr);
		// Bytes a slice are 4096 x 4096 = 16777216 for the large image and 64 x 64 = 4096 for the
		// small one; slice k is filled with k + 1.
		std::size_t const slice = static_cast<std::size_t>(width) * static_cast<std::size_t>(width);
		auto* const bytes = static_cast<std::uint8_t*>(large->data());
		for (std::size_t k = 0; k < 5; ++k)
			std::fill(bytes + k * slice, bytes + (k + 1) * slice, static_cast<std::uint8_t>(k + 1));
		// Slice 1 is released here, and slices 3 and 4 by the next call, so slices 0 and 2 are the
		// kept slices next to released ones, and only they are checked.
		large->releaseSlices(1, 1);
		large->releaseSlices(3, 10);    // beyond the image: only its own slices
		large->releaseSlices(-2, 1);    // before it: nothing
		for (std::size_t k : {0, 2})
			EXPECT_TRUE(std::all_of(bytes + k * slice, bytes + (k + 1) * slice, [k](std::uint8_t b) { return b == k + 1; })) << k;
	}
}

#if defined(__linux__)
#ifndef MADV_COLLAPSE
// Defined only where the system headers lack the name, so the test builds and the kernel's answer
// decides the outcome.
#define MADV_COLLAPSE 25
#endif

// The kernel gathers the pages of memory offered to huge pages into huge pages, in the background
// or when asked with MADV_COLLAPSE, and a collapse fills the pages missing from a 2 MiB stretch.
// Slices given back must stay given back through that: here each 2 MiB stretch of a large image
// is collapsed after slices whose edges lie inside huge pages were released.
TEST(MemImage, ReleasedSlicesStayReleasedWhenTheKernelCollapsesHugePages)
{
	// 2,000,000 bytes a slice: 80 MB on huge-page boundaries, and no slice edge on one.
	constexpr int slices = 40;
	// Slices 10 to 19 are released, bytes 20,000,000 to 40,000,000, and neither edge is a multiple
	// of 2 MiB, so both fall inside huge pages.
	constexpr int first = 10;
	constexpr int count = 10;
	std::unique_ptr<MemImage> const image = MemImage::create(ImageDescriptor(ImageDescriptor::UShort, 1000, 1000, slices));
	ASSERT_NE(image, nullptr);
	std::size_t const perSlice = 1000 * 1000;
	auto* const values = static_cast<std::uint16_t*>(image->data());
	// Slice k holds k + 1 throughout, so a kept slice whose pages were zeroed or filled again
	// shows a different value.
	for (std::size_t k = 0; k < slices; ++k)
		std::fill(values + k * perSlice, values + (k + 1) * perSlice, static_cast<std::uint16_t>(k + 1));

	constexpr std::size_t hugePage = std::size_t(2) << 20;
	auto const base = reinterpret_cast<std::uintptr_t>(image->data());
	// The image must start on a 2 MiB boundary, so that each stretch asked below is exactly one
	// huge page.
	ASSERT_EQ(base % hugePage, 0u);
	// byteSize rounded up to whole 2 MiB stretches: 80,000,000 bytes need 39 of them, so span is
	// 81,788,928.
	std::size_t const span = (image->byteSize() + hugePage - 1) / hugePage * hugePage;
	// Whether this kernel collapses at all: without that the test shows nothing.
	errno = 0;
	// errno is cleared first so that a stale EINVAL is not read as this call's; this request is
	// made before anything is released, and only EINVAL fails the test, while any other error is
	// let through.
	if (madvise(image->data(), span, MADV_COLLAPSE) != 0 && errno == EINVAL)
		FAIL() << "the kernel refuses MADV_COLLAPSE (EINVAL: older than Linux 6.1, or huge pages are disabled for this "
		          "process), so whether released slices stay released cannot be checked here";

	// The release comes before the collapses, so they meet stretches that are partly given back.
	image->releaseSlices(first, count);
	// A stretch that the image keeps from huge pages refuses the collapse (EINVAL): that is what
	// keeps its pages given back, so each stretch is asked on its own.
	for (std::size_t offset = 0; offset < span; offset += hugePage)
		madvise(reinterpret_cast<void*>(base + offset), hugePage, MADV_COLLAPSE);

	// The whole pages within the released slices are not resident.
	auto const page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
	// start and stop are the addresses of slices 10 and 20; low rounds start up and high rounds
	// stop down to page boundaries, so only pages lying wholly inside the released slices are
	// checked, not the two shared with kept slices.
	std::uintptr_t const start = base + first * perSlice * sizeof(std::uint16_t);
	std::uintptr_t const stop = base + (first + count) * perSlice * sizeof(std::uint16_t);
	std::uintptr_t const low = (start + page - 1) / page * page;
	std::uintptr_t const high = stop / page * page;
	// mincore fills one byte for each page, and bit 0 of a byte says whether that page is
	// resident.
	std::vector<unsigned char> resident((high - low) / page);
	ASSERT_EQ(mincore(reinterpret_cast<void*>(low), high - low, resident.data()), 0) << std::strerror(errno);
	std::size_t const back = static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
	EXPECT_EQ(back, 0u) << back << " of the " << resident.size() << " pages given back are resident again";

	// The slices that stay hold their values, those beside the released ones included.
	for (std::size_t k = 0; k < slices; ++k)
	{
		// Slices 9 and 20, which share huge pages with released slices, are among those checked.
		if (k < first || k >= first + count)
		{
			EXPECT_TRUE(std::all_of(values + k * perSlice, values + (k + 1) * perSlice, [k](std::uint16_t v) { return v == k + 1; })) << k;
		}
	}
}
#endif

TEST(TypedImage, AllocationLimitMakesCreateNullAndConstructorThrow)
{
	ImageDescriptor const big(ImageDescriptor::UShort, 100, 100, 1);    // 20000 bytes
	ImageDescriptor const small(ImageDescriptor::UShort, 10, 10, 1);
	AllocationLimit limit(10000);

	// Over the limit, the factory functions return null while the TypedImage and SharedImage
	// constructors throw std::bad_alloc; small, at 10 x 10 x 2 = 200 bytes, still gets through.
	EXPECT_EQ(MemImage::create(big), nullptr);
	EXPECT_EQ(TypedImage<std::uint16_t>::zeros(big), nullptr);
	EXPECT_THROW(TypedImage<std::uint16_t> image(big), std::bad_alloc);
	EXPECT_THROW(SharedImage image(big), std::bad_alloc);
	EXPECT_NE(MemImage::create(small), nullptr);
}

TEST(MemImage, CreateZeroesUnlessTheCallerAsksForUninitialisedMemory)
{
	// Memory freed with a pattern in it first: the allocator may hand it out again (and the
	// sanitiser fills fresh blocks with a pattern of its own), so zeros are the image's doing.
	ImageDescriptor const descriptor(ImageDescriptor::Short, 64, 32, 3);
	{
		// 64 x 32 x 3 x 2 = 12288 bytes, the image's own size.
		std::unique_ptr<char[]> dirty(new char[descriptor.byteSize()]);
		std::fill(dirty.get(), dirty.get() + descriptor.byteSize(), char(0x5A));
	}
	// Once with create's default and once with Contents::Zeros asked for outright; both must give
	// all-zero bytes.
	for (auto const contents : {std::optional<MemImage::Contents>(), std::optional<MemImage::Contents>(MemImage::Contents::Zeros)})
	{
		auto const image = contents ? MemImage::create(descriptor, *contents) : MemImage::create(descriptor);
		ASSERT_NE(image, nullptr);
		auto const* bytes = static_cast<unsigned char const*>(image->data());
		EXPECT_TRUE(std::all_of(bytes, bytes + image->byteSize(), [](unsigned char b) { return b == 0; }));
	}

	struct Case
	{
		int pixelType;
		int typeSize;
	};
	for (Case const c : {Case{ImageDescriptor::UByte, 1}, Case{ImageDescriptor::Short, 2}, Case{ImageDescriptor::UInt, 4},
	                     Case{ImageDescriptor::Float, 4}, Case{ImageDescriptor::Double, 8}})
	{
		// 5 x 3 x 2 x 2 = 60 values, so 59 is the last; uninitialised memory is written before it
		// is read, and the pixel type and byte size must still match the descriptor.
		auto const image = MemImage::create(ImageDescriptor(c.pixelType, 5, 3, 2, 2), MemImage::Contents::Uninitialised);
		ASSERT_NE(image, nullptr) << c.pixelType;
		EXPECT_EQ(image->descriptor().pixelType, c.pixelType);
		EXPECT_EQ(image->byteSize(), std::size_t(5 * 3 * 2 * 2 * c.typeSize));
		image->setValueDouble(59, 7.0);
		EXPECT_EQ(image->valueDouble(59), 7.0);
	}
	// The limit holds for uninitialised requests too: 10 x 10 UShort is 200 bytes, over 100, while
	// the small 0x140B image is refused for its type, as create refuses it without the flag.
	AllocationLimit limit(100);
	EXPECT_EQ(MemImage::create(ImageDescriptor(ImageDescriptor::UShort, 10, 10, 1), MemImage::Contents::Uninitialised), nullptr);
	EXPECT_EQ(MemImage::create(ImageDescriptor(0x140B, 3, 2), MemImage::Contents::Uninitialised), nullptr);
}

TEST(SharedImage, PixelToWorldIsCentredAndInvertible)
{
	// 512 x 512 at spacing 0.5: pixels are placed around the image centre, (p - 255.5) x 0.5,
	// before the matrix's translation, so pixel 0 lands 127.75 below the translation and pixel 511
	// 127.75 above it; the single slice at z 0 lands at z 30.
	ImageDescriptor d(ImageDescriptor::Short, 512, 512, 1);
	d.setSpacing(Vector3d(0.5, 0.5, 1.0), true);
	SharedImage image(d);
	Matrix4d m = Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Vector3d(10, -20, 30);
	image.setMatrix(m);

	EXPECT_TRUE(image.pixelToWorld(Vector3d(255.5, 255.5, 0)).isApprox(Vector3d(10, -20, 30)));
	EXPECT_TRUE(image.pixelToWorld(Vector3d(0, 0, 0)).isApprox(Vector3d(10 - 127.75, -20 - 127.75, 30)));
	EXPECT_TRUE(image.pixelToWorld(Vector3d(511, 511, 0)).isApprox(Vector3d(10 + 127.75, -20 + 127.75, 30)));

	Matrix4d tilted = Matrix4d::Identity();
	// With a rotation of 0.4 about a tilted axis plus a translation, worldToPixel must undo
	// pixelToWorld within 1e-9, also for points outside the image such as z = -4.
	tilted.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	tilted.block<3, 1>(0, 3) = Vector3d(-3, 5, 7);
	image.setMatrix(tilted);
	for (Vector3d const& p : {Vector3d(0, 0, 0), Vector3d(17.25, 300, 0), Vector3d(511, 2, -4)})
		EXPECT_LT((image.worldToPixel(image.pixelToWorld(p)) - p).norm(), 1e-9);
}

TEST(SharedImageSet, MinusOneIsTheLastImage)
{
	// Of the negative indices only -1 is accepted, as the last image; -2 and indices past the end
	// give null, as does -1 on an empty set.
	SharedImageSet set;
	EXPECT_EQ(set.get(-1), nullptr);
	set.add(image(1));
	set.add(image(1));
	auto* last = set.add(image(2));

	EXPECT_EQ(set.get(-1), last);
	// mem resolves -1 the same way and gives the last image's memory image.
	EXPECT_EQ(set.mem(-1), last->mem());
	EXPECT_EQ(set.get(3), nullptr);
	EXPECT_EQ(set.get(-2), nullptr);

	Matrix4d m = Matrix4d::Identity();
	m(0, 3) = 5;
	// Matrices belong to single images: setting image 1 leaves image 0 at identity.
	set.setMatrix(1, m, false);
	EXPECT_EQ(set.matrix(1), m);
	EXPECT_EQ(set.matrix(0), Matrix4d::Identity());
	EXPECT_TRUE(set.matricesMapImageToWorld());
	// Timestamps belong to single images too: only image 2, reached here as -1, has one.
	set.setTimestamp(2, 10.0);
	EXPECT_TRUE(set.hasTimestamp(-1));
	EXPECT_FALSE(set.hasTimestamp(0));
	EXPECT_EQ(set.timestamp(2), 10.0);
}

TEST(SharedImageSet, CloneWithOptionOneCopiesAllButTheImages)
{
	SharedImageSet set;
	set.setName("CT");
	set.add(image(3));
	set.add(image(3));
	set.setModality(Data::CT);
	set.properties()->setParam("topDown", true);
	set.components().getOrCreate<ImageInfoDataComponent>()->patientId = "P7";

	// clone with argument 1 keeps the name, modality, properties and data components but no
	// images; the component is a new object that holds the same patient id.
	auto empty = set.clone(1);
	// The plain clone copies the images as well, into memory of their own, and each copied image
	// carries the set's modality.
	auto full = set.clone();

	EXPECT_EQ(empty->size(), 0);
	EXPECT_EQ(empty->name(), "CT");
	EXPECT_EQ(empty->modality(), Data::CT);
	EXPECT_EQ(*empty->properties(), *set.properties());
	ASSERT_NE(empty->components().get<ImageInfoDataComponent>(), nullptr);
	EXPECT_NE(empty->components().get<ImageInfoDataComponent>(), set.components().get<ImageInfoDataComponent>());
	EXPECT_EQ(empty->components().get<ImageInfoDataComponent>()->patientId, "P7");
	ASSERT_EQ(full->size(), 2);
	EXPECT_NE(full->mem(0), set.mem(0));
	EXPECT_EQ(full->get(0)->modality(), Data::CT);
}

TEST(SharedImageSet, ModalityFollowsTheLastImage)
{
	SharedImageSet set;
	// A modality set on the empty set is given to images added later; adding an image with its own
	// modality makes that the set's modality; setting the set's modality writes it to every image.
	set.setModality(Data::MR);
	set.add(image(1));
	EXPECT_EQ(set.get(0)->modality(), Data::MR);
	auto second = image(1);
	second->setModality(Data::US);
	set.add(std::move(second));
	EXPECT_EQ(set.modality(), Data::US);
	set.setModality(Data::LABEL);
	EXPECT_EQ(set.get(0)->modality(), Data::LABEL);
	EXPECT_EQ(set.get(1)->modality(), Data::LABEL);
}

TEST(Data, KindTable)
{
	struct Case
	{
		std::vector<int> slices;
		Data::Kind kind;
	};
	// Kind follows the number of images and their slice counts: none is ANY, one single-slice
	// image is IMAGE, one multi-slice image is VOLUME, several single-slice images are IMAGE_SET,
	// and several with any multi-slice image among them are VOLUME_SET.
	std::vector<Case> const cases = {
		{{}, Data::ANY},       {{1}, Data::IMAGE},        {{5}, Data::VOLUME},
		{{1, 1, 1}, Data::IMAGE_SET}, {{1, 5}, Data::VOLUME_SET}, {{5, 5}, Data::VOLUME_SET},
	};
	for (Case const& c : cases)
	{
		SharedImageSet set;
		for (int s : c.slices)
			set.add(image(s));
		EXPECT_EQ(set.kind(), c.kind) << c.slices.size();
	}
	// Other Data types report fixed kinds, compared here as plain integers.
	EXPECT_EQ(PointCloud().kind(), 10);
	EXPECT_EQ(DataGroup(std::make_unique<SharedImageSet>(), OwningDataList(), "").kind(), 13);
}

TEST(Data, DeletionSignalCarriesTheAddress)
{
	Data const* seen = nullptr;
	auto cloud = std::make_unique<PointCloud>(0, 0, "ROI");
	Data const* address = cloud.get();
	cloud->signalDeleted.connect([&](Data const* d) { seen = d; });
	// Destroying the cloud emits the signal with the object's own address.
	cloud.reset();
	EXPECT_EQ(seen, address);
}

TEST(OwningDataList, IgnoresNullAndExtractsByKind)
{
	OwningDataList list;
	// The null entry is dropped, so the list holds three items: the point cloud, the CT volume and
	// the single-slice set.
	list.add(nullptr);
	list.add(std::make_unique<PointCloud>());
	auto volume = std::make_unique<SharedImageSet>(image(4));
	volume->setModality(Data::CT);
	list.add(std::move(volume));
	list.add(std::make_unique<SharedImageSet>(image(1)));
	ASSERT_EQ(list.size(), 3u);

	// Without arguments getImages gives both image sets; by kind only the 4-slice set is a VOLUME;
	// kind 0 with modality CT also picks only the volume; and the single-slice set has no CT
	// modality, so getImage(IMAGE, CT) is null.
	DataList view = list.dataListView();
	EXPECT_EQ(view.getImages().size(), 2u);
	EXPECT_EQ(view.getImages(Data::VOLUME).size(), 1u);
	EXPECT_EQ(view.getImages(0, Data::CT).size(), 1u);
	EXPECT_EQ(view.getImage(Data::IMAGE, Data::CT), nullptr);
	EXPECT_EQ(view.getPointClouds().size(), 1u);

	// extractFirst takes an item out of the list: first the IMAGE set, then, with no kind given,
	// the earliest item left, the point cloud, which leaves only the volume; with no GROUP in the
	// list the result is null.
	auto extracted = list.extractFirst(Data::IMAGE);
	ASSERT_NE(extracted, nullptr);
	EXPECT_EQ(extracted->kind(), Data::IMAGE);
	EXPECT_EQ(list.extractFirst()->kind(), Data::POINT_CLOUD);
	EXPECT_EQ(list.size(), 1u);
	EXPECT_EQ(list.extractFirst(Data::GROUP), nullptr);
}

TEST(TypedImage, LargeImagesStartAsZeroesToTheLastValue)
{
	// Large blocks are zeroed in chunks by several threads; the size is not a whole number of chunks.
	auto image = TypedImage<float>::zeros(1021, 1019, 11);
	ASSERT_TRUE(image);
	std::size_t const count = image->descriptor().valueCount();
	ASSERT_GT(count * sizeof(float), std::size_t(32) << 20);
	// Every value up to the last is checked, so a chunk left unzeroed at the tail would make the
	// test fail.
	EXPECT_TRUE(std::all_of(image->pointer(), image->pointer() + count, [](float v) { return v == 0.0f; }));
}
