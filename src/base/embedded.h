// Files compiled into the binary (the UI build, the rule sets).
#pragma once
#include <cstddef>
#include <string_view>

namespace qm {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

struct EmbeddedFs {
  const EmbeddedFile* files;
  std::size_t count;

  const EmbeddedFile* find(std::string_view path) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (files[i].path == path) return &files[i];
    }
    return nullptr;
  }
  const EmbeddedFile* begin() const { return files; }
  const EmbeddedFile* end() const { return files + count; }
};

}  // namespace qm

namespace qm::embedded {
// The web UI build (paths relative to the build's root, e.g. "index.html", "assets/x.js").
const EmbeddedFs& ui();
// The rule sets and their manifest, named "embed-srs/<file>".
const EmbeddedFs& srs();
}  // namespace qm::embedded
