// The user's preferences: kept in memory by the session and in prefs.json in
// the state folder. The file is replaced whole (a temporary file, flushed to
// disk, renamed over the old one), so a crash at any moment leaves either the
// old or the new file, both readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/provider.h"
#include "core/log.h"
#include "core/result.h"

namespace sb::service {

// The two ways a run carries the computer's traffic: "system" brings up the
// adapter and the packet engine; "proxy" offers a SOCKS5 listener only.
inline constexpr std::string_view kModeSystem = "system";
inline constexpr std::string_view kModeProxy = "proxy";
inline constexpr const char* kDefaultProxyListen = "127.0.0.1:1080";

// In JSON every key is left out when empty, zero or false, in this order.
struct Prefs {
  std::string Source;                           // "source"
  std::string Text;                             // "text": the saved copy of the catalogue
  std::string Title;                            // "title"
  int64_t Paths = 0;                            // "paths"
  int64_t UpdatedMs = 0;                        // "updatedMs"
  std::optional<catalogue::Provider> Provider;  // "provider" (an object)
  bool Autostart = false;                       // "autostart"
  bool Wanted = false;                          // "wanted"
  std::string Direct;                           // "direct"
  std::string Mode;                             // "mode": "proxy", or empty for the system mode
  std::string Listen;                           // "listen": the proxy listener's address; empty: the default
  std::string ProxyUser;                        // "proxy_user"
  std::string ProxyPass;                        // "proxy_pass": the password's hash (see password.h), never the password

  bool proxyMode() const { return Mode == kModeProxy; }
  std::string listenAddr() const { return Listen.empty() ? kDefaultProxyListen : Listen; }
};

std::string PrefsJSON(const Prefs& p);
Result<Prefs> PrefsFromJSON(std::string_view json);

// The preferences file's name in the state folder, and what an unreadable
// one is kept as.
inline constexpr const char* kPrefsFile = "prefs.json";
inline constexpr const char* kPrefsBadFile = "prefs.json.bad";

// Reads prefs.json from `dir`. A missing or unreadable file gives empty
// preferences without a word; a file that does not decode is logged, kept
// as prefs.json.bad, and gives empty preferences.
Prefs ReadPrefs(const std::string& dir, const LogFn& logf);

// Writes `p` to prefs.json in `dir` (created owner-only when missing):
// prefs.json.tmp (owner read and write), flushed, renamed over prefs.json,
// and the folder flushed. On error the old file is intact.
Error WritePrefs(const std::string& dir, const Prefs& p);

}  // namespace sb::service
