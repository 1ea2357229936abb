#pragma once

#include <memory>
#include <string>

namespace Tessaron
{
	class SharedImage;

	/// How stored values map to displayed colours: an optional lookup table and the name of the
	/// preset it came from. A value type: copies share the lookup table, which lives until the
	/// last copy holding it is gone or replaces it. Not thread-safe.
	class TransferFunction
	{
	public:
		TransferFunction();
		TransferFunction(TransferFunction const& other);
		TransferFunction& operator=(TransferFunction const& other);
		TransferFunction(TransferFunction&& other) noexcept;
		TransferFunction& operator=(TransferFunction&& other) noexcept;
		~TransferFunction();

		/// Takes ownership of the table (null removes it). The entries lie along x, one RGBA value
		/// (4 channels) per entry; the table is shared with every copy made from now on.
		void setLUT(SharedImage* lut);
		/// The table, or null when none was set.
		SharedImage* lut() const { return m_lut.get(); }
		bool hasLUT() const { return m_lut != nullptr; }
		/// The shared handle of the table, for keeping it alive beyond this object.
		std::shared_ptr<SharedImage> sharedLUT() const { return m_lut; }

		void setPresetName(std::string name) { m_presetName = std::move(name); }
		std::string const& presetName() const { return m_presetName; }

		/// Same preset name and the same table object (tables are compared by identity).
		bool operator==(TransferFunction const& other) const;
		bool operator!=(TransferFunction const& other) const { return !(*this == other); }

	private:
		std::shared_ptr<SharedImage> m_lut;
		std::string m_presetName;
	};
}
