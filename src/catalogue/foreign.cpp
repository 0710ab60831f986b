// Recognising foreign catalogue formats and collecting their links.
#include <boost/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/convert.h"
#include "wire/links/json_text.h"

namespace sb::catalogue {
namespace {

namespace json = boost::json;
using namespace convert;

// Joins links one per line; an empty link (an entry the converter could not turn into a link) adds
// nothing, so no blank lines appear.
void Add(std::string& out, const std::string& link) {
  if (link.empty()) return;
  if (!out.empty()) out += '\n';
  out += link;
}

// JSON client configurations and Shadowsocks server lists. Nothing when the
// text is not one of them (or is the native format).
std::optional<std::string> foreignJSON(std::string_view text) {
  auto doc = wire::jsontext::Parse(text);
  if (!doc) return std::nullopt;
  std::vector<const json::value*> elements;
  if (doc->is_array()) {
    for (const auto& v : doc->get_array()) elements.push_back(&v);
  } else {
    elements.push_back(&*doc);
  }
  std::string links;
  bool recognised = false;
  for (const json::value* el : elements) {
    if (!el->is_object()) continue;
    // An object with "paths" is the native format, so the whole text is left to the native reader
    // even if other elements look foreign.
    if (At(el, "paths")) return std::nullopt;
    const json::value* servers = At(el, "servers");
    if (servers && servers->is_array()) {
      recognised = true;
      for (const auto& s : servers->get_array()) {
        if (!s.is_object()) continue;
        std::string name = str(At(&s, "remarks"));
        if (name.empty()) name = str(At(&s, "id"));
        Add(links, ssLink(str(At(&s, "method")), str(At(&s, "password")), str(At(&s, "server")),
                          str(At(&s, "server_port")), name, str(At(&s, "plugin"))));
      }
    }
    const json::value* outbounds = At(el, "outbounds");
    if (outbounds && outbounds->is_array()) {
      recognised = true;
      std::string remarks = str(At(el, "remarks"));
      for (const auto& o : outbounds->get_array()) {
        if (!o.is_object()) continue;
        // An outbound with "protocol" is read in one configuration style (xrayLink), and one
        // without it in the other (singLink).
        Add(links, At(&o, "protocol") ? xrayLink(o, remarks) : singLink(o));
      }
    }
  }
  // Once recognised, the result may be an empty string when no server or outbound produced a link;
  // the link-list reader then finds no paths.
  if (!recognised) return std::nullopt;
  return links;
}

// True when some line starts with "proxies:" at its very first column; trailing blanks and a CR
// are ignored but leading ones are not, so an indented key does not count.
bool HasProxiesLine(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("proxies:")) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> foreign(std::string_view text) {
  if (text.starts_with("{") || text.starts_with("[")) {
    if (auto links = foreignJSON(text)) return links;
  }
  if (HasProxiesLine(text)) {
    auto proxies = clashProxies(text);
    // Text with a proxies line that does not parse is not treated as foreign at all.
    if (!proxies) return std::nullopt;
    std::string links;
    for (const auto& p : *proxies) Add(links, clashLink(p));
    return links;
  }
  return std::nullopt;
}

}  // namespace sb::catalogue
