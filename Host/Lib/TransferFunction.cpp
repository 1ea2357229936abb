/*
 * Holds the lookup table through a shared_ptr, so the defaulted copy and move operations share or
 * pass on the table. Equality compares the table's identity and the preset name.
 */
#include <Host/Lib/TransferFunction.h>

#include <Host/Lib/SharedImage.h>

namespace Tessaron
{
	TransferFunction::TransferFunction() = default;
	TransferFunction::TransferFunction(TransferFunction const& other) = default;
	TransferFunction& TransferFunction::operator=(TransferFunction const& other) = default;
	TransferFunction::TransferFunction(TransferFunction&& other) noexcept = default;
	TransferFunction& TransferFunction::operator=(TransferFunction&& other) noexcept = default;
	TransferFunction::~TransferFunction() = default;

	void TransferFunction::setLUT(SharedImage* lut)
	{
		// Taking the same table again must not give it a second owner.
		if (lut && lut == m_lut.get())
			return;
		// Any other pointer, null included, releases this object's hold on the previous table.
		m_lut.reset(lut);
	}

	bool TransferFunction::operator==(TransferFunction const& other) const
	{
		// Two functions whose tables were set separately compare unequal even when the tables hold
		// the same data.
		return m_lut == other.m_lut && m_presetName == other.m_presetName;
	}
}
