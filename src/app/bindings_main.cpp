// Prints (or checks) the UI's TypeScript wrappers of the bound operations, generated from the
// native table: `qm-ts-bindings --write FILE` or `qm-ts-bindings --check FILE`.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/bound_operations.h"
#include "bridge/registry.h"

int main(int argc, char** argv) {
  qm::app::App app;
  qm::session::VPNHelper helper;
  qm::bridge::Registry registry;
  qm::app::bindOperations(registry, app, helper);
  const std::string text = qm::bridge::tsBindings(registry);
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == text) return 0;
    std::fprintf(stderr,
                 "%s does not match the native table of bound operations; regenerate it with "
                 "`cmake --build --preset dev --target qm_ts_bindings`\n",
                 argv[2]);
    return 1;
  }
  std::cout << text;
  return 0;
}
