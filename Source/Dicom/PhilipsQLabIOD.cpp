/*
 * Reads a private multi-frame ultrasound object as a time series of volumes. loadFrames builds V×S
 * frame descriptors on a synthetic z stack and takes physical spacing from the unit and delta
 * attributes when they allow it. sortAndGroupFrames cuts the frames into consecutive groups of S,
 * one per volume. loadFrameData copies each frame's pixels through the pixel module, and
 * loadFrameProperties gives each volume a time from Frame Time. The validators set in the
 * constructor decide what isValid() accepts for the counts and the deltas.
 */
#include <Dicom/PhilipsQLabIOD.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImageSet.h>

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace Tessaron
{
	namespace
	{
		/// Millimetres per centimetre: the deltas are given in the unit of the unit codes.
		constexpr double millimetresPerUnit = 10.0;
	}

	PhilipsQLabIOD::PhilipsQLabIOD(DcmDataset& dataset, std::string const& sopClassUid)
		: IOD(dataset, sopClassUid)
	{
		// isValid() consults these validators. A zero delta would put every slice of a volume at
		// the same z position.
		SlicesPerVolume.setValidator([](int const& value) { return value > 0; });
		NumberOfVolumes.setValidator([](int const& value) { return value > 0; });
		PhysicalDeltaX.setValidator([](double const& value) { return value != 0.0; });
		PhysicalDeltaY.setValidator([](double const& value) { return value != 0.0; });
		PhysicalDeltaZ.setValidator([](double const& value) { return value != 0.0; });
	}

	PhilipsQLabIOD::~PhilipsQLabIOD() = default;

	std::vector<Dicom::FrameDescriptor> PhilipsQLabIOD::loadFrames()
	{
		ImageDescriptor descriptor = imagePixel.loadDescriptor();

		// Each code is only looked at when the one before it is centimetres.
		int const unitX = PhysicalUnitsXDirection.value(0);
		// Example: with X = 3 and Y = 2, Z is never read and stays 0. The all-centimetre test then
		// fails, and the notice below is taken because X exists.
		int const unitY = unitX == centimetreUnit ? PhysicalUnitsYDirection.value(0) : 0;
		int const unitZ = unitY == centimetreUnit ? PhysicalUnitsZDirection.value(0) : 0;

		double zStep = 1.0;
		if (unitX == centimetreUnit && unitY == centimetreUnit && unitZ == centimetreUnit)
		{
			if (PhysicalDeltaX.isValid() && PhysicalDeltaY.isValid() && PhysicalDeltaZ.isValid())
			{
				// The descriptor's z spacing is 1 because each frame is one slice; slice distance
				// comes from the translation instead. Example: deltas of 0.05 cm become 0.5 mm.
				descriptor.setSpacing(Vector3d(PhysicalDeltaX.value() * millimetresPerUnit,
				                               PhysicalDeltaY.value() * millimetresPerUnit, 1.0),
				                      true);
				zStep = PhysicalDeltaZ.value() * millimetresPerUnit;
			}
		}
		else if (PhysicalUnitsXDirection.exists() || PhysicalUnitsYDirection.exists() || PhysicalUnitsZDirection.exists())
		{
			registerError(Dicom::Error::UnsupportedValue, Dicom::Error::Minor,
			              fmt::format("Unsupported PhysicalUnits*Direction: {}, {}, {}", PhysicalUnitsXDirection.value(0),
			                          PhysicalUnitsYDirection.value(0), PhysicalUnitsZDirection.value(0)),
			              DCM_PhysicalUnitsXDirection);
		}

		// 64-bit counts keep V×S from overflowing int before checkFrameCount bounds it.
		std::int64_t const volumes = NumberOfVolumes.value(1);
		std::int64_t const slices = SlicesPerVolume.value(1);
		std::vector<Dicom::FrameDescriptor> frames;
		// Present counts can be 0 or negative even though their validators refuse them, since
		// value(1) returns them as read.
		if (volumes < 1 || slices < 1)
			return frames;
		// V x S frames, bounded by what Pixel Data holds (and by int frame indices) before anything
		// is reserved.
		if (!imagePixel.checkFrameCount(volumes * slices, sourcePath))
			return frames;
		frames.reserve(static_cast<std::size_t>(volumes * slices));
		for (std::int64_t v = 0; v < volumes; ++v)
		{
			for (std::int64_t s = 0; s < slices; ++s)
			{
				Dicom::FrameDescriptor frame;
				frame.iod = this;
				// Example: with S = 20, v = 2 and s = 5, the frame index is 45.
				frame.frameIndex = static_cast<int>(v * slices + s);
				frame.descriptor = descriptor;
				frame.transformation = Matrix4d::Identity();
				// z restarts at 0 for each volume. With a z step of 0.4 mm and S = 20, the last
				// slice of every volume sits at 7.6 mm.
				frame.transformation(2, 3) = zStep * static_cast<double>(s);
				frame.hasTransformation = true;
				frames.push_back(frame);
			}
		}
		return frames;
	}

	std::vector<std::vector<Dicom::FrameDescriptor>> PhilipsQLabIOD::sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> const& frames) const
	{
		// Uses the same S as loadFrames, so the groups match volumes when the input keeps
		// loadFrames' order.
		int const slices = SlicesPerVolume.value(1);
		std::vector<std::vector<Dicom::FrameDescriptor>> groups;
		std::vector<Dicom::FrameDescriptor> current;
		for (Dicom::FrameDescriptor const& frame : frames)
		{
			current.push_back(frame);
			if (static_cast<int>(current.size()) >= slices)
			{
				groups.push_back(std::move(current));
				// Clearing returns the moved-from vector to a known empty state before it is
				// filled again.
				current.clear();
			}
		}
		return groups;
	}

	Dicom::FrameDataResult PhilipsQLabIOD::loadFrameData(Dicom::FrameDescriptor const& frame, MemImage& image, int slice)
	{
		// Returns Failed whenever the pixel module cannot copy or convert the frame; no partial
		// result is reported.
		if (!imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, frame.openFile, frame.decoded))
			return Dicom::FrameDataResult::Failed;
		return Dicom::FrameDataResult::Copied;
	}

	void PhilipsQLabIOD::loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set)
	{
		// Slice index 0 picks one frame per volume, so each image gets its timestamp once.
		// Example: a Frame Time of 40 ms and image 3 give 0.12 s.
		if (frame.sliceIndex <= 0 && FrameTime.isValid())
			set.setTimestamp(frame.imageIndex, FrameTime.value() / 1000.0 * frame.imageIndex);
	}

	void PhilipsQLabIOD::save(SharedImageSet& /*set*/, int /*imageIndex*/, int /*sliceIndex*/)
	{
		throw std::runtime_error("Not implemented");
	}

	bool PhilipsQLabIOD::savePixelData(SharedImageSet& /*set*/, int /*imageIndex*/, int /*sliceIndex*/)
	{
		throw std::runtime_error("Not implemented");
	}
}
