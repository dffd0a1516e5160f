// Fuzzes model loading: the input becomes one of the two model files, the engine is
// initialised from the model directory and, when that succeeds, measures a photo through
// the image entry.
//
// Input: byte 0 picks the file (bit 0 set: frame.onnx, clear: eyeball.onnx), the rest is
// the file's content. The other file is a working fixture (det_pair13.onnx or
// eye_probe_small.onnx), so a model that keeps the contract measures the painted photo.
//
// The library promises -1 from Optisal_init for a model that cannot be loaded and, during
// a measurement, either a result or an exception of the runtime or the image library for
// a model that misbehaves; anything else (a crash, a sanitizer report) is a finding.
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include <opencv2/core.hpp>

#include "FuzzSupport.h"
#include "KivoOptisal.h"

namespace {

int installedPartner = -1;  // which file currently holds the working fixture

// The photo of the engine tests: lens squares painted for the probe locator (red = peak
// column, green = peak row, blue - 128 = presence), white top-left corner for the
// detectors that read it.
cv::Mat makePhoto() {
    cv::Mat photo(640, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    photo(cv::Rect(120, 200, 40, 40)).setTo(cv::Scalar(129, 64, 64));
    photo(cv::Rect(240, 200, 40, 40)).setTo(cv::Scalar(129, 64, 64));
    photo.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
    return photo;
}

// The library writes its diagnostics to standard output; keep them out of the fuzzer's log.
std::ostringstream sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.rdbuf(sink.rdbuf());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const bool mutateFrame = (data[0] & 1) != 0;
    const int partner = mutateFrame ? 0 : 1;
    if (installedPartner != partner) {
        if (mutateFrame) {
            fuzzsupport::installFixture("eye_probe_small.onnx", "eyeball.onnx");
        } else {
            fuzzsupport::installFixture("det_pair13.onnx", "frame.onnx");
        }
        installedPartner = partner;
    }
    fuzzsupport::writeFile(fuzzsupport::modelDir() / (mutateFrame ? "frame.onnx" : "eyeball.onnx"), data + 1,
                           size - 1);
    sink.str(std::string());

    KivoOptisal engine;
    const int rc = engine.Optisal_init(fuzzsupport::modelDir().string());
    if (rc != 0 && rc != -1) fuzzsupport::fail("Optisal_init answered other than 0 or -1");
    cv::Mat photo = makePhoto();
    FrameDectResults r{};
    r.lensWidth = 50;
    r.lensHeight = 30;
    const FrameDectResults before = r;
    int dect = -1;
    try {
        dect = engine.Optisal_dect(photo, &r);
    } catch (const std::exception&) {
        // Documented: the runtime's and the image library's exceptions reach the caller.
        dect = -2;
    }
    if (rc != 0 && dect != -1) fuzzsupport::fail("an engine that failed to initialise measured");
    if (dect != 0 && std::memcmp(&r, &before, sizeof r) != 0) fuzzsupport::fail("failed measurement wrote results");

    // An engine assigned from this one must survive it.
    KivoOptisal copy;
    copy = engine;
    return 0;
}
