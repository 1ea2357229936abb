#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomSequence.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	/// Tells the host how stored pixel values map to physical quantities: the Real World Value
	/// Mapping Sequence of enhanced multi-frame objects (unit, slope and intercept per item) and,
	/// for PET, the standardized-uptake inputs (patient weight, half life, dose and the decay time
	/// from the radiopharmaceutical's start to the time the values are decay-corrected to). Both go
	/// to the image set's
	/// RealWorldMappingDataComponent (created when missing). Name "Real World Value Mapping".
	///
	/// Only loads, and only on the first frame (image 0, slice 0): save() writes nothing and the
	/// writer's user interface does not offer it. Items using a lookup table instead of slope and
	/// intercept, and the first/last mapped values, are not read; the only supported coding scheme
	/// of units is "UCUM" (others are read with a warning). Problems are recorded on the extension.
	/// clone() copies the flag and the error channel. Keeps nothing between calls; not thread-safe.
	class RealWorldValueMappingExtension : public Extension
	{
	public:
		/// One item of the Real World Value Mapping Sequence. Every element is optional and also
		/// found inside the item's nested sequences (the unit's code sits in the Measurement Units
		/// Code Sequence). The item is not owned and must outlive the object.
		class RealWorldValueMappingMacro : public SequenceItem
		{
		public:
			explicit RealWorldValueMappingMacro(DcmItem& item, bool create = false);
			~RealWorldValueMappingMacro() override;

			Element<std::string> CodeValue{*this, DCM_CodeValue, ElementBase::Conditional, true};
			Element<std::string> LongCodeValue{*this, DCM_LongCodeValue, ElementBase::Conditional, true};
			Element<std::string> URNCodeValue{*this, DCM_URNCodeValue, ElementBase::Conditional, true};
			Element<std::string> CodingSchemeDesignator{*this, DCM_CodingSchemeDesignator, ElementBase::Conditional, true};
			Element<double> RealWorldValueIntercept{*this, DCM_RealWorldValueIntercept, ElementBase::Conditional, true};
			Element<double> RealWorldValueSlope{*this, DCM_RealWorldValueSlope, ElementBase::Conditional, true};
		};

		/// One item of the Radiopharmaceutical Information Sequence (the class name is historical:
		/// it stands for one item, not the sequence). Optional elements of the item itself only.
		class RadiopharmaceuticalInformationSequence : public SequenceItem
		{
		public:
			explicit RadiopharmaceuticalInformationSequence(DcmItem& item, bool create = false);
			~RadiopharmaceuticalInformationSequence() override;

			Element<double> RadionuclideHalfLife{*this, DCM_RadionuclideHalfLife, ElementBase::Conditional};
			Element<double> RadionuclideTotalDose{*this, DCM_RadionuclideTotalDose, ElementBase::Conditional};
			Element<std::string> RadiopharmaceuticalStartTime{*this, DCM_RadiopharmaceuticalStartTime, ElementBase::Conditional};
			Element<std::string> RadiopharmaceuticalStopTime{*this, DCM_RadiopharmaceuticalStopTime, ElementBase::Conditional};
			Element<std::string> RadiopharmaceuticalStartDateTime{*this, DCM_RadiopharmaceuticalStartDateTime,
			                                                      ElementBase::Conditional};
			Element<std::string> RadiopharmaceuticalStopDateTime{*this, DCM_RadiopharmaceuticalStopDateTime,
			                                                     ElementBase::Conditional};
		};

		/// The time PET values are decay-corrected to, which the decay time of the SUV mapping runs to.
		struct DecayReference
		{
			enum Basis
			{
				/// Decay Correction START: the series' start (Series Date and Time), or the earliest
				/// acquisition when the series was made after it (a post-processed series).
				SeriesStart,
				/// Decay Correction ADMIN: the values are corrected to the administration; no decay.
				Administration,
				/// Decay Correction NONE (or Enhanced PET not decay-corrected): the values are not
				/// corrected; the first image's acquisition stands for all images.
				Acquisition,
				/// Enhanced PET: Decay Correction DateTime.
				CorrectionDateTime
			};

			Basis basis = SeriesStart;
			/// The instant; unused for Administration, absent when the dataset does not tell it.
			std::optional<Utils::DateTime> time;
		};

		RealWorldValueMappingExtension();
		RealWorldValueMappingExtension(RealWorldValueMappingExtension const& other);
		~RealWorldValueMappingExtension() override;

		/// A copy: flag, handlers and buffered errors.
		std::unique_ptr<Extension> clone() const override;
		/// "Real World Value Mapping".
		std::string name() const override;

		/// First frame only. Enhanced multi-frame objects: the sequence of the first shared
		/// functional-group item, else (frame 0 only) of the first per-frame item; nothing at all
		/// without a shared item. Then, for PET and Enhanced PET, the SUV mappings from the first
		/// non-empty Radiopharmaceutical Information Sequence (top level, first shared item, first
		/// per-frame item), decay-corrected to decayReference() of the frame's dataset.
		/// Later frames of a PET series decay-corrected to the series start only matter when the
		/// series was made after their acquisition: an acquisition earlier than the one the
		/// mappings run to moves their decay times to it. Returns no data. Throws
		/// std::out_of_range when an enhanced object whose shared mapping added nothing has no
		/// per-frame item to look at.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Writes nothing.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
		/// False: there is nothing to write.
		bool showInWriterUI() const override;

		/// Adds one linear mapping per usable item (a unit and both slope and intercept present);
		/// true when the host accepted at least one.
		bool load(Sequence<RealWorldValueMappingMacro> const& sequence, SharedImageSet& set) const;

		/// Adds one SUV mapping per usable item, with the decay time from the item's start to the
		/// reference (0 for Administration), cut toward zero to whole seconds. The start is
		/// Radiopharmaceutical Start DateTime, else Start Time on the reference's day (the day
		/// before when that time of day is later than the reference's). The stop time is not used.
		void load(double patientWeight, DecayReference const& reference,
		          Sequence<RadiopharmaceuticalInformationSequence> const& sequence, SharedImageSet& set) const;

		/// The decay reference of a PET dataset (top level). Enhanced PET Image Storage with Decay
		/// Corrected (0018,9758): YES gives Decay Correction DateTime (0018,9701), NO the
		/// acquisition. Otherwise Decay Correction (0054,1102): ADMIN; NONE, the acquisition; START
		/// (also when absent or unknown), Series Date and Time, replaced by the acquisition when
		/// that is earlier. The acquisition is Acquisition DateTime, else Acquisition Date and Time.
		/// Dates missing beside a time are taken from the series, the acquisition or the study.
		static DecayReference decayReference(DcmItem& dataset, std::string const& sopClassUid);

		/// The decay time of one radiopharmaceutical to the reference (see the SUV load), or
		/// nothing when the start or the reference is unknown.
		static std::optional<std::chrono::seconds> decayTime(RadiopharmaceuticalInformationSequence const& item,
		                                                     DecayReference const& reference);

	private:
		/// A later frame of a PET series: moves the decay times of the set's SUV mappings to this
		/// frame's acquisition when the series runs to its start and this acquisition is the
		/// earlier time (see load).
		void moveToEarlierAcquisition(FrameDescriptor const& frame, SharedImageSet& set) const;
	};
}
