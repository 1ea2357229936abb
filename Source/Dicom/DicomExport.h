#pragma once

namespace Tessaron::Dicom
{
	/// Transfer syntax of written datasets. The numbers are persisted (parameter "compression") and
	/// must not change.
	enum class Compression : int
	{
		LittleEndianImplicit = 0,
		LittleEndianExplicit = 1,
		DeflatedLittleEndianExplicit = 2,
		BigEndianExplicit = 3,
		JpegLossy = 4,           ///< JPEG Baseline for 8-bit data, JPEG Extended otherwise
		JpegLossless = 5,        ///< first-order prediction
		JpegLsLossless = 6,
		JpegLsNearLossless = 7,
		Jpeg2000 = 8,
		Jpeg2000Lossless = 9
	};

	/// True for the choices that keep every pixel value (0, 1, 2, 3, 5, 6 and 9); false for the
	/// lossy ones and for numbers outside the list.
	constexpr bool isLosslessCompression(Compression compression)
	{
		switch (compression)
		{
		case Compression::LittleEndianImplicit:
		case Compression::LittleEndianExplicit:
		case Compression::DeflatedLittleEndianExplicit:
		case Compression::BigEndianExplicit:
		case Compression::JpegLossless:
		case Compression::JpegLsLossless:
		case Compression::Jpeg2000Lossless:
			return true;
		default:
			return false;
		}
	}

	/// What the image export is asked to produce.
	enum class ExportFileType : int
	{
		File = 0,     ///< one multi-frame dataset
		Folder = 1,   ///< one dataset per slice
		Any = 2       ///< the first writer the registry offers
	};
}
