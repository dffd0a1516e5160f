// The lens detector: construction, letterbox, input tensor, decoding and suppression.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "TestSupport.h"
#include "detector/LensDetector.h"

struct LensDetectorAccess {
    static cv::Mat letterbox(LensDetector& d, const cv::Mat& image) {
        return d.letterbox(image, d.inputSize, cv::Scalar(0, 0, 0, 0));
    }
    static std::vector<Ort::Value> preprocess(LensDetector& d, const cv::Mat& image) { return d.preprocess(image); }
    static std::vector<Ort::Value> infer(LensDetector& d, std::vector<Ort::Value>& in) { return d.infer(in); }
    static const std::vector<float>& inputBuffer(const LensDetector& d) { return d.inputBuffer; }
    static cv::Size imageSize(const LensDetector& d) { return d.imageSize; }
    static cv::Size inputSize(const LensDetector& d) { return d.inputSize; }
    static std::vector<int64_t> inputShape(const LensDetector& d) { return d.inputShape; }
    static std::vector<std::string> names(const LensDetector& d) {
        return {d.inputNames.at(0), d.outputNames.at(0), d.inputNamePtrs.at(0), d.outputNamePtrs.at(0)};
    }
    static void mapToPhoto(const LensDetector& d, float box[4]) { LensDetector::mapToPhoto(box, d.imageSize, d.placement); }
    static const cv::Mat& boxedImage(const LensDetector& d) { return d.boxedImage; }
    static void scaleBox(float box[4], cv::Size imageSize) {
        const float ratioPad[3] = {-1.0f, -1.0f, -1.0f};
        LensDetector::scaleBox(box, cv::Size(640, 640), imageSize, ratioPad);
    }
};

namespace {

using testsupport::fixture;
using testsupport::noise;
using testsupport::withFourthChannel;
using testsupport::StdoutCapture;

std::vector<Detection> run(LensDetector& d, const cv::Mat& photo) {
    std::vector<Detection> out{Detection{cv::Rect(1, 2, 3, 4), 7, 0.5f}};  // must be replaced
    d.detect(photo, 0.4f, 0.4f, out);
    return out;
}

cv::Mat photo(int width, int height, cv::Scalar bgr = cv::Scalar(10, 20, 30)) {
    return cv::Mat(height, width, CV_8UC3, bgr);
}

TEST(LensDetectorSetup, ValidModelIsSilentAndReady) {
    StdoutCapture out;
    LensDetector d(fixture("det_mapping.onnx"));
    EXPECT_TRUE(d.hasModel());
    EXPECT_EQ(out.text(), "");
}

TEST(LensDetectorSetup, MissingModelWritesOneLineAndKeepsItsDescription) {
    StdoutCapture out;
    LensDetector d(fixture("no-such-model.onnx"));
    EXPECT_FALSE(d.hasModel());
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_NE(out.lines()[0].find("no-such-model.onnx"), std::string::npos);
    EXPECT_EQ(LensDetectorAccess::names(d), (std::vector<std::string>{"images", "output0", "images", "output0"}));
    EXPECT_EQ(LensDetectorAccess::inputShape(d), (std::vector<int64_t>{1, 3, 640, 640}));
    EXPECT_EQ(LensDetectorAccess::inputSize(d), cv::Size(640, 640));
    // Without a model nothing runs and the list is emptied.
    EXPECT_TRUE(run(d, photo(640, 480)).empty());
}

// A file that is no model, and models whose declared output cannot be decoded: one line
// (naming the file and what differs, for the models), and no model.
TEST(LensDetectorSetup, UnusableModelsAreReported) {
    struct Case {
        const char* model;
        const char* line;
    };
    const Case cases[] = {
        {"corrupt.onnx", "~corrupt.onnx"},
        {"det_rank2.onnx", "~det_rank2.onnx: output \"output0\" has rank 2 [1, 6], expected 3"},
        {"det_k5.onnx", "~det_k5.onnx: output \"output0\" has shape [1, 1, 5], dimension 2 must be at least 6"},
        {"det_double.onnx", "~det_double.onnx: output \"output0\" has element type double, expected float"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        StdoutCapture out;
        LensDetector d(fixture(c.model));
        EXPECT_FALSE(d.hasModel());
        ASSERT_EQ(out.lines().size(), 1u);
        EXPECT_TRUE(testsupport::lineMatches(out.lines()[0], c.line)) << out.lines()[0];
        EXPECT_TRUE(run(d, photo(640, 480)).empty());
    }
}

// Letterbox sizes and borders: photo size -> unpadded size and the four borders.
struct LetterboxCase {
    int cols, rows;
    int uw, uh, top, bottom, left, right;
};

TEST(Letterbox, SizesAndBorders) {
    const LetterboxCase cases[] = {
        {640, 640, 640, 640, 0, 0, 0, 0},
        {1280, 720, 640, 360, 140, 140, 0, 0},
        {1000, 751, 640, 481, 79, 80, 0, 0},
        {320, 240, 640, 480, 80, 80, 0, 0},
        {3, 1000, 2, 640, 0, 0, 319, 319},
        {641, 640, 640, 639, 0, 1, 0, 0},
    };
    LensDetector d(fixture("det_mapping.onnx"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        const cv::Mat out = LensDetectorAccess::letterbox(d, photo(c.cols, c.rows, cv::Scalar(30, 20, 10)));
        ASSERT_EQ(out.size(), cv::Size(640, 640));
        ASSERT_EQ(out.type(), CV_8UC3);
        ASSERT_EQ(c.top + c.uh + c.bottom, 640);
        ASSERT_EQ(c.left + c.uw + c.right, 640);
        // Grey everywhere outside the photo, the photo's colour inside it.
        cv::Mat expected(640, 640, CV_8UC3, cv::Scalar(114, 114, 114));
        expected(cv::Rect(c.left, c.top, c.uw, c.uh)).setTo(cv::Scalar(30, 20, 10));
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
    }
}

// A photo that the letterbox would scale to no row or column is not run: no detections
// (the resize would refuse it). One pixel more of thickness and it runs.
TEST(Letterbox, PhotoTooThinToScaleHoldsNoLens) {
    LensDetector d(fixture("det_mapping.onnx"));
    ASSERT_TRUE(d.hasModel());
    const struct {
        int cols, rows;
        bool runs;
    } cases[] = {{1, 2000, false}, {1281, 1, false}, {3, 5000, false}, {1, 1281, false},
                 {1280, 1, true},  {2000, 2, true},  {2, 1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows);
        std::vector<Detection> out{Detection{cv::Rect(1, 2, 3, 4), 0, 0.9f}};
        EXPECT_NO_THROW(d.detect(photo(c.cols, c.rows), 0.4f, 0.4f, out));
        EXPECT_EQ(out.empty(), !c.runs);
    }
}

TEST(InputTensor, RuntimeSeesPlanarRgbOverTheReusedBuffer) {
    LensDetector d(fixture("det_identity.onnx"));
    ASSERT_TRUE(d.hasModel());
    // 1280 x 720: 140 grey rows above and below; one pixel marks the channel order.
    cv::Mat bgr = photo(1280, 720, cv::Scalar(10, 20, 30));
    std::vector<Ort::Value> inputs = LensDetectorAccess::preprocess(d, bgr);
    const float* buffer = LensDetectorAccess::inputBuffer(d).data();
    ASSERT_EQ(LensDetectorAccess::inputBuffer(d).size(), 1228800u);
    EXPECT_EQ(inputs.at(0).GetTensorData<float>(), buffer);  // laid over the buffer, not copied
    EXPECT_EQ(LensDetectorAccess::imageSize(d), cv::Size(1280, 720));

    std::vector<Ort::Value> outputs = LensDetectorAccess::infer(d, inputs);
    const float* seen = outputs.at(0).GetTensorData<float>();
    const size_t plane = 640 * 640;
    const auto at = [&](int c, int y, int x) { return seen[c * plane + static_cast<size_t>(y) * 640 + x]; };
    const float grey = 114.0f * static_cast<float>(1.0 / 255.0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(at(c, 0, 0), grey, 1e-6);
        EXPECT_NEAR(at(c, 139, 639), grey, 1e-6);
        EXPECT_NEAR(at(c, 500, 320), grey, 1e-6);
    }
    EXPECT_NEAR(at(0, 320, 320), 30.0 / 255.0, 1e-6);  // red plane first
    EXPECT_NEAR(at(1, 140, 0), 20.0 / 255.0, 1e-6);
    EXPECT_NEAR(at(2, 499, 639), 10.0 / 255.0, 1e-6);  // blue plane last

    // A second photo of another size reuses the same storage.
    inputs.clear();
    LensDetectorAccess::preprocess(d, photo(320, 240));
    EXPECT_EQ(LensDetectorAccess::inputBuffer(d).data(), buffer);
    EXPECT_EQ(LensDetectorAccess::inputBuffer(d).size(), 1228800u);
    EXPECT_EQ(LensDetectorAccess::imageSize(d), cv::Size(320, 240));
}

// The tensor as the letterbox is defined, one step at a time: red-green-blue, resized (or
// copied) to the unpadded size, bordered with grey, scaled by 1/255 and split into planes.
std::vector<float> referenceTensor(const cv::Mat& bgr) {
    cv::Mat rgb, boxed, scaled;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const float r = std::min(640.0f / static_cast<float>(rgb.cols), 640.0f / static_cast<float>(rgb.rows));
    const int uw = static_cast<int>(roundf(static_cast<float>(rgb.cols) * r));
    const int uh = static_cast<int>(roundf(static_cast<float>(rgb.rows) * r));
    if (uw == rgb.cols && uh == rgb.rows) {
        boxed = rgb.clone();
    } else {
        cv::resize(rgb, boxed, cv::Size(uw, uh), 0, 0, cv::INTER_LINEAR);
    }
    const float dw = static_cast<float>(640 - uw) * 0.5f, dh = static_cast<float>(640 - uh) * 0.5f;
    cv::copyMakeBorder(boxed, boxed, static_cast<int>(roundf(dh - 0.1f)), static_cast<int>(roundf(dh + 0.1f)),
                       static_cast<int>(roundf(dw - 0.1f)), static_cast<int>(roundf(dw + 0.1f)), cv::BORDER_CONSTANT,
                       cv::Scalar(114, 114, 114, 0));
    boxed.convertTo(scaled, CV_32FC3, 1.0 / 255.0, 0.0);
    std::vector<float> planar(3 * 640 * 640);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) planes.emplace_back(640, 640, CV_32F, planar.data() + c * 640 * 640);
    cv::split(scaled, planes);
    return planar;
}


TEST(InputTensor, BitForBitAsTheStepsDefineIt) {
    // A full-frame photo first, so that the later, smaller ones must overwrite its pixels
    // with their borders; every 8-bit value occurs; widths that are no multiple of 16.
    const cv::Size sizes[] = {{640, 640}, {1280, 720}, {1000, 751}, {320, 240}, {3, 1000}, {641, 640},
                              {1283, 961}, {4000, 3000}, {1, 1}};
    LensDetector d(fixture("det_identity.onnx"));
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(std::to_string(sizes[i].width) + "x" + std::to_string(sizes[i].height));
        const cv::Mat bgr = noise(sizes[i].width, sizes[i].height, CV_8UC3, static_cast<int>(i) + 1);
        LensDetectorAccess::preprocess(d, bgr);
        const std::vector<float>& got = LensDetectorAccess::inputBuffer(d);
        const std::vector<float> want = referenceTensor(bgr);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

TEST(InputTensor, FourthChannelIsIgnoredAndOtherTypesAreRefused) {
    LensDetector d(fixture("det_identity.onnx"));
    const cv::Mat bgr = noise(997, 601, CV_8UC3, 1);
    LensDetectorAccess::preprocess(d, bgr);
    const std::vector<float> three = LensDetectorAccess::inputBuffer(d);
    const cv::Mat bgra = withFourthChannel(bgr, 9);
    LensDetectorAccess::preprocess(d, bgra);
    EXPECT_EQ(LensDetectorAccess::inputBuffer(d), three);

    std::vector<Detection> out;
    for (int type : {CV_8UC1, CV_8UC2, CV_16UC3, CV_32FC3}) {
        SCOPED_TRACE(type);
        EXPECT_THROW(d.detect(cv::Mat(480, 640, type, cv::Scalar::all(1)), 0.4f, 0.4f, out), cv::Exception);
    }
}

// Mapping and clipping back onto the photo, before rounding.
struct ScaleCase {
    cv::Size image;
    float in[4];
    float out[4];
};

TEST(ScaleBox, MapsAndClips) {
    const ScaleCase cases[] = {
        {{1280, 720}, {100, 200, 200, 200}, {200, 120, 400, 400}},
        {{1280, 720}, {600, 100, 100, 100}, {1200, 0, 80, 200}},  // moved down, cut on the right
        {{1280, 720}, {650, 300, 20, 20}, {1280, 320, 0, 40}},    // right of the photo: zero width
        {{1000, 751}, {100, 100, 50, 50}, {156.25f, 31.25f, 78.125f, 78.125f}},  // pad y 80
        {{640, 640}, {NAN, NAN, NAN, NAN}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        float box[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        LensDetectorAccess::scaleBox(box, c.image);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(box[i], c.out[i]) << "field " << i;
    }
}

// A box drawn into the letterboxed image comes back onto the photo where it was drawn, up
// to the rounding: the letterbox's own rounding of the scaled size (half a letterbox pixel
// across the photo's whole side) and the integer rectangle's. Where the letterbox put the
// photo is read from its pixels: a white photo on the grey border.
TEST(ScaleBox, InvertsTheLetterbox) {
    const cv::Size sizes[] = {{2500, 1409}, {1366, 770}, {1000, 751}, {1280, 720}, {640, 640}, {320, 240},
                              {4000, 3000}, {3000, 4000}, {1080, 1920}, {997, 641}, {1283, 961}, {3, 1000},
                              {1409, 2500}, {4032, 3024}, {1920, 1081}, {800, 601}};
    LensDetector d(fixture("det_empty.onnx"));
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        LensDetectorAccess::preprocess(d, photo(size.width, size.height, cv::Scalar::all(255)));
        const cv::Mat& boxed = LensDetectorAccess::boxedImage(d);
        cv::Mat white;
        cv::inRange(boxed, cv::Scalar::all(255), cv::Scalar::all(255), white);
        const cv::Rect inner = cv::boundingRect(white);
        const double sx = static_cast<double>(inner.width) / size.width;
        const double sy = static_cast<double>(inner.height) / size.height;
        const double gain = std::min(640.0 / size.width, 640.0 / size.height);
        for (const cv::Rect2d box : {cv::Rect2d(0.31 * size.width, 0.42 * size.height, 0.23 * size.width, 0.11 * size.height),
                                     cv::Rect2d(0.6 * size.width, 0.05 * size.height, 0.3 * size.width, 0.9 * size.height),
                                     cv::Rect2d(0, 0, size.width, size.height)}) {
            float model[4] = {static_cast<float>(box.x * sx + inner.x), static_cast<float>(box.y * sy + inner.y),
                              static_cast<float>(box.width * sx), static_cast<float>(box.height * sy)};
            LensDetectorAccess::mapToPhoto(d, model);
            const double want[4] = {box.x, box.y, box.width, box.height};
            const double side[4] = {static_cast<double>(size.width), static_cast<double>(size.height),
                                    static_cast<double>(size.width), static_cast<double>(size.height)};
            for (int i = 0; i < 4; ++i) {
                const double tolerance = 0.5 + 0.5 / gain * want[i] / side[i] + 1e-3;
                EXPECT_NEAR(std::nearbyint(model[i]), want[i], tolerance) << "field " << i;
            }
        }
    }
}

struct DecodeCase {
    const char* model;
    int cols, rows;
    std::vector<Detection> expected;
    std::vector<cv::Rect2f> mapped = {};  // the boxes before the rounding, where they have fractions
};

// Every case also through the detections that keep their unrounded boxes: the same list,
// each box the rounding of the one it carries.
TEST(Decode, FilterRoundAndSuppress) {
    const DecodeCase cases[] = {
        {"det_mapping.onnx", 1280, 720,
         {{cv::Rect(200, 120, 400, 400), 0, 0.9f}, {cv::Rect(1200, 0, 80, 200), 0, 0.8f},
          {cv::Rect(1280, 320, 0, 40), 0, 0.7f}}},
        // Gain 0.64 and the 79 rows the letterbox put above the photo; 312.5 -> 312.
        {"det_mapping.onnx", 1000, 751,
         {{cv::Rect(156, 189, 312, 312), 0, 0.9f}, {cv::Rect(938, 33, 62, 156), 0, 0.8f},
          {cv::Rect(1000, 345, 0, 31), 0, 0.7f}},
         {{156.25f, 189.0625f, 312.5f, 312.5f}, {937.5f, 32.8125f, 62.5f, 156.25f}, {1000, 345.3125f, 0, 31.25f}}},
        // Strictly above 0.4: the threshold itself, NaN and 0.39 are dropped.
        {"det_threshold.onnx", 640, 640, {{cv::Rect(100, 100, 40, 40), 0, 0.40000004f}}},
        // The overlapping row with the lower confidence goes; the other rim stays.
        {"det_overlap.onnx", 640, 640, {{cv::Rect(105, 102, 100, 100), 0, 0.9f}, {cv::Rect(300, 100, 100, 100), 0, 0.7f}}},
        // 2.5 -> 2, 3.5 -> 4, 4.5 -> 4 (ties to even); columns after the sixth are ignored.
        {"det_rounding.onnx", 640, 640, {{cv::Rect(2, 4, 4, 4), 0, 0.9f}, {cv::Rect(100, 100, 50, 50), 0, 0.9f}},
         {{2.5f, 3.5f, 3.5f, 4.5f}, {100, 100, 50, 50}}},
        {"det_empty.onnx", 640, 640, {}},
        // Outputs that break the contract only while running are refused, not read.
        {"bad_det_lie_k3.onnx", 640, 640, {}},
        {"bad_det_lie_batch0.onnx", 640, 640, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " on " + std::to_string(c.cols) + "x" + std::to_string(c.rows));
        LensDetector d(fixture(c.model));
        ASSERT_TRUE(d.hasModel());
        const std::vector<Detection> got = run(d, photo(c.cols, c.rows));
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].box, c.expected[i].box) << "detection " << i;
            EXPECT_EQ(got[i].classId, c.expected[i].classId);
            EXPECT_FLOAT_EQ(got[i].confidence, c.expected[i].confidence);
        }
        std::vector<MappedDetection> mapped;
        d.detect(photo(c.cols, c.rows), 0.4f, 0.4f, mapped);
        ASSERT_EQ(mapped.size(), got.size());
        for (size_t i = 0; i < mapped.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "detection " << i << " " << mapped[i].mapped);
            EXPECT_EQ(mapped[i].box, got[i].box);
            EXPECT_EQ(mapped[i].classId, got[i].classId);
            EXPECT_EQ(mapped[i].confidence, got[i].confidence);
            const cv::Rect2f& m = mapped[i].mapped;
            EXPECT_EQ(mapped[i].box, cv::Rect(cvRound(m.x), cvRound(m.y), cvRound(m.width), cvRound(m.height)));
            if (!c.mapped.empty()) {
                EXPECT_FLOAT_EQ(m.x, c.mapped[i].x);
                EXPECT_FLOAT_EQ(m.y, c.mapped[i].y);
                EXPECT_FLOAT_EQ(m.width, c.mapped[i].width);
                EXPECT_FLOAT_EQ(m.height, c.mapped[i].height);
            }
        }
    }
}

// Only the kMaxCandidates rows of the highest confidence reach the suppression.
TEST(Decode, SuppressionTakesTheMostConfidentRowsOnly) {
    static_assert(LensDetector::kMaxCandidates == 4096, "the fixtures are made for a cap of 4096");
    // 100,000 rows of one box, confidence rising to 0.9 at the last row, after a lone box of
    // 0.45 elsewhere: below the 4096 best rows, so it never reaches the suppression.
    LensDetector crowd(fixture("det_crowd.onnx"));
    ASSERT_TRUE(crowd.hasModel());
    std::vector<Detection> got = run(crowd, photo(640, 640));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].box, cv::Rect(100, 200, 80, 40));
    EXPECT_FLOAT_EQ(got[0].confidence, 0.5f + 0.4f / 100000.0f * 99999.0f);

    // 5,120 separate boxes of one confidence: the earlier rows win the tie, and the kept
    // ones come in the model's order (the suppression keeps equal scores in their order).
    LensDetector grid(fixture("det_grid.onnx"));
    got = run(grid, photo(640, 640));
    ASSERT_EQ(got.size(), static_cast<size_t>(LensDetector::kMaxCandidates));
    for (size_t i = 0; i < got.size(); i += 97) {
        const int r = static_cast<int>(i);
        EXPECT_EQ(got[i].box, cv::Rect(2 * (r % 320), 2 * (r / 320), 1, 1)) << "detection " << i;
    }
    EXPECT_EQ(got.back().box, cv::Rect(2 * (4095 % 320), 2 * (4095 / 320), 1, 1));
}

TEST(Decode, SecondCallReplacesTheList) {
    LensDetector d(fixture("det_mapping.onnx"));
    std::vector<Detection> list;
    d.detect(photo(1280, 720), 0.4f, 0.4f, list);
    ASSERT_EQ(list.size(), 3u);
    d.detect(photo(640, 640), 0.85f, 0.4f, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].box, cv::Rect(100, 200, 200, 200));
}

}  // namespace
