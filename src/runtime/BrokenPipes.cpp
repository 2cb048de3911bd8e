#include "BrokenPipes.h"

#include <csignal>

namespace runtime {

namespace {

void ignore(int) {}

} // namespace

void ignoreBrokenPipes()
{
    // A handler that does nothing, not SIG_IGN: a caught signal goes back to its default in a
    // new program, so every child (unzip, gio, a library's helper) gets the usual SIGPIPE without
    // each start having to restore it.
    struct sigaction action = {};
    action.sa_handler = ignore;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

} // namespace runtime
