#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "cmd/service/linux/peer_conn.h"
#include "cmd/service/peers.h"
#include "cmd/service/platform.h"

namespace sb::host {
namespace {

struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return LogFn([this](std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
};

TEST(Judge, Table) {
  const std::string win = "/opt/solbrent/solbrent-window";
  struct Case {
    std::string window, image;
    bool elevated, member;
    Verdict want;
  };
  const Case cases[] = {
      {win, win, false, true, Verdict::kWindow},
      {win, win, true, true, Verdict::kWindow},
      {win, "/opt/solbrent/./bin/../solbrent-window", false, true, Verdict::kWindow},  // cleaned first
      {win, "/opt//solbrent/solbrent-window", false, true, Verdict::kWindow},
      // Linux names are case-sensitive: another spelling is another file.
      {win, "/OPT/SOLBRENT/SOLBRENT-WINDOW", false, true, Verdict::kRefused},
      {win, "/opt/solbrent/solbrent-window2", false, true, Verdict::kRefused},
      // The window program run from an account outside the service's group.
      {win, win, false, false, Verdict::kRefused},
      {win, win, true, false, Verdict::kAdministrator},
      {win, "/usr/bin/curl", true, false, Verdict::kAdministrator},
      {"", "/usr/bin/curl", false, true, Verdict::kRefused},
      {"", "", false, true, Verdict::kRefused},  // an empty window never matches
      {"", "", true, false, Verdict::kAdministrator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(Judge(c.window, c.image, c.elevated, c.member), c.want);
  }
  EXPECT_EQ(VerdictWord(Verdict::kWindow), "the window");
  EXPECT_EQ(VerdictWord(Verdict::kAdministrator), "an administrator");
  EXPECT_EQ(VerdictWord(Verdict::kRefused), "refused");
}

TEST(Peers, VerdictLoggedOncePerProcessWhileItStays) {
  Recorder rec;
  Peers p("/opt/s/solbrent-window", rec.fn());
  ClientId root{7, "/usr/bin/curl", true, {}};
  ClientId window{8, "/opt/s/solbrent-window", false, {}, true};
  ClientId user{9, "/usr/bin/curl", false, {}};
  ClientId gone{10, "", false, Error::New("readlink /proc/10/exe: no such file or directory")};

  EXPECT_TRUE(p.Admit(root));
  EXPECT_TRUE(p.Admit(root));
  EXPECT_TRUE(p.Admit(window));
  EXPECT_FALSE(p.Admit(user));
  EXPECT_FALSE(p.Admit(user));
  EXPECT_FALSE(p.Admit(gone));
  // Same process ID, new verdict (it exec'd something else): logged again.
  ClientId root2{7, "/usr/bin/wget", false, {}};
  EXPECT_FALSE(p.Admit(root2));
  EXPECT_TRUE(p.Admit(root));

  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "pid 7: an administrator, /usr/bin/curl",
                           "pid 8: the window, /opt/s/solbrent-window",
                           "pid 9: refused, /usr/bin/curl",
                           "pid 10: refused, readlink /proc/10/exe: no such file or directory",
                           "pid 7: refused, /usr/bin/wget",
                           "pid 7: an administrator, /usr/bin/curl",
                       }));
}

TEST(Peers, TableIsEmptiedPastTwoHundredFiftySix) {
  Recorder rec;
  Peers p("", rec.fn());
  // Administrators: their lines are not subject to the refusal budget.
  for (uint32_t pid = 1; pid <= 257; ++pid) p.Admit(ClientId{pid, "/bin/x", true, {}});
  EXPECT_EQ(p.said(), 257u);  // more than 256 only now; emptied at the next new line
  p.Admit(ClientId{1, "/bin/x", true, {}});
  EXPECT_EQ(rec.lines.size(), 257u);  // a known verdict does not touch the table
  p.Admit(ClientId{1000, "/bin/x", true, {}});
  EXPECT_EQ(p.said(), 1u);
  p.Admit(ClientId{1, "/bin/x", true, {}});  // forgotten: logged afresh
  EXPECT_EQ(rec.lines.size(), 259u);
  EXPECT_EQ(rec.lines.back(), "pid 1: an administrator, /bin/x");
}

TEST(Peers, RefusalsAreLoggedAtABoundedRate) {
  Recorder rec;
  TimePoint now{std::chrono::hours(1)};
  Peers p("", rec.fn(), [&] { return now; });
  auto refuse = [&](uint32_t pid) { EXPECT_FALSE(p.Admit(ClientId{pid, "/bin/flood", false, {}})); };

  // A flood from a thousand processes: the first ten are logged, the rest counted.
  for (uint32_t pid = 1; pid <= 1000; ++pid) refuse(pid);
  ASSERT_EQ(rec.lines.size(), size_t(Peers::kRefusalBurst));
  EXPECT_EQ(rec.lines.back(), "pid 10: refused, /bin/flood");
  // Administrators are never held back; the count comes before their line.
  EXPECT_TRUE(p.Admit(ClientId{2000, "/bin/admin", true, {}}));
  ASSERT_EQ(rec.lines.size(), 12u);
  EXPECT_EQ(rec.lines[10], "990 refused clients were not logged");
  EXPECT_EQ(rec.lines[11], "pid 2000: an administrator, /bin/admin");

  // One more refusal line for every six seconds.
  now += std::chrono::seconds(5);
  refuse(3000);
  EXPECT_EQ(rec.lines.size(), 12u);
  now += std::chrono::seconds(1);
  refuse(3001);
  refuse(3002);
  ASSERT_EQ(rec.lines.size(), 14u);
  EXPECT_EQ(rec.lines[12], "1 refused clients were not logged");
  EXPECT_EQ(rec.lines[13], "pid 3001: refused, /bin/flood");
  // A quiet minute fills the budget again, and no more than that.
  now += std::chrono::hours(1);
  for (uint32_t pid = 4000; pid < 4100; ++pid) refuse(pid);
  EXPECT_EQ(rec.lines.size(), 15u + Peers::kRefusalBurst);
}

TEST(Peers, ConcurrentAdmissionsLogEachProcessOnce) {
  Recorder rec;
  Peers p("", rec.fn());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (uint32_t pid = 1; pid <= 100; ++pid) p.Admit(ClientId{pid, "/bin/x", true, {}});
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(rec.lines.size(), 100u);
}

TEST(WindowPath, ProtectedFolderOrOnlyAdministrators) {
  Recorder rec;
  EXPECT_EQ(WindowPath(Error::New("readlink /proc/self/exe: permission denied"), rec.fn()), "");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "own path: readlink /proc/self/exe: permission denied: only administrators get answers");

  // /tmp is writable by everyone: a window program there proves nothing.
  char tmpl[] = "/tmp/sb-peers-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(WindowPath(Result<std::string>(dir + "/solbrent-service"), rec.fn()), "");
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[1], "installed in " + dir +
                              ", outside the folders only root can change (/tmp is writable by group or others): "
                              "only administrators get answers");
  std::filesystem::remove_all(dir);

  // The system's program folder is root's alone on any sane machine; the
  // window also needs the group of its users.
  if (os::CheckProtectedDir("/usr/bin")) GTEST_SKIP() << "/usr/bin is not protected here";
  ::setenv("SOLBRENT_GROUP", "sb-no-such-group", 1);
  EXPECT_EQ(WindowPath(Result<std::string>("/usr/bin/solbrent-service"), rec.fn()), "");
  ASSERT_EQ(rec.lines.size(), 3u);
  EXPECT_EQ(rec.lines[2],
            "no group sb-no-such-group (made by solbrent-service install): only administrators get answers");
  ::setenv("SOLBRENT_GROUP", "nogroup", 1);
  EXPECT_EQ(WindowPath(Result<std::string>("/usr/bin/solbrent-service"), rec.fn()), "/usr/bin/solbrent-window");
  EXPECT_EQ(rec.lines.size(), 3u);
  ::unsetenv("SOLBRENT_GROUP");
}

TEST(CheckProtectedDir, EveryFolderUpToTheRootCounts) {
  EXPECT_FALSE(os::CheckProtectedDir("/"));
  Error missing = os::CheckProtectedDir("/no/such/folder");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "stat /no/such/folder: no such file or directory");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned folders";
  // A folder beside the test binary: root-owned all the way up when the
  // checkout is, which is how CI runs.
  std::string base = std::filesystem::current_path().string();
  if (os::CheckProtectedDir(base)) GTEST_SKIP() << base << " is not protected here";
  std::string dir = base + "/protected-check";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/inner").c_str(), 0755), 0);
  EXPECT_FALSE(os::CheckProtectedDir(dir + "/inner"));
  ::chmod(dir.c_str(), 0775);  // a writable parent spoils every folder below it
  Error e = os::CheckProtectedDir(dir + "/inner");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "outside the folders only root can change (" + dir + " is writable by group or others)");
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown((dir + "/inner").c_str(), 65534, 65534), 0);
  e = os::CheckProtectedDir(dir + "/inner");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "outside the folders only root can change (" + dir + "/inner is owned by uid 65534)");
  std::filesystem::remove_all(dir);
}

TEST(ProcessStartTime, SurvivesAnyProgramName) {
  // A child that renames itself on request: the name may hold ") " and
  // numbers, which must not shift the fields after it.
  int go[2], done[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(done[0]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    ::prctl(PR_SET_NAME, "x) R 1 2 3 4 5");
    if (::write(done[1], "k", 1) != 1) ::_exit(1);
    ::read(go[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(done[1]);
  uint64_t before = linuxos::ProcessStartTime(child);
  char c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  uint64_t after = linuxos::ProcessStartTime(child);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(done[0]);
  EXPECT_GT(before, 0u);
  EXPECT_EQ(after, before);
  EXPECT_GE(before, linuxos::ProcessStartTime(::getpid()));
  EXPECT_EQ(linuxos::ProcessStartTime(child), 0u);  // reaped: no such process
}

TEST(Paths, LexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (Case c : {Case{"", "."}, Case{"/", "/"}, Case{"//", "/"}, Case{"/a/b/", "/a/b"}, Case{"/a/./b", "/a/b"},
                 Case{"/a/../b", "/b"}, Case{"/../a", "/a"}, Case{"a/../../b", "../b"}, Case{"a//b", "a/b"},
                 Case{"./", "."}, Case{"/a/b/..", "/a"}}) {
    EXPECT_EQ(os::CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(os::DirOf("/usr/bin/solbrent-service"), "/usr/bin");
  EXPECT_EQ(os::DirOf("/solbrent-service"), "/");
  EXPECT_EQ(os::DirOf("solbrent-service"), ".");
  EXPECT_EQ(os::JoinPath("/usr/bin/", "solbrent-window"), "/usr/bin/solbrent-window");
}

}  // namespace
}  // namespace sb::host
