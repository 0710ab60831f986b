#include "wire/links/json_text.h"

#include <boost/json/stream_parser.hpp>

#include "core/format.h"

namespace sb::wire::jsontext {

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = 64;  // deep enough for any real configuration, bounded for hostile ones
  // Names in the wild are not always valid UTF-8; take their bytes as they are.
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  size_t n = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) return Errorf("json: %s at offset %d", ec.message(), n);
  return p.release();
}

const char* TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "text";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace sb::wire::jsontext
