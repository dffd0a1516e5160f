// Photos and engine helpers shared by the reliability, thread and leak tests.
#ifndef KIVOOPTISAL_RELIABILITY_SUPPORT_H
#define KIVOOPTISAL_RELIABILITY_SUPPORT_H

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "KivoOptisal.h"
#include "TestSupport.h"

namespace reliability {

// The level example photo of the engine tests: two lens squares painted for the probe
// locator (red = peak column, green = peak row, blue - 128 = presence), white top-left
// corner. det_pair13.onnx + eye_probe.onnx measure it as PD 75 for lens width 50.
inline cv::Mat levelPhoto() {
    cv::Mat photo(640, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    photo(cv::Rect(120, 200, 40, 40)).setTo(cv::Scalar(129, 64, 64));
    photo(cv::Rect(240, 200, 40, 40)).setTo(cv::Scalar(129, 64, 64));
    photo.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
    return photo;
}

// A 640 x 40 photo for det_fuzz.onnx, every row the same: the letterbox copies it
// unscaled, and the detector reads columns 316..319 of its middle row (red: the first
// box, green: the second; bytes x1, y1, width, height). The lenses hold probe pixels;
// `jitter` moves the pupils and boxes a little, `tilt` lowers the second box.
inline cv::Mat fuzzRowPhoto(std::mt19937& rng, int tilt) {
    std::uniform_int_distribution<int> small(0, 6);
    cv::Mat photo(40, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    photo(cv::Rect(0, 0, 640, 40)).setTo(cv::Scalar(90, 90, 90));
    photo(cv::Range::all(), cv::Range(90, 190)).setTo(cv::Scalar(129 + small(rng), 60 + small(rng), 60 + small(rng)));
    photo(cv::Range::all(), cv::Range(210, 310)).setTo(cv::Scalar(129 + small(rng), 60 + small(rng), 60 + small(rng)));
    const int red[4] = {59 + small(rng), 134, 60 + small(rng), 24};
    const int green[4] = {103 + small(rng), 134 + tilt, 60 + small(rng), 24};
    for (int i = 0; i < 4; ++i) {
        photo.col(316 + i).setTo(cv::Scalar(0, green[i], red[i]));
    }
    return photo;
}

// The outcome of one measurement through both entries, compared bit for bit.
struct Outcome {
    int imageResult = 0;
    FrameDectResults image{};
    std::array<LensRecord, 2> imageRecords{};
    int bufferResult = 0;
    std::array<float, 5> buffer{};
    std::array<LensRecord, 2> bufferRecords{};
    cv::Mat levelled;  // the buffer after the call

    bool operator==(const Outcome& o) const {
        return imageResult == o.imageResult && std::memcmp(&image, &o.image, sizeof image) == 0 &&
               std::memcmp(imageRecords.data(), o.imageRecords.data(), sizeof imageRecords) == 0 &&
               bufferResult == o.bufferResult && std::memcmp(buffer.data(), o.buffer.data(), sizeof buffer) == 0 &&
               std::memcmp(bufferRecords.data(), o.bufferRecords.data(), sizeof bufferRecords) == 0 &&
               levelled.size() == o.levelled.size() && cv::norm(levelled, o.levelled, cv::NORM_INF) == 0.0;
    }
};

inline Outcome measureBoth(KivoOptisal& engine, const cv::Mat& photo) {
    Outcome o;
    o.image.lensWidth = 50;
    o.image.lensHeight = 30;
    o.imageResult = engine.Optisal_dect(photo.clone(), &o.image);
    engine.Optisal_records(o.imageRecords.data());
    o.levelled = photo.clone();
    o.bufferResult = engine.Optisal_dect(o.levelled.data, 50.0f, o.levelled.cols, o.levelled.rows, o.buffer.data());
    engine.Optisal_records(o.bufferRecords.data());
    return o;
}

}  // namespace reliability

#endif
