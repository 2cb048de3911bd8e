#pragma once

namespace runtime {

// Makes a write into a connection the other end closed fail with EPIPE instead of ending the
// process with SIGPIPE. OpenSSL writes TLS records with plain write(), and a phone can go away
// under any write, so no per-call flag can cover every path. Call it first in main, before any
// thread starts: every thread then inherits it. Child processes start with SIGPIPE at its
// default, as programs expect.
void ignoreBrokenPipes();

} // namespace runtime
