// The provider file: a JSON object installed beside the service that names
// the provider's hosts, doors, resolvers and the roots of the service's own
// HTTPS requests.
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "service/doors.h"
#include "wire/links/codec.h"
#include "wire/tls/cert.h"

namespace sb::service {

namespace fs = std::filesystem;
namespace json = boost::json;

// A non-empty environment value wins. Otherwise the file is provider.json beside the executable,
// found through /proc/self/exe. If that link cannot be read, it is a relative "provider.json" in
// the working directory.
std::string ProviderFilePath() {
  if (const char* env = std::getenv("SOLBRENT_PROVIDER_FILE"); env && *env) return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "provider.json";
  return (exe.parent_path() / "provider.json").string();
}

void ApplyDoors(std::string_view config, ProviderSettings& ps) {
  size_t start = 0;
  // Using <= parses the item after the last comma as well; after it, start becomes size + 1 and
  // the loop ends. An empty string yields one empty item, which is skipped.
  while (start <= config.size()) {
    size_t comma = config.find(',', start);
    if (comma == std::string_view::npos) comma = config.size();
    std::string_view item = wire::codec::TrimSpace(config.substr(start, comma - start));
    start = comma + 1;
    // Spaces around '=' stay in the key and the value, so "door = x" matches no key.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    std::string value(item.substr(eq + 1));
    if (key == "door") {
      while (!value.empty() && value.back() == '/') value.pop_back();
      ps.doors.push_back(std::move(value));
    } else if (key == "host") {
      ps.extraHosts.push_back(wire::codec::Lower(value));
    } else if (key == "txt") {
      ps.txtName = std::move(value);
    } else if (key == "key") {
      ps.keyB64 = std::move(value);
    }
  }
}

namespace {

Error FileErr(const std::string& path, const std::string& why) { return Errorf("provider file %s: %s", path, why); }

// A text member, or an error naming it when it is not a text.
Result<std::string> Text(const json::object& o, const char* key, const std::string& path) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return FileErr(path, Errorf("%q is not a text", key).message());
  return std::string(it->value().get_string());
}

// A whole https address with a host.
bool HttpsAddress(std::string_view s) {
  // The prefix is matched ignoring case and something must follow it. Whitespace anywhere refuses
  // the address; nothing else is checked.
  return wire::codec::HasPrefixFold(s, "https://") && s.size() > 8 && s.find_first_of(" \t\r\n") == s.npos;
}

}  // namespace

Result<ProviderSettings> LoadProviderSettings(const std::string& path) {
  ProviderSettings ps;
  std::error_code exists;
  // With an error_code, exists returns false both when the path is absent (no error) and when it
  // cannot be checked (an error, which is reported).
  if (!fs::exists(path, exists)) {
    if (!exists) return ps;  // no provider file: the user's own subscription
    return FileErr(path, exists.message());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileErr(path, "cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(ss.str(), ec);
  if (ec) return FileErr(path, "not JSON: " + ec.message());
  if (!doc.is_object()) return FileErr(path, "not a JSON object");
  const json::object& o = doc.get_object();

  struct Field {
    const char* key;
    std::string* into;
  };
  std::string doors, roots;
  // A present but empty text blanks the hosts, doors or roots, but leaves the default in place for
  // the two probe addresses.
  for (Field f : {Field{"primary_host", &ps.primaryHost}, Field{"secondary_host", &ps.secondaryHost},
                  Field{"doors", &doors}, Field{"extra_roots", &roots}, Field{"probe_download", &ps.probeDownload},
                  Field{"probe_no_content", &ps.probeNoContent}}) {
    if (!o.contains(f.key)) continue;
    auto v = Text(o, f.key, path);
    if (!v) return v.error();
    if (v->empty() && (f.into == &ps.probeDownload || f.into == &ps.probeNoContent)) continue;  // the default
    *f.into = std::move(*v);
  }
  // Checked after the file's values are applied, so the defaults must pass as well.
  for (const char* key : {"probe_download", "probe_no_content"}) {
    const std::string& v = std::string_view(key) == "probe_download" ? ps.probeDownload : ps.probeNoContent;
    if (!HttpsAddress(v)) return FileErr(path, Errorf("%q is not an https address", key).message());
  }
  // Hosts are trimmed and lowercased. A '/', '?', '#', space or tab inside refuses the host; an
  // empty host passes.
  for (std::string* host : {&ps.primaryHost, &ps.secondaryHost}) {
    std::string_view h = wire::codec::TrimSpace(*host);
    if (h.find_first_of("/?# \t") != h.npos) return FileErr(path, Errorf("%q is not a host", *host).message());
    *host = wire::codec::Lower(h);
  }
  ApplyDoors(doors, ps);

  // Absent or null means no resolvers; otherwise every element must be an https address text.
  if (auto it = o.find("resolvers"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return FileErr(path, "\"resolvers\" is not a list");
    for (const json::value& r : it->value().get_array()) {
      if (!r.is_string() || !HttpsAddress(r.get_string()))
        return FileErr(path, "\"resolvers\" holds something other than an https address");
      ps.resolvers.emplace_back(r.get_string());
    }
  }

  // A relative extra_roots path is taken from the provider file's directory; the trust store is
  // the system roots plus that file.
  if (!roots.empty()) {
    fs::path p(roots);
    if (p.is_relative()) p = fs::path(path).parent_path() / p;
    auto store = wire::tls::TrustStore::SystemPlus(p.string());
    if (!store) return FileErr(path, Errorf("extra roots %s: %v", p.string(), store.error()).message());
    ps.roots = *store;
  }
  return ps;
}

}  // namespace sb::service
