// Size and times of a file, creation (birth) time included where the file system keeps one.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace qm::platform {

// The kind of the error statFileInfo returns when the file does not exist.
extern const ErrorKind kFileNotExist;

struct FileInfo {
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  // Empty when the file system does not record a creation time.
  std::optional<std::chrono::system_clock::time_point> btime;
};

// Follows symbolic links. Errors read "stat <path>: <reason>"; a missing file (or a missing
// folder on the way) has the kind kFileNotExist.
Error statFileInfo(const std::string& path, FileInfo& out);

}  // namespace qm::platform
