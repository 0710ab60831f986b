/*
 * Runs solbrent-tool: each command file's static Registrar adds its name, usage and function to
 * one table, and main dispatches argv[1] through it.
 */
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "cmd/tool/tool.h"

namespace sb::tool {
namespace {
struct Entry {
  std::string usage;
  Command run;
};
std::map<std::string, Entry>& Commands() {
  // The table is a function-local static, so it exists before Registrars in other files use it
  // during static initialisation.
  static std::map<std::string, Entry> table;
  return table;
}
}  // namespace

Registrar::Registrar(std::string name, std::string usage, Command run) {
  Commands()[std::move(name)] = Entry{std::move(usage), std::move(run)};
}

}  // namespace sb::tool

int main(int argc, char** argv) {
  auto& table = sb::tool::Commands();
  if (argc < 2 || table.find(argv[1]) == table.end()) {
    std::fprintf(stderr, "usage: solbrent-tool COMMAND [ARGS]\ncommands:\n");
    for (const auto& [name, e] : table) std::fprintf(stderr, "  %s\n", e.usage.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return table[argv[1]].run(args);
}
