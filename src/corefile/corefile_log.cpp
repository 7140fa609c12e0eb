// The writers, apart from the formatting so that the line builders stand alone.
#include "corefile/corefile.h"
#include "logs/logs.h"
#include "platform/exe_path.h"

namespace qm::corefile {

void logCoreFileState(std::string_view phase) {
  const auto [exe, exeErr] = platform::executablePath();
  logs::writeSingboxLogMetaAnyState(LineForExe(phase, exe, exeErr));
}

std::pair<std::string, Error> checkCoreFileBesideExe(std::string_view exe) {
  CheckResult r = Check(exe);
  logs::writeSingboxLogMetaAnyState(r.line);
  return {std::move(r.sboxPath), std::move(r.err)};
}

}  // namespace qm::corefile
