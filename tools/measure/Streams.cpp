/*
 * Redirects descriptors 1 and 2 themselves, so that text is caught whichever way a library prints
 * it, and writes results and progress. The redirection holds for the whole process: what other
 * threads print during captureOutput is captured too.
 */
#include "Streams.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace measure {

int separateResults() {
    // Text still buffered would otherwise come out at the new target.
    std::fflush(stdout);
    const int results = ::dup(STDOUT_FILENO);
    if (results < 0) return -1;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
    ::fcntl(results, F_SETFD, FD_CLOEXEC);
    return results;
}

namespace {

void flushAll() {
    // cout goes first, since it may hand its text to stdout's buffer.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

std::string captureOutput(const std::function<void()>& f) {
    flushAll();
    FILE* tmp = std::tmpfile();
    // Without a temporary file `f` still runs, but its output is not captured.
    if (tmp == nullptr) {
        f();
        return "";
    }
    // Both streams are pointed at one open file and share its offset, so their texts follow each
    // other instead of overwriting.
    const int saved1 = ::dup(STDOUT_FILENO), saved2 = ::dup(STDERR_FILENO);
    ::dup2(fileno(tmp), STDOUT_FILENO);
    ::dup2(fileno(tmp), STDERR_FILENO);
    auto restore = [&] {
        // Must precede the dup2 calls, or buffered text of `f` would miss the file.
        flushAll();
        ::dup2(saved1, STDOUT_FILENO);
        ::dup2(saved2, STDERR_FILENO);
        ::close(saved1);
        ::close(saved2);
    };
    try {
        f();
    } catch (...) {
        restore();
        std::fclose(tmp);
        throw;
    }
    restore();
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

std::string firstLine(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        // "  load failed \r" gives "load failed".
        return line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
    }
    return "";
}

void writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot write the results: ") + std::strerror(errno));
        }
        // write may take only part: after 4096 of 10000 bytes, the next call starts at 4096.
        off += static_cast<std::size_t>(n);
    }
}

Progress::Progress(std::size_t count, bool wanted)
    : total(count), on(wanted && count > 1 && ::isatty(STDERR_FILENO)), start(std::chrono::steady_clock::now()) {}

void Progress::update(std::size_t done, std::size_t failed) {
    if (!on) return;
    const int width = 30;
    // Needs done <= total, or the dots below get a negative count. 5 of 12 fills 30 * 5 / 12 = 12
    // places. total is at least 2 when `on` is set.
    const int filled = static_cast<int>(width * done / total);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string pace;
    if (seconds > 0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        // 40 photos in 20 s make 2 a second; 190 more take 95 s, shown as 1:35.
        const long left = std::lround(static_cast<double>(total - done) / rate);
        char buf[64];
        std::snprintf(buf, sizeof buf, ", %.1f photos/s, %ld:%02ld left", rate, left / 60, left % 60);
        pace = buf;
    }
    // The carriage return goes back to the line's start, and the final escape erases what a longer
    // earlier line left.
    std::fprintf(stderr, "\r[%s%s] %zu/%zu photos, %zu not measured%s\033[K", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), done, total, failed, pace.c_str());
    std::fflush(stderr);
}

void Progress::clear() {
    if (!on) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

}  // namespace measure
