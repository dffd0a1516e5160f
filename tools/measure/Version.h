// What `--version` prints: the library's version and the model files it loads.
#ifndef OPTISAL_MEASURE_VERSION_H
#define OPTISAL_MEASURE_VERSION_H

#include <string>

namespace measure {

// The SHA-256 of a file as 64 hex digits, or "" with `error` set.
std::string sha256File(const std::string& path, std::string& error);

// "optisal-measure (KivoOptisal 0.2.0)", the model folder, and one line per model file
// in it with its SHA-256.
std::string versionText(const std::string& folder);

}  // namespace measure

#endif
