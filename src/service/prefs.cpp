/*
 * Converts preferences to and from JSON and keeps them in the state folder. PrefsJSON writes only
 * the fields that differ from their defaults. PrefsFromJSON reads each key through a Take overload
 * that checks its kind. ReadPrefs and WritePrefs wrap these with file handling, and the writer
 * replaces the file through a flushed temporary.
 */
#include "service/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/format.h"

namespace sb::service {
namespace json = boost::json;

namespace {

// Wraps an errno value with a note of what was being done, as a generic-category error that the
// caller can still unwrap.
Error SysErr(const std::string& what, int code) {
  return Errorf("%s: %w", what, Error::FromCode(std::error_code(code, std::generic_category())));
}

// Reads a key of the expected kind; a key of another kind is an error that
// names it, null or absent leaves the field alone.
Error Take(const json::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("%q is not a text", key);
  out = std::string(v->get_string());
  return {};
}

// Accepts both signed and unsigned JSON integers. An unsigned value above INT64_MAX, a double such
// as 1.5, or a text is an error.
Error Take(const json::object& o, std::string_view key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    return Errorf("%q is not an integer", key);
  }
  return {};
}

Error Take(const json::object& o, std::string_view key, bool& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return Errorf("%q is not true or false", key);
  out = v->get_bool();
  return {};
}

// write may take only part of the data or be interrupted before writing anything, so the loop
// continues until all is written or a real error occurs.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write prefs.json.tmp", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string PrefsJSON(const Prefs& p) {
  json::object o;
  if (!p.Source.empty()) o["source"] = p.Source;
  if (!p.Text.empty()) o["text"] = p.Text;
  if (!p.Title.empty()) o["title"] = p.Title;
  if (p.Paths != 0) o["paths"] = p.Paths;
  if (p.UpdatedMs != 0) o["updatedMs"] = p.UpdatedMs;
  // The provider is embedded as an object, parsed back from its own JSON text.
  if (p.Provider) o["provider"] = json::parse(catalogue::ProviderJSON(*p.Provider));
  if (p.Autostart) o["autostart"] = true;
  if (p.Wanted) o["wanted"] = true;
  if (!p.Direct.empty()) o["direct"] = p.Direct;
  if (!p.Mode.empty()) o["mode"] = p.Mode;
  if (!p.Listen.empty()) o["listen"] = p.Listen;
  if (!p.ProxyUser.empty()) o["proxy_user"] = p.ProxyUser;
  if (!p.ProxyPass.empty()) o["proxy_pass"] = p.ProxyPass;
  return json::serialize(o);
}

Result<Prefs> PrefsFromJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return Errorf("%w", Error::FromCode(ec));
  if (!doc.is_object()) return Error::New("not a JSON object");
  const json::object& o = doc.get_object();
  Prefs p;
  // All Take calls run before the loop, left to right as the braced list guarantees. Every key is
  // therefore read, and the first error in this order is the one reported.
  for (Error e : {Take(o, "source", p.Source), Take(o, "text", p.Text), Take(o, "title", p.Title),
                  Take(o, "paths", p.Paths), Take(o, "updatedMs", p.UpdatedMs), Take(o, "autostart", p.Autostart),
                  Take(o, "wanted", p.Wanted), Take(o, "direct", p.Direct), Take(o, "mode", p.Mode),
                  Take(o, "listen", p.Listen), Take(o, "proxy_user", p.ProxyUser),
                  Take(o, "proxy_pass", p.ProxyPass)}) {
    if (e) return e;
  }
  // The provider goes through its own decoder after a round trip to text, and null is treated like
  // an absent key.
  if (auto* v = o.if_contains("provider"); v && !v->is_null()) {
    if (!v->is_object()) return Error::New("\"provider\" is not an object");
    auto prov = catalogue::ProviderFromJSON(json::serialize(*v));
    if (!prov) return prov.error();
    p.Provider = *prov;
  }
  return p;
}

Prefs ReadPrefs(const std::string& dir, const LogFn& logf) {
  namespace fs = std::filesystem;
  fs::path file = fs::path(dir) / kPrefsFile;
  std::ifstream in(file, std::ios::binary);
  // A missing or unopenable file is not logged and gives empty preferences.
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  auto p = PrefsFromJSON(buf.str());
  if (p) return *p;
  logf("prefs: %v", p.error());
  // Keep what could not be read, so that the next write does not destroy
  // the only copy of the user's settings.
  fs::path bad = fs::path(dir) / kPrefsBadFile;
  std::error_code ec;
  // When the rename fails, the file stays where it is and only the decode error has been logged.
  fs::rename(file, bad, ec);
  if (!ec) logf("prefs: kept the unreadable file as %s", bad.string());
  return {};
}

Error WritePrefs(const std::string& dir, const Prefs& p) {
  std::string data = PrefsJSON(p);
  // An existing folder is used as it is; only a newly created one gets the owner-only mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysErr("mkdir " + dir, errno);
  std::string tmp = dir + "/prefs.json.tmp";
  std::string final = dir + "/" + kPrefsFile;
  // O_TRUNC discards anything an interrupted earlier write left in the temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("open prefs.json.tmp", errno);
  // A file left by an earlier writer keeps its mode through O_CREAT.
  ::fchmod(fd, 0600);
  // The descriptor is closed before any error is returned, so no path leaves it open.
  Error err = WriteAll(fd, data);
  if (!err && ::fsync(fd) != 0) err = SysErr("sync prefs.json.tmp", errno);
  ::close(fd);
  if (err) return err;
  // rename replaces prefs.json in one step, so until then readers see only the old file.
  if (::rename(tmp.c_str(), final.c_str()) != 0) return SysErr("rename prefs.json.tmp", errno);
  // The rename itself must reach the disk before the caller relies on it.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the folder is best effort: a failure to open or sync it is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace sb::service
