// printf-style formatting with the verbs the whole system uses:
//   %v  a value in its natural text form (an Error by its message)
//   %s  a text            %q  a double-quoted text with escapes
//   %d  a decimal integer %x / %X  hexadecimal (integers, or the bytes of a text)
//   %f / %g  a number     %t  a boolean          %T  the name of the value's type
//   %w  like %v for an Error; Errorf also keeps it as the wrapped cause
//   %%  a percent sign
// Flags '-', '0', '+', ' ', width and precision work as in printf.
// A type can take part by offering `std::string String() const` or a free
// function `ToString(const T&)` found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/error.h"

namespace sb {

namespace fmtdetail {

struct Arg {
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // natural form
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  Error err;
  const std::type_info* type = nullptr;
  bool numbered = false;  // an enum with a text form: %d prints `i`
};

std::string Demangle(const std::type_info& t);
std::string FloatText(double f);

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.type = &typeid(v);
  if constexpr (std::is_same_v<T, Error>) {
    a.kind = Arg::Kind::kError;
    a.err = v;
    a.text = v ? v.message() : std::string("<nil>");
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.text = v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T> && (HasToString<T>)) {
    a.kind = Arg::Kind::kOther;
    a.text = ToString(v);
    a.i = static_cast<int64_t>(v);
    a.numbered = true;
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.text = std::to_string(a.i);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
    a.text = std::to_string(a.i);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
    a.text = std::to_string(a.u);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string(std::string_view(v));
  } else if constexpr (HasString<T>) {
    a.text = v.String();
  } else if constexpr (HasToString<T>) {
    a.text = ToString(v);
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    a.text = v.message();
  } else if constexpr (std::is_pointer_v<T>) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", static_cast<const void*>(v));
    a.text = buf;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: add String() or ToString()");
  }
  if (a.kind == Arg::Kind::kFloat) a.text = FloatText(a.f);
  return a;
}

std::string Format(std::string_view fmt, std::span<const Arg> args, Error* wrapped);

}  // namespace fmtdetail

// Quote a text the way %q does.
std::string Quote(std::string_view s);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  return fmtdetail::Format(fmt, std::span<const fmtdetail::Arg>(list, sizeof...(A)), nullptr);
}

// An error whose message is the formatted text; the argument formatted with
// %w becomes its cause, so `is` still finds it.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  Error cause;
  std::string msg = fmtdetail::Format(fmt, std::span<const fmtdetail::Arg>(list, sizeof...(A)), &cause);
  return cause ? Error::Wrapped(std::move(msg), std::move(cause)) : Error::New(std::move(msg));
}

}  // namespace sb
