// The checksum list shipped beside the models: "SHA256SUMS", in the format that
// sha256sum writes and checks (one "HEX  NAME" line per file; scripts/model-checksums.sh
// writes it).
#ifndef KIVOOPTISAL_MODEL_CHECKSUMS_H
#define KIVOOPTISAL_MODEL_CHECKSUMS_H

#include <string>
#include <vector>

#include "runtime/OrtRuntime.h"

namespace optisal {

// The list's file name in the model directory.
extern const char* const kChecksumList;

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits; empty when the file
// cannot be read.
std::string fileSha256(const ModelPath& path);

// Checks the named files of `directory` against its checksum list. Empty when the
// directory holds no list, or when each file's SHA-256 is the one the list gives it; else
// one line naming what is wrong: "DIR/SHA256SUMS is not a regular file", "DIR/SHA256SUMS
// cannot be read", "DIR/SHA256SUMS: line N is not \"SHA-256  file name\"", "DIR/NAME is
// not listed in DIR/SHA256SUMS", "DIR/NAME cannot be read" or "DIR/NAME: SHA-256 HEX,
// DIR/SHA256SUMS lists HEX".
// Throws: std::bad_alloc.
std::string checksumMismatch(const ModelPath& directory, const std::vector<std::string>& names);

}  // namespace optisal

#endif
