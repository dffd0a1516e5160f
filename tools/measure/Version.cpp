/*
 * Builds the version report by hashing two model files in the library's model directory.
 * versionText calls sha256File for each name and puts either the digest or the short error text on
 * that model's line, so an unreadable model is reported without stopping the rest.
 */
#include "Version.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "KivoOptisal.h"
#include "Options.h"

namespace measure {

std::string sha256File(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read";
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        error = "no SHA-256";
        return "";
    }
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short and fails the stream, yet gcount still gives the bytes
    // it delivered: a 70000-byte file is hashed as 65536 and then 4464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file sets the fail bit too, so bad() is what tells a read error from
    // a normal end.
    if (in.bad()) {
        error = "cannot read";
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

std::string versionText() {
    std::string text = std::string(kProgram) + " (KivoOptisal " + KIVOOPTISAL_VERSION_STRING + ")\n";
    text += std::string("models in ") + KivoOptisal::Optisal_modelDir() + ":\n";
    for (const char* name : {"frame.onnx", "eyeball.onnx"}) {
        std::string error;
        const std::string hash = sha256File(KivoOptisal::Optisal_modelDir() + "/" + name, error);
        char line[160];
        std::snprintf(line, sizeof line, "  %-13s %s\n", name, hash.empty() ? error.c_str() : ("sha256 " + hash).c_str());
        text += line;
    }
    return text;
}

}  // namespace measure
