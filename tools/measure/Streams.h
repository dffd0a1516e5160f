// The standard streams: results on a descriptor of their own, the library's diagnostics
// kept apart from them, and the progress line.
#ifndef OPTISAL_MEASURE_STREAMS_H
#define OPTISAL_MEASURE_STREAMS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace measure {

// The library writes its diagnostics to standard output. Results get a descriptor of their
// own (answered; -1 on failure); descriptor 1, and with it std::cout and printf, then goes
// to standard error.
int separateResults();

// Runs `f` with descriptors 1 and 2 written into a temporary file and answers what was
// written, so that the library's and the runtime's load messages can be summarised.
std::string captureOutput(const std::function<void()>& f);

// The first line of `text` that is not blank, trimmed.
std::string firstLine(const std::string& text);

// Writes all of `s`; throws std::runtime_error when it cannot.
void writeAll(int fd, const std::string& s);

// "[#####.....] 5/10 photos, 1 not measured, 2.1 photos/s, 0:02 left" on standard error,
// rewritten in place: only when it is a terminal and there are several photos.
class Progress {
public:
    Progress(std::size_t count, bool wanted);
    void update(std::size_t done, std::size_t failed);
    // Clears the line (before a message, and at the end).
    void clear();

private:
    std::size_t total;
    bool on;
    std::chrono::steady_clock::time_point start;
};

}  // namespace measure

#endif
