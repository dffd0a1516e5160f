// Fuzzes the focal length from EXIF: random file bytes and a photo size.
//
// Input: bytes 0-1 width and 2-3 height (little endian, 1..65536), the rest the file: a
// JPEG whose APP1 segment libexif finds, or a bare EXIF block. The bytes are copied into a
// heap buffer of exactly their size, so AddressSanitizer sees any read past it. A focal
// length that is answered must be a finite number greater than 0.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "KivoOptisal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int width = 1 + (data[0] | data[1] << 8);
    const int height = 1 + (data[2] | data[3] << 8);
    const size_t n = size - 4;
    std::unique_ptr<unsigned char[]> file(new unsigned char[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(file.get(), data + 4, n);
    double focal = 0;
    std::string explanation;
    if (KivoOptisal::Optisal_exifFocalLength(file.get(), n, width, height, &focal, &explanation) == 0 &&
        !(std::isfinite(focal) && focal > 0)) {
        std::abort();
    }
    if (explanation.empty()) std::abort();  // every answer says why, or what it used
    return 0;
}
