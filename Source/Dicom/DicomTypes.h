#pragma once

#include <cstdint>
#include <string>

namespace Tessaron::Dicom
{
	/// Photometric Interpretation (0028,0004) as the plug-in understands it. Reading maps a text to
	/// the first of 1, 2, 3, 4, 6, 5 whose defined term it contains (else Other); writing Other
	/// gives "MONOCHROME2" and a number outside 0..6 gives the empty text.
	enum class PhotometricInterpretation : std::int32_t
	{
		Other = 0,         ///< anything else, e.g. "YBR_PARTIAL_420", "YBR_ICT"
		Monochrome1 = 1,   ///< "MONOCHROME1"
		Monochrome2 = 2,   ///< "MONOCHROME2"
		PaletteColor = 3,  ///< "PALETTE COLOR"
		Rgb = 4,           ///< "RGB"
		YbrFull = 5,       ///< "YBR_FULL"
		YbrFull422 = 6     ///< "YBR_FULL_422"
	};

	/// The photometric interpretation whose defined term `text` contains first (see above).
	PhotometricInterpretation photometricInterpretationOf(std::string const& text);
}
