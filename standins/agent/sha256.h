// The SHA-256 digest of each recorded PAC, from OpenSSL's libcrypto.
#ifndef QRL_AGENT_SHA256_H
#define QRL_AGENT_SHA256_H

#include <cstddef>
#include <string>

namespace qrl_agent {

// Lower-case hex of the SHA-256 of data[0..size). Any thread may call it.
std::string sha256_hex(const void *data, size_t size);

} // namespace qrl_agent

#endif
