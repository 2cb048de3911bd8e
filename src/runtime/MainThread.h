#pragma once

#include <functional>

namespace runtime {

// Queues `fn` to run on the Qt main thread through its event loop. Callable from any thread;
// functions posted from one thread run in the order they were posted.
void postToMain(std::function<void()> fn);

bool isMainThread();

} // namespace runtime
