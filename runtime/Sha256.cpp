/*
 * Wraps one OpenSSL digest context, from construction to a single successful hex(). A failure in
 * any step sticks in a flag, so a caller may feed every piece and check only the final text.
 */
#include "runtime/Sha256.h"

#include <openssl/evp.h>

namespace optisal {

Sha256::Sha256() : context(EVP_MD_CTX_new()), failed(false) {
    failed = context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context); }

bool Sha256::update(const void* data, std::size_t n) {
    if (!failed && n > 0) failed = EVP_DigestUpdate(context, data, n) != 1;
    return !failed;
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed || EVP_DigestFinal_ex(context, digest, &length) != 1) return std::string();
    failed = true;  // a context is finished once
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0x3a becomes "3a".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace optisal
