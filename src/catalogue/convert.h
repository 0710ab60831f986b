// Converters of foreign catalogue formats to share links, and the value
// readers they share. Values come as Boost.JSON values (YAML documents are
// turned into the same shape first). A converter never fails: what it cannot
// convert gives the empty text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/result.h"

namespace sb::catalogue::convert {

using boost::json::value;

// The member `key` of an object, or nothing (also when `v` is nothing).
const value* At(const value* v, std::string_view key);

// Text of a value: texts as they are, numbers in shortest decimal form
// (443.0 gives "443"), booleans as true/false, nothing as "".
std::string str(const value* v);
// An array's items joined with ","; any other value as str.
std::string list(const value* v);
// The value of the first key equal to "host" in any case (first item of an array).
std::string header(const value* headers);
// A boolean true or the text "true".
bool flag(const value* v);

using QueryMap = std::map<std::string, std::string>;  // sorted keys

std::string link(std::string_view scheme, std::string_view user, std::string_view host, std::string_view port,
                 const QueryMap& query, std::string_view name);
std::string ssLink(const std::string& method, const std::string& password, const std::string& server,
                   const std::string& port, const std::string& name, const std::string& plugin);
std::string clashLink(const value& proxy);
std::string singLink(const value& outbound);
std::string xrayLink(const value& outbound, const std::string& remarks);

// The "proxies" list of a Clash-style YAML document as JSON values;
// nothing when the document cannot be read that way.
std::optional<boost::json::array> clashProxies(std::string_view text);

}  // namespace sb::catalogue::convert
