// Encoding a dataset's pixel data a few frames per codec call, so that a long encode can be stopped
// between frames: each call runs DCMTK's registered codec on a small dataset of its own, and the
// fragments of all calls become the pixel data of the dataset that is written.

#include <Dicom/DicomExportDetail.h>

#include <Dicom/DicomElement.h>

#include <Host/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Tessaron::Dicom
{
	namespace
	{
		DcmPixelData* pixelDataOf(DcmDataset& dataset)
		{
			DcmElement* element = nullptr;
			if (dataset.findAndGetElement(DCM_PixelData, element).bad())
				return nullptr;
			return dynamic_cast<DcmPixelData*>(element);
		}

		Uint16 valueOf(DcmItem& item, DcmTagKey const& tag, Uint16 fallback)
		{
			Uint16 value = fallback;
			item.findAndGetUint16(tag, value);
			return value;
		}

		/// Frames per codec call: as many as there are processors, so that a codec that codes the
		/// frames of one call in parallel (JPEG 2000) keeps them busy; a stop waits for one call.
		unsigned long framesPerCall() { return std::max(1u, std::thread::hardware_concurrency()); }

		/// Copies of the top-level attributes of `dataset` but the pixel data and, with
		/// `withoutFrameGroups`, the per-frame functional groups (one item per frame, which no codec
		/// reads).
		std::unique_ptr<DcmDataset> attributesOf(DcmDataset& dataset, bool withoutFrameGroups)
		{
			auto copy = std::make_unique<DcmDataset>();
			for (DcmObject* object = ElementBase::firstIn(dataset); object; object = ElementBase::nextIn(dataset, object))
			{
				DcmTagKey const tag = object->getTag();
				if (tag == DCM_PixelData || (withoutFrameGroups && tag == DCM_PerFrameFunctionalGroupsSequence))
					continue;
				copy->insert(static_cast<DcmElement*>(object->clone()), OFTrue);
			}
			return copy;
		}

		/// The native samples of the frames of one codec call. One element serves call after call
		/// while the codec leaves its native value in it: a fresh buffer per call is touched page by
		/// page anew every time.
		class CallFrames
		{
		public:
			explicit CallFrames(DcmPixelData& source) : m_source(source) {}

			/// `length` bytes of the source's samples from `offset` on, read in part, so that a value
			/// only lent to the source (not yet in its memory) stays so. Null when they cannot be
			/// had (`condition`).
			DcmPixelData* read(Uint32 offset, Uint32 length, OFCondition& condition)
			{
				if (m_frames && holdsNative(*m_frames))
					m_frames->removeAllButOriginalRepresentations();
				if (!m_frames || !holdsNative(*m_frames) || m_length != length)
					condition = create(length);
				Uint8* buffer = nullptr;
				if (condition.good())
					condition = m_frames->getUint8Array(buffer);
				if (condition.good())
					condition = buffer ? m_source.getPartialValue(buffer, offset, length) : EC_MemoryExhausted;
				return condition.good() ? m_frames.get() : nullptr;
			}

		private:
			/// A codec may have DCMTK drop the native value once it has encoded it.
			static bool holdsNative(DcmPixelData& frames)
			{
				E_TransferSyntax xfer = EXS_Unknown;
				DcmRepresentationParameter const* parameter = nullptr;
				frames.getOriginalRepresentationKey(xfer, parameter);
				return !DcmXfer(xfer).isEncapsulated();
			}

			/// Room for `length` bytes; in words, an odd length (8-bit frames of an odd number of
			/// samples) gets one more byte, after the last sample.
			OFCondition create(Uint32 length)
			{
				m_length = 0;
				m_frames = std::make_unique<DcmPixelData>(DCM_PixelData);
				bool const words = m_source.getVR() == EVR_OW;
				OFCondition created = m_frames->setVR(words ? EVR_OW : EVR_OB);
				Uint16* values = nullptr;
				Uint8* bytes = nullptr;
				if (created.good())
					created = words ? m_frames->createUint16Array(length / 2 + length % 2, values)
					                : m_frames->createUint8Array(length, bytes);
				if (created.good())
					m_length = length;
				return created;
			}

			DcmPixelData& m_source;
			std::unique_ptr<DcmPixelData> m_frames;
			Uint32 m_length = 0;  ///< the bytes of samples m_frames has room for
		};

		/// Bytes a fragment takes in the pixel sequence: its value padded to even length and its
		/// item header.
		Uint32 fragmentSpan(DcmPixelItem& fragment) { return ((fragment.getLength() + 1u) & ~1u) + 8u; }

		/// The multi-valued text of `tag` split at its backslashes; empty when absent.
		std::vector<std::string> valuesOf(DcmItem& item, DcmTagKey const& tag)
		{
			OFString text;
			if (item.findAndGetOFStringArray(tag, text).bad() || text.empty())
				return {};
			return String::split(std::string_view(text.c_str(), text.length()), "\\");
		}

		/// A compression ratio written as DCMTK's codecs write it.
		std::string ratioText(double ratio)
		{
			char buffer[64];
			OFStandard::ftoa(buffer, sizeof(buffer), ratio, OFStandard::ftoa_uppercase, 0, 5);
			return buffer;
		}

		/// The fragments of all calls, with the Basic Offset Table DCMTK's codec gave each call
		/// (filled or empty), and the compression ratios it stated per call.
		class CollectedFrames
		{
		public:
			CollectedFrames() : m_fragments(std::make_unique<DcmPixelSequence>(DCM_PixelSequenceTag))
			{
				m_table = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
				m_fragments->insert(m_table);
			}

			/// Moves the fragments of one encoded call over; the ratio the codec appended to the
			/// `ratiosBefore` ones of the source, if any, is weighted by the call's bytes.
			OFCondition take(DcmDataset& call, unsigned long frames, std::size_t ratiosBefore)
			{
				if (m_calls == 0)
					m_parameter = representationParameterOf(call);
				DcmPixelSequence* const encoded = ExportDetail::currentFragments(call);
				DcmPixelItem* table = nullptr;
				if (!encoded || encoded->getItem(table, 0).bad() || !table)
					return EC_CannotChangeRepresentation;
				std::vector<Uint32> const offsets = offsetsIn(*table);
				Uint32 bytes = 0;
				while (encoded->card() > 1)
				{
					DcmPixelItem* fragment = nullptr;
					if (encoded->remove(fragment, 1).bad() || !fragment)
						return EC_CannotChangeRepresentation;
					bytes += fragmentSpan(*fragment);
					OFCondition const inserted = m_fragments->insert(fragment);
					if (inserted.bad())
					{
						delete fragment;
						return inserted;
					}
				}
				if (offsets.size() == frames)
					for (std::size_t i = 0; i < offsets.size(); ++i)
						m_frameSizes.push_back((i + 1 < offsets.size() ? offsets[i + 1] : bytes) - offsets[i]);
				else
					m_filledTable = false;
				std::vector<std::string> const ratios = valuesOf(call, DCM_LossyImageCompressionRatio);
				if (ratios.size() > ratiosBefore)
				{
					if (m_calls == 0)
						m_firstRatio = ratios.back();
					m_weightedRatios += OFStandard::atof(ratios.back().c_str()) * bytes;
					m_ratioBytes += bytes;
				}
				++m_calls;
				return EC_Normal;
			}

			/// The pixel sequence of all frames, its offset table filled when the codec filled it.
			OFCondition finish(std::unique_ptr<DcmPixelSequence>& fragments)
			{
				if (m_filledTable)
				{
					DcmOffsetList sizes;
					for (Uint32 size : m_frameSizes)
						sizes.push_back(size);
					OFCondition const filled = m_table->createOffsetTable(sizes);
					if (filled.bad())
						return filled;
				}
				fragments = std::move(m_fragments);
				return EC_Normal;
			}

			unsigned long calls() const { return m_calls; }
			/// The representation parameter the codec's representation of the first call holds
			/// (null when it holds none).
			std::unique_ptr<DcmRepresentationParameter> takeParameter() { return std::move(m_parameter); }
			/// The ratio the codec stated for the first call; empty when it stated none.
			std::string const& firstRatio() const { return m_firstRatio; }
			/// The ratio over all calls: the uncompressed bytes of all over their compressed bytes.
			double wholeRatio() const { return m_ratioBytes > 0.0 ? m_weightedRatios / m_ratioBytes : 0.0; }

		private:
			/// The offsets of the frames in a call's Basic Offset Table (little endian, as DCMTK
			/// writes them); empty for an empty table.
			static std::vector<Uint32> offsetsIn(DcmPixelItem& table)
			{
				std::vector<Uint32> offsets;
				Uint8* bytes = nullptr;
				Uint32 const length = table.getLength();
				if (length < 4 || table.getUint8Array(bytes).bad() || !bytes)
					return offsets;
				for (Uint32 i = 0; i + 4 <= length; i += 4)
					offsets.push_back(Uint32(bytes[i]) | Uint32(bytes[i + 1]) << 8 | Uint32(bytes[i + 2]) << 16 |
					                  Uint32(bytes[i + 3]) << 24);
				return offsets;
			}

			/// DCMTK looks a representation up by its parameter: the installed one gets the
			/// parameter the codec's own representation holds, so that it is found as that is.
			static std::unique_ptr<DcmRepresentationParameter> representationParameterOf(DcmDataset& call)
			{
				DcmPixelData* const pixels = pixelDataOf(call);
				E_TransferSyntax xfer = EXS_Unknown;
				DcmRepresentationParameter const* parameter = nullptr;
				if (pixels)
					pixels->getCurrentRepresentationKey(xfer, parameter);
				return std::unique_ptr<DcmRepresentationParameter>(parameter ? parameter->clone() : nullptr);
			}

			std::unique_ptr<DcmPixelSequence> m_fragments;
			DcmPixelItem* m_table = nullptr;   ///< item 0 of m_fragments
			std::unique_ptr<DcmRepresentationParameter> m_parameter;
			std::vector<Uint32> m_frameSizes;
			bool m_filledTable = true;
			unsigned long m_calls = 0;
			std::string m_firstRatio;
			double m_weightedRatios = 0.0;
			double m_ratioBytes = 0.0;
		};

		/// Puts on `written` (a copy of `source`'s attributes) what the codec changed in the
		/// attributes of its first call, `changed`: new and changed attributes, and removed ones.
		void carryChanges(DcmDataset& source, DcmDataset& changed, DcmDataset& written)
		{
			for (DcmObject* object = ElementBase::firstIn(changed); object; object = ElementBase::nextIn(changed, object))
			{
				auto* const element = static_cast<DcmElement*>(object);
				DcmTagKey const tag = element->getTag();
				if (tag == DCM_PixelData || tag == DCM_NumberOfFrames)
					continue;
				DcmElement* before = nullptr;
				if (source.findAndGetElement(tag, before).bad() || !before || before->compare(*element) != 0)
					written.insert(static_cast<DcmElement*>(element->clone()), OFTrue);
			}
			for (DcmObject* object = ElementBase::firstIn(source); object; object = ElementBase::nextIn(source, object))
			{
				DcmTagKey const tag = object->getTag();
				if (tag != DCM_PixelData && tag != DCM_NumberOfFrames && tag != DCM_PerFrameFunctionalGroupsSequence &&
				    !changed.tagExists(tag))
					written.findAndDeleteElement(tag);
			}
		}

		/// The codec stated the first call's ratio in the Lossy Image Compression Ratio it appended
		/// and in its part of the Derivation Description (before the older description, which it
		/// keeps in brackets): both get the ratio of the whole dataset.
		void stateWholeRatio(DcmDataset& source, DcmDataset& written, std::string const& firstRatio, double wholeRatio)
		{
			std::string const whole = ratioText(wholeRatio);
			std::vector<std::string> ratios = valuesOf(written, DCM_LossyImageCompressionRatio);
			if (!ratios.empty())
			{
				ratios.back() = whole;
				written.putAndInsertString(DCM_LossyImageCompressionRatio, String::join(ratios, "\\").c_str());
			}
			OFString before, description;
			source.findAndGetOFStringArray(DCM_DerivationDescription, before);
			if (written.findAndGetOFStringArray(DCM_DerivationDescription, description).bad() || description == before)
				return;
			std::string text(description.c_str());
			std::size_t const codecPart = text.find(" [");
			std::size_t const at = text.rfind(firstRatio, codecPart == std::string::npos ? std::string::npos : codecPart - 1);
			if (at == std::string::npos || (codecPart != std::string::npos && at + firstRatio.size() > codecPart))
				return;
			text.replace(at, firstRatio.size(), whole);
			written.putAndInsertString(DCM_DerivationDescription, text.c_str());
		}
	}

	DcmPixelSequence* ExportDetail::currentFragments(DcmDataset& dataset)
	{
		DcmPixelData* const pixels = pixelDataOf(dataset);
		if (!pixels)
			return nullptr;
		E_TransferSyntax xfer = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		DcmPixelSequence* sequence = nullptr;
		pixels->getCurrentRepresentationKey(xfer, parameter);
		if (!DcmXfer(xfer).isEncapsulated() || pixels->getEncapsulatedRepresentation(xfer, parameter, sequence).bad())
			return nullptr;
		return sequence;
	}

	bool ExportDetail::encodesFrames(DcmDataset& dataset, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter)
	{
		DcmPixelData* const pixels = pixelDataOf(dataset);
		return DcmXfer(xfer).isEncapsulated() && pixels && !pixels->hasRepresentation(xfer, parameter);
	}

	ExportDetail::FrameCallsEnd ExportDetail::runFrameCalls(DcmDataset& dataset, E_TransferSyntax xfer,
	                                                        DcmRepresentationParameter const* parameter, std::atomic<bool> const* stop,
	                                                        FrameCall const& take)
	{
		FrameCallsEnd end;
		// The native samples; a dataset read in another encapsulated syntax is decoded here.
		end.condition = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		DcmPixelData* const pixels = end.condition.good() ? pixelDataOf(dataset) : nullptr;
		if (end.condition.good() && !pixels)
			end.condition = EC_CannotChangeRepresentation;
		if (end.condition.bad())
			return end;
		Uint32 const length = pixels->getLength();

		Sint32 numberOfFrames = 1;
		bool const multiFrame = dataset.findAndGetSint32(DCM_NumberOfFrames, numberOfFrames).good();
		unsigned long const frames = numberOfFrames > 1 ? static_cast<unsigned long>(numberOfFrames) : 1;
		Uint16 const bitsAllocated = valueOf(dataset, DCM_BitsAllocated, 0);
		std::uint64_t const frameBytes = std::uint64_t{valueOf(dataset, DCM_Rows, 0)} * valueOf(dataset, DCM_Columns, 0) *
		                                 valueOf(dataset, DCM_SamplesPerPixel, 1) * bitsAllocated / 8;
		// Frames of packed bits (or pixel data shorter than its frames) go to the codec in one call.
		bool const wholeFrames = bitsAllocated % 8 == 0 && frameBytes > 0 && frames * frameBytes <= length;
		unsigned long const perCall = wholeFrames ? std::min(frames, framesPerCall()) : frames;

		std::unique_ptr<DcmDataset> const shell = attributesOf(dataset, true);
		CallFrames callFrames(*pixels);
		for (unsigned long first = 0; first < frames; first += perCall)
		{
			if (stop && *stop)
			{
				end.stopped = true;
				return end;
			}
			unsigned long const count = std::min(perCall, frames - first);
			DcmDataset call(*shell);
			if (multiFrame)
				end.condition = call.putAndInsertString(DCM_NumberOfFrames, std::to_string(count).c_str());
			DcmPixelData* const samples =
			    end.condition.bad() ? nullptr
			    : wholeFrames       ? callFrames.read(static_cast<Uint32>(first * frameBytes), static_cast<Uint32>(count * frameBytes), end.condition)
			                        : callFrames.read(0, length, end.condition);
			if (samples)
				end.condition = call.insert(samples, OFTrue);
			if (end.condition.good())
				end.condition = call.chooseRepresentation(xfer, parameter);
			bool const taken = end.condition.good() && take(call, first, count, frames);
			// The samples stay the call frames' own.
			if (samples)
				call.remove(samples);
			if (end.condition.bad())
				return end;
			if (!taken)
			{
				end.stopped = true;
				return end;
			}
		}
		return end;
	}

	ExportDetail::EncodeResult ExportDetail::encodeFrames(DcmDataset& dataset, E_TransferSyntax xfer,
	                                                      DcmRepresentationParameter const* parameter, EncodeControl const& control,
	                                                      std::unique_ptr<DcmDataset>& written, OFCondition& failure)
	{
		std::size_t const ratiosBefore = valuesOf(dataset, DCM_LossyImageCompressionRatio).size();
		CollectedFrames collected;
		std::unique_ptr<DcmDataset> changed;
		failure = EC_Normal;
		FrameCallsEnd const end = runFrameCalls(
		    dataset, xfer, parameter, control.stop, [&](DcmDataset& call, unsigned long first, unsigned long count, unsigned long frames) {
			    failure = collected.take(call, count, ratiosBefore);
			    if (failure.bad())
				    return false;
			    if (!changed)
				    changed = attributesOf(call, false);
			    if (control.framesDone)
				    control.framesDone(first + count, frames);
			    return true;
		    });
		if (failure.good())
			failure = end.condition;
		if (failure.bad())
			return EncodeResult::Failed;
		if (end.stopped)
			return EncodeResult::Stopped;

		std::unique_ptr<DcmPixelSequence> fragments;
		failure = collected.finish(fragments);
		if (failure.bad())
			return EncodeResult::Failed;
		written = attributesOf(dataset, false);
		carryChanges(dataset, *changed, *written);
		if (collected.calls() > 1 && !collected.firstRatio().empty())
			stateWholeRatio(dataset, *written, collected.firstRatio(), collected.wholeRatio());
		auto pixels = std::make_unique<DcmPixelData>(DCM_PixelData);
		// DCMTK keeps a copy of the parameter, and the pixel sequence itself.
		std::unique_ptr<DcmRepresentationParameter> const callsParameter = collected.takeParameter();
		pixels->putOriginalRepresentation(xfer, callsParameter.get(), fragments.release());
		failure = written->insert(pixels.get(), OFTrue);
		if (failure.bad())
			return EncodeResult::Failed;
		pixels.release();
		// Chooses the representation just installed (found, not encoded again), so that the
		// dataset names its syntax as after DCMTK's own encode (a C-STORE sends it as it is).
		failure = written->chooseRepresentation(xfer, parameter);
		return failure.good() ? EncodeResult::Encoded : EncodeResult::Failed;
	}
}
