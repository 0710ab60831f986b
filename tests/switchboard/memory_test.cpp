// The memory file: its JSON, learning that survives a restart, files that
// cannot be read, the order of snapshots, and writers killed mid-save. Each
// test works in a real folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "board_support.h"
#include "switchboard/memory_file.h"
#include "test_clock.h"

namespace sb::switchboard {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::Board;
using testing::DialTimedOut;
using testing::Feed;
using testing::LogLines;
using testing::PathEntry;
using testing::Paths;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

brain::Memory OnePath(const std::string& net, const std::string& id, int64_t at) {
  brain::Memory m;
  m.Ctx[net][id] = brain::PathMemory{4.5, 1, 5, 0.5, false, 0, at};
  return m;
}

Config WithFile(const TempDir& dir, LogLines& log) {
  Config cfg = DefaultConfig();
  cfg.MemoryFile = dir / "memory.json";
  cfg.MemorySaveEvery = 0ms;  // only explicit saves
  cfg.Log = log.fn();
  return cfg;
}

// The file's keys come in the documented order; "cut16" and "goodput_bps"
// are left out when false or 0; numbers read back exactly.
TEST(MemoryFileTest, CodecKeepsKeyOrderAndReadsBackExactly) {
  brain::Memory m;
  m.Ctx["home"]["p1"] = brain::PathMemory{10.0 / 3, 1, 2, 0.25, true, 131072.5, 1700000000000};
  m.Ctx["home"]["p2"] = brain::PathMemory{1, 2, 1, 0, false, 0, 5};
  auto text = EncodeMemory(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"v":1,"ctx":{"home":{"p1":{"a":3.3333333333333335,"b":1,"fa":2,"fb":0.25,"cut16":true,)"
            R"("goodput_bps":131072.5,"at_ms":1700000000000},"p2":{"a":1,"b":2,"fa":1,"fb":0,"at_ms":5}}}})");
  auto back = DecodeMemory(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->V, 1);
  EXPECT_EQ(back->Ctx, m.Ctx);

  m.Ctx["home"]["p1"].A = std::nan("");
  EXPECT_FALSE(EncodeMemory(m).ok()) << "a belief that is not a number went into the file";
}

// What one switchboard learned is where the next one, built from the same
// file, starts: the same beliefs (halved and capped as seeds) and the same
// leader, where a switchboard without the file would lead with the other path.
TEST(MemoryFileTest, LearningSurvivesARestart) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  // The weak path comes first: with equal beliefs it would lead.
  auto cat = Paths({PathEntry("weak"), PathEntry("strong")});
  const int64_t now = nowMs();

  brain::Memory learned;
  {
    auto first = Board(cat, cfg);
    ASSERT_TRUE(first);
    for (int i = 0; i < 8; ++i) {
      Feed(*first, Answered("strong", now + i));
      Feed(*first, DialTimedOut("weak", now + i));
    }
    ASSERT_TRUE(first->SaveMemory().ok());
    learned = first->WithBrain([](brain::Brain& b) { return *b.Mem(); });
  }
  ASSERT_TRUE(learned.Ctx["default"].count("strong"));
  auto onDisk = DecodeMemory(ReadText(cfg.MemoryFile));
  ASSERT_TRUE(onDisk.ok()) << onDisk.error().message();
  EXPECT_EQ(onDisk->Ctx, learned.Ctx);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.MemoryFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the memory file is readable by others";

  auto second = Board(cat, cfg);
  ASSERT_TRUE(second);
  second->WithBrain([&](brain::Brain& b) {
    EXPECT_EQ(b.Mem()->Ctx, learned.Ctx);
    const brain::PathMemory& m = learned.Ctx["default"]["strong"];
    double a = m.A / 2, bb = m.B / 2;
    if (a + bb > 4) {
      double k = 4 / (a + bb);
      a *= k;
      bb *= k;
    }
    const brain::PathState* s = b.State("strong");
    EXPECT_NEAR(s->priorDelivA, a, 1e-9);
    EXPECT_NEAR(s->priorDelivB, bb, 1e-9);
    EXPECT_GT(s->DelivMean(), b.State("weak")->DelivMean());
    b.Pick(now + 100, "example.com", brain::DstClass::Web);
    EXPECT_EQ(b.Leader(), "strong");
    return 0;
  });

  Config none = cfg;
  none.MemoryFile.clear();
  auto forgetful = Board(cat, none);
  forgetful->WithBrain([&](brain::Brain& b) {
    EXPECT_EQ(b.Mem(), nullptr);
    b.Pick(now + 100, "example.com", brain::DstClass::Web);
    EXPECT_EQ(b.Leader(), "weak") << "the leader did not come from the memory";
    return 0;
  });
  EXPECT_TRUE(log.starting("memory:").empty());
}

// A file that reads but does not load: the service starts with an empty
// memory, says so, keeps the file as memory.json.bad, and its next save
// writes a good file beside the kept one.
TEST(MemoryFileTest, UnreadableFileIsKeptAsideAndReplacedByTheNextSave) {
  const std::string good = *EncodeMemory(OnePath("default", "strong", nowMs()));
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"another version", R"({"v":2,"ctx":{}})"},
      {"no version", R"({"ctx":{}})"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not JSON", std::string("\x7f" "ELF\x02\x01\x01\0\0", 9)},
      {"empty", ""},
      {"a belief that is not a number", R"({"v":1,"ctx":{"default":{"strong":{"a":"many","b":1,"at_ms":1}}}})"},
      {"a network that is not an object", R"({"v":1,"ctx":{"default":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogLines log;
    Config cfg = WithFile(dir, log);
    WriteText(cfg.MemoryFile, c.text);
    auto sb = Board(Paths({PathEntry("weak"), PathEntry("strong")}), cfg);
    ASSERT_TRUE(sb);

    auto unreadable = log.starting("memory: unreadable (");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_NE(unreadable[0].find("), starting empty"), std::string::npos) << unreadable[0];
    const std::string bad = cfg.MemoryFile + ".bad";
    EXPECT_EQ(log.starting("memory: kept the unreadable file as "),
              std::vector<std::string>{"memory: kept the unreadable file as " + bad});
    EXPECT_EQ(ReadText(bad), c.text);
    EXPECT_FALSE(fs::exists(cfg.MemoryFile));
    sb->WithBrain([](brain::Brain& b) {
      EXPECT_NE(b.Mem(), nullptr);
      EXPECT_TRUE(b.Mem()->Ctx.empty());
      EXPECT_EQ(b.State("strong")->priorDelivA, 0);
      return 0;
    });

    Feed(*sb, Answered("strong", nowMs()));
    ASSERT_TRUE(sb->SaveMemory().ok());
    auto saved = DecodeMemory(ReadText(cfg.MemoryFile));
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_TRUE(saved->Ctx["default"].count("strong"));
    EXPECT_EQ(ReadText(bad), c.text) << "the kept copy changed";
  }
}

// No file yet starts empty without a word; no file name means no memory at
// all and no file written.
TEST(MemoryFileTest, MissingFileStartsEmptySilently) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  auto sb = Board(Paths({PathEntry("p")}), cfg);
  ASSERT_TRUE(sb);
  EXPECT_TRUE(log.starting("memory:").empty());
  sb->WithBrain([](brain::Brain& b) {
    EXPECT_NE(b.Mem(), nullptr);
    EXPECT_TRUE(b.Mem()->Ctx.empty());
    return 0;
  });

  cfg.MemoryFile.clear();
  auto without = Board(Paths({PathEntry("p")}), cfg);
  Feed(*without, Answered("p", nowMs()));
  EXPECT_TRUE(without->SaveMemory().ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Snapshots taken 1, 2 but written 2, 1 leave 2 on disk; a write that fails
// does not count as written, so an older snapshot may still follow it.
TEST(MemoryFileTest, AnOlderSnapshotNeverReplacesANewerFile) {
  TempDir dir;
  const MemorySnapshot one{*EncodeMemory(OnePath("default", "p", 1000)), 1};
  const MemorySnapshot two{*EncodeMemory(OnePath("default", "p", 2000)), 2};

  MemoryWriter w(dir / "memory.json");
  ASSERT_TRUE(w.Write(two).ok());
  ASSERT_TRUE(w.Write(one).ok());
  EXPECT_EQ(ReadText(w.Path()), two.bytes);
  EXPECT_EQ(w.Written(), 2u);

  MemoryWriter late(dir / "state/memory.json");  // its folder is not there yet
  EXPECT_FALSE(late.Write(two).ok());
  EXPECT_EQ(late.Written(), 0u);
  fs::create_directory(dir / "state");
  ASSERT_TRUE(late.Write(one).ok());
  EXPECT_EQ(ReadText(late.Path()), one.bytes);
}

// A temporary file left by a crash, readable by others, does not make the
// next memory file readable by others.
TEST(MemoryFileTest, StaleTemporaryFileDoesNotWidenTheMode) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  const std::string tmp = cfg.MemoryFile + ".tmp";
  WriteText(tmp, "{\"v\":1,\"ctx\":{\"defa");
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  auto sb = Board(Paths({PathEntry("p")}), cfg);
  Feed(*sb, Answered("p", nowMs()));
  ASSERT_TRUE(sb->SaveMemory().ok());
  struct stat st {};
  ASSERT_EQ(::stat(cfg.MemoryFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(DecodeMemory(ReadText(cfg.MemoryFile)).ok());
}

// After a receipt the memory is saved once MemorySaveEvery has passed since
// the last periodic save, not before; a change of network saves at once
// what was learned on the network left behind.
TEST(MemoryFileTest, SavedAfterReceiptsWhenDueAndOnANetworkChange) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  auto clock = std::make_shared<testing::TestClock>();
  cfg.Clock = clock;
  cfg.MemorySaveEvery = 60000ms;
  auto sb = Board(Paths({PathEntry("p")}), cfg);
  auto savedAt = [&]() -> int64_t {
    auto m = DecodeMemory(ReadText(cfg.MemoryFile));
    if (!m.ok() || !m->Ctx["default"].count("p")) return 0;
    return m->Ctx["default"]["p"].AtMs;
  };

  clock->advance(59999);
  Feed(*sb, Answered("p", clock->nowMs()));
  EXPECT_FALSE(fs::exists(cfg.MemoryFile)) << "saved before MemorySaveEvery passed";
  clock->advance(1);
  const int64_t due = clock->nowMs();
  Feed(*sb, Answered("p", due));
  EXPECT_EQ(savedAt(), due);
  clock->advance(1000);
  Feed(*sb, Answered("p", clock->nowMs()));
  EXPECT_EQ(savedAt(), due) << "saved again within MemorySaveEvery";

  const int64_t left = clock->nowMs();
  sb->SetNetwork("wifi:home");
  EXPECT_EQ(savedAt(), left) << "the network change did not save";
  EXPECT_TRUE(log.starting("memory:").empty());
}

// Once a successor inherited its learning, a draining switchboard's receipts
// no longer save: the file holds the successor's memory only.
TEST(MemoryFileTest, ASucceededSwitchboardStopsSaving) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  auto clock = std::make_shared<testing::TestClock>();
  cfg.Clock = clock;
  cfg.MemorySaveEvery = 60000ms;
  const auto cat = Paths({PathEntry("p")});
  auto old = Board(cat, cfg);
  auto next = Board(cat, cfg);
  next->Inherit(*old);
  ASSERT_FALSE(next->SaveMemory());
  const std::string saved = ReadText(cfg.MemoryFile);
  ASSERT_FALSE(saved.empty());

  clock->advance(60000);
  Feed(*old, Answered("p", clock->nowMs()));
  EXPECT_EQ(ReadText(cfg.MemoryFile), saved) << "the drained switchboard overwrote its successor's memory";
  Feed(*next, Answered("p", clock->nowMs()));
  EXPECT_NE(ReadText(cfg.MemoryFile), saved) << "the successor's own periodic save stopped too";
}

// With the system's clock too, the first periodic save waits MemorySaveEvery
// from the switchboard's creation.
TEST(MemoryFileTest, FirstPeriodicSaveWaitsFromCreation) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  cfg.MemorySaveEvery = 3600000ms;
  auto sb = Board(Paths({PathEntry("p")}), cfg);
  Feed(*sb, Answered("p", nowMs()));
  EXPECT_FALSE(fs::exists(cfg.MemoryFile)) << "saved at the first receipt";
}

// A writer killed with SIGKILL at any moment of repeated saves leaves a
// memory file that loads: each round a child process learns and saves in a
// loop and is killed after a different number of saves; the next switchboard
// loads what it left.
TEST(MemoryFileTest, KillingTheWriterNeverLeavesAnUnloadableFile) {
  TempDir dir;
  LogLines log;
  Config cfg = WithFile(dir, log);
  const auto cat = Paths({PathEntry("p")});
  for (int after : {1, 2, 5, 17, 60, 200}) {
    SCOPED_TRACE(after);
    auto sb = Board(cat, cfg);
    ASSERT_TRUE(sb);
    ASSERT_TRUE(log.starting("memory: unreadable").empty()) << "the file left by the last kill did not load";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0; i < 100000; ++i) {
        Feed(*sb, Answered("p", nowMs(), 20000 + i));
        if (!sb->SaveMemory().ok()) ::_exit(2);
        char one = 1;
        if (::write(fds[1], &one, 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    int saves = 0;
    while (saves < after) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, std::min<size_t>(sizeof buf, size_t(after - saves)));
      if (n <= 0) break;
      saves += int(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_EQ(saves, after) << "the child stopped saving";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto m = DecodeMemory(ReadText(cfg.MemoryFile));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_TRUE(m->Ctx["default"].count("p"));
  }
  auto last = Board(cat, cfg);
  EXPECT_TRUE(log.starting("memory:").empty());
}

}  // namespace
}  // namespace sb::switchboard
