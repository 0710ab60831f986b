// The order in which a fetch tries a source's addresses, with a fake fetch of
// one address: when an answer ends it, when the signed doors are asked, what
// is returned, and how it gives up when its context ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "core/notifier.h"
#include "core/runtime.h"
#include "service/doors.h"
#include "service/source.h"

namespace sb::service {
namespace {

// The source address is on the provider's primary host, so it is both what FetchSource is given
// and the last address of the first pass; the door and host addresses below keep its path
// "/sub/abc" after their own base.
const std::string kSource = "https://primary.example/sub/abc";
const std::string kDoor1 = "https://door1.example/api/sub/abc";
const std::string kDoor2 = "https://door2.example/api/sub/abc";
const std::string kExtra = "https://extra.example/sub/abc";
const std::string kSecondary = "https://account.example/sub/abc";
const std::string kPrimary = "https://primary.example/sub/abc";

// ApplyDoors adds two doors and one extra host to the primary and secondary hosts, which gives the
// five-address first pass door1, door2, extra, secondary, primary used in the cases.
ProviderSettings Provider() {
  ProviderSettings ps;
  ps.primaryHost = "primary.example";
  ps.secondaryHost = "account.example";
  ApplyDoors("door=https://door1.example/api,door=https://door2.example/api,host=extra.example", ps);
  return ps;
}

// What each address answers: "ok", or an error message. Addresses not named
// fail as an unreachable host does.
using Answers = std::map<std::string, std::string>;

// Starts as an error so a run that never assigns a result does not pass as a success.
struct Attempts {
  std::vector<std::string> tried;
  int doorsAsked = 0;
  Result<FetchedCatalogue> result = Error::New("not run");
};

// The Attempts record sits in a shared_ptr because both fakes capture it, and each copy
// FetchSource makes of them then writes into the same record. A nullopt signedOrigins leaves the
// doors hook empty; an empty vector gives a hook that is asked and returns no origins.
Attempts Fetch(const Answers& answers, std::optional<std::vector<std::string>> signedOrigins) {
  auto run = std::make_shared<Attempts>();
  FetchOneFn fetchOne = [run, answers](Ctx, std::string address) -> Task<Result<FetchedCatalogue>> {
    run->tried.push_back(address);
    auto it = answers.find(address);
    // In the "all fail" case only kNew is named "ok", so every first-pass address fails here with
    // the dial error.
    std::string answer = it == answers.end() ? "dial: connection refused" : it->second;
    if (answer != "ok") co_return Error::New(answer);
    FetchedCatalogue f;
    f.source = address;
    co_return f;
  };
  DoorsFn doors;
  if (signedOrigins) {
    // Counts each call, so the cases can check that the hook is asked once, and only after the
    // whole first pass has failed.
    doors = [run, origins = *signedOrigins](Ctx) -> Task<std::vector<std::string>> {
      ++run->doorsAsked;
      co_return origins;
    };
  }
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    run->result = co_await FetchSource(Context::Background(), kSource, fetchOne, doors, Provider());
  }());
  return *run;
}

// Flattens a result into one string, "ok " plus the address that answered or the error message, so
// a case compares a single value.
std::string Outcome(const Result<FetchedCatalogue>& r) { return r ? "ok " + r->source : r.error().message(); }

TEST(FetchSource, Order) {
  const std::string kNew = "https://new.example/api/sub/abc";
  const std::string kNewer = "https://newer.example:8443/api/sub/abc";
  // kPrimary comes last, so its failure is the one returned when every first-pass address fails.
  const std::vector<std::string> firstPass = {kDoor1, kDoor2, kExtra, kSecondary, kPrimary};
  // door2 is already a first-pass door and must not be tried again; "NEW.example" differs from
  // "new.example" only in case and is tried once; the port of newer is kept. Each signed origin
  // gets "/api/sub/abc", as kNew and kNewer show.
  const std::vector<std::string> signedOrigins = {"https://door2.example", "https://new.example",
                                                  "https://NEW.example", "https://newer.example:8443"};
  struct Case {
    const char* name;
    Answers answers;
    std::optional<std::vector<std::string>> signedOrigins;
    std::vector<std::string> wantTried;
    std::string want;
    int wantDoorsAsked;
  };
  // A 404 from a door moves on, but a 404 from the secondary host or a 403 from the extra host
  // ends the fetch with that error. 408, 425, 429 and 500 move on. The doors pass tries every new
  // origin, and if all fail it returns the first pass's last error (the primary's 503), not its
  // own.
  const std::vector<Case> cases = {
      {"a door's 404 is not definitive", {{kDoor1, "catalogue: HTTP 404"}, {kDoor2, "ok"}}, signedOrigins,
       {kDoor1, kDoor2}, "ok " + kDoor2, 0},
      {"the secondary host's 404 ends the fetch", {{kSecondary, "catalogue: HTTP 404: no_such_code"}, {kPrimary, "ok"}},
       signedOrigins, {kDoor1, kDoor2, kExtra, kSecondary}, "catalogue: HTTP 404: no_such_code", 0},
      {"an extra host's 403 ends the fetch", {{kExtra, "catalogue: HTTP 403"}}, signedOrigins,
       {kDoor1, kDoor2, kExtra}, "catalogue: HTTP 403", 0},
      {"429 from a main host: next", {{kSecondary, "catalogue: HTTP 429"}, {kPrimary, "ok"}}, signedOrigins, firstPass,
       "ok " + kPrimary, 0},
      {"408 and 425: next", {{kExtra, "catalogue: HTTP 408"}, {kSecondary, "catalogue: HTTP 425"}, {kPrimary, "ok"}},
       signedOrigins, firstPass, "ok " + kPrimary, 0},
      {"500: next", {{kSecondary, "catalogue: HTTP 500"}, {kPrimary, "ok"}}, signedOrigins, firstPass,
       "ok " + kPrimary, 0},
      {"all fail: the signed doors are tried, hosts already tried left out",
       {{kNew, "ok"}},
       signedOrigins,
       {kDoor1, kDoor2, kExtra, kSecondary, kPrimary, kNew},
       "ok " + kNew,
       1},
      {"the doors pass does not end early and fails as the first pass did",
       {{kPrimary, "catalogue: HTTP 503"}, {kNew, "catalogue: HTTP 404"}, {kNewer, "catalogue: HTTP 410"}},
       signedOrigins,
       {kDoor1, kDoor2, kExtra, kSecondary, kPrimary, kNew, kNewer},
       "catalogue: HTTP 503",
       1},
      {"a door's 404 last in the doors pass", {{kPrimary, "catalogue: HTTP 502"}, {kNewer, "ok"}}, signedOrigins,
       {kDoor1, kDoor2, kExtra, kSecondary, kPrimary, kNew, kNewer}, "ok " + kNewer, 1},
      {"no signed doors: the first pass's last failure", {{kPrimary, "catalogue: HTTP 429"}},
       std::vector<std::string>{}, firstPass, "catalogue: HTTP 429", 1},
      {"no doors hook: no second pass", {{kPrimary, "catalogue: HTTP 502"}}, std::nullopt, firstPass,
       "catalogue: HTTP 502", 0},
  };
  // Each case gets a fresh record and runtime, and its name is attached to every failed
  // expectation.
  for (const auto& c : cases) {
    Attempts r = Fetch(c.answers, c.signedOrigins);
    EXPECT_EQ(r.tried, c.wantTried) << c.name;
    EXPECT_EQ(Outcome(r.result), c.want) << c.name;
    EXPECT_EQ(r.doorsAsked, c.wantDoorsAsked) << c.name;
  }
}

TEST(FetchSource, OtherAddressTriedAlone) {
  ProviderSettings ps;  // no provider file: the address is the user's own
  std::vector<std::string> tried;
  FetchOneFn fetchOne = [&tried](Ctx, std::string address) -> Task<Result<FetchedCatalogue>> {
    tried.push_back(address);
    co_return Error::New("catalogue: HTTP 503");
  };
  DoorsFn doors = [](Ctx) -> Task<std::vector<std::string>> {
    co_return std::vector<std::string>{"https://d.example"};
  };
  Runtime rt(1);
  Result<FetchedCatalogue> got = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    got = co_await FetchSource(Context::Background(), "https://my.example/list", fetchOne, doors, ps);
  }());
  EXPECT_EQ(tried, std::vector<std::string>{"https://my.example/list"});
  EXPECT_EQ(Outcome(got), "catalogue: HTTP 503");
}

// Signals when the last copy of the fake fetch (kept by the fetch's own task) is gone.
struct Gone {
  // Fulfilled in the destructor, so the future becomes ready only when the last shared_ptr to this
  // Gone, held inside the fake fetch, is released.
  std::promise<void> done;
  ~Gone() { done.set_value(); }
};

// FetchSource must return kCanceled as soon as its context ends, without waiting for the fetch in
// flight, and must not try another address when that fetch later ends.
TEST(FetchSource, EndedContextReturnsAtOnce) {
  struct Gate {
    std::atomic<bool> open{false};
    Notifier opened;
    std::atomic<int> calls{0};
  };
  auto gate = std::make_shared<Gate>();
  auto gone = std::make_shared<Gone>();
  std::future<void> finished = gone->done.get_future();
  Ctx ctx = Context::WithCancel(Context::Background());

  // The fake fetch ends the context once it has started, then ignores it and
  // holds on until the test opens the gate.
  FetchOneFn fetchOne = [gate, gone, ctx](Ctx, std::string) -> Task<Result<FetchedCatalogue>> {
    ++gate->calls;
    // Cancels the context captured from the test, the one FetchSource runs under, not the Ctx
    // parameter, which the fake never reads.
    ctx->cancel();
    // Bounded: a fetch that waited for this call would still end the test.
    Ctx bound = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    // When the 10-second bound ends, the hook wakes the waiter so the loop sees bound->done() and
    // leaves.
    CancelHook wake = bound->onCancel([gate] { gate->opened.notifyAll(); });
    while (!gate->open && !bound->done()) {
      // The epoch is read before the conditions are checked again, so a notifyAll that lands
      // between the check and the wait has already moved the epoch past seen.
      uint64_t seen = gate->opened.epoch();
      if (gate->open || bound->done()) break;
      co_await gate->opened.wait(seen);
    }
    co_return Error::New("dial: connection refused");
  };
  // Drops the test's own reference, leaving the fake's captured copies as the only owners of Gone.
  gone.reset();
  DoorsFn doors = [](Ctx) -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };

  Runtime rt(1);
  Result<FetchedCatalogue> got = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    // Moving fetchOne in leaves FetchSource's task holding the only copy of the fake, so finished
    // shows when that task lets it go.
    got = co_await FetchSource(ctx, kSource, std::move(fetchOne), doors, Provider());
  }());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errs::kCanceled)) << got.error().message();
  // The gate is still closed, so FetchSource returned while the fake was still blocked.
  EXPECT_FALSE(gate->open);  // returned while the fetch was still held

  // Let the held fetch end: the passes stop there without another address.
  gate->open = true;
  gate->opened.notifyAll();
  // Bounded wait for the last copy of the fake to be destroyed; calls of 1 shows no second address
  // was tried after the cancel.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gate->calls, 1);
}

}  // namespace
}  // namespace sb::service
