// A path record as JSON for people: the fields that are set, in record
// order, with its kind and rail. Keys are the field names in snake case;
// bytes are hexadecimal except the REALITY key, shown as in links (base64url).
#pragma once

#include <boost/json/object.hpp>

#include "wire/path_spec.h"

namespace sb::wire {

boost::json::object SpecJSON(const PathSpec& spec);

}  // namespace sb::wire
