// Fuzzes the pixel-buffer entry: random width, height, reference width and pixels.
//
// Input: bytes 0-1 width, 2-3 height (little endian, folded into 1..2048 with at most
// 262144 pixels), bytes 4-7 the reference width (any float bit pattern, NaN and infinity
// included), the rest the pixels, repeated to fill the buffer. The buffer is exactly
// width x height x 3 bytes on the heap, so AddressSanitizer sees any read or write past it.
//
// The detector is det_fuzz.onnx, whose boxes follow the photo's pixels (degenerate,
// overlapping, outside the photo, tilted), and the locator is the probe, whose peak and
// presence follow the pixels in the middle of each crop: so the inputs reach the pair
// selection, the levelling, the crops and the pupil decoding, not only the input checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "FuzzSupport.h"
#include "KivoOptisal.h"
#include "runtime/OrtRuntime.h"

namespace {

KivoOptisal* engine = nullptr;

// The integer box the engine chose the pair and checked its tilt with: the record's
// unrounded box rounded as the detector rounds it (to nearest, ties to even).
cv::Rect2d roundedBox(const LensRecord& r) {
    return cv::Rect2d(std::nearbyint(r.boxX), std::nearbyint(r.boxY), std::nearbyint(r.boxWidth),
                      std::nearbyint(r.boxHeight));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine = fuzzsupport::pixelDrivenEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return -1;  // not a useful input: keep it out of the corpus
    uint16_t rawW, rawH;
    float reference;
    std::memcpy(&rawW, data, 2);
    std::memcpy(&rawH, data + 2, 2);
    std::memcpy(&reference, data + 4, 4);
    const int width = 1 + rawW % 2048;
    int height = 1 + rawH % 2048;
    const int maxPixels = 262144;
    if (width * height > maxPixels) height = std::max(1, maxPixels / width);

    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    std::unique_ptr<unsigned char[]> pixels(new unsigned char[bytes]);
    const uint8_t* fill = data + 8;
    const size_t fillSize = size - 8;
    if (fillSize == 0) {
        std::memset(pixels.get(), 0, bytes);
    } else {
        for (size_t i = 0; i < bytes; i += fillSize) std::memcpy(pixels.get() + i, fill, std::min(fillSize, bytes - i));
    }

    const float sentinel = -12345.0f;
    float results[5] = {sentinel, sentinel, sentinel, sentinel, sentinel};
    int rc;
    try {
        rc = engine->Optisal_dect(pixels.get(), reference, width, height, results);
    } catch (const cv::Exception&) {
        // Photos too thin for the letterbox, and sides the warp cannot level, are refused
        // with -1: no size of this fuzzer reaches the image library's checks.
        fuzzsupport::fail("the image library's exception reached the caller");
    } catch (const Ort::Exception&) {
        fuzzsupport::fail("the fixture detector's run failed");
    }

    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    if (trace) {
        LensRecord t[2];
        engine->Optisal_records(t);
        std::fprintf(stderr, "%dx%d ref %g: rc %d  boxes (%g %g %g %g) (%g %g %g %g) scores %g %g  pd %g\n", width,
                     height, static_cast<double>(reference), rc, static_cast<double>(t[0].boxX),
                     static_cast<double>(t[0].boxY), static_cast<double>(t[0].boxWidth),
                     static_cast<double>(t[0].boxHeight), static_cast<double>(t[1].boxX),
                     static_cast<double>(t[1].boxY), static_cast<double>(t[1].boxWidth),
                     static_cast<double>(t[1].boxHeight), static_cast<double>(t[0].pupilScore),
                     static_cast<double>(t[1].pupilScore), static_cast<double>(results[0]));
    }
    const bool inputOk = std::isfinite(reference) && reference > 0.0f;
    if (rc != 0 && rc != -1) fuzzsupport::fail("result other than 0 or -1");
    if (!inputOk) {
        if (rc != -1) fuzzsupport::fail("bad reference width accepted");
        for (float v : results) {
            if (v != sentinel) fuzzsupport::fail("results written although the input checks failed");
        }
        return 0;
    }
    if (rc == -1) {
        for (float v : results) {
            if (v != 0.0f) fuzzsupport::fail("failed measurement left results other than 0");
        }
    }
    LensRecord records[2];
    if (engine->Optisal_records(records) != 0) fuzzsupport::fail("records refused");
    for (const LensRecord& r : records) {
        // Boxes are clipped to the photo: the crops the engine cuts depend on it.
        if (r.boxX < 0 || r.boxY < 0 || r.boxWidth < 0 || r.boxHeight < 0 ||
            r.boxX + r.boxWidth > static_cast<float>(width) || r.boxY + r.boxHeight > static_cast<float>(height)) {
            fuzzsupport::fail("lens box outside the photo");
        }
    }
    if (rc == 0) {
        if (!(records[0].pupilScore > 0.0f && records[1].pupilScore > 0.0f)) {
            fuzzsupport::fail("success without both pupils");
        }
        // The pair is ordered, and its tilt bounded, on the integer boxes: unrounded boxes
        // less than a pixel apart may stand either way round.
        const cv::Rect2d left = roundedBox(records[0]), right = roundedBox(records[1]);
        if (left.x > right.x) fuzzsupport::fail("lens pair not ordered by x");
        // The pair measured lies within 30 degrees of level (the records hold it).
        const double dx = (right.x + right.width * 0.5) - (left.x + left.width * 0.5);
        const double dy = (right.y + right.height * 0.5) - (left.y + left.height * 0.5);
        if (std::atan2(std::fabs(dy), std::fabs(dx)) * 180.0 / M_PI > 30.0 + 1e-3) {
            fuzzsupport::fail("a pair steeper than 30 degrees was measured");
        }
        if (std::isfinite(results[0]) && results[2] != results[0] - results[1]) {
            fuzzsupport::fail("right mono PD is not PD - left mono PD");
        }
        // Distances and heights are absolute values; the right mono PD is a difference and
        // may be negative. With a reference near the float maximum they may overflow to
        // infinity, never to NaN.
        for (int i : {0, 1, 3, 4}) {
            if (!(results[i] >= 0.0f)) fuzzsupport::fail("a distance is NaN or negative");
        }
        if (std::isfinite(results[0]) && std::isfinite(results[1]) && std::isnan(results[2])) {
            fuzzsupport::fail("right mono PD is NaN");
        }
    }
    return 0;
}
