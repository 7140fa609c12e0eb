#include "shell/linux/main_thread.h"

#include <glib.h>

#include <utility>

namespace qm::shell {

void onMainThread(std::function<void()> fn) {
  // An idle source on the default context: g_main_context_invoke would run `fn` at once on the
  // calling thread whenever no thread owns the context (before gtk_main, during the shutdown
  // wait).
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qm::shell
