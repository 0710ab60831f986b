// The service session over fake hooks: every request's reply, the import
// and save handshake, the run's states, proving back-off, the saved copy,
// refreshes and swaps, and the proxy mode's listener with its login.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fstream>

#include "catalogue/catalogue.h"
#include "core/format.h"
#include "core/pipe.h"
#include "core/socket_conn.h"
#include "service/prefs.h"
#include "service/prove.h"
#include "session_fixture.h"

namespace sb::service::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kSrc = "https://sub.example/sub/abc";

class Commands : public SessionFixture {};

// Bad JSON, a non-object, or a field of the wrong type gives "bad request". A missing, empty or
// differently cased op gives "unknown op". Unknown extra fields are ignored.
TEST_F(Commands, RepliesWhileOff) {
  Start();
  struct Case {
    std::string line, reply;
  };
  const Case cases[] = {
      {"not json", R"({"error":"bad request","ok":false})"},
      {"[1,2]", R"({"error":"bad request","ok":false})"},
      {R"({"op":5})", R"({"error":"bad request","ok":false})"},
      {R"({"op":"autostart","on":"yes"})", R"({"error":"bad request","ok":false})"},
      {R"({"op":"Connect"})", R"({"error":"unknown op","ok":false})"},
      {R"({})", R"({"error":"unknown op","ok":false})"},
      {R"({"op":""})", R"({"error":"unknown op","ok":false})"},
      {R"({"op":"version","extra":[1]})", R"({"text":"1.0.29"})"},
      {R"({"op":"state"})", R"({"state":"off"})"},
      {R"({"op":"status"})", R"({"text":"{}"})"},
      {R"({"op":"progress"})", R"({"text":"{\"bytes\":0,\"total\":0}"})"},
      {R"({"op":"prefs"})",
       R"({"autostart":false,"direct":"","listen":"127.0.0.1:1080","mode":"system","paths":0,"provider":"","proxy_user":"","source":"","title":"","updatedMs":0})"},
      {R"({"op":"save","source":"x"})", R"({"ok":false})"},
      {R"({"op":"direct","input":""})", R"({"names":[],"ok":true})"},
      {R"({"op":"direct","input":"Example.COM, *.b.example;c.example"})",
       R"({"names":["example.com","b.example","c.example"],"ok":true})"},
      {R"({"op":"refresh"})", R"({"error":"not connected","ok":false})"},
      {R"({"op":"mode","input":"tunnel"})", R"({"error":"mode: unknown mode \"tunnel\"","ok":false})"},
      {R"({"op":"mode","input":""})", R"({"error":"mode: unknown mode \"\"","ok":false})"},
      {R"({"op":"mode","input":"proxy","listen":"localhost:1080"})",
       R"({"error":"mode: bad listen address \"localhost:1080\"","ok":false})"},
      {R"({"op":"mode","input":"proxy","listen":"127.0.0.1:99999"})",
       R"({"error":"mode: bad listen address \"127.0.0.1:99999\"","ok":false})"},
      {R"({"op":"mode","input":"proxy","listen":"::1:1080"})",
       R"({"error":"mode: bad listen address \"::1:1080\"","ok":false})"},
      {R"({"op":"mode","input":"proxy","user":"u"})", R"({"error":"mode: a user needs a password","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.line), c.reply) << c.line;
}

// Each refusal's message becomes the reply's error text; messages that are not valid UTF-8 must
// turn into the fixed encoding reply, while valid multi-byte text passes through unescaped.
TEST_F(Commands, RepliesThatAreNotUtf8BecomeTheEncodingReply) {
  Refuse("https://sub.example/sub/a", "catalogue: bad \xff byte");
  Refuse("https://sub.example/sub/b", "catalogue: caf\xc3\xa9 \xf0\x9f\x98\x80");
  Refuse("https://sub.example/sub/c", "catalogue: overlong \xc0\xaf");
  Refuse("https://sub.example/sub/d", "catalogue: cut \xe2\x82");
  Start();
  const std::string kEncoding = R"({"ok":false,"error":"encoding"})";
  EXPECT_EQ(Ask(R"({"op":"import","input":"https://sub.example/sub/a"})"), kEncoding);
  EXPECT_EQ(Ask(R"({"op":"import","input":"https://sub.example/sub/b"})"),
            "{\"error\":\"catalogue: caf\xc3\xa9 \xf0\x9f\x98\x80\",\"ok\":false}");
  EXPECT_EQ(Ask(R"({"op":"import","input":"https://sub.example/sub/c"})"), kEncoding);
  EXPECT_EQ(Ask(R"({"op":"import","input":"https://sub.example/sub/d"})"), kEncoding);
}

// Prefs set by requests must persist to prefs.json and survive a restart of the session over the
// same folder.
TEST_F(Commands, AutostartDirectAndModeAreKept) {
  Start();
  EXPECT_EQ(Ask(R"({"op":"autostart","on":true})"), R"({"ok":true})");
  EXPECT_TRUE(s->CurrentPrefs().Autostart);
  EXPECT_EQ(Ask(R"({"op":"autostart"})"), R"({"ok":true})");  // "on" missing: false
  EXPECT_FALSE(s->CurrentPrefs().Autostart);
  EXPECT_EQ(Ask(R"({"op":"direct","input":"a.example"})"), R"({"names":["a.example"],"ok":true})");
  EXPECT_EQ(Ask(R"({"op":"mode","input":"proxy","listen":"[::1]:1081","user":"me","pass":"pw one"})"),
            R"({"ok":true})");
  // The prefs reply shows proxy_user but no password field.
  EXPECT_EQ(Ask(R"({"op":"prefs"})"),
            R"({"autostart":false,"direct":"a.example","listen":"[::1]:1081","mode":"proxy","paths":0,"provider":"","proxy_user":"me","source":"","title":"","updatedMs":0})");
  // The file holds the hash, never the password; a new session reads it all back.
  std::ifstream f(dir.path() + "/prefs.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text.find("pw one"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("proxy_pass":"pbkdf2-sha256$)"), std::string::npos) << text;
  s->Close(false);
  // Restart over the same folder; the new session's prefs come from the file just checked.
  Start();
  Prefs p = s->CurrentPrefs();
  EXPECT_EQ(p.Mode, "proxy");
  EXPECT_EQ(p.Listen, "[::1]:1081");
  EXPECT_EQ(p.ProxyUser, "me");
  EXPECT_EQ(p.Direct, "a.example");
  // Back to the system mode: the proxy settings go with it.
  EXPECT_EQ(Ask(R"({"op":"mode","input":"system"})"), R"({"ok":true})");
  p = s->CurrentPrefs();
  // The system mode is stored as an empty Mode.
  EXPECT_EQ(p.Mode, "");
  EXPECT_EQ(p.ProxyPass, "");
}

// An import fetches and reports the catalogue without adopting it; a save with the exact same
// source adopts the pending result without fetching again, and stamps updatedMs from `now`.
TEST_F(Commands, ImportThenSave) {
  catalogue::Provider prov;
  prov.Title = "Acct";
  prov.UpdateHours = 6;
  Answer(kSrc, CatalogueDoc({{"a", 1}, {"b", 2}}, {}, "My list"), prov);
  Refuse("https://sub.example/sub/bad", "catalogue: HTTP 500");
  Start();
  EXPECT_EQ(Ask(R"({"op":"import","input":"https://sub.example/sub/bad"})"),
            R"({"error":"catalogue: HTTP 500","ok":false})");
  std::string reply = Ask(R"({"op":"import","input":")" + kSrc + R"("})");
  EXPECT_EQ(reply, R"({"ok":true,"paths":2,"provider":{"title":"Acct","update_hours":6},"source":")" + kSrc +
                       R"(","title":"My list"})");
  // Nothing adopted yet; a source that differs in one character is refused.
  EXPECT_EQ(s->CurrentPrefs().Source, "");
  EXPECT_EQ(Ask(R"({"op":"save","source":")" + kSrc + R"(/"})"), R"({"ok":false})");
  // The save takes this instant, so updatedMs below reads 1700000123456.
  now = 1'700'000'123'456;
  EXPECT_EQ(Ask(R"({"op":"save","source":")" + kSrc + R"("})"), R"({"ok":true})");
  EXPECT_EQ(Ask(R"({"op":"save","source":")" + kSrc + R"("})"), R"({"ok":false})");  // the slot is empty
  EXPECT_EQ(Ask(R"({"op":"prefs"})"),
            R"({"autostart":false,"direct":"","listen":"127.0.0.1:1080","mode":"system","paths":2,"provider":"{\"title\":\"Acct\",\"update_hours\":6}","proxy_user":"","source":")" +
                kSrc + R"(","title":"My list","updatedMs":1700000123456})");
  Prefs p = s->CurrentPrefs();
  EXPECT_EQ(p.Text, CatalogueDoc({{"a", 1}, {"b", 2}}, {}, "My list"));
  // Saving fetched nothing again.
  std::lock_guard lk(mu);
  // Two fetches: the refused import and the good one.
  EXPECT_EQ(std::count(events.begin(), events.end(), "fetch"), 2);
}

class Run : public SessionFixture {
 protected:
  // A saved source whose catalogue the fake fetch answers.
  void Adopt(const std::string& body, std::optional<catalogue::Provider> prov = std::nullopt) {
    Answer(kSrc, body, prov);
    Ask(R"({"op":"import","input":")" + kSrc + R"("})");
    ASSERT_EQ(Ask(R"({"op":"save","source":")" + kSrc + R"("})"), R"({"ok":true})");
  }
  // Counts all events since the fixture began, imports' fetches included.
  bool WaitEvents(size_t n) {
    return WaitFor([&] {
      std::lock_guard lk(mu);
      return events.size() >= n;
    });
  }
};

// With no saved source, connect is still accepted; the run then fails and clears the wish to be
// connected.
TEST_F(Run, NoSourceFailsWithNoCatalogue) {
  Start();
  EXPECT_EQ(Ask(R"({"op":"connect"})"), R"({"ok":true})");
  WaitState(R"({"state":"failed","reason":"NO_CATALOGUE"})");
  EXPECT_FALSE(s->CurrentPrefs().Wanted);
  EXPECT_TRUE(log.has("failed: NO_CATALOGUE"));
}

TEST_F(Run, UnreachableCatalogueWithoutSavedCopyFails) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  {
    // The saved copy is gone; only the source is known.
    Prefs p = s->CurrentPrefs();
    p.Text.clear();
    // WritePrefs returns an Error, which is false on success; the restart makes the session read
    // the stripped file.
    ASSERT_FALSE(WritePrefs(dir.path(), p));
    s->Close(false);
    Start();
  }
  Refuse(kSrc, "catalogue: HTTP 502");
  Ask(R"({"op":"connect"})");
  WaitState(R"({"state":"failed","reason":"CATALOGUE","detail":"catalogue: HTTP 502"})");
  EXPECT_FALSE(s->CurrentPrefs().Wanted);
}

// A refused fetch at connect falls back to the saved catalogue. The refresh timer is then 5
// minutes, and after a good refresh it follows the provider's hours.
TEST_F(Run, SavedCopyIsUsedUntilARefreshSucceeds) {
  catalogue::Provider prov;
  prov.UpdateHours = 100;
  Start();
  Adopt(CatalogueDoc({{"a", 1}}), prov);
  Refuse(kSrc, "catalogue: HTTP 503");
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  State st = s->CurrentState();
  EXPECT_TRUE(st.FromSaved);
  ASSERT_TRUE(st.Proof_);
  EXPECT_EQ(st.Proof_->Path, "a");
  EXPECT_TRUE(log.has("catalogue: catalogue: HTTP 503; using the saved copy"));
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 1; }));
  EXPECT_EQ(afters[0], minutes(5));

  // The next refresh works: "from_saved" goes, the paths are the same.
  Answer(kSrc, CatalogueDoc({{"a", 1}}), prov);
  auto before = s->currentSwitchboard();
  // Moves the clock past the 5 minutes before the retry timer fires.
  now += 5 * 60 * 1000;
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 2; }));
  EXPECT_FALSE(s->CurrentState().FromSaved);
  EXPECT_EQ(s->CurrentState().Name, "on");
  EXPECT_TRUE(log.has("catalogue refresh: changed=false paths=1 err=<nil>"));
  // The same paths keep the running switchboard.
  EXPECT_EQ(s->currentSwitchboard(), before);
  EXPECT_EQ(afters[1], hours(12));  // 100 h clamped
}

// Worked cases: 0 hours or no provider gives 1 h, 1 gives 1 h, 6 gives 6 h, and 100 is capped at
// 12 h. A single session is reused: each case adopts again, connects, and disconnects.
TEST_F(Run, RefreshIntervalFollowsTheProvider) {
  struct Case {
    int64_t hours;
    bool withProvider;
    Duration want;
  };
  const Case cases[] = {{0, true, hours(1)}, {0, false, hours(1)}, {1, true, hours(1)}, {6, true, hours(6)},
                        {100, true, hours(12)}};
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    std::optional<catalogue::Provider> prov;
    if (c.withProvider) {
      prov.emplace();
      prov->Title = "x";
      prov->UpdateHours = c.hours;
    }
    Adopt(CatalogueDoc({{"a", 1}}), prov);
    size_t before = TimersSet();
    Ask(R"({"op":"connect"})");
    ASSERT_TRUE(WaitFor([&] { return TimersSet() == before + 1; }));
    EXPECT_EQ(afters.back(), c.want);
    Ask(R"({"op":"disconnect"})");
  }
}

TEST_F(Run, ProvingBacksOffAndShowsThePreviousError) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  // Six failing proofs are queued; the seventh proof gets the default OK one.
  for (int i = 1; i <= 6; ++i) {
    Proof p;
    p.Error = "e" + std::to_string(i);
    proofs.push_back(p);
  }
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  std::lock_guard lk(mu);
  // The waits between attempts grow 2, 5, 10, 20 and 30 s, then stay at 30 s.
  EXPECT_EQ(sleeps, (std::vector<Duration>{seconds(2), seconds(5), seconds(10), seconds(20), seconds(30),
                                           seconds(30)}));
  // Seven proofs: six failures, then the OK one.
  ASSERT_EQ(statesAtProve.size(), 7u);
  EXPECT_EQ(statesAtProve[0], R"({"state":"proving","attempt":1})");
  // Each attempt's state carries the previous attempt's error.
  EXPECT_EQ(statesAtProve[1], R"({"state":"proving","attempt":2,"error":"e1"})");
  EXPECT_EQ(statesAtProve[6], R"({"state":"proving","attempt":7,"error":"e6"})");
  EXPECT_TRUE(log.has("proof 6: e6"));
}

TEST_F(Run, DisconnectDuringProvingStaysOff) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  holdProofs = true;
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitState(R"({"state":"proving","attempt":1})"));
  EXPECT_EQ(Ask(R"({"op":"disconnect"})"), R"({"ok":true})");
  // The state goes off at once, while the held proof is still running.
  EXPECT_EQ(StateText(), R"({"state":"off"})");
  ASSERT_TRUE(WaitEvents(3));  // the proof ended (as a failure) after the disconnect
  s->Close(false);             // waits for the run's way out
  EXPECT_EQ(StateText(), R"({"state":"off"})");
  EXPECT_FALSE(s->CurrentPrefs().Wanted);
  EXPECT_EQ(s->currentSwitchboard(), nullptr);
  // A proof ended by a disconnect is not logged as a failed attempt.
  EXPECT_FALSE(log.has("proof 1:"));
}

// A second connect while the first run is still proving must end that run before the new run
// starts. The events show this order, and the old switchboard is released.
TEST_F(Run, QuickConnectsRunOneAfterTheOther) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  holdProofs = true;
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitState(R"({"state":"proving","attempt":1})"));
  auto first = s->currentSwitchboard();
  ASSERT_NE(first, nullptr);
  {
    std::lock_guard lk(mu);
    // Only later proofs are affected; the first run's proof stays held until its context ends.
    holdProofs = false;
  }
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  std::lock_guard lk(mu);
  // The first run's proof ended before the second run fetched anything.
  // (Two imports' fetches come first.)
  EXPECT_EQ(events, (std::vector<std::string>{"fetch", "fetch", "prove", "proved", "fetch", "prove", "proved"}));
  EXPECT_NE(s->currentSwitchboard(), first);
  EXPECT_EQ(first.use_count(), 1) << "the first run still holds its switchboard";
}

TEST_F(Run, HttpProbeNeverProves) {
  // Without the fake, the session proves by itself, and the catalogue's http probe URL fails every
  // attempt.
  hooks.Prove = nullptr;  // the session's own proving
  ProviderSettings ps;
  ps.probeNoContent = "http://127.0.0.1:9/generate_204";
  Start(ps);
  Adopt(CatalogueDoc({{"a", 1}}, {"http://probe.example/x"}));
  // The third sleep onward holds, so the run stops at attempt 3 and its state stays put for
  // WaitState.
  holdSleepsFrom = 2;
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitState(R"({"state":"proving","attempt":3,"error":"probe url must be https"})"));
  EXPECT_TRUE(log.has("proof 1: probe url must be https"));
  EXPECT_TRUE(log.has("proof 2: probe url must be https"));
  // No bytes were read through any proof.
  EXPECT_EQ(s->proofRead(), 0);
}

TEST_F(Run, SystemModeFailuresTearDown) {
  struct Sys : System {
    std::atomic<int>* downs;
    void Down() override { ++*downs; }
  };
  std::atomic<int> downs{0};
  hooks.Up = [&](const std::vector<std::string>& servers, LogFn) -> Result<SystemPtr> {
    EXPECT_EQ(servers, std::vector<std::string>{"127.0.0.1"});
    auto sys = std::make_shared<Sys>();
    sys->downs = &downs;
    return SystemPtr(sys);
  };
  hooks.Serve = [](Ctx, SystemPtr, ConnHandler, std::string, std::string, LogFn) -> Task<Error> {
    co_return Error::New("engine: no device");
  };
  Start();
  Adopt(CatalogueDoc({{"a", 1}, {"b", 2}}));
  Ask(R"({"op":"connect"})");
  // The engine's failure becomes TUNNEL with its message as the detail, and the system that came
  // up is taken down once.
  ASSERT_TRUE(WaitState(R"({"state":"failed","reason":"TUNNEL","detail":"engine: no device"})"));
  ASSERT_TRUE(WaitFor([&] { return downs.load() == 1; }));
  EXPECT_FALSE(s->CurrentPrefs().Wanted);

  s->Close(false);
  // Changed after Close and before Start, so the new session gets this Up.
  hooks.Up = [](const std::vector<std::string>&, LogFn) -> Result<SystemPtr> {
    return Error::New("system: the system mode is not available on Linux yet; use proxy mode (solbrent-ctl mode proxy)");
  };
  Start();
  Ask(R"({"op":"connect"})");
  // A failure to bring the system up is ESTABLISH, with Up's message as the detail.
  WaitState(
      R"x({"state":"failed","reason":"ESTABLISH","detail":"system: the system mode is not available on Linux yet; use proxy mode (solbrent-ctl mode proxy)"})x");
}

TEST_F(Run, ResumeFollowsWantedAndAutostart) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  // Close(false) keeps Wanted, so Resume reconnects. Close(true) clears it, and only autostart
  // then makes Resume reconnect.
  s->Close(false);  // a stop keeps the wish
  EXPECT_TRUE(s->CurrentPrefs().Wanted);
  Start();
  s->Resume();
  ASSERT_TRUE(WaitStateName("on"));
  s->Close(true);  // a shutdown clears it
  Start();
  EXPECT_FALSE(s->CurrentPrefs().Wanted);
  s->Resume();
  EXPECT_EQ(StateText(), R"({"state":"off"})");
  Ask(R"({"op":"autostart","on":true})");
  s->Close(true);
  Start();
  s->Resume();
  ASSERT_TRUE(WaitStateName("on"));
}

class Swap : public Run {};

// A refresh must swap the switchboard only when the paths differ. Here a reorder with a new title
// does not count, a label change does, and the old idle switchboard drains after one 5 s check.
TEST_F(Swap, ChangedLabelReplacesSamePathsKeep) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}, {"b", 2}}));
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 1; }));
  auto first = s->currentSwitchboard();

  // The same entries in another order: nothing replaced.
  Answer(kSrc, CatalogueDoc({{"b", 2}, {"a", 1}}, {}, "Renamed"));
  // A refresh request fetches at once and sets a new timer, hence the count of 2.
  EXPECT_EQ(Ask(R"({"op":"refresh"})"), R"({"ok":true})");
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 2; }));
  EXPECT_TRUE(log.has("catalogue refresh: changed=false paths=2 err=<nil>"));
  EXPECT_EQ(s->currentSwitchboard(), first);

  // One label changed: a new switchboard; the old one drains (no flows).
  Answer(kSrc, CatalogueDoc({{"b", 2}, {"a", 1}}, {}, "Renamed", "r2"));
  // Fires the timer set by the last refresh.
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 3; }));
  EXPECT_TRUE(log.has("catalogue refresh: changed=true paths=2 err=<nil>"));
  auto second = s->currentSwitchboard();
  EXPECT_NE(second, first);
  EXPECT_EQ(StateText().rfind(R"({"state":"on")", 0), 0u);
  // The drain looked once (5 s) and ended the idle old switchboard.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return std::count(sleeps.begin(), sleeps.end(), Duration(seconds(5))) == 1;
  }));
  // The direct list rebuilds the switchboard with the same catalogue.
  Ask(R"({"op":"direct","input":"x.example"})");
  // Changing the direct list also swaps the switchboard, using the catalogue it already has.
  EXPECT_NE(s->currentSwitchboard(), second);
  EXPECT_EQ(s->currentSwitchboard()->cfg().Direct, std::vector<std::string>{"x.example"});
}

TEST_F(Swap, AnOpenFlowKeepsTheOldSwitchboardForTenMinutes) {
  // Each 5 s drain sleep moves the clock, so the 10 minute cap is reached on the fake clock: 120
  // checks times 5 s is 600 s.
  sleepsPassTime = true;
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 1; }));
  auto old = s->currentSwitchboard();
  // A connection that is being handled (its greeting never comes).
  auto [near, far] = Pipe();
  Spawn(rt.strand(), [](std::shared_ptr<switchboard::Switchboard> sb, ConnPtr c) -> Task<void> {
    co_await sb->ServeConn(Context::Background(), std::move(c));
  }(old, std::move(far)));
  ASSERT_TRUE(WaitFor([&] { return old->ActiveFlows() == 1; }));
  size_t before;
  {
    std::lock_guard lk(mu);
    before = sleeps.size();
  }
  Answer(kSrc, CatalogueDoc({{"a", 1}}, {}, "T", "r2"));
  Ask(R"({"op":"refresh"})");
  ASSERT_TRUE(WaitFor([&] { return TimersSet() == 2; }));
  EXPECT_NE(s->currentSwitchboard(), old);
  // The drain looked every 5 s while the connection stayed, up to the
  // 10 min cap, and then stopped looking.
  auto looks = [&] {
    std::lock_guard lk(mu);
    return std::count(sleeps.begin() + static_cast<long>(before), sleeps.end(), Duration(seconds(5)));
  };
  ASSERT_TRUE(WaitFor([&] { return looks() >= 120; }));
  EXPECT_EQ(old->ActiveFlows(), 1);
  EXPECT_EQ(looks(), 120);
  // Closing the near end lets the served connection end.
  near->close();
}

// SamePaths ignores order, title and probe URLs, but any change of label, link or count makes the
// catalogues differ.
TEST(SamePaths, Table) {
  // Dereferences the parse result, so every doc here must parse.
  auto cat = [](const std::string& doc) { return *catalogue::Parse(doc); };
  const std::string base = CatalogueDoc({{"a", 1}, {"b", 2}}, {"https://p.example/"}, "T");
  struct Case {
    const char* name;
    std::string other;
    bool same;
  };
  const Case cases[] = {
      {"itself", base, true},
      {"other order, title and probes", CatalogueDoc({{"b", 2}, {"a", 1}}, {}, "Other"), true},
      {"a label changed", CatalogueDoc({{"a", 1}, {"b", 2}}, {"https://p.example/"}, "T", "r"), false},
      {"a link changed", CatalogueDoc({{"a", 1}, {"b", 3}}, {"https://p.example/"}, "T"), false},
      {"an entry fewer", CatalogueDoc({{"a", 1}}, {"https://p.example/"}, "T"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SamePaths(cat(base), cat(c.other)), c.same) << c.name;
}

// The proxy mode's listener: the user's login, the run's own, wrong ones.
class Proxy : public Run {
 protected:
  // Opens a SOCKS5 session through the listener; the CONNECT then fails on
  // the dead path, which is not what these tests look at.
  std::string Login(const std::string& addr, const std::string& user, const std::string& pass) {
    return SocksThrough(rt, addr, user, pass, "example.com", 443);
  }
};

// Port 0 lets the system choose one, and proxyAddr gives the bound address. Only the exact user
// and password pass; a password's prefix fails even after the right pair succeeded. With no
// credentials offered, the required login leaves no acceptable method.
TEST_F(Proxy, LoginWithTheUsersPairOnly) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  ASSERT_EQ(Ask(R"({"op":"mode","input":"proxy","listen":"127.0.0.1:0","user":"me","pass":"s3cret"})"),
            R"({"ok":true})");
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  std::string addr = s->proxyAddr();
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(Login(addr, "me", "wrong"), "socks: bad credentials");
  EXPECT_NE(Login(addr, "me", "s3cret"), "socks: bad credentials");
  EXPECT_EQ(Login(addr, "me", "s3cre"), "socks: bad credentials");  // after the cached pair
  EXPECT_EQ(Login(addr, "", ""), "socks: no acceptable authentication method");
  EXPECT_EQ(Login(addr, "you", "s3cret"), "socks: bad credentials");
  // A swap keeps the listener.
  Ask(R"({"op":"direct","input":"x.example"})");
  EXPECT_EQ(s->proxyAddr(), addr);
  // Any reply but bad credentials means the login passed; the CONNECT's own failure does not
  // matter here.
  EXPECT_NE(Login(addr, "me", "s3cret"), "socks: bad credentials");
  Ask(R"({"op":"disconnect"})");
  s->Close(false);
  // After Close nothing listens on the address.
  EXPECT_EQ(Login(addr, "me", "s3cret"), "refused");
}

// With no user set, the listener accepts clients without a login.
TEST_F(Proxy, WithoutCredentialsNoLoginIsAsked) {
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  Ask(R"({"op":"mode","input":"proxy","listen":"127.0.0.1:0"})");
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("on"));
  EXPECT_TRUE(s->currentSwitchboard()->cfg().User.empty());
  EXPECT_EQ(s->currentSwitchboard()->GetStatus().Listen, "127.0.0.1:0") << "the status names another address";
  std::string addr = s->proxyAddr();
  // Getting past method negotiation without credentials shows that no login was required.
  EXPECT_NE(Login(addr, "", ""), "socks: no acceptable authentication method");
  EXPECT_NE(Login(addr, "", ""), "refused");
}

TEST_F(Proxy, ATakenPortFailsTheRunWithTunnel) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor taken(rt.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = taken.local_endpoint().port();
  Start();
  Adopt(CatalogueDoc({{"a", 1}}));
  Ask(R"({"op":"mode","input":"proxy","listen":"127.0.0.1:)" + std::to_string(port) + R"("})");
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitStateName("failed"));
  State st = s->CurrentState();
  EXPECT_EQ(st.Reason, "TUNNEL");
  // The detail starts with the failed listen address and then gives the system's error.
  EXPECT_EQ(st.Detail.rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << st.Detail;
}

}  // namespace
}  // namespace sb::service::testing
