// The event channel to the UI: named events carrying a list of texts. The backend never waits
// for the UI.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // May be called from any task at any time.
  virtual void Emit(std::string_view name, const std::vector<std::string>& args) = 0;
};

// Discards every event: for core lines that go to the log file but must not reach the UI yet.
class FileOnlyEmitter final : public EventEmitter {
 public:
  void Emit(std::string_view, const std::vector<std::string>&) override {}
};

}  // namespace qm
