/*
 * Keeps header fields as an ordered vector of name–value pairs and finds them by ASCII
 * case-insensitive name. add appends. set, remove and the lookups scan the whole vector with
 * EqualFold, so duplicates are allowed and the first match is the one that counts.
 */
#include "wire/browser/headers.h"

#include <algorithm>

namespace sb::wire::browser {

// Only A–Z are folded; bytes 128 and above must match exactly, and strings of different lengths
// never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The first match takes the new value but keeps its own spelling of the name; later matches are
// removed. For [A:1, b:2, a:3], set("a", "x") leaves [A:x, b:2]. With no match, the field is
// appended at the end.
void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// An absent field and a field with an empty value both return an empty string.
std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

}  // namespace sb::wire::browser
