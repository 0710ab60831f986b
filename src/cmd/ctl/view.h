// What solbrent-ctl shows a person: pure text from the service's replies,
// no I/O, so that every layout is testable with a table of cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace sb::ctl {

// 1536 → "1.5 KiB"; below 1024 the plain count with "B".
std::string HumanBytes(int64_t n);

// The proving download as one line: a bar of `width` cells, the percentage
// and "read of total" when `total` is above 0; only the count read when the
// size is unknown (-1) or not announced yet (0). Never wider than the bar
// plus 32 characters, also when `read` exceeds `total`.
std::string ProgressLine(int64_t read, int64_t total, int width = 30);

// Reads {"bytes":…,"total":…} (the text inside a progress reply); nothing
// when it is not that shape.
struct Progress {
  int64_t read = 0;
  int64_t total = 0;
};
std::optional<Progress> ParseProgress(const std::string& text);

// One line for a state record ({"state":"proving","attempt":2,...}):
//   loading the catalogue
//   proving a path, attempt 2 (last error: HTTP 503)
//   on: path p1 (tcp), 84 ms to the first byte, 262144 bytes
//   failed: CATALOGUE: the detail
//   off
// Anything that is not an object with a "state" text is shown as its JSON.
std::string StateLine(const boost::json::value& state);

// How `connect` reads a state: still on its way, connected, or ended
// without a connection (failed, or off: someone disconnected).
enum class Phase { Pending, On, Failed };
Phase PhaseOf(const boost::json::value& state);

// The status document (the text inside a status reply) as a table, one row
// per path, the leader marked with "*": id, rail, server, delivery and
// first-byte belief, receipts, tripped signature, and the ends of the
// path's last receipts (newest last, at most `ends` of them). A heading
// line names the catalogue, the network context and the counters. "{}"
// (nothing running) gives "not connected".
std::string StatusTable(const boost::json::value& status, int ends = 4);

// What an import reply shows a person: title, usable paths, the provider's
// details when present, and the exact command that adopts the source
// (left out when `saving`: the client adopts it itself). `ctl` is how the
// user invoked the client ("solbrent-ctl").
std::string ImportSummary(const boost::json::value& reply, const std::string& ctl, bool saving = false);

// The prefs reply as "key: value" lines in a fixed order; the provider text
// is shown as it is.
std::string PrefsText(const boost::json::value& prefs);

// A shell word that reads back as `s` (single quotes, ' escaped).
std::string ShellQuote(const std::string& s);

}  // namespace sb::ctl
