// The catalogue: the provider's list of paths with their labels, read from
// our own JSON format or from the shapes other clients' subscriptions use
// (link lists, base64, Clash-style YAML, sing-box- and Xray-style JSON,
// Shadowsocks server lists).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "wire/path_spec.h"

namespace sb::catalogue {

// Starting belief of the brain about a path: Beta(A, B).
struct Prior {
  double A = 0;  // "a"
  double B = 0;  // "b"
  bool operator==(const Prior&) const = default;
};

// Labels of one path; in JSON every key is left out when empty, zero or false.
struct Labels {
  std::string Rail;         // "rail"
  std::string Net;          // "net"
  bool White = false;       // "white"
  std::string Exit;         // "exit"
  std::string Group;        // "group"
  int64_t BudgetBytes = 0;  // "budget_bytes"
  bool UDP = false;         // "udp"
  std::string Door;         // "door"
  bool operator==(const Labels&) const = default;
};

struct Entry {
  std::string ID;                     // "id"
  std::string URI;                    // "uri": the share link
  sb::catalogue::Labels Labels;       // "labels"
  sb::wire::PathSpec Spec;            // parsed from URI, never in JSON
};

struct Catalogue {
  int64_t V = 0;                      // "v": 1 for catalogues built from link lists
  std::string Title;                  // "title"
  std::string Fingerprint;            // "fingerprint"
  std::vector<Entry> Paths;           // "paths"
  std::vector<std::string> ProbeURLs; // "probe_urls"
  std::map<std::string, std::map<std::string, Prior>> Priors;  // "priors"
  std::string FeedbackURL;            // "feedback_url"
  int64_t RefreshSec = 0;             // "refresh_sec"
  std::vector<std::string> ControlProbes;  // "control_probes", left out when empty
  std::string Source;                 // where it came from; not in JSON
};

// The document held no path this client can use.
extern const Error kNoSupportedPaths;  // "catalogue: no supported paths"

// Reads a catalogue document of any supported shape.
Result<Catalogue> Parse(std::string_view bytes);

// The converters of foreign formats: the link list they produce (possibly
// empty), or nothing when the text is not a foreign format.
std::optional<std::string> foreign(std::string_view text);

// The catalogue in the native JSON format (compact, keys in record order).
std::string Marshal(const Catalogue& c);

}  // namespace sb::catalogue
