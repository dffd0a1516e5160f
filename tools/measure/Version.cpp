/*
 * Builds the version report by hashing each model file in chunks and printing its digest, or the
 * failure's reason in its place, so that one unreadable model does not hide the other.
 */
#include "Version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "KivoOptisal.h"
#include "Options.h"
#include "PhotoReader.h"
#include "runtime/Sha256.h"

namespace measure {

std::string sha256File(const std::string& path, std::string& error) {
    // The regular-file check of the library's own loading: a FIFO or a device is never read.
    const int fd = openRegularFile(path, error);
    if (fd < 0) return "";
    optisal::Sha256 digest;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal interrupted the read before any byte arrived, so the same chunk is asked for
        // again; a result of zero is the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = std::string("unreadable file: ") + std::strerror(errno);
        if (n <= 0) break;
        digest.update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A read that failed midway has already fed part of the file to the digest, so no hash is
    // answered for it.
    if (!error.empty()) return "";
    std::string hex = digest.hex();
    if (hex.empty()) error = "no SHA-256";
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
