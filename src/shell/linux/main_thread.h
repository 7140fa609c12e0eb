// Hands work to the GTK main thread.
#pragma once
#include <functional>

namespace qm::shell {

// Queues `fn` to run once on the thread running the default main loop (the GTK main thread),
// never on the calling thread, also before the loop runs or after it ended (then it waits for
// the next iteration or never runs).
void onMainThread(std::function<void()> fn);

}  // namespace qm::shell
