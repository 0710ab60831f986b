/*
 * Tests whether an IP address lies in the built-in tables of inclusive [first, last] pairs. IPv4
 * addresses are compared as 32-bit values and IPv6 addresses by their first 64 bits. IPv4-mapped
 * IPv6 addresses are checked as IPv4. Text literals are parsed with Boost.Asio and then take the
 * byte path.
 */
#include "switchboard/direct/ru_ranges.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>

namespace sb::switchboard {
namespace {

constexpr uint32_t kRuV4[] = {
#include "switchboard/direct/ru_ranges_v4.inc"
};
constexpr uint64_t kRuV6[] = {
#include "switchboard/direct/ru_ranges_v6.inc"
};
static_assert(std::size(kRuV4) % 2 == 0 && std::size(kRuV6) % 2 == 0, "tables hold pairs");

// Binary search that assumes the pairs are sorted ascending and do not overlap. Example with table
// {10,20, 30,40}: key 25 stops at the pair 30..40 and fails because 25 < 30; key 35 succeeds.
template <class T>
bool InRanges(std::span<const T> table, T key) {
  size_t n = table.size() / 2;
  // First pair whose last value is >= key.
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (table[2 * mid + 1] < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < n && key >= table[2 * lo];
}

// Folds bytes most significant first; four bytes fit in the uint32_t the caller casts to.
uint64_t BigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

std::span<const uint32_t> ruRangesV4() { return kRuV4; }
std::span<const uint64_t> ruRangesV6() { return kRuV6; }

bool inRanges(std::span<const uint32_t> table, uint32_t key) { return InRanges(table, key); }
bool inRanges(std::span<const uint64_t> table, uint64_t key) { return InRanges(table, key); }

bool isRuIP(std::span<const uint8_t> addr) {
  // The ::ffff:0:0/96 prefix. Such an address is reduced to its last four bytes and checked
  // against the IPv4 table.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr.size() == 16 && std::equal(addr.begin(), addr.begin() + 12, kMapped)) {
    addr = addr.subspan(12);
  }
  if (addr.size() == 4) return inRanges(ruRangesV4(), static_cast<uint32_t>(BigEndian(addr)));
  // Only the first 8 bytes (the /64 prefix) are looked up. Any size other than 4 or 16 is false.
  if (addr.size() == 16) return inRanges(ruRangesV6(), BigEndian(addr.first(8)));
  return false;
}

bool isRuIP(std::string_view literal) {
  // Empty or overlong text is rejected before a std::string is built; parse errors also give
  // false.
  if (literal.empty() || literal.size() > 64) return false;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(literal), ec);
  if (ec) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return isRuIP(std::span<const uint8_t>(b));
  }
  auto b = a.to_v6().to_bytes();
  return isRuIP(std::span<const uint8_t>(b));
}

}  // namespace sb::switchboard
