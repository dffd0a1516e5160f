// The pupil locator: loading, crop preprocessing and heat-map decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "TestSupport.h"
#include "pupil/PupilLocator.h"

// Tests pupil location from model loading through crop padding, normalisation and heat-map
// decoding, using small models whose answers are known beforehand. A typical test loads a model
// into a locator, passes a synthetic crop to locate, and compares the caller's result with
// computed values. The struct here opens the locator's internal state, so tests can also inspect
// the padded region, input tensor and raw output left by a call. That state belongs to the locator
// and changes with its next run, so it has to be read, or copied, before locate is called again.
struct PupilLocatorAccess {
    static bool padToSquare(PupilLocator& p, const cv::Mat& crop, cv::Mat& square) { return p.padToSquare(crop, square); }
    static cv::Rect cropRegion(const PupilLocator& p) { return p.cropRegion; }
    static const std::vector<float>& inputBuffer(const PupilLocator& p) { return p.inputBuffer; }
    static const std::vector<float>& output1(const PupilLocator& p) { return p.output1Values; }
    static const cv::Mat& workImage(const PupilLocator& p) { return p.workImage; }
    static PupilResult lastResult(const PupilLocator& p) { return p.lastResult; }
    // The expected counts follow from the shapes: 3 * 512 * 512 = 786432 input values and 128 *
    // 128 = 16384 heat-map cells. The list sizes are asserted before indexing, so a short list
    // ends this helper instead of being read past its end.
    static void expectLoadedDescription(const PupilLocator& p) {
        EXPECT_EQ(p.inputShape, (std::vector<int64_t>{1, 3, 512, 512}));
        EXPECT_EQ(p.inputElementCount, 786432u);
        ASSERT_EQ(p.outputNames.size(), 2u);
        EXPECT_STREQ(p.outputNames[0], "output1");
        EXPECT_STREQ(p.outputNames[1], "output2");
        ASSERT_EQ(p.inputNames.size(), 1u);
        EXPECT_STREQ(p.inputNames[0], "input");
        EXPECT_EQ(p.heatmapWidth, 128);
        EXPECT_EQ(p.heatmapHeight, 128);
        EXPECT_EQ(p.outputElementCount, 16384);
    }
};

namespace {

using testsupport::fixture;
using testsupport::noise;
using testsupport::withFourthChannel;
using testsupport::StdoutCapture;

// A uniform crop that the probe model reads back: red = peak column, green = peak row,
// blue - 128 = presence value.
cv::Mat probeCrop(int width, int height, int column, int row, int presence) {
    // The scalar is in blue, green, red order. Samples are 8-bit, so the offset of 128 leaves room
    // for negative presence: -3 is stored as 125, and values outside -128 to 127 would saturate.
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(128 + presence, row, column));
}

// A failed load is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The test therefore continues after a failure here. The returned reference is the caller's
// own locator.
PupilLocator& loaded(PupilLocator& p, const std::string& model) {
    EXPECT_TRUE(p.load(fixture(model)));
    return p;
}

TEST(PupilLocatorLoad, ValidModel) {
    StdoutCapture out;
    PupilLocator p;
    EXPECT_TRUE(p.load(fixture("eye_probe.onnx")));
    EXPECT_TRUE(p.isLoaded());
    EXPECT_EQ(out.text(), "");
    PupilLocatorAccess::expectLoadedDescription(p);
}

TEST(PupilLocatorLoad, Failures) {
    struct Case {
        const char* model;
        size_t lines;
        const char* last;
    };
    // Each row gives the number of printed lines and the pattern for the last one. The too-small
    // output holds 1 * 1 * 10 * 10 = 100 values against the 16384 required.
    const Case cases[] = {
        {"no-such-model.onnx", 2, " ort err 1"},
        {"corrupt.onnx", 2, " ort err 1"},
        {"eye_noinput.onnx", 1, " ort err 2"},
        // Declared inputs and outputs that break the contract: the file and what differs.
        {"eye_renamed.onnx", 1, "~eye_renamed.onnx: no output \"output1\" (outputs \"heat\", \"presence\")"},
        {"eye_small.onnx", 1,
         "~eye_small.onnx: output \"output1\" has shape [1, 1, 10, 10], fewer than the 16384 values read from it"},
        {"eye_double.onnx", 1, "~eye_double.onnx: output \"output1\" has element type double, expected float"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        StdoutCapture out;
        PupilLocator p;
        EXPECT_FALSE(p.load(fixture(c.model)));
        EXPECT_FALSE(p.isLoaded());
        // This must stop the test on a mismatch: with no captured line, back() below would be
        // called on an empty list.
        ASSERT_EQ(out.lines().size(), c.lines);
        EXPECT_TRUE(testsupport::lineMatches(out.lines().back(), c.last)) << out.lines().back();
        // A locator that failed to load never runs and leaves the caller's record alone.
        PupilResult r{7, 8, 9};
        EXPECT_FALSE(p.locate(probeCrop(64, 64, 64, 64, 1), &r));
        EXPECT_EQ(r.x, 7);
        EXPECT_EQ(r.score, 9);
    }
}

TEST(PupilLocatorLoad, UnloadedLocatorDoesNotRun) {
    PupilLocator p;
    // Distinct non-zero values make any write visible, including one that merely clears the record
    // to zero.
    PupilResult r{7, 8, 9};
    EXPECT_FALSE(p.locate(probeCrop(64, 64, 64, 64, 1), &r));
    EXPECT_EQ(r.y, 8);
}

// Crop size -> place of the crop in its grey square.
TEST(PadToSquare, BordersAndRegion) {
    struct Case {
        int w, h;
        cv::Rect region;
        int side;
    };
    // The shorter side is padded by half the difference, rounded down, before the crop, and the
    // remainder goes after it. For 100 x 121 the difference is 21, giving 10 columns on the left
    // and 11 on the right. For 101 x 100 it is 1, so the crop stays at row 0 and the single grey
    // row lies below.
    const Case cases[] = {
        {100, 100, {0, 0, 100, 100}, 100}, {120, 100, {0, 10, 120, 100}, 120},
        {100, 121, {10, 0, 100, 121}, 121}, {101, 100, {0, 0, 101, 100}, 101},
        {512, 512, {0, 0, 512, 512}, 512},
    };
    PupilLocator p;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const cv::Mat crop(c.h, c.w, CV_8UC3, cv::Scalar(1, 2, 3));
        cv::Mat square;
        ASSERT_TRUE(PupilLocatorAccess::padToSquare(p, crop, square));
        EXPECT_EQ(PupilLocatorAccess::cropRegion(p), c.region);
        ASSERT_EQ(square.size(), cv::Size(c.side, c.side));
        cv::Mat expected(c.side, c.side, CV_8UC3, cv::Scalar(114, 114, 114));
        // The destination is a view of the same size and type as the crop, so copyTo writes into
        // the grey square itself instead of allocating a new image.
        crop.copyTo(expected(c.region));
        EXPECT_EQ(cv::norm(square, expected, cv::NORM_INF), 0.0);
    }
    cv::Mat square;
    EXPECT_FALSE(PupilLocatorAccess::padToSquare(p, cv::Mat(), square));
}

TEST(CropPreprocessing, ChannelOrderAndNormalisation) {
    struct Case {
        cv::Scalar bgr;
        float r, g, b;
    };
    // Equal channels check the scaling but cannot reveal swapped colours. The last case can: blue
    // 10, green 20 and red 30 must land in the third, second and first plane respectively.
    const Case cases[] = {
        {{0, 0, 0}, -2.1179f, -2.0357f, -1.8044f},
        {{255, 255, 255}, 2.2489f, 2.4286f, 2.6400f},
        {{114, 114, 114}, -0.16568f, -0.03992f, 0.18248f},
        {{10, 20, 30}, static_cast<float>((30 / 255.0 - 0.485) / 0.229),
         static_cast<float>((20 / 255.0 - 0.456) / 0.224), static_cast<float>((10 / 255.0 - 0.406) / 0.225)},
    };
    PupilLocator p;
    loaded(p, "eye_probe.onnx");
    for (const auto& c : cases) {
        PupilResult r{};
        ASSERT_TRUE(p.locate(cv::Mat(100, 100, CV_8UC3, c.bgr), &r));
        const std::vector<float>& in = PupilLocatorAccess::inputBuffer(p);
        ASSERT_EQ(in.size(), 786432u);
        const size_t plane = 512 * 512;
        // The crop is uniform, so the first, a middle and the last element stand for a whole
        // plane. Planes follow one another: red starts at 0, green at 262144 and blue at 524288.
        for (size_t i : {size_t{0}, plane / 2 + 77, plane - 1}) {
            EXPECT_NEAR(in[i], c.r, 1e-4) << i;
            EXPECT_NEAR(in[plane + i], c.g, 1e-4) << i;
            EXPECT_NEAR(in[2 * plane + i], c.b, 1e-4) << i;
        }
        EXPECT_EQ(PupilLocatorAccess::workImage(p).size(), cv::Size(512, 512));
    }
}

TEST(CropPreprocessing, RuntimeReceivesTheBufferAsWritten) {
    // The copy model returns its own input: its first 16384 values are the first 32 rows
    // of the red plane, here a vertical ramp from a crop whose red grows with the row.
    cv::Mat crop(512, 512, CV_8UC3);
    // A 512 x 512 crop needs neither padding nor scaling, so row y of the tensor comes straight
    // from row y here. The ramp wraps to 0 at row 256, well below the 32 rows that are compared.
    for (int y = 0; y < 512; ++y) crop.row(y).setTo(cv::Scalar(3, 2, y % 256));
    PupilLocator p;
    loaded(p, "eye_copy.onnx");
    PupilResult r{};
    ASSERT_TRUE(p.locate(crop, &r));
    const std::vector<float>& in = PupilLocatorAccess::inputBuffer(p);
    const std::vector<float>& seen = PupilLocatorAccess::output1(p);
    ASSERT_EQ(seen.size(), 16384u);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], in[i]) << i;
    // Index 31 * 512 + 5 = 15877 lies in row 31, the last row returned, where red is 31. This ties
    // the values to the crop, which the comparison of two buffers alone would not do.
    EXPECT_NEAR(seen[31 * 512 + 5], (31 / 255.0 - 0.485) / 0.229, 1e-5);
}

// The tensor as the crop preprocessing is defined, one step at a time: grey square,
// 512 x 512, red-green-blue, (s / 255 - mean) / std in double precision per sample.
std::vector<float> referenceTensor(const cv::Mat& bgr) {
    // Rounding half down decides where an odd difference goes, and so which pixels the resize
    // blends. The larger part goes to the bottom or right.
    const int diff = std::abs(bgr.cols - bgr.rows), half = diff / 2;
    const bool wide = bgr.cols > bgr.rows;
    cv::Mat square, work;
    cv::copyMakeBorder(bgr, square, wide ? half : 0, wide ? diff - half : 0, wide ? 0 : half, wide ? 0 : diff - half,
                       cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114, 0));
    cv::resize(square, work, cv::Size(512, 512), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(work, work, cv::COLOR_BGR2RGB);
    // The constants are float literals widened to double, so they keep their float rounding. Plain
    // double literals would differ slightly and could change the last bit of a result.
    const double mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
    std::vector<float> planar(3 * 512 * 512);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                const double v = work.at<cv::Vec3b>(y, x)[c];
                // Values are stored plane by plane, then row by row. The arithmetic stays in
                // double and is rounded to float once, at the end, which the bitwise comparison
                // depends on.
                planar[(static_cast<size_t>(c) * 512 + static_cast<size_t>(y)) * 512 + static_cast<size_t>(x)] =
                    static_cast<float>((v / 255.0 - mean[c]) / sd[c]);
            }
        }
    }
    return planar;
}


// One locator takes all sizes in turn, so remains of a larger crop would show up in a later,
// smaller one.
TEST(CropPreprocessing, BitForBitAsTheStepsDefineIt) {
    // Crops of the engine's kind and odd ones, one after another on one locator.
    const cv::Size sizes[] = {{600, 600}, {240, 240}, {121, 100}, {100, 121}, {37, 90}, {512, 512}, {1, 1}};
    PupilLocator p;
    loaded(p, "eye_probe.onnx");
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(std::to_string(sizes[i].width) + "x" + std::to_string(sizes[i].height));
        const cv::Mat bgr = noise(sizes[i].width, sizes[i].height, CV_8UC3, static_cast<int>(i) + 1);
        PupilResult r{};
        ASSERT_TRUE(p.locate(bgr, &r));
        const std::vector<float>& got = PupilLocatorAccess::inputBuffer(p);
        const std::vector<float> want = referenceTensor(bgr);
        // The sizes must agree first, because memcmp reads want.size() floats from both buffers.
        // Comparing bytes is stricter than comparing floats, for which 0 and -0 are equal.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

TEST(CropPreprocessing, FourthChannelIsIgnoredAndOtherTypesAreRefused) {
    PupilLocator p;
    loaded(p, "eye_probe.onnx");
    const cv::Mat bgr = noise(150, 131, CV_8UC3, 3);
    PupilResult three{}, four{};
    ASSERT_TRUE(p.locate(bgr, &three));
    // This has to be a copy. A reference would follow the buffer into the next locate call, and
    // the comparison would then be of the buffer with itself.
    const std::vector<float> tensor = PupilLocatorAccess::inputBuffer(p);
    const cv::Mat bgra = withFourthChannel(bgr, 4);
    ASSERT_TRUE(p.locate(bgra, &four));
    EXPECT_EQ(PupilLocatorAccess::inputBuffer(p), tensor);
    EXPECT_EQ(four.x, three.x);
    EXPECT_EQ(four.score, three.score);
    for (int type : {CV_8UC1, CV_16UC3, CV_32FC3}) {
        SCOPED_TRACE(type);
        PupilResult r{};
        EXPECT_THROW(p.locate(cv::Mat(64, 64, type, cv::Scalar::all(1)), &r), cv::Exception);
    }
}

// The size is that of the crop, column and row are heat-map cells, and x, y and score are the
// expected result in crop pixels.
struct PeakCase {
    int w, h, column, row, presence;
    float x, y, score;
};

TEST(HeatmapDecoding, PeakMappingAndBand) {
    const float s10 = 10.0f / 128.0f;
    const float s120 = 120.0f / 128.0f;
    // With s = padded side / 128, a cell maps to cell * s minus the border, and the score is
    // presence * s. For 120 x 100, s is 0.9375: x = 64 * 0.9375 = 60, y = 60 - 10 = 50 and the
    // score is 1.875. A peak outside the band, in x or y, still returns true with its position,
    // but scores -1. For 10 x 10, column 12 gives 0.9375 and is refused, while column 13 gives
    // 1.015625 and passes.
    const PeakCase cases[] = {
        {128, 128, 64, 64, 5, 64, 64, 5},     // s = 1
        {128, 128, 12, 64, 5, 12, 64, -1},    // band 12 < x < 115
        {128, 128, 13, 64, 5, 13, 64, 5},
        {128, 128, 114, 114, 5, 114, 114, 5},
        {128, 128, 64, 115, 5, 64, 115, -1},
        {256, 256, 10, 70, 5, 20, 140, -1},   // s = 2: x = 20 is outside 25 < x < 230
        {256, 256, 64, 70, 5, 128, 140, 10},
        {10, 10, 12, 64, 1, 12 * s10, 64 * s10, -1},  // band 1 < x < 9
        {10, 10, 13, 64, 1, 13 * s10, 64 * s10, s10},
        {10, 10, 115, 64, 1, 115 * s10, 64 * s10, s10},
        {10, 10, 116, 64, 1, 116 * s10, 64 * s10, -1},
        {120, 100, 64, 64, 2, 60, 50, 2 * s120},      // top border 10
        {128, 128, 64, 64, 0, 64, 64, 0},      // zero and negative presence pass through
        {128, 128, 64, 64, -3, 64, 64, -3},
    };
    PupilLocator p;
    loaded(p, "eye_probe.onnx");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " peak " + std::to_string(c.column) +
                     "," + std::to_string(c.row));
        PupilResult r{};
        ASSERT_TRUE(p.locate(probeCrop(c.w, c.h, c.column, c.row, c.presence), &r));
        EXPECT_FLOAT_EQ(r.x, c.x);
        EXPECT_FLOAT_EQ(r.y, c.y);
        EXPECT_FLOAT_EQ(r.score, c.score);
    }
}

TEST(HeatmapDecoding, SaturatedTiesAndFlatMaps) {
    struct Case {
        const char* model;
        float x, y, score;
    };
    const Case cases[] = {
        {"eye_ties.onnx", 70, 60, 0.5f},  // logits 20 and 30 both give 1.0: the first cell wins
        {"eye_flat.onnx", 0, 0, -1},      // all equal: cell (0, 0), outside the band
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        PupilLocator p;
        loaded(p, c.model);
        PupilResult r{};
        // A 128 x 128 crop makes the scale 1 with no border, so the expected x and y are the
        // heat-map cells themselves.
        ASSERT_TRUE(p.locate(probeCrop(128, 128, 0, 0, 0), &r));
        EXPECT_FLOAT_EQ(r.x, c.x);
        EXPECT_FLOAT_EQ(r.y, c.y);
        EXPECT_FLOAT_EQ(r.score, c.score);
    }
}

TEST(HeatmapDecoding, BrokenOutputsAreRefusedAndLeaveTheResult) {
    struct Case {
        const char* model;
        bool throws;  // a run that fails inside the runtime raises its exception
    };
    // Outputs that break the contract only while running, and a run that fails.
    const Case cases[] = {{"bad_eye_lie_small.onnx", false}, {"bad_eye_lie_empty.onnx", false},
                          {"bad_eye_fails_at_run.onnx", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        PupilLocator p;
        loaded(p, c.model);
        // Capture starts after loading, so the check for empty output covers locate alone.
        StdoutCapture out;
        PupilResult r{7, 8, 9};
        if (c.throws) {
            EXPECT_THROW(p.locate(probeCrop(128, 128, 64, 64, 1), &r), Ort::Exception);
        } else {
            EXPECT_FALSE(p.locate(probeCrop(128, 128, 64, 64, 1), &r));
        }
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(r.x, 7);
        EXPECT_EQ(r.y, 8);
        EXPECT_EQ(r.score, 9);
        const PupilResult last = PupilLocatorAccess::lastResult(p);
        // The locator's own record has score 0 after the refusal, while the caller's record keeps
        // its 9.
        EXPECT_EQ(last.score, 0);
    }
}

// A heat map of NaN (presence 1 everywhere) is never accepted as a pupil: depending on the
// image library the peak search reports no cell (refused) or the first cell, which lies
// outside the inner band (score -1).
TEST(HeatmapDecoding, NanMapIsNeverAccepted) {
    PupilLocator p;
    loaded(p, "eye_nan.onnx");
    PupilResult r{7, 8, 9};
    // Either return value is accepted, but each fixes the score: -1 when a cell was reported, and
    // the untouched 9 when the call was refused.
    if (p.locate(probeCrop(128, 128, 64, 64, 1), &r)) {
        EXPECT_EQ(r.score, -1.0f);
    } else {
        EXPECT_EQ(r.score, 9.0f);
    }
}

TEST(Locate, EmptyCropAndConsecutiveCalls) {
    PupilLocator p;
    loaded(p, "eye_probe.onnx");
    PupilResult r{7, 8, 9};
    EXPECT_FALSE(p.locate(cv::Mat(), &r));
    EXPECT_EQ(r.score, 9);

    // The second call depends on the second crop only.
    PupilResult first{}, second{}, fresh{};
    // This crop differs from the next in scale and border: its side of 256 gives scale 2, and the
    // height of 200 puts 28 grey rows above it. Anything carried over would shift the second
    // result.
    ASSERT_TRUE(p.locate(probeCrop(256, 200, 10, 70, 5), &first));
    ASSERT_TRUE(p.locate(probeCrop(128, 128, 64, 30, 4), &second));
    PupilLocator q;
    loaded(q, "eye_probe.onnx");
    // A locator that has seen no other crop supplies the reference, so exact equality is expected.
    ASSERT_TRUE(q.locate(probeCrop(128, 128, 64, 30, 4), &fresh));
    EXPECT_EQ(second.x, fresh.x);
    EXPECT_EQ(second.y, fresh.y);
    EXPECT_EQ(second.score, fresh.score);
    EXPECT_EQ(PupilLocatorAccess::cropRegion(p), cv::Rect(0, 0, 128, 128));
}

}  // namespace
