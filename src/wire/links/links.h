// Share links: one line of text per path (vless://, ss://, tessaron://, ...)
// turned into the path record the wires are built from. Also the two small
// decoders the wires share: the lenient base64 reader and the UUID reader.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "wire/path_spec.h"

namespace sb::wire {

// Parses one share link of any supported kind. On error the record is not
// returned at all, so a half-filled record can never be used by mistake.
Result<PathSpec> ParseURI(std::string_view link);

// Trailing "=" removed, then unpadded URL-safe base64, else unpadded
// standard base64. Line breaks inside are ignored.
Result<std::vector<uint8_t>> decodeB64(std::string_view text);

// A UUID as 16 bytes: 32 hexadecimal digits (hyphens anywhere ignored), or
// for any other non-empty text the name-based UUID derived from it.
Result<std::array<uint8_t, 16>> parseUUID(std::string_view text);

// The version-5 UUID of `name` in the all-zero namespace.
std::array<uint8_t, 16> deriveUUID(std::string_view name);

}  // namespace sb::wire
