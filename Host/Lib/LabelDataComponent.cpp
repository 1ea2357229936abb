/*
 * Keeps a name, colour and segment identity per label value in an ordered map and, optionally, an
 * owned LabelOverlapEncoder whose map from 8-bit codes to ascending label lists lets one pixel
 * value stand for several labels. addLabel builds codes step by step: plain label values are
 * reserved for their labels, and combinations get codes counted down from 255. setPixelValue
 * writes a code directly, and configure uses it when restoring. configuration writes both parts as
 * nested "labels" and "overlapEncoder" blocks, and configure reads them back, replacing each part
 * only when its block is present.
 */
#include <Host/Lib/LabelDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/ColorUtils.h>
#include <Host/Lib/DataComponentFactory.h>

#include <algorithm>
#include <set>

namespace Tessaron
{
	namespace
	{
		// Built at library load as a namespace-scope constant, so the factory can create this
		// component by name; the string must stay equal to what id() returns.
		struct Registration
		{
			Registration()
			{
				DataComponentFactory::get().registerComponent("LabelDataComponent",
															  [] { return std::make_unique<LabelDataComponent>(); });
			}
		} const g_registration;

		// Accepts the full 8-bit range, so addLabel lets pixel 0 and label 0 through, unlike
		// labels and setPixelValue, which need 1..255.
		bool isPixelValue(int v) { return v >= 0 && v <= 255; }
	}

	// Every field counts, including the segment identity, so two configs that differ only in
	// trackingUid are unequal.
	bool LabelConfig::operator==(LabelConfig const& other) const
	{
		return name == other.name && color == other.color && visible == other.visible && visibleIn3d == other.visibleIn3d &&
			   segmentationAlgorithmType == other.segmentationAlgorithmType &&
			   segmentationAlgorithmName == other.segmentationAlgorithmName && categoryCodeValue == other.categoryCodeValue &&
			   categoryCodeMeaning == other.categoryCodeMeaning && typeCodeValue == other.typeCodeValue &&
			   typeCodeMeaning == other.typeCodeMeaning && segmentNumber == other.segmentNumber &&
			   trackingId == other.trackingId && trackingUid == other.trackingUid;
	}

	// ---- LabelOverlapEncoder ----

	LabelOverlapEncoder::LabelOverlapEncoder() = default;

	LabelOverlapEncoder::LabelOverlapEncoder(LabelOverlapEncoder const&) = default;

	LabelOverlapEncoder& LabelOverlapEncoder::operator=(LabelOverlapEncoder const&) = default;

	LabelOverlapEncoder::~LabelOverlapEncoder() = default;

	// Pixel value 0 and values outside 1..255 are the empty set. A nonzero value with no entry
	// reads as the single label of the same number, e.g. labels(7) is {7} before anything is
	// registered.
	std::vector<int> LabelOverlapEncoder::labels(int pixel) const
	{
		if (pixel <= 0 || pixel > 255)
			return {};
		auto it = m_codes.find(pixel);
		if (it == m_codes.end())
			return {pixel};
		return it->second;
	}

	// Linear scan for an exact match of the ascending list. The result 0 is unambiguous because no
	// path registers code 0.
	int LabelOverlapEncoder::codeOf(std::vector<int> const& labels) const
	{
		for (auto const& [code, set] : m_codes)
			if (set == labels)
				return code;
		return 0;
	}

	int LabelOverlapEncoder::nextFreeCombinationCode(std::vector<int> const& newLabels) const
	{
		// Plain values of labels seen so far, and of the combination being coded, stay reserved
		// for those labels.
		std::set<int> reserved(newLabels.begin(), newLabels.end());
		// Codes in use and every label inside a combination are reserved too, so a new combination
		// never takes a value that a label still reads as.
		for (auto const& entry : m_codes)
		{
			reserved.insert(entry.first);
			for (int label : entry.second)
				reserved.insert(label);
		}
		// With only labels 3 and 5 registered, {3,5} gets 255, the highest unreserved value. The
		// result is 0 once all of 1..255 are reserved.
		for (int code = 255; code > 0; --code)
			if (reserved.count(code) == 0)
				return code;
		return 0;
	}

	// Example: addLabel(0, 3) registers 3 -> {3} and returns 3. addLabel(3, 5) then forms {3,5},
	// finds no code for it and registers 255 -> {3,5}. After that, addLabel(0, 255) returns 0,
	// because 255 is now a combination's code.
	int LabelOverlapEncoder::addLabel(int pixel, int label)
	{
		if (!isPixelValue(pixel) || !isPixelValue(label))
			return 0;
		std::vector<int> set = labels(pixel);
		// Label 0, or a label already in the set, leaves the set unchanged. For pixel 0 the set is
		// empty, so it returns 0 without registering anything.
		if (label == 0 || std::find(set.begin(), set.end(), label) != set.end())
		{
			// Nothing new; make sure a plain value in use is registered.
			if (set.size() == 1 && m_codes.count(pixel) == 0)
				m_codes[pixel] = set;
			return pixel;
		}
		// Inserted at its upper bound so the list stays ascending, which codeOf's equality test
		// and the binary search in pixelValuesContainingLabel depend on.
		set.insert(std::upper_bound(set.begin(), set.end(), label), label);
		// A combination registered earlier is reused, so one set of labels keeps one code.
		if (int const existing = codeOf(set))
			return existing;
		// A single-element list here can only come from pixel 0, whose set was empty; the label
		// then takes its plain value as code.
		if (set.size() == 1)
		{
			if (m_codes.count(label) > 0)
				return 0;    // the plain value is already a combination's code
			m_codes[label] = set;
			return label;
		}
		int const code = nextFreeCombinationCode(set);
		if (code == 0)
			return 0;
		m_codes[code] = set;
		return code;
	}

	// Checks no reservations, unlike addLabel. An all-clear bitset erases the code, so the value
	// reads as its own plain label again.
	void LabelOverlapEncoder::setPixelValue(int pixel, std::bitset<256> const& labels)
	{
		if (pixel <= 0 || pixel > 255)
			return;
		std::vector<int> set;
		// Stops after bit 254 (label 255). Bits are visited in rising order, so the list comes out
		// ascending.
		for (int bit = 0; bit < 255; ++bit)
			if (labels.test(static_cast<std::size_t>(bit)))
				set.push_back(bit + 1);
		if (set.empty())
			m_codes.erase(pixel);
		else
			m_codes[pixel] = std::move(set);
	}

	bool LabelOverlapEncoder::containsOverlaps() const
	{
		return std::any_of(m_codes.begin(), m_codes.end(), [](auto const& entry) { return entry.second.size() > 1; });
	}

	// Collected through a set, so a label found in several codes is listed once.
	std::vector<int> LabelOverlapEncoder::labelValues() const
	{
		std::set<int> all;
		for (auto const& entry : m_codes)
			all.insert(entry.second.begin(), entry.second.end());
		return std::vector<int>(all.begin(), all.end());
	}

	std::vector<int> LabelOverlapEncoder::pixelValuesContainingLabel(int label) const
	{
		std::vector<int> result;
		// binary_search relies on each stored list being ascending.
		for (auto const& [code, set] : m_codes)
			if (std::binary_search(set.begin(), set.end(), label))
				result.push_back(code);
		return result;
	}

	std::vector<int> LabelOverlapEncoder::pixelValues() const
	{
		std::vector<int> result;
		for (auto const& entry : m_codes)
			result.push_back(entry.first);
		return result;
	}

	void LabelOverlapEncoder::clear() { m_codes.clear(); }

	// ---- LabelDataComponent ----

	LabelDataComponent::LabelDataComponent() = default;

	// A unique_ptr cannot be copied, so the encoder is cloned. The copy gets an encoder of its
	// own, or none when the source has none.
	LabelDataComponent::LabelDataComponent(LabelDataComponent const& other)
		: DataComponent<LabelDataComponent>(other)
		, m_configs(other.m_configs)
		, m_encoder(other.m_encoder ? std::make_unique<LabelOverlapEncoder>(*other.m_encoder) : nullptr)
	{
	}

	LabelDataComponent& LabelDataComponent::operator=(LabelDataComponent const& other)
	{
		if (this != &other)
		{
			DataComponent<LabelDataComponent>::operator=(other);
			m_configs = other.m_configs;
			m_encoder = other.m_encoder ? std::make_unique<LabelOverlapEncoder>(*other.m_encoder) : nullptr;
		}
		return *this;
	}

	LabelDataComponent::~LabelDataComponent() = default;

	std::string LabelDataComponent::id() const { return "LabelDataComponent"; }

	std::optional<LabelConfig> LabelDataComponent::labelConfig(int value) const
	{
		auto it = m_configs.find(value);
		if (it == m_configs.end())
			return std::nullopt;
		return it->second;
	}

	void LabelDataComponent::setLabelConfig(int value, LabelConfig const& config) { m_configs[value] = config; }

	void LabelDataComponent::removeLabels(int first, int last)
	{
		// A reversed range is ignored, because lower_bound(first) would then lie past
		// upper_bound(last) and erasing between them is undefined. removeLabels(2, 4) on values
		// {1, 2, 3, 5} removes 2 and 3.
		if (first > last)
			return;
		m_configs.erase(m_configs.lower_bound(first), m_configs.upper_bound(last));
	}

	std::vector<int> LabelDataComponent::labelValues() const
	{
		std::vector<int> result;
		for (auto const& entry : m_configs)
			result.push_back(entry.first);
		return result;
	}

	LabelConfig LabelDataComponent::defaultLabelConfig(int value)
	{
		LabelConfig config;
		if (value == 0)
		{
			config.name = "Background";
			config.color = Vector4d(0.0, 0.0, 0.0, 0.0);
			return config;
		}
		config.name = "Label " + std::to_string(value);
		// The palette repeats after 256 values, like the 8-bit values the labels are stored in.
		int const index = ((value - 1) % 256 + 256) % 256;
		// Generates index + 1 colours and keeps the last one.
		Vector3d const rgb = Math::generateUniqueColors(index + 1).back();
		config.color = Vector4d(rgb[0], rgb[1], rgb[2], 1.0);
		return config;
	}

	void LabelDataComponent::setOverlapEncoder(std::unique_ptr<LabelOverlapEncoder> encoder) { m_encoder = std::move(encoder); }

	// The configs are compared first. Encoders are equal when both are absent or both hold the
	// same code map; an absent encoder never equals a present one, even an empty one.
	bool LabelDataComponent::operator==(LabelDataComponent const& other) const
	{
		if (m_configs != other.m_configs)
			return false;
		if (!m_encoder || !other.m_encoder)
			return !m_encoder && !other.m_encoder;
		return *m_encoder == *other.m_encoder;
	}

	// A null block changes nothing. Each part is replaced only when its sub-block exists, so a
	// block with only "labels" keeps the current encoder.
	void LabelDataComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		if (Properties const* labels = properties->subProperties("labels"))
		{
			m_configs.clear();
			for (Properties const* block : labels->subPropertiesAll("label"))
			{
				int value = 0;
				// A label block without a value has no place to go and is skipped. When a value
				// repeats, the later block wins.
				if (!block->param("value", value))
					continue;
				LabelConfig config;
				block->param("name", config.name);
				block->param("color", config.color);
				block->param("visible", config.visible);
				block->param("visibleIn3d", config.visibleIn3d);
				block->param("segmentationAlgorithmType", config.segmentationAlgorithmType);
				block->param("segmentationAlgorithmName", config.segmentationAlgorithmName);
				block->param("categoryCodeValue", config.categoryCodeValue);
				block->param("categoryCodeMeaning", config.categoryCodeMeaning);
				block->param("typeCodeValue", config.typeCodeValue);
				block->param("typeCodeMeaning", config.typeCodeMeaning);
				block->param("segmentNumber", config.segmentNumber);
				block->param("trackingId", config.trackingId);
				block->param("trackingUid", config.trackingUid);
				m_configs[value] = config;
			}
		}
		if (Properties const* encoder = properties->subProperties("overlapEncoder"))
		{
			auto restored = std::make_unique<LabelOverlapEncoder>();
			for (Properties const* block : encoder->subPropertiesAll("code"))
			{
				int pixel = 0;
				std::vector<int> labels;
				if (!block->param("pixel", pixel) || !block->param("labels", labels))
					continue;
				// Each label L becomes bit L - 1, so setPixelValue rebuilds the same ascending
				// list. Labels outside 1..255 are dropped, and a code left with no labels is not
				// registered.
				std::bitset<256> bits;
				for (int label : labels)
					if (label >= 1 && label <= 255)
						bits.set(static_cast<std::size_t>(label - 1));
				restored->setPixelValue(pixel, bits);
			}
			// Replaces any current encoder, even when no code block was usable; that leaves an
			// empty encoder rather than none.
			m_encoder = std::move(restored);
		}
	}

	void LabelDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// The "labels" block is written even when there are no configs. The encoder block is
		// written only when an encoder exists, so configure on a fresh component keeps it without
		// one.
		Properties* labels = properties->addSubProperties("labels");
		for (auto const& [value, config] : m_configs)
		{
			Properties* block = labels->addSubProperties("label");
			block->setParam("value", value);
			block->setParam("name", config.name);
			block->setParam("color", config.color);
			block->setParam("visible", config.visible);
			block->setParam("visibleIn3d", config.visibleIn3d);
			block->setParam("segmentationAlgorithmType", config.segmentationAlgorithmType);
			block->setParam("segmentationAlgorithmName", config.segmentationAlgorithmName);
			block->setParam("categoryCodeValue", config.categoryCodeValue);
			block->setParam("categoryCodeMeaning", config.categoryCodeMeaning);
			block->setParam("typeCodeValue", config.typeCodeValue);
			block->setParam("typeCodeMeaning", config.typeCodeMeaning);
			// Only labels read from a segment carry an identity; others are stored as before.
			if (config.segmentNumber != 0)
				block->setParam("segmentNumber", config.segmentNumber);
			// Both tracking fields are written together when either is set.
			if (!config.trackingId.empty() || !config.trackingUid.empty())
			{
				block->setParam("trackingId", config.trackingId);
				block->setParam("trackingUid", config.trackingUid);
			}
		}
		if (m_encoder)
		{
			Properties* encoder = properties->addSubProperties("overlapEncoder");
			// One block per registered code, in ascending order, with the labels that code stands
			// for. Unregistered plain values need no block, because they read as themselves.
			for (int pixel : m_encoder->pixelValues())
			{
				Properties* block = encoder->addSubProperties("code");
				block->setParam("pixel", pixel);
				block->setParam("labels", m_encoder->labels(pixel));
			}
		}
	}
}
