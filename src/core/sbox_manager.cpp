/*
 * Constructs the manager and, on destruction, closes each transport before joining any dispatcher,
 * so they wind down side by side.
 */
#include "core/sbox_manager.h"

namespace qm::core {

SboxManager::SboxManager(Context ctx, EventEmitter& emitter)
    : ctx(std::move(ctx)), emitter(&emitter) {}

SboxManager::~SboxManager() {
  std::list<DispatchTask> all;
  {
    std::lock_guard lk(tasksMu);
    all.swap(tasks);
  }
  for (auto& t : all) t.proc->close();
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace qm::core
