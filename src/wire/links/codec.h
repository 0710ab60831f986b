// Small text codecs shared by the link grammars and the catalogue reader:
// base64 in its four common spellings, hexadecimal, percent-decoding, and
// the host:port split. All pure functions; errors carry the decoder's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text.h"

namespace sb::wire::codec {

enum class B64Alphabet { kStd, kURL };

// Strict base64: with `padded` the input must be whole 4-character groups
// with correct "=" padding; without it no "=" may appear. Carriage returns
// and line feeds are skipped.
Result<std::string> B64Decode(std::string_view in, B64Alphabet alphabet, bool padded);
std::string B64Encode(std::string_view in, B64Alphabet alphabet, bool padded);

// Hexadecimal to bytes, either case.
Result<std::vector<uint8_t>> HexDecode(std::string_view in);
std::string HexEncode(const std::vector<uint8_t>& in);

// Percent-decoding as in URL paths and fragments ("+" stays "+"); nothing
// when an escape is malformed.
std::optional<std::string> PctDecode(std::string_view in);
// Form decoding of one query key or value: "+" is a blank, "%XX" a byte;
// nothing when an escape is malformed.
std::optional<std::string> FormDecode(std::string_view in);

using sb::HasControl;

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;  // as written, possibly empty
};
// Splits "host:port" or "[v6]:port"; the error reads "address X: why".
Result<HostPort> SplitHostPort(std::string_view hostport);

// A decimal port 0..65535 written with digits only.
Result<int> ParsePort(std::string_view text);

std::string_view TrimSpace(std::string_view s);
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
std::string_view TrimRight(std::string_view s, char c);
// A decimal integer of digits only, small enough never to overflow.
std::optional<int> SmallInt(std::string_view s);

}  // namespace sb::wire::codec
