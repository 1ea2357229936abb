#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/DataComponent.h>

#include <bitset>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron
{
	/// How one label value of a label map is named and shown.
	struct LabelConfig
	{
		std::string name;
		Vector4d color = Vector4d(0.0, 0.0, 0.0, 1.0);    ///< red, green, blue, alpha in 0..1
		bool visible = true;
		bool visibleIn3d = true;
		int segmentationAlgorithmType = 0;    ///< 0 not set, 1 automatic, 2 semi-automatic, 3 manual
		std::string segmentationAlgorithmName;
		std::string categoryCodeValue;
		std::string categoryCodeMeaning;
		std::string typeCodeValue;
		std::string typeCodeMeaning;
		/// Identity of the segment the label was read from, written back on export: its DICOM
		/// Segment Number (0: none) and its Tracking ID and Tracking UID (empty: none).
		int segmentNumber = 0;
		std::string trackingId;
		std::string trackingUid;

		bool operator==(LabelConfig const& other) const;
		bool operator!=(LabelConfig const& other) const { return !(*this == other); }
	};

	/// Encodes sets of overlapping labels into 8-bit pixel values.
	///
	/// A pixel value (code) stands for a set of labels (1..255). A single label L is coded as the
	/// plain value L, so a label map without overlaps needs no encoder. A combination of labels gets
	/// the next code counted down from 255 that is neither taken nor the plain value of a label
	/// seen so far. Pixel value 0 is the empty set. `addLabel` answers 0 when no code is left or a
	/// new label's plain value is already taken by a combination; registering all labels first
	/// (`addLabel(0, L)`) avoids the latter. A nonzero value never registered reads as its own
	/// plain label. Not thread-safe.
	class LabelOverlapEncoder
	{
	public:
		/// An empty encoder (no codes yet), not tied to any image.
		LabelOverlapEncoder();
		LabelOverlapEncoder(LabelOverlapEncoder const&);
		LabelOverlapEncoder& operator=(LabelOverlapEncoder const&);
		~LabelOverlapEncoder();

		/// The code for labels(pixel) plus `label`, registering it when new; 0 when there is no
		/// code for it. `addLabel(0, L)` is L; label 0 adds nothing. Pixel and label must lie in
		/// 0..255, otherwise 0.
		int addLabel(int pixel, int label);

		/// Sets code `pixel` (1..255) to the labels whose bits are set, bit i standing for label
		/// i + 1 (bit 255, label 256, cannot be stored and is ignored). Replaces what the code stood for.
		void setPixelValue(int pixel, std::bitset<256> const& labels);

		/// The labels of a pixel value, ascending; empty for 0 and for values outside 1..255.
		std::vector<int> labels(int pixel) const;
		/// True when some code stands for more than one label.
		bool containsOverlaps() const;
		/// Every label that some code contains, ascending.
		std::vector<int> labelValues() const;
		/// Every registered code that contains `label`, ascending.
		std::vector<int> pixelValuesContainingLabel(int label) const;
		/// The registered codes, ascending.
		std::vector<int> pixelValues() const;

		void clear();

		bool operator==(LabelOverlapEncoder const& other) const { return m_codes == other.m_codes; }
		bool operator!=(LabelOverlapEncoder const& other) const { return !(*this == other); }

	private:
		int codeOf(std::vector<int> const& labels) const;
		int nextFreeCombinationCode(std::vector<int> const& newLabels) const;

		std::map<int, std::vector<int>> m_codes;    // code -> ascending labels
	};

	/// Names, colours and overlap encoding of the values of a label map.
	/// Label values are any ints (also above 255; 8-bit maps hold value mod 256). The encoder is
	/// owned and deep-copied. Persisted under "LabelDataComponent".
	class LabelDataComponent : public DataComponent<LabelDataComponent>
	{
	public:
		using LabelConfig = Tessaron::LabelConfig;

		LabelDataComponent();
		LabelDataComponent(LabelDataComponent const& other);
		LabelDataComponent& operator=(LabelDataComponent const& other);
		~LabelDataComponent() override;

		std::string id() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		/// The configuration of a value, or none.
		std::optional<LabelConfig> labelConfig(int value) const;
		void setLabelConfig(int value, LabelConfig const& config);
		/// Removes the configurations of the values first..last (inclusive).
		void removeLabels(int first, int last);
		/// The configured values, ascending.
		std::vector<int> labelValues() const;

		/// A complete configuration for a value: "Background" with transparent black for 0,
		/// otherwise "Label <value>" in a colour that depends only on the value.
		static LabelConfig defaultLabelConfig(int value);

		/// The overlap encoder, or null when the values are plain labels.
		LabelOverlapEncoder* overlapEncoder() const { return m_encoder.get(); }
		/// Replaces the encoder; null removes it.
		void setOverlapEncoder(std::unique_ptr<LabelOverlapEncoder> encoder);

		bool operator==(LabelDataComponent const& other) const;
		bool operator!=(LabelDataComponent const& other) const { return !(*this == other); }

	private:
		std::map<int, LabelConfig> m_configs;
		std::unique_ptr<LabelOverlapEncoder> m_encoder;
	};
}
