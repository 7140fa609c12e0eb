// Pass-through panic guard for test builds without the log module's implementation.
#include "logs/logs.h"

namespace qm::logs {
void runGuarded(std::string_view, const std::function<void()>& fn) { fn(); }
}  // namespace qm::logs
