// Small file helpers for state files kept by the client.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace qm::platform {

// Writes `data` to `path` so that a reader sees the old file or the complete new one, never a
// partial file: a temporary file in the same folder (mode `mode`), synced, then renamed over
// `path`. `beforeRename`, when given, runs between the sync and the rename; an error it returns
// stops the write (the temporary file is removed, the old file stays). Symbolic links in the
// file's place are replaced, never followed.
Error writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600,
                      const std::function<Error()>& beforeRename = {});

// The whole content of a file; nullopt (and no error) when it does not exist. A symbolic link
// in its place is refused.
std::pair<std::optional<std::string>, Error> readFileIfExists(const std::string& path);

// Removes a file; a file that is not there counts as removed.
Error removeFileIfExists(const std::string& path);

}  // namespace qm::platform
