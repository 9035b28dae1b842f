// The process's default libuv loop as seen by the task dispatcher: every bus handler, reply
// callback and signal handler runs on it (the listener thread). Other threads hand work to it
// with `post`, which is safe from any thread; work posted before the loop runs waits for it.
#ifndef JOBRELAY_DBUS_WRAP_EVENT_LOOP_H
#define JOBRELAY_DBUS_WRAP_EVENT_LOOP_H

#include <uv.h>

#include <functional>

namespace jobrelay::event_loop {

uv_loop_t* loop();
// Queues `task` to run on the loop's thread, in posting order.
void post(std::function<void()> task);
// Sets up the wake-up handle; called on the loop's thread before it runs.
void attach();
// True on the thread that runs the loop.
bool on_loop_thread();
// Stops the loop from any thread.
void stop();

}  // namespace jobrelay::event_loop

#endif
