#include "Version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include <openssl/evp.h>

#include "KivoOptisal.h"
#include "Options.h"
#include "PhotoReader.h"

namespace measure {

std::string sha256File(const std::string& path, std::string& error) {
    // The regular-file check of the library's own loading: a FIFO or a device is never read.
    const int fd = openRegularFile(path, error);
    if (fd < 0) return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        error = "no SHA-256";
        return "";
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = std::string("unreadable file: ") + std::strerror(errno);
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!error.empty()) return "";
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

std::string versionText(const std::string& folder) {
    std::string text = std::string(kProgram) + " (KivoOptisal " + KIVOOPTISAL_VERSION_STRING + ")\n";
    text += "models in " + folder + ":\n";
    for (const char* name : {"frame.onnx", "eyeball.onnx"}) {
        std::string error;
        const std::string hash = sha256File((std::filesystem::path(folder) / name).string(), error);
        char line[160];
        std::snprintf(line, sizeof line, "  %-13s %s\n", name, hash.empty() ? error.c_str() : ("sha256 " + hash).c_str());
        text += line;
    }
    return text;
}

}  // namespace measure
