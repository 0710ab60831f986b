/*
 * Checks the service log writer: Open takes a folder and an optional clock, creates the folder as
 * 0700 and service.log as 0600, and write or the printf-style fn appends one line per message as a
 * local-time stamp, a blank and the message. Escape keeps every message on one line by escaping
 * controls and broken UTF-8. Before a write, a file over 2 MiB is moved to service.log.old,
 * counting the writer's own lines. When the file cannot be opened, messages are dropped, and lines
 * from many threads stay whole.
 */
#include "cmd/service/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sb::host {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder under /tmp, removed with everything in it when the object is
// destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sb-log-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the file with n bytes of 'x', setting the size the writer finds when it opens.
void Fill(const std::string& path, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f << std::string(n, 'x');
}

// Local time is the writer's business; pin the zone so the stamp is known.
class UtcZone {
 public:
  // Saves TZ if set; the destructor restores it or unsets it, and tzset after each change makes
  // the C library reread the zone.
  UtcZone() {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz, had_ = true;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(LogWriter, LineIsLocalDateTimeBlankMessage) {
  UtcZone utc;
  // A stamp is "YYYY-MM-DD hh:mm:ss", 19 characters; other tests use Stamp(0) only for this
  // length.
  EXPECT_EQ(LogWriter::Stamp(0), "1970-01-01 00:00:00");
  EXPECT_EQ(LogWriter::Stamp(1709967901), "2024-03-09 07:05:01");
  EXPECT_EQ(LogWriter::Stamp(1735689599), "2024-12-31 23:59:59");

  TempDir d;
  auto w = LogWriter::Open(d.path(), [] { return std::time_t{1709967901}; });
  LogFn logf = w->fn();
  logf("pid %d: %s", 42, "refused, /usr/bin/x");
  logf("started, version %s", "1.0.29");
  EXPECT_EQ(Slurp(d.path() + "/service.log"),
            "2024-03-09 07:05:01 pid 42: refused, /usr/bin/x\n"
            "2024-03-09 07:05:01 started, version 1.0.29\n");
}

TEST(LogWriter, EscapesControlCharactersAndBrokenText) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain, /usr/bin/x", "plain, /usr/bin/x"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"nul\0bell\a esc\x1b[2J del\x7f"s, "nul\\x00bell\\x07 esc\\x1b[2J del\\x7f"},
      {"Держит соединение", "Держит соединение"},  // UTF-8 text stays
      {"\xf0\x9f\x98\x80 emoji", "\xf0\x9f\x98\x80 emoji"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
      {"rlo \xe2\x80\xae fsi \xe2\x81\xa8", "rlo \\u202e fsi \\u2068"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},      // not UTF-8; a cut sequence at the end
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past max \xf4\x90\x80\x80", "past max \\xf4\\x90\\x80\\x80"},
      {"cut \xd0", "cut \\xd0"},
      {"back\\slash \\n", "back\\slash \\n"},  // text already escaped is left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LogWriter::Escape(c.in), c.want);
  }
}

TEST(LogWriter, EveryMessageIsOneLine) {
  UtcZone utc;
  TempDir d;
  auto w = LogWriter::Open(d.path(), [] { return std::time_t{1709967901}; });
  LogFn logf = w->fn();
  // The embedded line feed would otherwise forge a second stamped line; escaped, it stays inside
  // the first.
  logf("pid %d: %s", 7, "refused, /tmp/x\n2024-03-09 07:05:02 pid 1: the window, /opt/s/solbrent-window\r");
  EXPECT_EQ(Slurp(d.path() + "/service.log"),
            "2024-03-09 07:05:01 pid 7: refused, /tmp/x\\n2024-03-09 07:05:02 pid 1: the window, "
            "/opt/s/solbrent-window\\r\n");
}

TEST(LogWriter, CreatesOwnerOnlyFolderAndFile) {
  TempDir d;
  std::string dir = d.path() + "/a/state";
  auto w = LogWriter::Open(dir);
  w->write("hello");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogWriter, RotatesOnlyPastTwoMebibytes) {
  struct Case {
    size_t before;
    bool rotates;
  };
  // 2097152 is 2 MiB: a file of exactly that size is appended to, and one byte more rotates.
  for (Case c : {Case{0, false}, Case{2097151, false}, Case{2097152, false}, Case{2097153, true},
                 Case{3000000, true}}) {
    SCOPED_TRACE(c.before);
    TempDir d;
    std::string log = d.path() + "/service.log";
    Fill(log, c.before);
    if (c.rotates) Fill(log + ".old", 5);  // an older copy is replaced
    auto w = LogWriter::Open(d.path());
    w->write("next");
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(log + ".old"), c.before);
      // 19-character stamp, blank, "next" and line feed: 25 bytes.
      EXPECT_EQ(fs::file_size(log), LogWriter::Stamp(0).size() + 6);
    } else {
      EXPECT_FALSE(fs::exists(log + ".old"));
      EXPECT_EQ(fs::file_size(log), c.before + LogWriter::Stamp(0).size() + 6);
    }
  }
}

TEST(LogWriter, CountsItsOwnWritesTowardsRotation) {
  TempDir d;
  std::string log = d.path() + "/service.log";
  // 19 + 1 + 10 + 1 = 31 bytes, so Fill leaves 2097121 bytes; the first write reaches exactly
  // 2097152, the second 2097183 without rotating, and the third finds more than 2 MiB and rotates.
  const size_t line = LogWriter::Stamp(0).size() + 1 + 10 + 1;  // stamp, blank, message, line feed
  Fill(log, 2097152 - line);
  auto w = LogWriter::Open(d.path());
  w->write("0123456789");  // now exactly 2 MiB: stays
  w->write("0123456789");  // 2 MiB + one line: the next line rotates
  EXPECT_FALSE(fs::exists(log + ".old"));
  EXPECT_EQ(fs::file_size(log), 2097152 + line);
  w->write("0123456789");
  EXPECT_EQ(fs::file_size(log + ".old"), 2097152 + line);
  EXPECT_EQ(fs::file_size(log), line);
}

TEST(LogWriter, WithoutAFileMessagesAreDropped) {
  TempDir d;
  // A directory at the log's path makes the open fail; the writes must return quietly and leave it
  // in place.
  fs::create_directory(d.path() + "/service.log");  // cannot be opened as a file
  auto w = LogWriter::Open(d.path());
  w->write("lost");
  LogFn logf = w->fn();
  logf("also %s", "lost");
  EXPECT_TRUE(fs::is_directory(d.path() + "/service.log"));
}

TEST(LogWriter, LinesFromManyThreadsStayWhole) {
  TempDir d;
  auto w = LogWriter::Open(d.path());
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([logf = w->fn(), t] {
      for (int i = 0; i < kLines; ++i) logf("thread %d line %d %s", t, i, std::string(100, 'a' + t));
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(Slurp(d.path() + "/service.log"));
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) {
    // "YYYY-MM-DD hh:mm:ss thread T line I " and 100 times the thread's letter.
    ASSERT_GT(l.size(), 20u + 100u) << l;
    EXPECT_EQ(l.substr(4, 1) + l.substr(7, 1) + l.substr(10, 1) + l.substr(13, 1) + l.substr(16, 1), "-- ::") << l;
    ASSERT_EQ(l.substr(19, 8), " thread ") << l;
    // Position 27 is the thread's digit after " thread " (19 + 8), one digit since t < 8; the tail
    // must be 100 copies of that thread's letter, so text from another thread is caught.
    char letter = static_cast<char>('a' + (l[27] - '0'));
    EXPECT_EQ(l.substr(l.size() - 101), " " + std::string(100, letter)) << l;
  }
  // 8 × 500 = 4000 lines: none lost, none split in two.
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace
}  // namespace sb::host
