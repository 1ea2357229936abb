#pragma once
// DICOM streams written byte by byte in explicit VR little endian, for tests of what a parser or a
// walk over the bytes makes of input no writer would produce.
#include <cstdint>
#include <string>

namespace Tessaron::TestSupport::Bytes {

inline std::string uint16(std::uint16_t value) { return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}; }
inline std::string uint32(std::uint32_t value)
{
    return uint16(static_cast<std::uint16_t>(value & 0xffff)) + uint16(static_cast<std::uint16_t>(value >> 16));
}
inline std::string tag(std::uint16_t group, std::uint16_t element) { return uint16(group) + uint16(element); }

// An attribute with a 4-byte length (OB, SQ, UN, UT ...): `length` as given, whatever `value` holds.
inline std::string longAttribute(std::uint16_t group, std::uint16_t element, char const* vr, std::uint32_t length,
                                 std::string const& value = {})
{
    return tag(group, element) + vr + std::string(2, '\0') + uint32(length) + value;
}
// An attribute with a 2-byte length, that of `value`.
inline std::string shortAttribute(std::uint16_t group, std::uint16_t element, char const* vr, std::string const& value)
{
    return tag(group, element) + vr + uint16(static_cast<std::uint16_t>(value.size())) + value;
}

} // namespace Tessaron::TestSupport::Bytes
