// Clash-style YAML read with yaml-cpp and turned into JSON values, typed the
// way YAML's core schema types plain scalars (443 is a number, true a
// boolean), so that the converters see one value model.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>

#include <boost/json.hpp>

#include "catalogue/convert.h"

namespace sb::catalogue::convert {
namespace {

namespace json = boost::json;

// Aliases let a small document name one node many times; expanding them
// without a bound would take unbounded memory.
constexpr size_t kNodeBudget = 200000;
// Nodes nested deeper than 64 levels make the conversion fail, so recursion depth stays bounded
// along with the total node count.
constexpr int kMaxDepth = 64;

// True when s is non-empty and every character is a decimal digit, only 0 to 7 with oct, or also a
// to f in either case with hex; so "0x" alone is not a hexadecimal number.
bool IsDigits(std::string_view s, bool hex, bool oct) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= (oct ? '7' : '9')) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// Checks decimal float syntax over the whole text: an optional sign, digits, an optional fraction
// and an optional exponent that needs at least one digit. So "1.", ".5" and "2e3" pass, while ".",
// "1e" and "1.2.3" do not.
bool IsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  bool intDigits = i > intStart;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t fracStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fracDigits = i > fracStart;
  }
  if (!intDigits && !fracDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == expStart) return false;
  }
  return i == s.size();
}

// Types a plain scalar by trying null and boolean spellings, then signed decimal, 0x hexadecimal
// and 0o octal integers, then floats and infinities, and otherwise keeping text. For example
// "-0o17" gives -15, "0x1F" gives 31 and "1.2.3" stays a string.
json::value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  bool neg = false;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x") && IsDigits(digits.substr(2), true, false)) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o") && IsDigits(digits.substr(2), false, true)) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!IsDigits(digits, false, false)) {
    base = 0;
  }
  if (base != 0) {
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // Values up to INT64_MAX become int64, larger positive ones become uint64 and negative ones
    // become int64. A decimal that still does not fit, such as a 21-digit number, falls back to a
    // double, while a hexadecimal or octal one stays text.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
      if (!neg && u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      if (!neg) return u;
      if (u <= static_cast<uint64_t>(INT64_MAX)) return -static_cast<int64_t>(u);
    }
    if (base == 10) return std::strtod(s.c_str(), nullptr);
    return json::string(s);
  }
  if (IsFloat(v)) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return HUGE_VAL;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  return json::string(s);
}

bool ToJSON(const YAML::Node& n, json::value& out, size_t& budget, int depth) {
  // The budget is shared across the whole proxies list and is spent once per node visited, so an
  // alias used many times is charged on every expansion.
  if (budget == 0 || depth > kMaxDepth) return false;
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = nullptr;
      return true;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a plain scalar "?" and a quoted one "!".
      out = n.Tag() == "?" ? PlainScalar(n.Scalar()) : json::value(json::string(n.Scalar()));
      return true;
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& item : n) {
        json::value v;
        if (!ToJSON(item, v, budget, depth + 1)) return false;
        a.push_back(std::move(v));
      }
      out = std::move(a);
      return true;
    }
    case YAML::NodeType::Map: {
      json::object o;
      for (const auto& kv : n) {
        // A non-scalar key fails the whole conversion; a repeated key keeps the value seen last.
        if (!kv.first.IsScalar()) return false;
        json::value v;
        if (!ToJSON(kv.second, v, budget, depth + 1)) return false;
        o[kv.first.Scalar()] = std::move(v);
      }
      out = std::move(o);
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<json::array> clashProxies(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return std::nullopt;
    YAML::Node proxies = root["proxies"];
    json::array out;
    // A mapping with no proxies, or a null one, is still this format and gives an empty list.
    // Proxies of any other shape, or an item that is neither a mapping nor null, rejects the text.
    if (!proxies || proxies.IsNull()) return out;
    if (!proxies.IsSequence()) return std::nullopt;
    size_t budget = kNodeBudget;
    for (const auto& item : proxies) {
      if (!item.IsMap() && !item.IsNull()) return std::nullopt;
      json::value v;
      if (!ToJSON(item, v, budget, 0)) return std::nullopt;
      out.push_back(std::move(v));
    }
    return out;
  } catch (const std::exception&) {
    // yaml-cpp reports malformed documents by throwing; here that only
    // means the text is not this format.
    return std::nullopt;
  }
}

}  // namespace sb::catalogue::convert
