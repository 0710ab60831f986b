/*
 * Implements a printf-style formatter over type-erased Arg values, plus Quote. Format walks fmt
 * once, parsing each directive as flags, width, precision and verb, and consumes arguments in
 * order. Bad directives become inline "%!" markers instead of failing: a missing verb, a missing
 * argument, a verb that does not fit the argument's kind, and leftover arguments listed at the
 * end. The first %w error argument is also handed back through wrapped. Quote writes a
 * double-quoted, escaped copy, using Utf8Len to validate UTF-8 so invalid bytes become \x escapes.
 */
#include "core/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace sb {
namespace fmtdetail {

std::string Demangle(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so std::free releases it. When demangling fails, the raw
  // mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(t.name());
}

std::string FloatText(double f) {
  char buf[64];
  // to_chars with no format argument gives the shortest text that reads back to the same double,
  // so 0.1 becomes "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

namespace {

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Width counts bytes of body. An unset width (-1) always gives fill <= 0. With the zero flag,
// width 5 on "-42" gives "-0042": the zeros go after the sign.
void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  int fill = sp.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
  } else if (sp.minus) {
    out += body;
    out.append(static_cast<size_t>(fill), ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(static_cast<size_t>(fill), '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(static_cast<size_t>(fill), ' ');
    out += body;
  }
}

std::string Hex(std::string_view bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string s;
  s.reserve(bytes.size() * 2);
  // Each byte becomes two digits, high nibble first, so byte 0x3a gives "3a".
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string Bad(char verb, const Arg& a) {
  // The marker names the verb, the demangled type and the argument's text, for example
  // %!d(<type>=abc).
  return std::string("%!") + verb + "(" + Demangle(*a.type) + "=" + a.text + ")";
}

}  // namespace

std::string Format(std::string_view fmt, std::span<const Arg> args, Error* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' at the end emits %!(NOVERB) and stops formatting.
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // Width starts at -1 to mean unset, and the first digit resets it to 0. In "%05d" the '0' is
      // taken as a flag, and 5 is the width.
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, so "%.s" prints nothing for its argument.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // Flags and width before it are ignored, and no argument is consumed.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The marker is written and scanning goes on, so later literal text is still copied.
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    using K = Arg::Kind;
    switch (verb) {
      case 'v':
      case 's':
      case 'w': {
        if (verb == 'w') {
          if (a.kind != K::kError) {
            out += Bad('w', a);
            break;
          }
          // Only the first %w error is stored. Later %w arguments print like %v.
          if (wrapped && !*wrapped) *wrapped = a.err;
        }
        std::string body = a.text;
        // "%.2s" of "hello" gives "he": precision cuts %s by bytes.
        if (verb == 's' && sp.prec >= 0 && static_cast<size_t>(sp.prec) < body.size()) body.resize(sp.prec);
        // A float with precision uses %g, so "%.3v" of 3.14159 gives "3.14".
        if (a.kind == K::kFloat && sp.prec >= 0) {
          char buf[64];
          snprintf(buf, sizeof buf, "%.*g", sp.prec, a.f);
          body = buf;
        }
        Pad(out, body, sp, a.kind == K::kInt || a.kind == K::kUint || a.kind == K::kFloat);
        break;
      }
      case 'q':
        if (a.kind == K::kInt || a.kind == K::kUint) {
          out += Bad('q', a);
        } else {
          Pad(out, Quote(a.text), sp, false);
        }
        break;
      case 'd': {
        std::string body;
        if (a.kind == K::kInt) {
          body = std::to_string(a.i);
          if (a.i >= 0 && sp.plus) body.insert(body.begin(), '+');
        } else if (a.kind == K::kUint) {
          body = std::to_string(a.u);
          if (sp.plus) body.insert(body.begin(), '+');
        } else if (a.numbered) {
          body = std::to_string(a.i);  // an enum with a text form prints its number
        } else {
          out += Bad('d', a);
          break;
        }
        Pad(out, body, sp, true);
        break;
      }
      case 'x':
      case 'X': {
        std::string body;
        if (a.kind == K::kInt || a.kind == K::kUint) {
          char buf[32];
          // A negative int is printed as its magnitude with a leading '-', so -255 with "%#x"
          // gives "-0xff".
          uint64_t u = a.kind == K::kInt ? static_cast<uint64_t>(a.i < 0 ? -a.i : a.i) : a.u;
          snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(u));
          body = (a.kind == K::kInt && a.i < 0 ? "-" : "") + std::string(sp.sharp ? (verb == 'x' ? "0x" : "0X") : "") + buf;
        } else if (a.kind == K::kText || a.kind == K::kOther || a.kind == K::kError) {
          // Text, other and error kinds print their text as hex bytes.
          body = Hex(a.text, verb == 'X');
        } else {
          out += Bad(verb, a);
          break;
        }
        Pad(out, body, sp, true);
        break;
      }
      case 'f':
      case 'g':
      case 'e': {
        double f;
        if (a.kind == K::kFloat) f = a.f;
        else if (a.kind == K::kInt) f = static_cast<double>(a.i);
        else if (a.kind == K::kUint) f = static_cast<double>(a.u);
        else {
          out += Bad(verb, a);
          break;
        }
        char pat[8] = {'%', '.', '*', verb, 0};
        char buf[512];
        // With no precision, f and e use 6 digits. For g, the snprintf result is replaced below by
        // FloatText's shortest form.
        snprintf(buf, sizeof buf, pat, sp.prec < 0 ? (verb == 'g' ? -1 : 6) : sp.prec, f);
        std::string body = (verb == 'g' && sp.prec < 0) ? FloatText(f) : std::string(buf);
        // The plus flag adds '+' only to non-negative values.
        if (sp.plus && f >= 0) body.insert(body.begin(), '+');
        Pad(out, body, sp, true);
        break;
      }
      case 't':
        if (a.kind == K::kBool) Pad(out, a.text, sp, false);
        else out += Bad('t', a);
        break;
      case 'T':
        // %T still consumes an argument, and prints <nil> when the argument has no type.
        Pad(out, a.type ? Demangle(*a.type) : std::string("<nil>"), sp, false);
        break;
      default:
        // Unknown verbs get the same marker as a kind mismatch.
        out += std::string("%!") + verb + "(" + Demangle(*a.type) + "=" + a.text + ")";
    }
  }
  // Unused arguments are listed after the text as "%!(EXTRA type=text, ...)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Demangle(*args[k].type) + "=" + args[k].text;
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail

namespace {
// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = s[i];
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and surrogates are rejected. For example, bytes C0 80
  // decode to 0 in two bytes and count as invalid.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}
}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    // Only the first bad byte is escaped. Scanning resumes at the next byte, so a valid sequence
    // right after it is still printed as text.
    if (n == 0) {
      unsigned char b = s[i];
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Other ASCII controls and DEL are written as \xNN, so byte 0x01 gives \x01.
          if (cp < 0x20 || cp == 0x7f) {
            out += "\\x";
            out += hex[cp >> 4];
            out += hex[cp & 15];
          } else {
            out += c;
          }
      }
    } else if (cp >= 0x80 && cp < 0xA0) {  // C1 controls are not printable
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      // Every other valid multibyte sequence is copied unchanged.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace sb
