// The OpenSSL module linked in (tests and benches): its table without a file to open.
#include "crypto/openssl_module.hpp"

namespace qel::crypto {

const OpensslModule& openssl_module() { return *qel_ossl_module(); }

}  // namespace qel::crypto
