// The HTTP client's threads are never joined: one may still be freeing a TLS connection while the
// process exits. OpenSSL's own clean-up at exit would pull its locks and tables from under it, so
// it is switched off before OpenSSL is first used; its memory goes with the process.
#include "reporting/tls_at_exit.h"

#include <openssl/crypto.h>

namespace ReportUpdate {

void keepTlsUntilProcessEnd() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace ReportUpdate
