// Process entry of the desktop client.
#include <cstdio>

#include "base/embedded.h"

int main() {
  std::printf("Qira Morvik VPN %s: %zu UI files and %zu rule-set files embedded\n", QM_CLIENT_VERSION,
              qm::embedded::ui().count, qm::embedded::srs().count);
  return 0;
}
