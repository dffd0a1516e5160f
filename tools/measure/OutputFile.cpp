#include "OutputFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace measure {

namespace {

// The process's umask, read once at start-up (reading it means setting it, which is not
// safe once threads create files).
const mode_t kUmask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

std::string systemMessage(int err) { return std::strerror(err); }

// /dev and /proc hold no files of the caller's own: /dev/stdout or /proc/self/fd/2 may
// lead to a regular file, but one that a descriptor of this process stands for.
bool systemPlace(const fs::path& p) {
    const std::string s = p.lexically_normal().string();
    return s.rfind("/dev/", 0) == 0 || s.rfind("/proc/", 0) == 0;
}

}  // namespace

fs::path resolvedPath(const fs::path& p, bool* throughSystem) {
    std::error_code ec;
    fs::path at = fs::absolute(p, ec);
    if (ec) return p;
    bool system = systemPlace(at);
    for (int links = 0; links < 40 && fs::is_symlink(at, ec); ++links) {
        const fs::path to = fs::read_symlink(at, ec);
        if (ec) break;
        at = to.is_absolute() ? to : at.parent_path() / to;
        system = system || systemPlace(at);
    }
    if (throughSystem != nullptr) *throughSystem = system;
    const fs::path c = fs::weakly_canonical(at, ec);
    return ec ? at.lexically_normal() : c;
}

OutputFile::OutputFile(const std::string& name, mode_t mode) {
    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    bool system = false;
    const fs::path real = resolvedPath(name, &system);
    if ((exists && !S_ISREG(st.st_mode)) || system) {
        descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode);
        if (descriptor < 0) failure = systemMessage(errno);
        return;
    }
    // A file this process may not write stays refused, as a plain open would refuse it.
    if (exists && ::access(name.c_str(), W_OK) != 0) {
        failure = systemMessage(errno);
        return;
    }
    // Beside the file the name leads to (through links), so that the rename stays on its
    // file system and replaces that file, not the link.
    std::string pattern = (real.parent_path() / ("." + real.filename().string() + ".XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    descriptor = ::mkostemp(buf.data(), O_CLOEXEC);
    if (descriptor < 0) {
        failure = systemMessage(errno);
        return;
    }
    temporary = buf.data();
    // The mode a plain open would have given: the file's own when it is replaced.
    ::fchmod(descriptor, exists ? (st.st_mode & 07777) : (mode & ~kUmask));
    renameTo = real.string();
}

OutputFile::~OutputFile() {
    if (descriptor >= 0) ::close(descriptor);
    if (!temporary.empty()) ::unlink(temporary.c_str());
}

bool OutputFile::write(const void* data, std::size_t n) {
    const char* at = static_cast<const char*>(data);
    while (n > 0 && failure.empty()) {
        const ssize_t w = ::write(descriptor, at, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) failure = systemMessage(errno);
        if (w <= 0) break;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return failure.empty() && n == 0;
}

std::string OutputFile::commit() {
    if (descriptor < 0) return failure.empty() ? "not open" : failure;
    const int closed = ::close(descriptor);
    descriptor = -1;
    if (closed != 0 && failure.empty()) failure = systemMessage(errno);
    if (!failure.empty() || temporary.empty()) return failure;
    if (::rename(temporary.c_str(), renameTo.c_str()) != 0) return failure = systemMessage(errno);
    temporary.clear();
    return "";
}

std::string writeWholeFile(const std::string& target, const void* data, std::size_t n, mode_t mode) {
    OutputFile out(target, mode);
    if (!out.error().empty()) return out.error();
    if (!out.write(data, n)) return out.error();
    return out.commit();
}

}  // namespace measure
