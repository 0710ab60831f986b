// The native catalogue JSON: typed decoding with errors that name the key.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalogue/catalogue.h"

namespace sb::catalogue {

// Fills a catalogue from a decoded JSON document. Keys match without regard
// to case, unknown keys are ignored, null leaves a field as it is.
Error DecodeNative(const boost::json::value& doc, Catalogue& out);

// The catalogue as a native JSON object (what Marshal writes).
boost::json::object NativeJSON(const Catalogue& c);

}  // namespace sb::catalogue
