// Running work on the main (GTK) thread from any thread.
//
// `remember_main_thread` is called once on the main thread before the first use.
// `run_on_main` runs `work` at once when called on the main thread, and otherwise
// queues it on the default main context at default priority, where queued work runs
// in the order queued. Work queued after the event loop ended never runs.
#pragma once

#include <functional>

namespace qel::desktop::gtk {

void remember_main_thread();
bool on_main_thread();
void run_on_main(std::function<void()> work);

}  // namespace qel::desktop::gtk
