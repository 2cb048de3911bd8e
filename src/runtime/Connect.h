#pragma once

#include "Cancellation.h"
#include "MainThread.h"
#include "Spawn.h"
#include "Task.h"

#include <QDebug>
#include <QObject>
#include <QPointer>
#include <exception>
#include <memory>
#include <type_traits>

namespace runtime {

namespace detail {

// Runs `task` and hands its outcome to the callbacks on the main thread, only if `guard` still
// lives; a guard destroyed meanwhile has cancelled the task (see connect).
template <class T, class OnValue, class OnError>
Task<void> deliver(Task<T> task, QPointer<QObject> guard,
                   std::shared_ptr<QMetaObject::Connection> onDestroyed, OnValue onValue, OnError onError)
{
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            value.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    QObject::disconnect(*onDestroyed);
    if (!guard)
        co_return;
    if (error)
        onError(error);
    else if constexpr (std::is_void_v<T>)
        onValue();
    else
        onValue(std::move(*value));
}

} // namespace detail

// Starts `task` from a slot or a timer and gives its outcome to a QObject: `onValue` gets its
// value (nothing for Task<void>), `onError` its exception, on the main thread and only while
// `guard` lives. Destroying `guard` cancels the task, and nothing is delivered then. The
// returned handle may cancel the task earlier. Main thread; `guard` lives on the main thread.
template <class T, class OnValue, class OnError>
TaskHandle<void> connect(Task<T> task, QObject *guard, OnValue onValue, OnError onError)
{
    assertMainThread("runtime::connect");
    Q_ASSERT(guard);
    auto onDestroyed = std::make_shared<QMetaObject::Connection>();
    TaskHandle<void> handle = spawn(detail::deliver<T>(std::move(task), QPointer<QObject>(guard), onDestroyed,
                                                       std::move(onValue), std::move(onError)));
    // The task starts on a later turn of the event loop, so the connection is in place before
    // it can end and remove it.
    *onDestroyed = QObject::connect(guard, &QObject::destroyed, [handle] { handle.cancel(); });
    return handle;
}

// As above for tasks whose errors need no handling of the caller's: a cancellation is dropped
// silently, any other error with a warning.
template <class T, class OnValue>
TaskHandle<void> connect(Task<T> task, QObject *guard, OnValue onValue)
{
    auto onError = [](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError &) {
        } catch (const std::exception &e) {
            qWarning("A task ended with an error nobody handles: %s", e.what());
        } catch (...) {
            qWarning("A task ended with an error nobody handles");
        }
    };
    return connect(std::move(task), guard, std::move(onValue), std::move(onError));
}

} // namespace runtime
