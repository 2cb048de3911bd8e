#pragma once

// libimobiledevice 1.3.0 speaks TLS over a non-blocking socket and tells "try again" (a full send
// buffer, half a record) from a failure with SSL_get_error, which answers "failed" whenever the
// calling thread's OpenSSL error queue still holds an earlier error; the library never empties it.
// A lost connection leaves such errors on the worker, and the next connection then stopped a send
// halfway (afc_* waited 30 s per answer for a request the device never got whole) or dropped bytes
// it had read. Private to the apple library.

#include <openssl/err.h>

namespace apple {

// Empties this thread's OpenSSL error queue, as OpenSSL asks before every TLS read or write; called
// before every libimobiledevice call that may read or write TLS.
inline void clearThreadTLSErrors()
{
    ERR_clear_error();
}

} // namespace apple
