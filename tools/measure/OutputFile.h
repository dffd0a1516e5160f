// Outputs written whole or not at all: into a temporary file beside the target, renamed
// over it once everything is written, so that a failed or abandoned output leaves the
// target as it was. A target that exists and is not a regular file (a terminal, a pipe,
// /dev/null), or that lies in or leads through /dev or /proc (/dev/stdout), is written
// directly.
#ifndef OPTISAL_MEASURE_OUTPUT_FILE_H
#define OPTISAL_MEASURE_OUTPUT_FILE_H

#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace measure {

// `p` with every link followed, also a last link whose target does not exist yet, made
// absolute and free of "." and "..": the file that writing to `p` would write.
// *throughSystem, when asked: whether `p` or a link on the way lies in /dev or /proc.
std::filesystem::path resolvedPath(const std::filesystem::path& p, bool* throughSystem = nullptr);

class OutputFile {
public:
    // Opens the output (mode: of a file that is created, before the umask); error() says
    // why it could not be.
    OutputFile(const std::string& target, mode_t mode);
    ~OutputFile();  // removes the temporary file of an output never committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return descriptor; }
    const std::string& error() const { return failure; }

    // Writes all of `n` bytes; false (and error() set) when it cannot.
    bool write(const void* data, std::size_t n);
    // Closes the file and puts it in the target's place: "" when the target now holds
    // everything written, else the system's message (the target is then as it was).
    std::string commit();

private:
    std::string temporary;  // empty: written directly
    std::string renameTo;   // the file the temporary replaces
    int descriptor = -1;
    std::string failure;
};

// Writes `n` bytes to `target` whole or not at all: "" or the system's message.
std::string writeWholeFile(const std::string& target, const void* data, std::size_t n, mode_t mode);

}  // namespace measure

#endif
