// The command runner: what a program started by the service gets.
#include "cmd/service/linux/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "cmd/service/log_writer.h"
#include "cmd/service/platform.h"
#include "core/runtime.h"

namespace sb::host {
namespace {

namespace fs = std::filesystem;

TEST(RunCommand, ProgramInheritsOnlyStandardDescriptors) {
  char tmpl[] = "/tmp/sb-command-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // What the service holds while it runs commands: its log, the control
  // endpoint with a client connected, and a descriptor opened without
  // close-on-exec by code that forgot it.
  auto log = LogWriter::Open(dir + "/state");
  log->write("open");
  Runtime rt(1);
  auto listener = os::Listen(rt.io(), dir + "/control.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = dir + "/control.sock";
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 0);

  // The shell lists its own descriptors through a child of its own (ls), so
  // the listing shows exactly what the runner handed over.
  auto r = linuxos::RunCommand({"/bin/sh", "-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "0\n1\n2\n");

  ::close(careless);
  ::close(client);
  (*listener)->close();
  rt.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sb::host
