/*
 * Reads and writes the Modality LUT module, which maps stored pixel values to output values by a
 * linear rescale or by a lookup table. load() and save() turn Rescale Intercept and Slope into an
 * ImageDescriptor's shift and scale and back. loadRescaleType and saveRescaleType carry Rescale
 * Type to and from a RealWorldMappingDataComponent. burnInLut applies the first LUT item to one
 * slice in place. Problems are mostly registered as warnings; a short LUT Descriptor in burnInLut
 * throws.
 */
#include <Dicom/DicomModalityLUT.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImageSet.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <exception>

namespace Tessaron::Dicom
{
	ModalityLUT::LutItem::LutItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
		// The code reads the descriptor as entry count, first mapped value and bits per entry.
		LUTDescriptor.setValidator([](std::vector<int> const& v) { return v.size() == 3; });
		// Checked against the item's own descriptor; with no readable descriptor the data is
		// rejected.
		LUTData.setValidator([this](std::vector<unsigned short> const& data) {
			std::vector<int> const descriptor = LUTDescriptor.value(std::vector<int>());
			if (descriptor.empty())
				return false;
			// The entry count is written in 16 bits, so 65536 entries are written as 0.
			return static_cast<std::size_t>(descriptor[0]) == data.size() || (descriptor[0] == 0 && data.size() == 65536);
		});
	}

	ModalityLUT::LutItem::~LutItem() = default;

	ModalityLUT::ModalityLUT(ModuleList& list, Module::Type type, bool searchIntoSub)
		: Module(list, type)
		, RescaleIntercept(*this, DCM_RescaleIntercept, ElementBase::Conditional, searchIntoSub)
		, RescaleSlope(*this, DCM_RescaleSlope, ElementBase::Conditional, searchIntoSub)
		, RescaleType(*this, DCM_RescaleType, ElementBase::Conditional, searchIntoSub)
		, PixelRepresentation(*this, DCM_PixelRepresentation, ElementBase::Mandatory)
		, ModalityLUTSequence(*this, DCM_ModalityLUTSequence, ElementBase::Conditional)
	{
		// The two forms exclude each other: the intercept is needed only without a LUT sequence,
		// and the sequence only without an intercept. Slope and type are needed once an intercept
		// is present.
		RescaleIntercept.setCondition([this] { return !ModalityLUTSequence.exists(); });
		RescaleSlope.setCondition([this] { return RescaleIntercept.exists(); });
		RescaleType.setCondition([this] { return RescaleIntercept.exists(); });
		ModalityLUTSequence.setCondition([this] { return !RescaleIntercept.exists(); });
	}

	ModalityLUT::~ModalityLUT() = default;

	bool ModalityLUT::load(ImageDescriptor& descriptor) const
	{
		try
		{
			bool const interceptValid = RescaleIntercept.isValid();
			bool const slopeValid = RescaleSlope.isValid();
			if (interceptValid && slopeValid)
			{
				double const intercept = RescaleIntercept.value();
				double const slope = RescaleSlope.value();
				// Intercept -1024 and slope 0.5 give shift 1024 and scale 2.
				descriptor.shift = -intercept;
				if (slope == 0.0 || !std::isfinite(slope))
				{
					// 1 / 0 would make every value infinite; the identity is the least wrong choice.
					descriptor.scale = 1.0;
					registerError(Error::InvalidValue, Error::Warning,
					              fmt::format("RescaleSlope of {} is invalid. A slope of 1 is used instead and displayed "
					                          "values might be wrong",
					                          slope),
					              DCM_RescaleSlope);
				}
				else
				{
					descriptor.scale = 1.0 / slope;
				}
				return true;
			}
			// When neither element is valid, no rescale is given, and nothing is reported.
			if (!interceptValid && !slopeValid)
				return false;

			DcmTagKey const missing = interceptValid ? DCM_RescaleSlope : DCM_RescaleIntercept;
			registerError(Error::MissingElement, Error::Warning,
			              fmt::format("RescaleIntercept and RescaleSlope must appear together but {} is missing. The "
			                          "rescaling will not be applied and displayed values might be wrong",
			                          missing.toString().c_str()),
			              missing);
			return false;
		}
		catch (std::exception const& e)
		{
			registerError(Error::Unexpected, Error::Warning, std::string("Failed to loading modality LUT: ") + e.what());
			return false;
		}
	}

	void ModalityLUT::save(ImageDescriptor const& descriptor)
	{
		// Written as 0, never as "-0".
		RescaleIntercept.setValue(descriptor.shift == 0.0 ? 0.0 : -descriptor.shift);
		// Inverse of load(): shift 1024 and scale 2 write intercept -1024 and slope 0.5. A scale
		// of 0 makes the slope infinite, so 1 is written and reported.
		double slope = 1.0 / descriptor.scale;
		if (!std::isfinite(slope))
		{
			registerError(Error::InvalidValue, Error::Warning,
			              fmt::format("Rescale scale of {} cannot be written. A RescaleSlope of 1 is written instead", descriptor.scale),
			              DCM_RescaleSlope);
			slope = 1.0;
		}
		RescaleSlope.setValue(slope);
	}

	void ModalityLUT::loadRescaleType(SharedImageSet& set) const
	{
		if (!RescaleType.isValid())
			return;
		// Creates the component when the set has none.
		set.components().getOrCreate<RealWorldMappingDataComponent>()->setRescaleType(RescaleType.value());
	}

	void ModalityLUT::saveRescaleType(SharedImageSet const& set)
	{
		RealWorldMappingDataComponent const* mapping = set.components().get<RealWorldMappingDataComponent>();
		// Without a component or with an empty type, the element keeps whatever it held.
		if (mapping && !mapping->rescaleType().empty())
			RescaleType.setValue(mapping->rescaleType());
	}

	bool ModalityLUT::burnInLut(MemImage& image, int slice, bool moveShift) const
	{
		if (ModalityLUTSequence.empty())
			return false;
		LutItem const& item = ModalityLUTSequence[0];

		std::vector<int> const lutDescriptor = item.LUTDescriptor.value();
		std::vector<unsigned short> const entries = item.LUTData.value();
		if (entries.empty())
		{
			registerError(Error::InvalidValue, Error::Minor, "Empty Modality LUT Data is ignored.");
			return false;
		}
		if (lutDescriptor.size() < 3)
			throw value_error(item.LUTDescriptor.tag(), fmt::format("expected 3 values, got {}", lutDescriptor.size()));

		int const bits = lutDescriptor[2];
		// A bit count of 8 gives one-byte entries; any other count gives two.
		int const entrySize = bits == 8 ? 1 : 2;
		int const typeSize = image.descriptor().typeSize();
		if (typeSize < entrySize)
		{
			registerError(Error::Unexpected, Error::Warning,
			              "Cannot apply Modality LUT sequence: Image type size is smaller than LUT type size.");
			return false;
		}

		double first = lutDescriptor[1];
		double offset = 0.0;
		if (PixelRepresentation.value())
		{
			// With signed pixels, the first mapped value is read as a signed 16-bit number: 65024
			// means -512.
			first = static_cast<std::int16_t>(static_cast<std::uint16_t>(lutDescriptor[1]));
			// Unsigned entries do not fit a signed type of their own width: store them moved down.
			if (typeSize == entrySize)
				offset = bits == 8 ? -128.0 : -32768.0;
		}

		std::size_t const perSlice = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) *
		                             static_cast<std::size_t>(image.channels());
		// An out-of-range slice falls back to slice 0; only that slice is changed.
		int const target = slice >= 0 && slice < image.slices() ? slice : 0;
		std::size_t const begin = perSlice * static_cast<std::size_t>(target);
		// Clamped by the entries that are really there: the descriptor's count may say 0 or lie.
		double const last = static_cast<double>(entries.size() - 1);
		for (std::size_t i = begin; i < begin + perSlice; ++i)
		{
			double const k = std::trunc(image.valueDouble(i) - first);
			// The truncated distance from the first mapped value, clamped to the real entries; !(k
			// > 0) also sends NaN to entry 0. Example: with first -512, the value -500 gives k =
			// 12 and entries[12], and values below -512 take entries[0].
			std::size_t const index = !(k > 0.0) ? 0 : (k >= last ? entries.size() - 1 : static_cast<std::size_t>(k));
			image.setValueDouble(i, offset + entries[index]);
		}

		// With offset -32768 and scale 1, the shift drops by 32768.
		if (moveShift && offset != 0.0)
			image.setShift(image.descriptor().shift + offset / image.descriptor().scale);
		return true;
	}
}
