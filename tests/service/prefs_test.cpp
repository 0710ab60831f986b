// The preferences file: its JSON form, an unreadable file kept aside, a
// writer killed at any moment, and the proxy password's hash.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/password.h"
#include "service/prefs.h"
#include "session_fixture.h"

namespace sb::service::testing {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(Prefs, JsonForm) {
  EXPECT_EQ(PrefsJSON(Prefs{}), "{}");
  Prefs p;
  p.Source = "https://s.example/sub/x";
  p.Text = "line1\nline2 \"q\"";
  p.Title = "T";
  p.Paths = 3;
  p.UpdatedMs = 1700000000123;
  p.Provider.emplace();
  p.Provider->Title = "Acct";
  p.Autostart = true;
  p.Wanted = true;
  p.Direct = "a.example b.example";
  p.Mode = "proxy";
  p.Listen = "127.0.0.1:1081";
  p.ProxyUser = "me";
  p.ProxyPass = "pbkdf2-sha256$1$AAAA$BBBB";
  const std::string want =
      R"({"source":"https://s.example/sub/x","text":"line1\nline2 \"q\"","title":"T","paths":3,"updatedMs":1700000000123,"provider":{"title":"Acct"},"autostart":true,"wanted":true,"direct":"a.example b.example","mode":"proxy","listen":"127.0.0.1:1081","proxy_user":"me","proxy_pass":"pbkdf2-sha256$1$AAAA$BBBB"})";
  EXPECT_EQ(PrefsJSON(p), want);
  auto back = PrefsFromJSON(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(PrefsJSON(*back), want);
  // Unknown keys are ignored; a known key of another kind is an error.
  EXPECT_TRUE(PrefsFromJSON(R"({"later":1,"source":"s"})"));
  EXPECT_FALSE(PrefsFromJSON(R"({"paths":"3"})"));
  EXPECT_FALSE(PrefsFromJSON(R"({"provider":"x"})"));
  EXPECT_FALSE(PrefsFromJSON("[]"));
}

TEST(Prefs, WriteIsOwnerOnlyAndReadsBack) {
  TempDir dir;
  const std::string sub = dir.path() + "/state";
  Prefs p;
  p.Source = "s";
  p.Wanted = true;
  ASSERT_FALSE(WritePrefs(sub, p));
  struct stat st {};
  ASSERT_EQ(::stat((sub + "/prefs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(sub + "/prefs.json.tmp"));
  LogLines log;
  EXPECT_EQ(PrefsJSON(ReadPrefs(sub, log.fn())), R"({"source":"s","wanted":true})");
  EXPECT_TRUE(log.all().empty());
  // A folder that cannot take the file: the error, and the old file stays.
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  if (::geteuid() != 0) {
    p.Source = "t";
    Error e = WritePrefs(sub, p);
    EXPECT_TRUE(e);
    EXPECT_EQ(PrefsJSON(ReadPrefs(sub, log.fn())), R"({"source":"s","wanted":true})");
  }
  ::chmod(sub.c_str(), 0700);
}

TEST(Prefs, UnreadableFileIsKeptAsideAndTheSessionStartsEmpty) {
  TempDir dir;
  const std::string bad = R"({"source":"s","paths":)";
  {
    std::ofstream f(dir.path() + "/prefs.json");
    f << bad;
  }
  Runtime rt(1);
  LogLines log;
  auto s = Session::New(dir.path(), Hooks{}, log.fn(), rt.executor());
  EXPECT_EQ(PrefsJSON(s->CurrentPrefs()), "{}");
  auto lines = log.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("prefs: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "prefs: kept the unreadable file as " + dir.path() + "/prefs.json.bad");
  EXPECT_EQ(Slurp(dir.path() + "/prefs.json.bad"), bad);
  // The next write makes a good file and leaves the kept one alone.
  std::string reply;
  RunSync(rt.executor(), [](std::shared_ptr<Session> s, std::string* out) -> Task<void> {
    *out = co_await s->Handle("{\"op\":\"autostart\",\"on\":true}\n");
  }(s, &reply));
  EXPECT_EQ(reply, R"({"ok":true})");
  EXPECT_EQ(Slurp(dir.path() + "/prefs.json"), R"({"autostart":true})");
  EXPECT_EQ(Slurp(dir.path() + "/prefs.json.bad"), bad);
  s->Close(false);
}

// Runs only inside the child of the next test: writes the preferences over
// and over until it is killed.
TEST(Prefs, WriterChild) {
  const char* dir = std::getenv("SB_PREFS_WRITER_DIR");
  if (!dir) GTEST_SKIP() << "only run by KilledWriterNeverLeavesAnUnloadableFile";
  Prefs p;
  p.Source = "https://s.example/sub/x";
  for (int64_t i = 0;; ++i) {
    p.Text = std::string(static_cast<size_t>(1000 + (i % 50) * 997), static_cast<char>('a' + i % 26));
    p.UpdatedMs = i;
    WritePrefs(dir, p);
  }
}

// A child process writes the preferences in a loop and is killed with
// SIGKILL at a different moment each round: whatever is left must load.
TEST(Prefs, KilledWriterNeverLeavesAnUnloadableFile) {
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("SB_PREFS_WRITER_DIR", dir.path().c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=Prefs.WriterChild", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the child has written a few times (a bounded wait).
    LogLines quiet;
    int64_t seen = -1;
    ASSERT_TRUE(WaitFor([&] {
      seen = ReadPrefs(dir.path(), quiet.fn()).UpdatedMs;
      return seen >= 3 + round;
    }));
    for (int spin = 0; spin < round * 5000; ++spin) asm volatile("");
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    LogLines log;
    Prefs p = ReadPrefs(dir.path(), log.fn());
    EXPECT_TRUE(log.all().empty()) << log.all().front();
    EXPECT_EQ(p.Source, "https://s.example/sub/x");
    EXPECT_GE(p.UpdatedMs, seen);
    EXPECT_FALSE(fs::exists(dir.path() + "/prefs.json.bad"));
  }
}

TEST(Password, HashHoldsNoPasswordAndVerifies) {
  const std::string h = HashPassword("correct horse");
  ASSERT_EQ(h.rfind("pbkdf2-sha256$100000$", 0), 0u) << h;
  EXPECT_EQ(h.find("correct horse"), std::string::npos);
  EXPECT_NE(HashPassword("correct horse"), h);  // a fresh salt each time
  struct Case {
    std::string stored, pass;
    bool ok;
  };
  const Case cases[] = {
      {h, "correct horse", true},
      {h, "correct horse ", false},
      {h, "", false},
      {HashPassword("", 1000), "", true},
      {"pbkdf2-sha256$0$AAAA$AAAA", "x", false},
      {"pbkdf2-sha1$1000$AAAA$AAAA", "x", false},
      {"pbkdf2-sha256$1000$!!!!$AAAA", "x", false},
      {"", "", false},
      {h.substr(0, h.size() - 4), "correct horse", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPassword(c.stored, c.pass), c.ok) << c.stored << " / " << c.pass;
}

TEST(Password, LoginCheckRemembersTheRightPairOnly) {
  LoginCheck check("me", HashPassword("pw", 1000));
  EXPECT_FALSE(check("me", "wrong"));
  EXPECT_FALSE(check("you", "pw"));
  EXPECT_TRUE(check("me", "pw"));
  EXPECT_TRUE(check("me", "pw"));  // from the remembered pair
  EXPECT_FALSE(check("me", "pw2"));
  EXPECT_FALSE(check("me", "p"));
  EXPECT_FALSE(check("", ""));
  LoginCheck none("", "");
  EXPECT_FALSE(none("", ""));
}

}  // namespace
}  // namespace sb::service::testing
