#include "main_thread.hpp"

#include <glib.h>

#include <thread>

namespace qel::desktop::gtk {
namespace {
std::thread::id main_thread;
}

void remember_main_thread() { main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  // An idle source, not g_main_context_invoke: that would run the work on this
  // thread whenever the main context happens to be unowned.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qel::desktop::gtk
