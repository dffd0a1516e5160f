// SHA-256 of bytes handed in piece by piece (OpenSSL's EVP digest), as 64 lower-case
// hexadecimal digits: the one digest of the models' checksum list (runtime/ModelChecksums)
// and of optisal-measure --version, each reading its file its own way.
#ifndef KIVOOPTISAL_SHA256_H
#define KIVOOPTISAL_SHA256_H

#include <cstddef>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace optisal {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds n bytes; false once the digest has failed (then hex() is empty).
    bool update(const void* data, std::size_t n);
    // The digest of everything added, or empty when the digest failed.
    std::string hex();

private:
    EVP_MD_CTX* context;
    bool failed;
};

}  // namespace optisal

#endif
