// The engine: initialisation, ownership, pair selection and both measurement entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "KivoOptisal.h"
#include "TestSupport.h"
#include "detector/LensDetector.h"
#include "engine/LensGeometry.h"

struct KivoOptisalAccess {
    static int pair(KivoOptisal& e, std::vector<Detection>& d) { return e.dectFrameLeftRightBBox(d); }
};

namespace {

using testsupport::modelFolder;
using testsupport::StdoutCapture;

// A 640 x 640 photo (detector input pixels = photo pixels). The test detectors read the
// top-left pixel: white gives their first set of boxes, black (as after levelling) the
// second. Each lens square is painted for the probe locator: red = peak column, green =
// peak row, blue - 128 = presence.
struct Lens {
    cv::Rect square;
    int column, row, presence;
};

cv::Mat makePhoto(const std::vector<Lens>& lenses, bool whiteCorner = true) {
    cv::Mat photo(640, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    for (const Lens& l : lenses) photo(l.square).setTo(cv::Scalar(128 + l.presence, l.row, l.column));
    if (whiteCorner) photo.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
    return photo;
}

// The example frame without tilt: boxes (100, 200, 80, 40) and (220, 200, 80, 40); the
// squares are 40 pixels, so cell 64 lands on the square's centre.
const std::vector<Lens> kLenses13 = {{{120, 200, 40, 40}, 64, 64, 1}, {{240, 200, 40, 40}, 64, 64, 1}};
// Boxes (100, 200, 100, 80) and (260, 200, 100, 80); pupils at (150, 240) and, as near as
// the 128-cell map gets to (310, 252), at (310, 251.875).
const std::vector<Lens> kLenses14 = {{{110, 200, 80, 80}, 64, 64, 1}, {{270, 200, 80, 80}, 64, 83, 1}};

KivoOptisal& ready(KivoOptisal& e, const std::string& frame, const std::string& eye = "eye_probe.onnx") {
    EXPECT_EQ(e.Optisal_init(modelFolder(frame, eye)), 0);
    return e;
}

FrameDectResults request(int lensWidth, int lensHeight) {
    FrameDectResults r;
    std::fill(std::begin(r.reserved), std::end(r.reserved), 11);
    r.leftMonoPD = r.rightMonoPD = r.totalPD = r.leftHeight = r.rightHeight = -7.0f;
    r.lensWidth = lensWidth;
    r.lensHeight = lensHeight;
    return r;
}

std::array<LensRecord, 2> records(const KivoOptisal& e) {
    std::array<LensRecord, 2> r{};
    EXPECT_EQ(e.Optisal_records(r.data()), 0);
    return r;
}

// --- initialisation ---------------------------------------------------------------

// The tests' build-time folder holds det_pair14.onnx and eye_probe.onnx.
TEST(Init, BothModelsLoadSilentlyFromTheBuildTimeFolder) {
    StdoutCapture out;
    KivoOptisal e;
    EXPECT_EQ(e.Optisal_init(), 0);
    EXPECT_EQ(out.text(), "");
    cv::Mat photo = makePhoto(kLenses14);
    FrameDectResults r = request(50, 35);
    ASSERT_EQ(e.Optisal_dect(photo, &r), 0);
    EXPECT_EQ(records(e)[0].boxWidth, 100.0f);
}

TEST(Init, Failures) {
    struct Case {
        const char* frame;
        const char* eye;
        std::vector<std::string> lastLines;  // the final lines written, in order
    };
    const Case cases[] = {
        {"det_pair13.onnx", "", {" ort err 1"}},            // eyeball.onnx missing: message + ort err 1
        {"det_pair13.onnx", "corrupt.onnx", {" ort err 1"}},
        {"det_pair13.onnx", "eye_noinput.onnx", {" ort err 2"}},
        {"", "eye_probe.onnx", {}},                          // frame.onnx missing: its message only
        {"corrupt.onnx", "eye_probe.onnx", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " / " + c.eye);
        const std::string models = modelFolder(c.frame, c.eye);
        StdoutCapture out;
        KivoOptisal e;
        EXPECT_EQ(e.Optisal_init(models), -1);
        const std::vector<std::string> lines = out.lines();
        const size_t expectedLines = (std::string(c.frame).empty() || std::string(c.frame) == "corrupt.onnx" ? 1 : 0) +
                                     (std::string(c.eye).empty() || std::string(c.eye) == "corrupt.onnx" ? 2 : 0) +
                                     (std::string(c.eye) == "eye_noinput.onnx" ? 1 : 0);
        ASSERT_EQ(lines.size(), expectedLines);
        for (size_t i = 0; i < c.lastLines.size(); ++i) {
            EXPECT_EQ(lines[lines.size() - c.lastLines.size() + i], c.lastLines[i]);
        }
        if (std::string(c.frame).empty()) {
            EXPECT_NE(lines[0].find("frame.onnx"), std::string::npos);
        }
        // A failed engine refuses to measure.
        cv::Mat photo = makePhoto(kLenses13);
        FrameDectResults r = request(50, 30);
        EXPECT_EQ(e.Optisal_dect(photo, &r), -1);
        EXPECT_EQ(r.totalPD, -7.0f);
    }
}

// The folder chosen at run time: the build-time folder holds another detector (its boxes
// are 100 pixels wide, the run-time folder's 80), so the boxes tell which folder was read.
TEST(InitFromFolder, LoadsFromTheFolderGiven) {
    namespace fs = std::filesystem;
    const std::string folder = modelFolder("det_pair13.onnx", "eye_probe.onnx");
    const std::string relative = fs::relative(folder, fs::current_path()).string();
    for (const std::string& dir : {folder, folder + "/", relative}) {
        SCOPED_TRACE(dir);
        StdoutCapture out;
        KivoOptisal e;
        EXPECT_EQ(e.Optisal_init(dir), 0);
        EXPECT_EQ(out.text(), "");
        cv::Mat photo = makePhoto(kLenses13);
        FrameDectResults r = request(50, 30);
        ASSERT_EQ(e.Optisal_dect(photo, &r), 0);
        EXPECT_EQ(records(e)[0].boxWidth, 80.0f);
        EXPECT_FLOAT_EQ(r.totalPD, 75.0f);
    }
}

TEST(InitFromFolder, RefusedFolders) {
    const std::string good = modelFolder("det_pair13.onnx", "eye_probe.onnx");
    const std::string missing = good + "-missing";
    const std::string file = good + "/frame.onnx";
    const std::string empty = modelFolder("", "");
    struct Case {
        std::string dir;
        std::vector<std::string> lines;  // '~': the line holds the rest
    };
    const Case cases[] = {
        {"", {"no model directory given"}},
        {missing, {missing + ": no such directory"}},
        {file, {file + " is not a directory"}},
        // A folder without the models fails as Optisal_init() does: the runtime's message
        // for each file, then the locator's.
        {empty, {"~frame.onnx", "~eyeball.onnx", " ort err 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        for (const bool held : {false, true}) {
            KivoOptisal e;
            if (held) {
                ASSERT_EQ(e.Optisal_init(good), 0);
            }
            StdoutCapture out;
            EXPECT_EQ(e.Optisal_init(c.dir), -1);
            const std::vector<std::string> lines = out.lines();
            ASSERT_EQ(lines.size(), c.lines.size()) << out.text();
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_TRUE(testsupport::lineMatches(lines[i], c.lines[i])) << lines[i];
            }
            // Like every failed initialisation, a refused folder leaves the engine unable to
            // measure, whatever it held.
            cv::Mat photo = makePhoto(kLenses13);
            FrameDectResults r = request(50, 30);
            EXPECT_EQ(e.Optisal_dect(photo, &r), -1) << "held " << held;
        }
    }
}

TEST(Init, SecondInitReplacesTheModels) {
    KivoOptisal e;
    ready(e, "det_pair13.onnx");
    ready(e, "det_pair14.onnx");
    cv::Mat photo = makePhoto(kLenses14);
    FrameDectResults r = request(50, 35);
    ASSERT_EQ(e.Optisal_dect(photo, &r), 0);
    EXPECT_EQ(records(e)[0].boxWidth, 100.0f);  // the boxes of the second detector
}

TEST(Init, AssignedEngineOutlivesItsSource) {
    KivoOptisal target;
    {
        KivoOptisal source;
        ready(source, "det_pair13.onnx");
        target = source;
        KivoOptisal copy(source);
    }
    cv::Mat photo = makePhoto(kLenses13);
    FrameDectResults r = request(50, 30);
    EXPECT_EQ(target.Optisal_dect(photo, &r), 0);
    EXPECT_FLOAT_EQ(r.totalPD, 75.0f);
}

TEST(Init, UninitialisedEngineRefusesAndDestroysQuietly) {
    StdoutCapture out;
    {
        KivoOptisal e;
        cv::Mat photo = makePhoto(kLenses13);
        FrameDectResults r = request(50, 30);
        EXPECT_EQ(e.Optisal_dect(photo, &r), -1);
        float results[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(e.Optisal_dect(photo.data, 50.0f, 640, 640, results), -1);
        EXPECT_EQ(results[0], 1.0f);
        LensRecord rec[2];
        EXPECT_EQ(e.Optisal_records(rec), 0);
        EXPECT_EQ(rec[1].pupilScore, 0.0f);
        EXPECT_EQ(e.Optisal_records(nullptr), -1);
    }
    EXPECT_EQ(out.text(), "");
}

// --- pair selection ------------------------------------------------------------------

TEST(PairSelection, Table) {
    const auto det = [](int x, int w, int h, int y = 0, float c = 0.9f) { return Detection{cv::Rect(x, y, w, h), 0, c}; };
    struct Case {
        const char* name;
        std::vector<Detection> in;
        int result;
        std::vector<int> xs;  // x of the boxes afterwards
    };
    const Case cases[] = {
        {"empty", {}, -1, {}},
        {"one box stays", {det(5, 10, 10)}, -1, {5}},
        {"two boxes ordered by x", {det(100, 40, 30), det(50, 44, 30)}, 0, {50, 100}},
        {"the two largest of three", {det(200, 20, 20), det(60, 40, 36), det(0, 44, 40)}, 0, {0, 60}},
        {"equal x: the larger first", {det(40, 30, 20, 0), det(40, 32, 20, 30)}, 0, {40, 40}},
        {"equal areas keep the detector's order",
         {det(9, 10, 10, 0, 0.9f), det(1, 10, 10, 0, 0.8f), det(5, 10, 10, 0, 0.7f)}, 0, {1, 9}},
        // Bounds: gap along the centre line 1.2 mean widths, sizes within a factor of 2,
        // overlap at most half the smaller box. A refused list is left sorted by area.
        {"gap of 1.2 mean widths", {det(0, 40, 30), det(88, 40, 30)}, 0, {0, 88}},
        {"gap of 1.225 mean widths", {det(0, 40, 30), det(89, 40, 30)}, -1, {0, 89}},
        {"gap along a tilted line", {det(0, 40, 30), det(60, 40, 30, 40)}, 0, {0, 60}},
        {"the same x offset, 56 degrees up", {det(0, 40, 30), det(60, 40, 30, 90)}, -1, {0, 60}},
        {"two people: the largest box's partner replaces the other person's lens",
         {det(100, 44, 34), det(220, 42, 32), det(40, 40, 32)}, 0, {40, 100}},
        {"a larger box without a partner: the next two are the pair",
         {det(0, 60, 50), det(200, 42, 32), det(250, 40, 32)}, 0, {200, 250}},
        {"no two boxes make a pair", {det(0, 60, 50), det(200, 42, 32), det(400, 40, 32)}, -1, {0, 200, 400}},
        {"widths a factor of 2 apart", {det(0, 40, 30), det(50, 80, 30)}, 0, {0, 50}},
        {"widths 2.025 apart", {det(0, 40, 30), det(50, 81, 30)}, -1, {50, 0}},
        {"heights a factor of 2 apart", {det(0, 40, 30), det(50, 40, 60)}, 0, {0, 50}},
        {"heights 2.03 apart", {det(0, 40, 30), det(50, 40, 61)}, -1, {50, 0}},
        {"overlap of half the smaller box", {det(0, 40, 30), det(20, 40, 30)}, 0, {0, 20}},
        {"overlap of 0.525", {det(0, 40, 30), det(19, 40, 30)}, -1, {0, 19}},
        {"a box inside the lens", {det(0, 40, 30), det(10, 20, 15, 5)}, -1, {0, 10}},
        {"a box of no width", {det(0, 40, 30), det(50, 0, 30)}, -1, {0, 50}},
    };
    KivoOptisal e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Detection> list = c.in;
        EXPECT_EQ(KivoOptisalAccess::pair(e, list), c.result);
        ASSERT_EQ(list.size(), c.xs.size());
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].box.x, c.xs[i]);
    }
    std::vector<Detection> equalX = {det(40, 30, 20, 0), det(40, 32, 20, 30)};
    KivoOptisalAccess::pair(e, equalX);
    EXPECT_EQ(equalX[0].box.width, 32);

    // The pair is searched among the 32 largest boxes only.
    for (int lonely : {30, 31}) {
        SCOPED_TRACE(lonely);
        std::vector<Detection> list;
        for (int i = 0; i < lonely; ++i) list.push_back(det(1000 * i, 60, 60));
        list.push_back(det(100000, 40, 30));
        list.push_back(det(100050, 40, 30));
        EXPECT_EQ(KivoOptisalAccess::pair(e, list), lonely == 30 ? 0 : -1);
    }
}

TEST(LensSquare, LargestCentredSquare) {
    EXPECT_EQ(optisal::lensSquare(cv::Rect(10, 20, 100, 60)), cv::Rect(30, 20, 60, 60));
    EXPECT_EQ(optisal::lensSquare(cv::Rect(10, 20, 60, 100)), cv::Rect(10, 40, 60, 60));
    EXPECT_EQ(optisal::lensSquare(cv::Rect(0, 0, 61, 50)), cv::Rect(5, 0, 50, 50));
    EXPECT_EQ(optisal::lensSquare(cv::Rect(7, 8, 40, 40)), cv::Rect(7, 8, 40, 40));
}

// --- measurement ---------------------------------------------------------------------

TEST(ImageEntry, WorkedExampleWithoutTilt) {
    // With a stranger's lens as large as the frame's, between them in the detector's order.
    for (const char* frame : {"det_pair13.onnx", "det_pair13_stranger.onnx"}) {
        SCOPED_TRACE(frame);
        KivoOptisal e;
        ready(e, frame);
        cv::Mat photo = makePhoto(kLenses13);
        const cv::Mat before = photo.clone();
        FrameDectResults r = request(50, 30);
        ASSERT_EQ(e.Optisal_dect(photo, &r), 0);
        EXPECT_FLOAT_EQ(r.leftMonoPD, 37.5f);
        EXPECT_FLOAT_EQ(r.rightMonoPD, 37.5f);
        EXPECT_FLOAT_EQ(r.totalPD, 75.0f);
        EXPECT_FLOAT_EQ(r.leftHeight, 15.0f);
        EXPECT_FLOAT_EQ(r.rightHeight, 15.0f);
        for (int w : r.reserved) EXPECT_EQ(w, 11);
        EXPECT_EQ(r.lensWidth, 50);
        EXPECT_EQ(r.lensHeight, 30);
        const auto rec = records(e);
        EXPECT_EQ(rec[0].pupilX, 140.0f);
        EXPECT_EQ(rec[0].pupilY, 220.0f);
        EXPECT_EQ(rec[1].pupilX, 260.0f);
        EXPECT_EQ(rec[1].boxX, 220.0f);
        EXPECT_EQ(cv::norm(photo, before, cv::NORM_INF), 0.0);  // level: pixels untouched
    }
}

TEST(BothEntries, WorkedExampleOfThePixelBuffer) {
    KivoOptisal e;
    ready(e, "det_pair14.onnx");
    cv::Mat photo = makePhoto(kLenses14);
    float out[5];
    ASSERT_EQ(e.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out), 0);
    const auto rec = records(e);
    EXPECT_EQ(rec[0].pupilX, 150.0f);
    EXPECT_EQ(rec[0].pupilY, 240.0f);
    EXPECT_EQ(rec[1].pupilX, 310.0f);
    EXPECT_FLOAT_EQ(rec[1].pupilY, 251.875f);
    // The worked figures (80.22, 40, 40.22, 20, 14) for pupils at (150, 240), (310, 252) ...
    const float example[5] = {80.22f, 40.0f, 40.22f, 20.0f, 14.0f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[i], example[i], 0.07) << i;
    // ... and exactly for the pupil the model found: scale 0.5.
    const float pd = std::sqrt(160.0f * 160.0f + 11.875f * 11.875f) * 0.5f;
    EXPECT_FLOAT_EQ(out[0], pd);
    EXPECT_FLOAT_EQ(out[1], 40.0f);
    EXPECT_FLOAT_EQ(out[2], pd - 40.0f);
    EXPECT_FLOAT_EQ(out[3], 20.0f);
    EXPECT_FLOAT_EQ(out[4], 28.125f * 0.5f);

    // The image entry on the same photo scales the heights by the lens height instead.
    cv::Mat again = makePhoto(kLenses14);
    FrameDectResults r = request(50, 35);
    ASSERT_EQ(e.Optisal_dect(again, &r), 0);
    EXPECT_FLOAT_EQ(r.totalPD, pd);
    EXPECT_FLOAT_EQ(r.leftMonoPD, 40.0f);
    EXPECT_FLOAT_EQ(r.leftHeight, 17.5f);
    EXPECT_FLOAT_EQ(r.rightHeight, 28.125f / 80.0f * 35.0f);
    EXPECT_NEAR(r.rightHeight, 12.25f, 0.07);
}

// The distance PD of a real measurement, from either entry: the worked example's photo PD
// 75 with the camera 400 in front, its foot on the photo's middle column 320, 120 pixels
// (75 mm) right of the bridge centre at 200: the centres of rotation lie 75 + (-37.5 -
// 75) * 427 / 400 = -45.09375 and 80.0625 - 45.09375 from the bridge centre.
TEST(BothEntries, DistancePDOfTheWorkedExample) {
    KivoOptisal e;
    ready(e, "det_pair13.onnx");
    for (const bool buffer : {false, true}) {
        SCOPED_TRACE(buffer ? "buffer entry" : "image entry");
        cv::Mat photo = makePhoto(kLenses13);
        if (buffer) {
            float out[5];
            ASSERT_EQ(e.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out), 0);
        } else {
            FrameDectResults r = request(50, 30);
            ASSERT_EQ(e.Optisal_dect(photo, &r), 0);
        }
        DistancePDResults d{};
        ASSERT_EQ(e.Optisal_distancePD(50, photo.cols, 400, &d), 0);
        EXPECT_FLOAT_EQ(d.totalPD, 80.0625f);
        EXPECT_FLOAT_EQ(d.leftMonoPD, 45.09375f);
        EXPECT_FLOAT_EQ(d.rightMonoPD, 80.0625f - 45.09375f);
        EXPECT_FLOAT_EQ(d.nearPD, 80.0625f * 400.0f / 427.0f);
        double distance = 0;
        ASSERT_EQ(e.Optisal_cameraDistance(50, 1000, &distance), 0);
        EXPECT_DOUBLE_EQ(distance, 625.0);  // 1000 px x 50 mm / 80 px
    }
    // A failed measurement leaves nothing to correct.
    cv::Mat oneLens = makePhoto({kLenses13[0], {{240, 200, 40, 40}, 64, 64, -1}});
    FrameDectResults r = request(50, 30);
    ASSERT_EQ(e.Optisal_dect(oneLens, &r), -1);
    DistancePDResults d{};
    EXPECT_EQ(e.Optisal_distancePD(50, 640, 400, &d), -1);
}

// The measurement reads the detector's unrounded boxes, not their rounding. The fixture's
// boxes have fractional edges and round to the worked example's; the right lens comes first
// and most confident, then a weaker copy of it that the suppression drops, then the left
// lens, so the unrounded boxes must follow their detections through the suppression and the
// pair's reordering, and, for the tilted fixture, come from the pass after the levelling.
// The pupils still come from the crops of the rounded boxes.
TEST(BothEntries, MeasuresTheUnroundedBoxes) {
    struct Box {
        double x, y, w, h;
    };
    const Box lenses[2] = {{99.6, 199.7, 80.3, 40.4}, {220.4, 200.3, 79.6, 39.7}};  // image-left first
    const double pupilX[2] = {140, 260}, pupilY = 220;
    const double scale = 50.0 / ((lenses[0].w + lenses[1].w) / 2);
    const double pd = (pupilX[1] - pupilX[0]) * scale;
    const double bridge = (lenses[0].x + lenses[0].w + lenses[1].x) / 2;
    const double leftMono = (bridge - pupilX[0]) * scale;
    const auto above = [&](int i) { return lenses[i].y + lenses[i].h - pupilY; };

    // What the detector answers for the level photo: the rounded boxes, in its own order.
    LensDetector detector(testsupport::fixture("det_subpixel.onnx"));
    std::vector<Detection> found;
    detector.detect(makePhoto(kLenses13), 0.4f, 0.4f, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].box, cv::Rect(220, 200, 80, 40));
    EXPECT_EQ(found[1].box, cv::Rect(100, 200, 80, 40));

    for (const char* frame : {"det_subpixel.onnx", "det_subpixel_tilt.onnx"}) {
        SCOPED_TRACE(frame);
        const bool tilted = std::string(frame) == "det_subpixel_tilt.onnx";
        KivoOptisal e;
        ready(e, frame);
        for (const bool buffer : {false, true}) {
            SCOPED_TRACE(buffer ? "buffer entry" : "image entry");
            cv::Mat photo = makePhoto(kLenses13);
            const cv::Mat before = photo.clone();
            float out[5];
            if (buffer) {
                ASSERT_EQ(e.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out), 0);
            } else {
                FrameDectResults r = request(50, 30);
                ASSERT_EQ(e.Optisal_dect(photo, &r), 0);
                const float fromImage[5] = {r.totalPD, r.leftMonoPD, r.rightMonoPD, r.leftHeight, r.rightHeight};
                std::copy(std::begin(fromImage), std::end(fromImage), out);
            }
            EXPECT_EQ(cv::norm(photo, before, cv::NORM_INF) != 0.0, tilted);
            const auto rec = records(e);
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                EXPECT_NEAR(rec[i].boxX, lenses[i].x, 1e-3);
                EXPECT_NEAR(rec[i].boxY, lenses[i].y, 1e-3);
                EXPECT_NEAR(rec[i].boxWidth, lenses[i].w, 1e-3);
                EXPECT_NEAR(rec[i].boxHeight, lenses[i].h, 1e-3);
                EXPECT_EQ(rec[i].pupilX, pupilX[i]);
                EXPECT_EQ(rec[i].pupilY, pupilY);
            }
            EXPECT_NEAR(out[0], pd, 1e-3);
            EXPECT_NEAR(out[1], leftMono, 1e-3);
            EXPECT_NEAR(out[2], pd - leftMono, 1e-3);
            for (int i = 0; i < 2; ++i) {
                EXPECT_NEAR(out[3 + i], buffer ? above(i) * scale : above(i) / lenses[i].h * 30.0, 1e-3);
            }
            double distance = 0;
            ASSERT_EQ(e.Optisal_cameraDistance(50, 1000, &distance), 0);
            EXPECT_NEAR(distance, 1000 * scale, 1e-3);
        }
    }
}

TEST(ImageEntry, InputChecksWriteNothing) {
    KivoOptisal e;
    ready(e, "det_pair13.onnx");
    cv::Mat photo = makePhoto(kLenses13);
    FrameDectResults ok = request(50, 30);
    ASSERT_EQ(e.Optisal_dect(photo, &ok), 0);
    const auto before = records(e);

    struct Case {
        const char* name;
        bool emptyImage;
        int width, height;
        int type = CV_8UC3;  // the photo converted to this type
    };
    const Case cases[] = {{"empty image", true, 50, 30}, {"lens width 0", false, 0, 30},
                          {"lens height -5", false, 50, -5}, {"empty image and bad sizes", true, 0, 0},
                          // Only 8-bit images of one, three or four channels are measured.
                          {"16-bit", false, 50, 30, CV_16UC3}, {"float", false, 50, 30, CV_32FC3},
                          {"signed 8-bit", false, 50, 30, CV_8SC3}, {"two channels", false, 50, 30, CV_8UC2},
                          {"five channels", false, 50, 30, CV_8UC(5)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDectResults r = request(c.width, c.height);
        const FrameDectResults copy = r;
        cv::Mat image;
        if (!c.emptyImage && c.type == CV_8UC3) {
            image = photo;
        } else if (!c.emptyImage) {
            image = cv::Mat(photo.size(), c.type);
            std::memset(image.data, 60, image.total() * image.elemSize());
        }
        EXPECT_EQ(e.Optisal_dect(image, &r), -1);
        EXPECT_EQ(std::memcmp(&r, &copy, sizeof r), 0);
        const auto after = records(e);
        EXPECT_EQ(std::memcmp(after.data(), before.data(), sizeof before), 0);
    }
    EXPECT_EQ(e.Optisal_dect(photo, nullptr), -1);
}

// Input checks write nothing; a measurement that would answer a number that is not
// finite fails after them, with the five results 0.
TEST(BufferEntry, InputErrors) {
    KivoOptisal e;
    ready(e, "det_pair13.onnx");
    cv::Mat photo = makePhoto(kLenses13);
    const cv::Mat before = photo.clone();
    struct Case {
        const char* name;
        bool nullPixels;
        float reference;
        int width, height;
        bool cleared = false;  // results set to 0 rather than left as they were
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"null pixels", true, 50, 640, 640},
        {"width 0", false, 50, 0, 640},
        {"height -1", false, 50, 640, -1},
        {"reference 0", false, 0, 640, 640},
        {"reference -3", false, -3, 640, 640},
        {"reference NaN", false, std::numeric_limits<float>::quiet_NaN(), 640, 640},
        {"reference infinite", false, inf, 640, 640},
        {"reference minus infinity", false, -inf, 640, 640},
        // Sizes OpenCV cannot level (a side of 32767 pixels or more) or address (more
        // than 2^30 pixels) are refused before the buffer is read.
        {"width INT_MAX", false, 50, INT_MAX, 1},
        {"width x 3 one past INT_MAX", false, 50, INT_MAX / 3 + 1, 1},
        {"width 32767", false, 50, 32767, 300},
        {"height 32767", false, 50, 300, 32767},
        {"32768 x 32768: 2^30 pixels", false, 50, 1 << 15, 1 << 15},
        {"2^30 + 2^15 pixels", false, 50, 1 << 15, (1 << 15) + 1},
        {"reference FLT_MAX: the PD would be infinite", false, std::numeric_limits<float>::max(), 640, 640, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float out[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(e.Optisal_dect(c.nullPixels ? nullptr : photo.data, c.reference, c.width, c.height, out), -1);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], c.cleared ? 0.0f : static_cast<float>(i + 1));
    }
    EXPECT_EQ(e.Optisal_dect(photo.data, 50.0f, 640, 640, nullptr), -1);
    EXPECT_EQ(cv::norm(photo, before, cv::NORM_INF), 0.0);
}

struct FailureCase {
    const char* name;
    const char* frame;
    std::vector<Lens> lenses;
    bool leftPupilKept, rightPupilKept;
};

TEST(BothEntries, FailedMeasurements) {
    const FailureCase cases[] = {
        {"one lens found", "det_one.onnx", kLenses13, false, false},
        {"the lenses of two people", "det_two_people.onnx", kLenses13, false, false},
        {"right presence exactly 0", "det_pair13.onnx",
         {{{120, 200, 40, 40}, 64, 64, 1}, {{240, 200, 40, 40}, 64, 64, 0}}, true, true},
        {"right presence negative", "det_pair13.onnx",
         {{{120, 200, 40, 40}, 64, 64, 1}, {{240, 200, 40, 40}, 64, 64, -20}}, true, false},
        {"right peak outside the band", "det_pair13.onnx",
         {{{120, 200, 40, 40}, 64, 64, 1}, {{240, 200, 40, 40}, 5, 64, 1}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KivoOptisal e;
        ready(e, c.frame);
        cv::Mat photo = makePhoto(c.lenses);
        FrameDectResults r = request(50, 30);
        const FrameDectResults copy = r;
        EXPECT_EQ(e.Optisal_dect(photo, &r), -1);
        EXPECT_EQ(std::memcmp(&r, &copy, sizeof r), 0);
        const auto rec = records(e);
        EXPECT_EQ(rec[0].pupilX != 0.0f, c.leftPupilKept);
        EXPECT_EQ(rec[1].pupilX != 0.0f, c.rightPupilKept);
        if (!c.rightPupilKept) {
            EXPECT_EQ(rec[1].pupilScore, 0.0f);
        }

        float out[5] = {1, 2, 3, 4, 5};
        cv::Mat buffer = makePhoto(c.lenses);
        EXPECT_EQ(e.Optisal_dect(buffer.data, 50.0f, 640, 640, out), -1);
        for (float v : out) EXPECT_EQ(v, 0.0f);
    }
}

// Photos too thin for the letterbox to scale (it would leave no row or column) hold no
// lens pair, and a photo with a side beyond what OpenCV's warp can level is refused:
// -1 from both entries, never the image library's exception. 32766 columns are levelled.
TEST(BothEntries, PhotosTooThinOrTooWide) {
    const struct {
        const char* frame;
        int cols, rows;
        int result;  // 1: either result, the photo levelled
    } cases[] = {
        {"det_pair13.onnx", 1281, 1, -1},
        {"det_pair13.onnx", 3, 5000, -1},
        {"det_wide_tilt.onnx", 32767, 300, -1},
        {"det_wide_tilt.onnx", 300, 32767, -1},
        {"det_wide_tilt.onnx", 32766, 300, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frame << " " << c.cols << " x " << c.rows);
        KivoOptisal e;
        ready(e, c.frame);
        for (const bool buffer : {false, true}) {
            SCOPED_TRACE(buffer ? "buffer" : "image");
            cv::Mat photo(c.rows, c.cols, CV_8UC3, cv::Scalar(90, 90, 90));
            photo.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
            int result = 99;
            if (buffer) {
                float out[5];
                EXPECT_NO_THROW(result = e.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out));
            } else {
                FrameDectResults r = request(50, 30);
                EXPECT_NO_THROW(result = e.Optisal_dect(photo, &r));
            }
            if (c.result == 1) {
                EXPECT_TRUE(result == 0 || result == -1);
                EXPECT_EQ(photo.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));  // turned out of the corner
            } else {
                EXPECT_EQ(result, c.result);
                EXPECT_EQ(photo.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
            }
        }
    }
}

// --- levelling -------------------------------------------------------------------------

TEST(Levelling, SevenPixelsIsTheStrictLimit) {
    struct Case {
        const char* frame;
        bool levelled;
        float rightBoxY;  // from the first pass when not levelled, the second when levelled
        int result;
    };
    const Case cases[] = {
        {"det_tilt70.onnx", false, 207.0f, 0},    // centres 7.0 apart: one detection
        {"det_tilt75.onnx", true, 200.0f, 0},     // 7.5 apart: levelled and detected again
        {"det_tilt75_lost.onnx", true, 0.0f, -1}, // levelled, then only one lens: still levelled
        {"det_tilt75_wrong.onnx", true, 0.0f, -1},  // levelled, then a pair that is no frame
    };
    // Paint the lenses of both passes so the locator finds a pupil either way.
    const std::vector<Lens> lenses = {{{120, 200, 40, 40}, 64, 64, 1}, {{240, 200, 40, 48}, 64, 64, 1}};
    // Grey and BGRA images are measured as a BGR copy: the copy is levelled, not the
    // caller's pixels. (The probe locator cannot find a pupil in grey: red, green and
    // blue alike give a negative presence.)
    enum class Kind { Image, Buffer, Bgra, Grey };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        KivoOptisal e;
        ready(e, c.frame);
        for (Kind kind : {Kind::Image, Kind::Buffer, Kind::Bgra, Kind::Grey}) {
            SCOPED_TRACE(static_cast<int>(kind));
            cv::Mat photo = makePhoto(lenses);
            if (kind == Kind::Bgra) cv::cvtColor(photo, photo, cv::COLOR_BGR2BGRA);
            if (kind == Kind::Grey) cv::cvtColor(photo, photo, cv::COLOR_BGR2GRAY);
            const cv::Mat before = photo.clone();
            int result;
            if (kind == Kind::Buffer) {
                float out[5];
                result = e.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out);
            } else {
                FrameDectResults r = request(50, 30);
                result = e.Optisal_dect(photo, &r);
            }
            EXPECT_EQ(result, kind == Kind::Grey ? -1 : c.result);
            // The caller's own pixels hold the levelled photo, also when the call fails.
            const bool inPlace = kind == Kind::Image || kind == Kind::Buffer;
            EXPECT_EQ(cv::norm(photo, before, cv::NORM_INF) != 0.0, c.levelled && inPlace);
            if (c.levelled && inPlace) {
                EXPECT_EQ(photo.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
            }
            EXPECT_EQ(records(e)[1].boxY, c.rightBoxY);
        }
    }
}

// A pair whose centre line lies more than 30 degrees from level (a photo on its side, a
// frame far off level) is refused, before the levelling or after it; one within the
// bound is levelled and measured.
TEST(Levelling, CentreLinesSteeperThanThirtyDegreesAreRefused) {
    struct Case {
        const char* frame;
        bool levelled;
        bool measured;  // the second pass's boxes reached the lens records
    };
    const Case cases[] = {
        {"det_tilt29.onnx", true, true},             // 29.7 degrees, left higher
        {"det_tilt31.onnx", false, false},           // 31.3 degrees
        {"det_tilt31_down.onnx", false, false},      // 31.3 degrees, left lower
        {"det_upright.onnx", false, false},          // one lens above the other: 90 degrees
        {"det_tilt_then_steep.onnx", true, false},   // 15.9 degrees, then 31.3 after levelling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        KivoOptisal e;
        ready(e, c.frame);
        for (const bool buffer : {false, true}) {
            SCOPED_TRACE(buffer ? "buffer" : "image");
            cv::Mat photo = makePhoto(kLenses13);
            const cv::Mat before = photo.clone();
            int result;
            if (buffer) {
                float out[5];
                result = e.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out);
            } else {
                FrameDectResults r = request(50, 30);
                result = e.Optisal_dect(photo, &r);
            }
            if (!c.measured) {
                EXPECT_EQ(result, -1);
            }
            EXPECT_EQ(cv::norm(photo, before, cv::NORM_INF) != 0.0, c.levelled);
            EXPECT_EQ(records(e)[1].boxWidth, c.measured ? 80.0f : 0.0f);
        }
    }
}

// Marks the two box centres; after levelling the marks must be at the same height.
TEST(Levelling, RotationBringsTheCentresLevelInBothDirections) {
    struct Case {
        const char* frame;
        cv::Point2f left, right;  // box centres of the first pass
    };
    const Case cases[] = {
        {"det_tilt_big.onnx", {140, 200}, {280, 240}},    // left higher: positive angle
        {"det_tilt75_down.onnx", {140, 227.5f}, {260, 220}},  // left lower: negative angle
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        KivoOptisal e;
        ready(e, c.frame);
        cv::Mat photo(640, 640, CV_8UC3, cv::Scalar(0, 0, 0));
        for (const cv::Point2f& p : {c.left, c.right}) {
            // Sub-pixel centres: coordinates in 1/16 pixel.
            cv::circle(photo, cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)), 4 * 16, cv::Scalar(0, 255, 0),
                       cv::FILLED, cv::LINE_AA, 4);
        }
        photo.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
        FrameDectResults r = request(50, 30);
        e.Optisal_dect(photo, &r);

        cv::Mat green;
        cv::extractChannel(photo, green, 1);
        const auto centroid = [&](int x0, int x1) {
            const cv::Moments m = cv::moments(green(cv::Range::all(), cv::Range(x0, x1)));
            return cv::Point2d(m.m10 / m.m00 + x0, m.m01 / m.m00);
        };
        const int middle = static_cast<int>((c.left.x + c.right.x) / 2);
        const cv::Point2d l = centroid(0, middle), rgt = centroid(middle, 640);
        EXPECT_NEAR(l.y, rgt.y, 0.5) << "left " << l << " right " << rgt;
        // The rotation keeps the distance between the marks.
        EXPECT_NEAR(cv::norm(l - rgt), cv::norm(c.left - c.right), 0.5);
    }
}

}  // namespace
