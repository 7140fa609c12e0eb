// sbox_pipe_relay <socket-name>: joins standard input and output to the stand-in's local socket,
// line for line, for test drivers whose runtime cannot open an abstract-namespace socket.
// Ends when either side ends.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/local_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sbox_pipe_relay <socket-name>\n");
    return 2;
  }
  auto [sock, err] = qm::platform::connectLocal(argv[1], std::chrono::seconds(5));
  if (err) {
    std::fprintf(stderr, "sbox_pipe_relay: %s\n", err.message().c_str());
    return 1;
  }
  std::thread down([&sock] {
    char buf[16384];
    for (;;) {
      auto [n, rerr] = sock.read(buf, sizeof buf);
      if (rerr || n == 0) break;
      if (::write(STDOUT_FILENO, buf, n) != static_cast<ssize_t>(n)) break;
    }
    ::close(STDOUT_FILENO);
    ::_exit(0);  // the helper went away: nothing more to relay
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (sock.writeAll(line + "\n")) break;
  }
  sock.shutdown();
  down.join();
  return 0;
}
