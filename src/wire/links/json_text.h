// JSON text to a Boost.JSON value, with errors as values that say where the
// text went wrong. Shared by the link grammars and the catalogue reader.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "core/result.h"

namespace sb::wire::jsontext {

// The whole text must be one JSON value (blanks around it allowed).
Result<boost::json::value> Parse(std::string_view text);

// Name of a JSON value's type for error messages: "text", "number", ...
const char* TypeName(const boost::json::value& v);

}  // namespace sb::wire::jsontext
