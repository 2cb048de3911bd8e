#pragma once

#include <QtGlobal>
#include <functional>

namespace runtime {

// Queues `fn` to run on the Qt main thread through its event loop. Callable from any thread;
// functions posted from one thread run in the order they were posted. Once the application object
// is gone (the process is ending), `fn` is kept unrun and not destroyed.
void postToMain(std::function<void()> fn);

bool isMainThread();

// Asserts in debug builds that the caller runs on the main thread; `where` names the caller.
inline void assertMainThread([[maybe_unused]] const char *where)
{
    Q_ASSERT_X(isMainThread(), where, "called off the main thread");
}

} // namespace runtime
