// What solbrent-ctl shows a person, from replies of the service's shape.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cmd/ctl/request.h"
#include "cmd/ctl/view.h"

namespace sb::ctl {
namespace {

// boost::json::parse throws on bad input, which fails the test at that point.
boost::json::value J(const char* s) { return boost::json::parse(s); }

// The bar fills width × read / total, rounded down: 1 of 3 at width 3 gives one '#' and 33%. A
// read above the total is capped at 100% and a full bar but still shows the true size; a total of
// 0 or -1 switches to the plain "read" form.
TEST(CtlView, ProgressLine) {
  struct Case {
    int64_t read, total;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {0, 262144, 10, "[..........] 0% 0 B of 256 KiB"},
      {131072, 262144, 10, "[#####.....] 50% 128 KiB of 256 KiB"},
      {262144, 262144, 10, "[##########] 100% 256 KiB of 256 KiB"},
      {300000, 262144, 10, "[##########] 100% 293 KiB of 256 KiB"},  // more than announced: capped bar
      {1, 3, 3, "[#..] 33% 1 B of 3 B"},
      {5 << 20, -1, 10, "5.0 MiB read"},  // no length announced
      {1023, 0, 10, "1023 B read"},       // nothing announced yet
      {-5, 100, 4, "[....] 0% 0 B of 100 B"},
  };
  // The expected line doubles as the trace label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ProgressLine(c.read, c.total, c.width), c.want);
  }
}

// Both "bytes" and "total" are required; a total of -1 is kept as it is.
TEST(CtlView, ParseProgress) {
  auto p = ParseProgress(R"({"bytes":42,"total":-1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->read, 42);
  EXPECT_EQ(p->total, -1);
  EXPECT_FALSE(ParseProgress(R"({"bytes":42})"));
  EXPECT_FALSE(ParseProgress("not json"));
}

// off and failed map to Failed, on to On, and everything else to Pending, including a reply with
// no "state". Such a reply is shown as its own JSON text.
TEST(CtlView, StateLineAndPhase) {
  struct Case {
    const char* state;
    std::string line;
    Phase phase;
  };
  const Case cases[] = {
      {R"({"state":"off"})", "off", Phase::Failed},
      {R"({"state":"loading"})", "loading the catalogue", Phase::Pending},
      {R"({"state":"proving","attempt":1})", "proving a path, attempt 1", Phase::Pending},
      {R"({"state":"proving","attempt":3,"error":"HTTP 503"})", "proving a path, attempt 3 (last error: HTTP 503)",
       Phase::Pending},
      {R"({"state":"on","proof":{"ok":true,"bytes":262144,"ms":90,"first_byte_ms":84,"path":"p1","rail":"tcp"},)"
       R"("since_ms":1700000000000})",
       "on: path p1 (tcp), 84 ms to the first byte, 262144 bytes", Phase::On},
      {R"({"state":"on","proof":{"ok":true,"bytes":0,"ms":9,"first_byte_ms":7},"from_saved":true})",
       "on: path (unknown), 7 ms to the first byte, 0 bytes, from the saved catalogue", Phase::On},
      {R"({"state":"failed","reason":"NO_CATALOGUE"})", "failed: NO_CATALOGUE", Phase::Failed},
      {R"({"state":"failed","reason":"CATALOGUE","detail":"catalogue: HTTP 403: blocked"})",
       "failed: CATALOGUE: catalogue: HTTP 403: blocked", Phase::Failed},
      {R"({"error":"bad request","ok":false})", R"({"error":"bad request","ok":false})", Phase::Pending},
  };
  // The same reply goes through both StateLine and PhaseOf.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(StateLine(J(c.state)), c.line);
    EXPECT_EQ(PhaseOf(J(c.state)), c.phase);
  }
}

// An empty object means "not connected". Columns widen to the longest value, the leader row starts
// with '*', and DELIV rounds 0.875 to 0.88.
TEST(CtlView, StatusTable) {
  struct Case {
    const char* name;
    const char* status;
    std::string want;
  };
  // For path b, its receipts in order are ok ok stall ok eof ok; "LAST ENDS" shows only the final
  // four, "stall ok eof ok". A trip with 1500 ms left shows as "2 s".
  const Case cases[] = {
      {"nothing running", "{}", "not connected\n"},
      {"leader, trip and the last ends per path",
       R"({"version":"0.1.0-dev","ctx":"default","catalogue":"Home","leader":"b","flows":7,"active":1,)"
       R"("paths":[{"id":"a","rail":"tcp","server":"127.0.0.1:8388","leader":false,"deliv_mean":0.5,)"
       R"("fb_mean":0.5,"receipts":0,"tripped":"reset","tripped_left_ms":1500},)"
       R"({"id":"b","rail":"tcp","server":"127.0.0.1:8389","leader":true,"deliv_mean":0.875,"fb_mean":0.9,)"
       R"("receipts":6}],)"
       R"("recent_receipts":[{"path":"b","end":"ok"},{"path":"a","end":"reset"},{"path":"b","end":"ok"},)"
       R"({"path":"b","end":"stall"},{"path":"b","end":"ok"},{"path":"b","end":"eof"},{"path":"b","end":"ok"}]})",
       "catalogue Home, network default, leader b, flows 7, active 1\n"
       "   ID  RAIL  SERVER          DELIV  FB    RECEIPTS  TRIPPED      LAST ENDS\n"
       "   a   tcp   127.0.0.1:8388  0.50   0.50  0         reset (2 s)  reset\n"
       "*  b   tcp   127.0.0.1:8389  0.88   0.90  6         -            stall ok eof ok\n"},
      {"no paths", R"({"catalogue":"","ctx":"x","leader":"","paths":[]})",
       "catalogue (untitled), network x, leader none, flows 0, active 0\n"
       "   ID  RAIL  SERVER  DELIV  FB  RECEIPTS  TRIPPED  LAST ENDS\n"
       "(no paths)\n"},
  };
  // The status text also feeds the trace label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusTable(J(c.status)), c.want);
  }
}

// The last line is a save command built from the given program name and the source.
TEST(CtlView, ImportSummaryGivesTheExactSaveCommand) {
  struct Case {
    const char* reply;
    std::string want;
  };
  // The second source has shell characters, so it is single-quoted, with each inner quote written
  // as '\''. The first needs no quoting.
  const Case cases[] = {
      {R"({"ok":true,"paths":2,"source":"https://h.example/hsub/LUMIT-AB12C-3DE4F","title":"Home"})",
       "catalogue: Home\nusable paths: 2\nsource: https://h.example/hsub/LUMIT-AB12C-3DE4F\n"
       "to adopt it: solbrent-ctl save https://h.example/hsub/LUMIT-AB12C-3DE4F\n"},
      {R"({"ok":true,"paths":0,"provider":{"update_hours":6,"support":"https://s"},"source":"https://a/sub/x?t=1&u='2'","title":""})",
       "catalogue: (untitled)\nusable paths: 0\nprovider:\n  update_hours: 6\n  support: https://s\n"
       "source: https://a/sub/x?t=1&u='2'\n"
       "to adopt it: solbrent-ctl save 'https://a/sub/x?t=1&u='\\''2'\\'''\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ImportSummary(J(c.reply), "solbrent-ctl"), c.want);
    // import --save adopts it itself: no command to copy.
    std::string saving = c.want.substr(0, c.want.find("to adopt it: "));
    // The third argument drops only the command line.
    EXPECT_EQ(ImportSummary(J(c.reply), "solbrent-ctl", true), saving);
  }
}

// Keys print in a fixed order, not the input order, with labels padded to one column. Line breaks
// in "direct" become spaces, and an empty provider shows as "-".
TEST(CtlView, PrefsText) {
  EXPECT_EQ(PrefsText(J(R"({"autostart":true,"direct":"a.ru\nb.ru","listen":"127.0.0.1:1080","mode":"proxy",)"
                        R"("paths":2,"provider":"","proxy_user":"u","source":"https://a/sub/x","title":"Home",)"
                        R"("updatedMs":5})")),
            "source:      https://a/sub/x\n"
            "title:       Home\n"
            "paths:       2\n"
            "updatedMs:   5\n"
            "autostart:   true\n"
            "direct:      a.ru b.ru\n"
            "mode:        proxy\n"
            "listen:      127.0.0.1:1080\n"
            "proxy_user:  u\n"
            "provider:    -\n");
}

// ParseMode returns ModeArgs or an error string. BuildMode writes the keys as op, input, listen,
// user, pass.
TEST(CtlRequest, ModeAndRefresh) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the request, or the parse error
  };
  const Case cases[] = {
      {{"proxy"}, R"({"op":"mode","input":"proxy"})"},
      {{"system"}, R"({"op":"mode","input":"system"})"},
      {{"proxy", "--listen", "127.0.0.1:1090"}, R"({"op":"mode","input":"proxy","listen":"127.0.0.1:1090"})"},
      {{"proxy", "--user", "u", "--pass", "p w"}, R"({"op":"mode","input":"proxy","user":"u","pass":"p w"})"},
      {{"proxy", "--pass", "p"}, "a password needs --user"},
      {{"proxy", "--user", "u", "--pass", "p", "--pass-stdin"}, "--pass and --pass-stdin exclude each other"},
      {{"system", "--listen", "x"}, "mode system takes no options"},
      {{"socks"}, "unknown mode socks (proxy or system)"},
      {{}, "mode needs proxy or system"},
      {{"proxy", "--listen"}, "unexpected --listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = ParseMode(c.args);
    // An error string is compared with want; otherwise the built request is.
    if (auto* why = std::get_if<std::string>(&m)) {
      EXPECT_EQ(*why, c.want);
    } else {
      EXPECT_EQ(BuildMode(std::get<ModeArgs>(m)), c.want);
    }
  }
  // --user without --pass sets passPrompt.
  auto prompt = std::get<ModeArgs>(ParseMode({"proxy", "--user", "u"}));
  EXPECT_TRUE(prompt.passPrompt);
  // --pass-stdin sets passStdin instead of asking for a password.
  auto fromStdin = std::get<ModeArgs>(ParseMode({"proxy", "--user", "u", "--pass-stdin"}));
  EXPECT_TRUE(fromStdin.passStdin);
  EXPECT_FALSE(fromStdin.passPrompt);

  // A bare word becomes {"op": word}. "direct" joins its domains with newlines, and "direct" with
  // no domains builds nothing.
  EXPECT_EQ(BuildRequest({"refresh"}), R"({"op":"refresh"})");
  EXPECT_EQ(BuildRequest({"direct", "a.ru", "b.ru"}), R"({"op":"direct","input":"a.ru\nb.ru"})");
  EXPECT_EQ(BuildRequest({"direct"}), std::nullopt);
  // JSON texts go as typed, also broken ones and arrays: the service answers them.
  EXPECT_EQ(BuildRequest({R"({"op":)"}), R"({"op":)");
  EXPECT_EQ(BuildRequest({"[1,2]"}), "[1,2]");
}

}  // namespace
}  // namespace sb::ctl
