/*
 * Splits frames into volumes by orientation, pixel layout and slice spacing. groupVolumes puts
 * frames into groups of matching orientation matrix and sameLayout, sorts each group of two or
 * more along its first frame's normal, and cuts it where the spacing jumps or repeats or the step
 * tilts away from the normal. Two-frame volumes are then split into single frames; when a single
 * orientation group ends as nothing but single frames, group4DVolumes tries to build volumes from
 * frames that repeat the same positions. sliceVarianceThreshold sets the spacing tolerance from
 * the in-plane spacing and the decimals written in Image Position Patient, which are read once per
 * dataset through distinctIods and forEachIodApart. partitionFramesByTag and computeSliceSpacing
 * serve other steps of the loader.
 */
#include <Dicom/VolumeReconstruction.h>

#include <Dicom/DicomLog.h>
#include <Dicom/LoaderFile.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace Tessaron::Dicom::VolumeReconstruction
{
	namespace
	{
		constexpr double pi = 3.14159265358979323846;

		/// Eigen's isApprox, spelled out: |a - b|² <= p² min(|a|², |b|²).
		template <typename A, typename B>
		bool isApprox(A const& a, B const& b, double precision)
		{
			// Relative to the smaller vector, so a zero vector matches only another zero vector.
			// Example: precision 1e-3, (1, 0) against (1.0005, 0): 2.5e-7 <= 1e-6, so they match.
			return (a - b).squaredNorm() <= precision * precision * std::min(a.squaredNorm(), b.squaredNorm());
		}

		// The translation column of the frame's transformation.
		Vector3d positionOf(FrameDescriptor const& frame) { return frame.transformation.block<3, 1>(0, 3); }

		Vector3d normalOf(FrameDescriptor const& frame)
		{
			// The third column of the transformation; a zero column stays zero rather than
			// dividing by 0.
			Vector3d normal = frame.transformation.block<3, 1>(0, 2);
			if (normal.squaredNorm() > 0.0)
				normal /= normal.norm();
			return normal;
		}

		Matrix3d orientationOf(FrameDescriptor const& frame) { return frame.transformation.block<3, 3>(0, 0); }

		bool sameFrame(FrameDescriptor const& a, FrameDescriptor const& b)
		{
			// Same IOD object and frame index; descriptors and transformations are not compared.
			return a.iod == b.iod && a.frameIndex == b.frameIndex;
		}

		/// Index of the first input frame that is `frame`; the input size when it is none.
		std::size_t inputIndex(Frames const& input, FrameDescriptor const& frame)
		{
			auto const it = std::find_if(input.begin(), input.end(), [&](FrameDescriptor const& f) { return sameFrame(f, frame); });
			return static_cast<std::size_t>(it - input.begin());
		}

		std::string trimmed(std::string const& text)
		{
			// An all-whitespace value becomes empty, which stod rejects, so it counts 0 decimals.
			auto const first = text.find_first_not_of(" \t\r\n\f\v");
			if (first == std::string::npos)
				return std::string();
			auto const last = text.find_last_not_of(" \t\r\n\f\v");
			return text.substr(first, last - first + 1);
		}

		/// Decimals written in one value (see maxTransformationDigits).
		int decimalsOf(std::string const& raw)
		{
			std::string const value = trimmed(raw);
			try
			{
				// stod only checks that the text starts as a number; text that does not counts 0
				// decimals.
				std::size_t used = 0;
				(void)std::stod(value, &used);
			}
			catch (std::exception const&)
			{
				return 0;
			}

			std::size_t marker = value.find('e');
			if (marker == std::string::npos)
				marker = value.find('E');
			int exponent = 0;
			std::string mantissa = value;
			if (marker != std::string::npos)
			{
				mantissa = value.substr(0, marker);
				try
				{
					exponent = std::stoi(value.substr(marker + 1));
				}
				catch (std::exception const&)
				{
					logMessage(Log::Warn, "DICOM", "Could not extract exponent");
					exponent = 0;
				}
			}

			// Only negative exponents add decimals. Examples: "12.500" gives 1, "1.5e-3" gives 1 +
			// 3 = 4, "1.25e2" gives 2, "100" and "12." give 0.
			int const fromExponent = exponent < 0 ? -exponent : 0;
			std::size_t const point = mantissa.find('.');
			if (point == std::string::npos)
				return fromExponent;
			std::size_t const lastNonZero = mantissa.find_last_not_of('0');
			int const decimals = lastNonZero == std::string::npos || lastNonZero <= point
			                         ? 0
			                         : static_cast<int>(lastNonZero - point);
			return decimals + fromExponent;
		}

		/// Closes `current` into `volumes` when it holds frames.
		void close(Frames& current, Volumes& volumes)
		{
			if (!current.empty())
				volumes.push_back(std::move(current));
			// A moved-from vector's contents are unspecified; clearing leaves `current` empty for
			// the next volume either way.
			current.clear();
		}

		/// The volumes of one orientation group (at least two frames).
		Volumes groupOrientation(Frames group, ErrorRecorder const* recorder)
		{
			// Needs at least two frames: with none, n - 1 would wrap around.
			sortFramesByPosition(group);
			std::size_t const n = group.size();

			std::vector<double> steps(n - 1);
			std::vector<Vector3d> directions(n - 1);
			for (std::size_t k = 1; k < n; ++k)
			{
				Vector3d const delta = positionOf(group[k]) - positionOf(group[k - 1]);
				steps[k - 1] = delta.norm();
				// Steps below zeroSpacing keep their raw delta instead of dividing by almost zero.
				directions[k - 1] = steps[k - 1] < zeroSpacing ? delta : Vector3d(delta / steps[k - 1]);
			}

			double const threshold = sliceVarianceThreshold(group);
			logStream(Log::Debug, "DICOM", "Slice variance threshold: ", threshold);

			Volumes volumes;
			Frames current;
			current.reserve(n);
			current.push_back(group[0]);
			int tilted = 0;
			int repeated = 0;
			int missing = 0;
			double variation = 0.0;
			double tiltSum = 0.0;

			for (std::size_t k = 1; k < n; ++k)
			{
				double const before = steps[k - 1];
				// The last step is compared with itself, so the final frame can only be cut off by
				// zero spacing or tilt.
				double const after = k + 1 < n ? steps[k] : before;
				// Empty only after a frame ended a volume in the before < after branch; the next
				// frame then starts a new one.
				if (current.empty())
				{
					current.push_back(group[k]);
					continue;
				}
				// A repeated position ends the volume and starts a new one with this frame.
				if (std::abs(before) < zeroSpacing)
				{
					close(current, volumes);
					current.push_back(group[k]);
					++repeated;
					continue;
				}
				// Cosine between the previous frame's normal and the step direction; the tilt
				// angle in degrees is summed and its average reported.
				double const cosine = normalOf(group[k - 1]).dot(directions[k - 1]);
				if (cosine < minGantryTiltCosine)
				{
					close(current, volumes);
					current.push_back(group[k]);
					++tilted;
					tiltSum += std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / pi;
					continue;
				}
				if (std::abs(before - after) <= threshold)
				{
					current.push_back(group[k]);
					continue;
				}
				// A step about half the next one counts as one missing slice: spacings 1 then 2
				// give before 1 and after 2. Any other jump records the largest difference.
				if (std::abs(before - after / 2.0) <= threshold)
					++missing;
				else
					variation = std::max(variation, std::abs(before - after));
				// The frame goes with its nearer neighbour. Example: positions 0, 1, 2, 5, 8 give
				// [0, 1, 2] and [5, 8].
				if (before < after)
				{
					current.push_back(group[k]);
					close(current, volumes);
				}
				else
				{
					close(current, volumes);
					current.push_back(group[k]);
				}
			}
			close(current, volumes);

			if (variation > 0.0)
				logStream(Log::Info, "DICOM", "Variation between slices: ", variation, " mm");

			if (recorder)
			{
				int const intervals = static_cast<int>(n) - 1;
				if (tilted > 0)
					recorder->registerError(Error::UnsupportedValue, Error::Minor,
					                        fmt::format("Angle tilt exceeded on {}/{} frames({} deg vs. allowed {})", tilted,
					                                    intervals, tiltSum / tilted, maxAllowedGantryTilt()),
					                        DCM_GantryDetectorTilt);
				// Not reported when every interval has zero spacing.
				if (repeated >= 1 && repeated < intervals)
					recorder->registerError(Error::Unspecified, Error::Minor,
					                        fmt::format("Zero or equal spacing on {}/{} frames", repeated, intervals));
				if (missing >= 1)
					recorder->registerError(Error::UnsupportedValue, Error::Minor,
					                        fmt::format("{} frames are missing from volume", missing));
			}
			return volumes;
		}
	}

	void sortFramesByPosition(Frames& frames)
	{
		if (frames.empty())
			return;
		// Every frame is ordered along the first frame's normal.
		Vector3d const normal = normalOf(frames.front());
		// Keys computed once; a key that is not a number sorts last instead of breaking the order.
		std::vector<std::pair<double, std::size_t>> keys;
		keys.reserve(frames.size());
		for (std::size_t i = 0; i < frames.size(); ++i)
		{
			double key = normal.dot(positionOf(frames[i]));
			// A NaN key sorts last; the stable sort keeps input order for equal keys.
			if (std::isnan(key))
				key = std::numeric_limits<double>::infinity();
			keys.emplace_back(key, i);
		}
		std::stable_sort(keys.begin(), keys.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
		Frames sorted;
		sorted.reserve(frames.size());
		for (auto const& key : keys)
			sorted.push_back(frames[key.second]);
		frames = std::move(sorted);
	}

	double maxAllowedGantryTilt() { return maxGantryTiltDegrees; }

	namespace
	{
		int maxDecimals(std::vector<std::string> const& values)
		{
			int digits = 0;
			for (std::string const& value : values)
				digits = std::max(digits, decimalsOf(value));
			return digits;
		}
	}

	int maxTransformationDigits(Element<std::vector<std::string>> const& element)
	{
		// A missing element counts 0 decimals.
		return maxDecimals(element.value(std::vector<std::string>()));
	}

	int maxTransformationDigits(Frames const& frames)
	{
		// The positions are read on the file threads, once per dataset (the walk to each is most of
		// the time on many small files); their decimals are counted here, frame by frame in order.
		std::vector<std::size_t> slots;
		std::vector<IOD*> const iods = distinctIods(frames, slots);
		std::vector<std::vector<std::string>> positions(iods.size());
		forEachIodApart(iods, [&](std::size_t k) {
			// Searched through sub-items (searchIntoSub true); missing positions give an empty
			// list.
			positions[k] = Element<std::vector<std::string>>(*iods[k]->dataset(), DCM_ImagePositionPatient, ElementBase::Conditional, true)
			                   .value(std::vector<std::string>());
		});
		int digits = 0;
		for (std::size_t i = 0; i < frames.size(); ++i)
			if (frames[i].iod)
				digits = std::max(digits, maxDecimals(positions[slots[i]]));
		return digits;
	}

	double sliceVarianceThreshold(Frames const& frames)
	{
		if (frames.empty())
			return 0.0;
		Vector3d const& spacing = frames.front().descriptor.spacing();
		// The in-plane tolerance is raised to a floor set by the written precision, then the
		// addend is applied. Example: 2 decimals give a floor of 0.01 times digitTolerance.
		double threshold = (spacing.x() + spacing.y()) * relativeSpacingTolerance;
		int const digits = maxTransformationDigits(frames);
		if (digits >= 1)
		{
			double const fromDigits = (1.0 / std::pow(10.0, digits)) * digitTolerance;
			if (threshold < fromDigits)
				threshold = fromDigits;
		}
		return threshold + thresholdAddend;
	}

	bool sameLayout(FrameDescriptor const& a, FrameDescriptor const& b)
	{
		ImageDescriptor const& x = a.descriptor;
		ImageDescriptor const& y = b.descriptor;
		// Size, channels and pixel type must match exactly; only the in-plane spacing x and y is
		// compared approximately.
		if (x.width != y.width || x.height != y.height || x.channels != y.channels || x.pixelType != y.pixelType)
			return false;
		Vector2d const first(x.spacing().x(), x.spacing().y());
		Vector2d const second(y.spacing().x(), y.spacing().y());
		return first == second || isApprox(first, second, relativeSpacingTolerance);
	}

	Volumes groupVolumes(Frames const& frames, ErrorRecorder const* recorder)
	{
		if (frames.empty())
			return {};

		// Orientation groups in order of creation, frames in input order. Frames of another size,
		// channel count, pixel type or pixel spacing never share a volume: they form groups of
		// their own, as other orientations do.
		Volumes groups;
		for (FrameDescriptor const& frame : frames)
		{
			Matrix3d const orientation = orientationOf(frame);
			// Each frame joins the first group whose first frame matches both orientation and
			// layout.
			auto const group = std::find_if(groups.begin(), groups.end(), [&](Frames const& g) {
				return isApprox(orientationOf(g.front()), orientation, orientationPrecision) && sameLayout(g.front(), frame);
			});
			if (group == groups.end())
			{
				// Most series have one orientation: its group takes every frame without regrowing.
				groups.emplace_back();
				if (groups.size() == 1)
					groups.back().reserve(frames.size());
				groups.back().push_back(frame);
			}
			else
				group->push_back(frame);
		}

		Volumes volumes;
		for (Frames& group : groups)
		{
			// Passed through as it is, since groupOrientation needs at least two frames.
			if (group.size() == 1)
			{
				volumes.push_back(std::move(group));
				continue;
			}
			for (Frames& volume : groupOrientation(std::move(group), recorder))
				volumes.push_back(std::move(volume));
		}

		// Two slices make no volume: each stands alone, in input order.
		Volumes split;
		split.reserve(volumes.size());
		for (Frames& volume : volumes)
		{
			if (volume.size() != 2)
			{
				split.push_back(std::move(volume));
				continue;
			}
			// The two frames come out in input order, not in sorted order.
			bool const swap = inputIndex(frames, volume[1]) < inputIndex(frames, volume[0]);
			split.push_back({volume[swap ? 1 : 0]});
			split.push_back({volume[swap ? 0 : 1]});
		}
		volumes = std::move(split);

		// Only a single orientation group in which every volume holds one frame is tried as 4D.
		if (groups.size() == 1 && volumes.size() == frames.size())
		{
			Volumes fourD = group4DVolumes(frames);
			if (!fourD.empty())
			{
				logMessage(Log::Trace, "Dicom", "Reconstructed as 4D volume");
				return fourD;
			}
		}
		return volumes;
	}

	Volumes group4DVolumes(Frames const& frames)
	{
		if (frames.empty())
			return {};
		Frames sorted = frames;
		sortFramesByPosition(sorted);

		Volumes positions;
		for (std::size_t i = 0; i < sorted.size(); ++i)
		{
			// Each frame is compared with the one before, so a run of near-equal transformations
			// shares one position.
			if (i > 0 && isApprox(sorted[i].transformation, sorted[i - 1].transformation, positionPrecision))
				positions.back().push_back(sorted[i]);
			else
				positions.push_back({sorted[i]});
		}

		std::size_t const count = positions.front().size();
		// Needs at least two positions with the same count of at least two. Example: 3 positions
		// of 4 frames each give 4 volumes of 3 frames.
		if (positions.size() < 2 || count < 2)
			return {};
		for (Frames const& position : positions)
			if (position.size() != count)
				return {};

		Volumes volumes(count);
		for (std::size_t j = 0; j < count; ++j)
			for (Frames const& position : positions)
				volumes[j].push_back(position[j]);
		return volumes;
	}

	Volumes partitionFramesByTag(std::function<Element<int> const&(IOD*)> const& attribute, Frames const& frames)
	{
		std::vector<int> values;
		values.reserve(frames.size());
		std::string name;
		for (std::size_t i = 0; i < frames.size(); ++i)
		{
			Element<int> const& element = attribute(frames[i].iod);
			// One frame without a valid value keeps all frames together.
			if (!element.isValid())
				return {frames};
			values.push_back(element.value());
			if (i == 0)
				name = element.tag().getTagName();
		}

		logMessage(Log::Debug, "DICOM", "Partitioning by tag '" + name + "'");

		std::vector<int> keys;
		Volumes partitions;
		for (std::size_t i = 0; i < frames.size(); ++i)
		{
			// Partitions are ordered by each value's first appearance.
			auto const key = std::find(keys.begin(), keys.end(), values[i]);
			if (key == keys.end())
			{
				keys.push_back(values[i]);
				partitions.push_back({frames[i]});
			}
			else
			{
				partitions[static_cast<std::size_t>(key - keys.begin())].push_back(frames[i]);
			}
		}

		// One frame per value would split everything, so the frames stay together.
		if (partitions.size() == frames.size())
		{
			logMessage(Log::Debug, "DICOM",
			           "Partition by tag '" + name + "' resulted in one partition by frame and will be ignored.");
			return {frames};
		}
		return partitions;
	}

	double computeSliceSpacing(Frames const& frames)
	{
		// With zero or one frame there is no spacing to measure: 1.0.
		if (frames.size() <= 1)
			return 1.0;

		double sum = 0.0;
		for (std::size_t k = 1; k < frames.size(); ++k)
			sum += (positionOf(frames[k]) - positionOf(frames[k - 1])).norm();
		double const average = sum / static_cast<double>(frames.size() - 1);

		// Read once per dataset, on the file threads (see maxTransformationDigits).
		std::vector<std::size_t> slots;
		std::vector<IOD*> const iods = distinctIods(frames, slots);
		std::vector<double> declaredOf(iods.size(), 0.0);
		forEachIodApart(iods, [&](std::size_t k) {
			// Read at the top level only; a missing value reads as 0.
			declaredOf[k] = Element<double>(*iods[k]->dataset(), DCM_SpacingBetweenSlices, ElementBase::Conditional, false).value(0.0);
		});
		// Frames without an IOD read as 0, which differs from any declared value and yields the
		// average.
		auto const spacingOf = [&](std::size_t i) { return frames[i].iod ? declaredOf[slots[i]] : 0.0; };

		double const declared = spacingOf(0);
		for (std::size_t i = 0; i < frames.size(); ++i)
			if (spacingOf(i) != declared)
				return average;
		// The declared spacing is used only when nonzero and within the relative tolerance of the
		// average; the negated form also turns NaN into the average. Example: average 2.5 and
		// declared 2.5 keep 2.5; declared 5 gives 2.5.
		if (declared == 0.0 || !(std::abs(declared - average) < average * relativeSpacingTolerance))
			return average;

		logStream(Log::Debug, "DICOM", "Using SpacingBetweenSlices (", declared, ") instead of average spacing (", average, ")");
		return declared;
	}
}
