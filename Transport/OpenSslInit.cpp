#include "OpenSslInit.h"

#include <openssl/ssl.h>

namespace kaduhoz {

bool OpenSslInit::Ensure()
{
    // Only the first initialisation of the process decides about the
    // clean-up; later calls change nothing.
    static const bool done =
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr)
        == 1;
    return done;
}

namespace {

const bool g_initialised = OpenSslInit::Ensure();  // at load

} // namespace

} // namespace kaduhoz
