// Fuzzes the command line's photo reader and what follows it: the input is a photo file's
// bytes (JPEG, PNG, BMP, Netpbm, TIFF, WebP, JPEG 2000 or anything else), which go through
// the header's size check, the corrupt-data check and the decoder, and, when they make a
// photo, through the measurement with the command line's own failure reasons.
//
// The pixel limit is 1 megapixel here (the tool's default is 100), so that headers that
// ask for more are turned away and the inputs that decode stay quick. The last byte's low
// bit chooses the entry: image (lens 50 x 30) or pixel buffer (lens width 50.5). The
// detector is det_fuzz.onnx, whose boxes follow the photo's pixels, and the locator the
// probe, whose pupil follows the crop's pixels.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

#include "FuzzSupport.h"
#include "KivoOptisal.h"
#include "tools/measure/Measure.h"
#include "tools/measure/PhotoReader.h"

namespace {

KivoOptisal* engine = nullptr;
constexpr std::uint64_t kMaxPixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine = fuzzsupport::pixelDrivenEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const measure::Photo photo = measure::decodePhoto(data, size, kMaxPixels);
    if (photo.error.empty()) {
        if (photo.image.empty() || photo.image.type() != CV_8UC3) fuzzsupport::fail("a photo that is not 8-bit BGR");
        if (static_cast<std::uint64_t>(photo.image.cols) * static_cast<std::uint64_t>(photo.image.rows) > kMaxPixels) {
            fuzzsupport::fail("a photo over the pixel limit decoded");
        }
        if (photo.width != photo.image.cols || photo.height != photo.image.rows) fuzzsupport::fail("size not the photo's");
    } else {
        if (!photo.image.empty()) fuzzsupport::fail("a failed read with pixels");
        if (photo.error != "not an image" && photo.error != "image too large" && photo.error != "corrupt image") {
            fuzzsupport::fail("a reason the reader does not give");
        }
        if (photo.error == "image too large" &&
            static_cast<std::uint64_t>(photo.width) * static_cast<std::uint64_t>(photo.height) <= kMaxPixels &&
            photo.width > 0) {
            fuzzsupport::fail("too large, but within the limit");
        }
        return 0;
    }

    measure::Job job;
    job.file = "fuzz";
    const bool buffer = size > 0 && (data[size - 1] & 1) != 0;
    job.lensWidth = buffer ? 50.5 : 50;
    job.lensHeight = 30;
    job.hasWidth = job.hasHeight = true;
    const measure::Outcome out = measure::measurePhoto(*engine, job, buffer, photo);
    if (out.ok) {
        for (const float v : out.values) {
            if (!std::isfinite(v)) fuzzsupport::fail("ok with a value that is not finite");
        }
        if (!(out.lenses[0].pupilScore > 0 && out.lenses[1].pupilScore > 0)) fuzzsupport::fail("ok without both pupils");
    } else if (out.reason.empty()) {
        fuzzsupport::fail("a failure without a reason");
    } else if (out.reason.rfind("library error", 0) == 0 && out.reason.find("cv::") == std::string::npos &&
               out.reason.find("OpenCV") == std::string::npos) {
        // The entries pass OpenCV's exceptions on (documented); anything else is news.
        std::fprintf(stderr, "%s\n", out.reason.c_str());
        fuzzsupport::fail("an exception other than OpenCV's");
    }
    return 0;
}
