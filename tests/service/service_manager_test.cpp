#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/ctl/request.h"
#include "cmd/service/linux/systemd.h"
#include "cmd/service/recovery.h"
#include "program.h"

namespace sb::host {
namespace {

TEST(Recovery, DelaysEscalateAndResetAfterAnHour) {
  struct Step {
    int64_t at;
    int wantCount;
    int wantDelay;
  };
  // Failures at these times, each with the count it makes and the delay before the restart.
  const Step steps[] = {
      {1000, 1, 2}, {1010, 2, 5}, {1100, 3, 30}, {1200, 4, 30},
      {1200 + 3600, 5, 30},      // exactly an hour later: still counting
      {1200 + 7201, 1, 2},       // more than an hour without a failure: afresh
      {1200 + 7202, 2, 5},
      {100, 1, 2},               // the clock went back: afresh
  };
  Failures f;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    f = CountFailure(f, s.at);
    EXPECT_EQ(f.count, s.wantCount);
    EXPECT_EQ(f.lastSec, s.at);
    EXPECT_EQ(RecoveryDelay(f.count).count(), s.wantDelay);
  }
}

TEST(Recovery, RecordText) {
  Failures f{3, 1700000000};
  auto back = ParseFailures(EncodeFailures(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 3);
  EXPECT_EQ(back->lastSec, 1700000000);
  for (const char* bad : {"", "3", "3 ", "x 5", "-1 5", "3 5 6", "3 5\n\n", "3\t5"}) {
    EXPECT_FALSE(ParseFailures(bad)) << bad;
  }
  EXPECT_TRUE(ParseFailures("0 0"));
}

TEST(Systemd, UnitStartsTheServiceWithRecovery) {
  std::string unit = linuxos::UnitText("/opt/solbrent/solbrent-service");
  for (const char* line : {
           "ExecStart=\"/opt/solbrent/solbrent-service\" run\n",
           "Type=notify\n",
           "Restart=on-failure\n",
           "RestartSec=2s\n",
           "StartLimitIntervalSec=0\n",
           "WantedBy=multi-user.target\n",
           "Description=Держит соединение Solbrent, чтобы приложению не нужны были права администратора.\n",
       }) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(linuxos::QuoteExec("/opt/my dir/50%/$x\\\"q"), R"("/opt/my dir/50%%/$$x\\\"q")");
}

TEST(Systemd, UnitIsSandboxed) {
  const std::string unit = linuxos::UnitText("/opt/solbrent/solbrent-service");
  // What the service needs, and the sandbox around it.
  for (const char* line : {
           "SupplementaryGroups=solbrent\n",
           "StateDirectory=solbrent\n",
           "StateDirectoryMode=0700\n",
           "RuntimeDirectory=solbrent\n",
           "RuntimeDirectoryPreserve=restart\n",
           "LimitNOFILE=65536\n",
           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_SYS_PTRACE\n",
           "NoNewPrivileges=yes\n",
           "ProtectSystem=strict\n",
           "ProtectHome=yes\n",
           "PrivateTmp=yes\n",
           "DevicePolicy=closed\n",
           "DeviceAllow=/dev/net/tun rw\n",
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
       }) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }

  // systemd's own judgement of the unit file, with no systemd running.
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the exposure score was not checked";
  char tmpl[] = "/tmp/sb-unit-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/solbrent.service";
  std::ofstream(path) << unit;
  auto r = testing::RunProgram({analyze, "security", "--offline=yes", "--no-pager", path});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Every setting is one systemd knows (a misspelt key is ignored with a warning).
  EXPECT_EQ(r.err.find("ignoring"), std::string::npos) << r.err;
  const std::string overall = "Overall exposure level for solbrent.service: ";
  size_t at = r.out.find(overall);
  ASSERT_NE(at, std::string::npos) << r.out;
  double exposure = std::stod(r.out.substr(at + overall.size()));
  // 0 is a fully locked-down unit, 10 an unsandboxed root service. What is
  // left: root, the network itself, CAP_NET_ADMIN and CAP_SYS_PTRACE, the TUN
  // device.
  EXPECT_LE(exposure, 2.5) << r.out;
}

TEST(Systemd, ShutdownIsTheStoppingSystemState) {
  EXPECT_TRUE(linuxos::ShuttingDown("stopping\n"));
  EXPECT_TRUE(linuxos::ShuttingDown("stopping"));
  for (const char* s : {"running\n", "degraded\n", "starting\n", "offline\n", "", "stopping-not\n"}) {
    EXPECT_FALSE(linuxos::ShuttingDown(s)) << s;
  }
}

TEST(CtlRequest, ShortcutsAndJson) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"state"}, R"({"op":"state"})"},
      {{"version"}, R"({"op":"version"})"},
      {{"connect"}, R"({"op":"connect"})"},
      {{"import", "code \"x\""}, R"({"op":"import","input":"code \"x\""})"},
      {{"save", "https://a/b"}, R"({"op":"save","source":"https://a/b"})"},
      {{"direct", "a.ru\nb.ru"}, R"({"op":"direct","input":"a.ru\nb.ru"})"},
      {{"autostart", "on"}, R"({"op":"autostart","on":true})"},
      {{"autostart", "off"}, R"({"op":"autostart","on":false})"},
      {{R"({"op":"Connect"})"}, R"({"op":"Connect"})"},  // sent as typed
      {{}, std::nullopt},
      {{"state", "extra"}, std::nullopt},
      {{"import"}, std::nullopt},
      {{"autostart", "yes"}, std::nullopt},
      {{"reboot"}, std::nullopt},
      {{"{\"op\":\"state\"}\n{\"op\":\"x\"}"}, std::nullopt},  // would be two lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(ctl::BuildRequest(c.args), c.want);
  }
}

}  // namespace
}  // namespace sb::host
