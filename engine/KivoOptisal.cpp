#include "KivoOptisal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "detector/LensDetector.h"
#include "engine/LensGeometry.h"
#include "engine/Levelling.h"
#include "engine/ModelDirectory.h"
#include "pupil/PupilLocator.h"
#include "runtime/ModelChecksums.h"
#include "runtime/ModelContract.h"

namespace {

using optisal::boxCentre;
using optisal::Centre;
using optisal::lensSquare;

constexpr float kConfidenceThreshold = 0.4f;
constexpr float kNmsThreshold = 0.4f;
constexpr float kTiltLimit = 7.0f;  // pixels between the two lens centres, vertically
constexpr float kMaxTiltDegrees = 30.0f;  // the steepest lens centre line that is measured
constexpr double kPi = 3.141592653589793;
constexpr int kMaxIntraOpThreads = 1024;
constexpr int64_t kMaxBufferPixels = int64_t(1) << 30;
// The longest side a photo may have: OpenCV's warp, which levels it, takes sides below
// SHRT_MAX only.
constexpr int kMaxSide = SHRT_MAX - 1;

// The five results of a measurement, from the two lens records (image-left first).
struct Measurements {
    float totalPD;
    float leftMonoPD;
    float rightMonoPD;
    float leftHeight;
    float rightHeight;
};

float pupilAboveBoxBottom(const LensRecord& lens) {
    return std::fabs((lens.boxHeight + lens.boxY) - lens.pupilY);
}

// Distances are scaled by the physical lens width against the mean width of the two
// boxes. Heights, with a lens height given, are that height times the pupil's share of
// its box height; without one they take the distances' scale.
Measurements measurements(const LensRecord& left, const LensRecord& right, double referenceWidth,
                          std::optional<float> lensHeight) {
    const float scale = optisal::lensScale(left, right, referenceWidth);
    const float dx = left.pupilX - right.pupilX;
    const float dy = left.pupilY - right.pupilY;
    const float bridgeX = optisal::bridgeColumn(left, right);

    Measurements m{};
    m.totalPD = sqrtf(dx * dx + dy * dy) * scale;
    m.leftMonoPD = std::fabs(bridgeX - left.pupilX) * scale;
    m.rightMonoPD = m.totalPD - m.leftMonoPD;
    if (lensHeight) {
        m.leftHeight = pupilAboveBoxBottom(left) / left.boxHeight * *lensHeight;
        m.rightHeight = pupilAboveBoxBottom(right) / right.boxHeight * *lensHeight;
    } else {
        m.leftHeight = pupilAboveBoxBottom(left) * scale;
        m.rightHeight = pupilAboveBoxBottom(right) * scale;
    }
    return m;
}

// The angle of the line from the left lens centre to the right one, in degrees from level:
// positive when the left centre lies higher (smaller y), as cv::getRotationMatrix2D takes
// it to bring the two level. 90 when the centres lie one above the other.
float tiltDegrees(const Centre& left, const Centre& right) {
    const float dy = std::fabs(left.y - right.y);
    const float dx = std::fabs(left.x - right.x);
    const float angle = static_cast<float>(static_cast<double>(atanf(dy / dx) * 180.0f) / kPi);
    return left.y > right.y ? -angle : angle;
}

// True when the pair's centre line is too steep for a fitting photo (a photo on its side,
// or a frame tilted far off level).
bool tooSteep(const std::vector<MappedDetection>& pair) {
    return std::fabs(tiltDegrees(boxCentre(pair[0].box), boxCentre(pair[1].box))) > kMaxTiltDegrees;
}

// The lens pair of a measurement, as selectLensPair chooses it from the integer boxes; each
// detection keeps its unrounded box through the choice. 0, or -1 when there is no pair or
// it is too steep.
int chooseLensPair(std::vector<MappedDetection>& detections) {
    return optisal::selectLensPair(detections) != 0 || tooSteep(detections) ? -1 : 0;
}

// The engine's hold on its detector and locator for one measurement: taken at once or not
// at all (no lock, no waiting), given back when the measurement ends, also by an exception.
class MeasurementClaim {
public:
    explicit MeasurementClaim(std::atomic<bool>& inUse)
        : mark(inUse), held(!inUse.exchange(true, std::memory_order_acquire)) {}
    ~MeasurementClaim() {
        if (held) mark.store(false, std::memory_order_release);
    }
    MeasurementClaim(const MeasurementClaim&) = delete;
    MeasurementClaim& operator=(const MeasurementClaim&) = delete;
    bool taken() const { return held; }

private:
    std::atomic<bool>& mark;
    const bool held;
};

// A length the distance PDs are given: a finite number greater than 0.
bool positiveLength(double v) { return std::isfinite(v) && v > 0.0; }

bool bothPupils(const LensRecord* records) {
    return records[0].pupilScore > 0.0f && records[1].pupilScore > 0.0f && records[0].boxWidth > 0.0f &&
           records[1].boxWidth > 0.0f;
}

bool allFinite(const Measurements& m) {
    return std::isfinite(m.totalPD) && std::isfinite(m.leftMonoPD) && std::isfinite(m.rightMonoPD) &&
           std::isfinite(m.leftHeight) && std::isfinite(m.rightHeight);
}

}  // namespace

KivoOptisal::KivoOptisal() : lensRecords{} {}

KivoOptisal::~KivoOptisal() = default;

KivoOptisal::KivoOptisal(const KivoOptisal& other) = default;

KivoOptisal& KivoOptisal::operator=(const KivoOptisal& other) = default;

std::string KivoOptisal::Optisal_modelDir() { return optisal::modelDirectory(); }

int KivoOptisal::Optisal_threads(int count) {
    if (count < 0 || count > kMaxIntraOpThreads || lensDetector || pupilLocator) return -1;
    intraOpThreads = count;
    return 0;
}

namespace {

// What a failed initialisation leaves the engine: no detector and a locator that loads
// nothing, so that it cannot measure and still counts as initialised (Optisal_threads).
// Without memory even for that locator, none: the engine cannot measure either way.
void dropModels(std::shared_ptr<LensDetector>& detector, std::shared_ptr<PupilLocator>& locator) noexcept {
    detector.reset();
    locator.reset();
    try {
        locator = std::make_shared<PupilLocator>();
    } catch (const std::exception&) {
    }
}

// Why `modelDirectory` cannot be a model folder, in one line; empty when it may be.
std::string directoryRefusal(const std::string& modelDirectory) {
    namespace fs = std::filesystem;
    if (modelDirectory.empty()) return "no model directory given";
    std::error_code error;
    const fs::file_type type = fs::status(modelDirectory, error).type();
    // A folder whose state cannot be told (a parent that may not be searched) is left to
    // the loading, whose messages name the model files.
    if (type == fs::file_type::not_found) return modelDirectory + ": no such directory";
    if (type != fs::file_type::directory && type != fs::file_type::none && type != fs::file_type::unknown) {
        return modelDirectory + " is not a directory";
    }
    return std::string();
}

// Checks and loads the two models of `directory` into `detector` and `locator`; 0 when both
// loaded, else -1 after the reason has been written to standard output.
int loadModelFiles(const optisal::ModelPath& directory, int intraOpThreads, std::shared_ptr<LensDetector>& detector,
                   std::shared_ptr<PupilLocator>& locator) {
    const optisal::ModelPath detectorPath = directory + "/frame.onnx";
    const optisal::ModelPath locatorPath = directory + "/eyeball.onnx";
    try {
        // The runtime would wait forever on a FIFO: only regular files are handed to it.
        for (const optisal::ModelPath* path : {&detectorPath, &locatorPath}) {
            const std::string refusal = optisal::notARegularFile(*path);
            if (!refusal.empty()) {
                std::cout << refusal << std::endl;
                return -1;
            }
        }
        // With a checksum list beside them, only the models it vouches for are loaded.
        const std::string mismatch = optisal::checksumMismatch(directory, {"frame.onnx", "eyeball.onnx"});
        if (!mismatch.empty()) {
            std::cout << mismatch << std::endl;
            return -1;
        }
        detector = std::make_shared<LensDetector>(detectorPath, intraOpThreads);
        locator = std::make_shared<PupilLocator>();
        const bool locatorLoaded = locator->load(locatorPath, intraOpThreads);
        // A detector without its model can never measure: that is a failed
        // initialisation too, although the detector has reported it itself.
        if (!detector->hasModel()) return -1;
        return locatorLoaded ? 0 : -1;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return -1;
    }
}

}  // namespace

int KivoOptisal::Optisal_init() { return loadModels(optisal::modelDirectory()); }

int KivoOptisal::Optisal_init(const std::string& modelDirectory) {
    std::string refusal;
    try {
        refusal = directoryRefusal(modelDirectory);
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    if (!refusal.empty()) {
        std::cout << refusal << std::endl;
        dropModels(lensDetector, pupilLocator);
        return -1;
    }
    return loadModels(modelDirectory);
}

int KivoOptisal::loadModels(const std::string& modelDirectory) {
    // The models held so far are let go whatever the outcome (an engine that shares them
    // keeps them): after a failure the engine cannot measure until a call succeeds.
    dropModels(lensDetector, pupilLocator);
    std::shared_ptr<LensDetector> detector;
    std::shared_ptr<PupilLocator> locator;
    if (loadModelFiles(optisal::ModelPath(modelDirectory), intraOpThreads, detector, locator) != 0) return -1;
    lensDetector = std::move(detector);
    pupilLocator = std::move(locator);
    return 0;
}

bool KivoOptisal::isReady() const {
    return lensDetector && lensDetector->hasModel() && pupilLocator && pupilLocator->isLoaded();
}

// The pair selection of measure() (chooseLensPair, before its tilt bound), on detections
// without their unrounded boxes.
int KivoOptisal::dectFrameLeftRightBBox(std::vector<Detection>& detections) {
    return optisal::selectLensPair(detections);
}

int KivoOptisal::measure(cv::Mat& image) {
    // Engines that share the models measure one at a time: a call that overlaps another
    // is refused before it touches anything.
    const MeasurementClaim claim(lensDetector->inUseMark());
    if (!claim.taken()) return -1;
    lensRecords[0] = LensRecord{};
    lensRecords[1] = LensRecord{};

    // Each detection with the unrounded box it was rounded from: the integer boxes choose
    // the pair, level the photo and cut the crops, the unrounded ones are measured.
    std::vector<MappedDetection> detections;
    lensDetector->detect(image, kConfidenceThreshold, kNmsThreshold, detections);
    if (chooseLensPair(detections) != 0) return -1;

    const Centre c0 = boxCentre(detections[0].box);
    const Centre c1 = boxCentre(detections[1].box);
    const float dy = std::fabs(c0.y - c1.y);
    if (dy > kTiltLimit) {
        const float mx = static_cast<float>(static_cast<double>(c0.x) * 0.5 + static_cast<double>(c1.x) * 0.5);
        const float my = static_cast<float>(static_cast<double>(c0.y) * 0.5 + static_cast<double>(c1.y) * 0.5);
        const float angle = tiltDegrees(c0, c1);
        {
            // The pixels of cv::warpAffine(image, image, rotation, image.size(), INTER_LINEAR,
            // BORDER_CONSTANT, 0), computed faster (engine/Levelling.h). The rows the warp
            // reads are copied into storage of this measurement, released with it.
            const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(mx, my), angle, 1.0);
            std::vector<uint8_t> source;
            optisal::warpInPlace(image, rotation, source);
        }
        lensDetector->detect(image, kConfidenceThreshold, kNmsThreshold, detections);
        if (chooseLensPair(detections) != 0) return -1;
    }

    for (int i = 0; i < 2; ++i) {
        const MappedDetection& lens = detections[static_cast<size_t>(i)];
        LensRecord& record = lensRecords[i];
        record.boxX = lens.mapped.x;
        record.boxY = lens.mapped.y;
        record.boxWidth = lens.mapped.width;
        record.boxHeight = lens.mapped.height;

        const cv::Rect square = lensSquare(lens.box);
        cv::Mat crop = image(square).clone();
        PupilResult pupil{0.0f, 0.0f, 0.0f};
        pupilLocator->locate(crop, &pupil);
        if (!(pupil.score < 0.0f)) {
            record.pupilX = static_cast<float>(square.x) + pupil.x;
            record.pupilY = static_cast<float>(square.y) + pupil.y;
            record.pupilScore = pupil.score;
        }
    }
    if (!(lensRecords[0].pupilScore > 0.0f && lensRecords[1].pupilScore > 0.0f)) return -1;
    return 0;
}

int KivoOptisal::Optisal_dect(cv::Mat image, FrameDectResults* results) {
    if (results == nullptr || !isReady()) return -1;
    if (image.empty() || image.cols > kMaxSide || image.rows > kMaxSide) return -1;
    if (results->lensWidth <= 0 || results->lensHeight <= 0) return -1;
    if (image.depth() != CV_8U) return -1;
    // Grey and BGRA photos are measured as a BGR copy, which is what the levelling turns.
    if (image.channels() == 1) {
        cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
    } else if (image.channels() != 3) {
        return -1;
    }
    if (measure(image) != 0) return -1;

    const float lensHeight = static_cast<float>(results->lensHeight);
    const Measurements m = measurements(lensRecords[0], lensRecords[1], results->lensWidth, lensHeight);
    if (!allFinite(m)) return -1;
    results->leftMonoPD = m.leftMonoPD;
    results->rightMonoPD = m.rightMonoPD;
    results->totalPD = m.totalPD;
    results->leftHeight = m.leftHeight;
    results->rightHeight = m.rightHeight;
    return 0;
}

int KivoOptisal::Optisal_dect(unsigned char* pixels, float referenceWidth, int width, int height,
                              float* results) {
    if (pixels == nullptr || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return -1;
    // OpenCV counts the pixels of an image in int.
    if (static_cast<int64_t>(width) * height > kMaxBufferPixels) return -1;
    // Not just "greater than 0": NaN and infinity would turn into results that are not numbers.
    if (!(std::isfinite(referenceWidth) && referenceWidth > 0.0f)) return -1;
    if (results == nullptr || !isReady()) return -1;

    cv::Mat image(height, width, CV_8UC3, pixels, static_cast<size_t>(width) * 3);
    for (int i = 0; i < 5; ++i) results[i] = 0.0f;
    if (measure(image) != 0) return -1;

    const Measurements m = measurements(lensRecords[0], lensRecords[1], referenceWidth, std::nullopt);
    // A reference width near the float range's end scales the distances out of it.
    if (!allFinite(m)) return -1;
    results[0] = m.totalPD;
    results[1] = m.leftMonoPD;
    results[2] = m.rightMonoPD;
    results[3] = m.leftHeight;
    results[4] = m.rightHeight;
    return 0;
}

int KivoOptisal::Optisal_records(LensRecord* records) const {
    if (records == nullptr) return -1;
    records[0] = lensRecords[0];
    records[1] = lensRecords[1];
    return 0;
}

int KivoOptisal::Optisal_distancePD(double lensWidth, int imageWidth, double cameraDistance,
                                    DistancePDResults* results, double readingDistance,
                                    double rotationDepth) const {
    if (results == nullptr || !positiveLength(lensWidth) || imageWidth < 1 || !positiveLength(cameraDistance) ||
        !positiveLength(rotationDepth) || !std::isfinite(readingDistance) || !(readingDistance > rotationDepth)) {
        return -1;
    }
    if (!bothPupils(lensRecords)) return -1;
    const LensRecord& left = lensRecords[0];
    const LensRecord& right = lensRecords[1];
    // The photo's values exactly as Optisal_dect reported them.
    const Measurements photo = measurements(left, right, lensWidth, std::nullopt);
    if (!allFinite(photo)) return -1;

    // In the frame's plane, from the bridge centre, x to the image's right: the camera's
    // foot (where its axis meets the plane) and the image-left pupil's crossing point. A
    // visual axis from a centre of rotation X (R behind the plane) to the camera at c (d
    // in front of it) crosses the plane at c + (X - c) * d / (d + R).
    const double scale = static_cast<double>(optisal::lensScale(left, right, lensWidth));
    const double bridge = static_cast<double>(optisal::bridgeColumn(left, right));
    const double camera = (imageWidth * 0.5 - bridge) * scale;
    const double leftPupil = (static_cast<double>(left.pupilX) - bridge) * scale;
    const double outwards = (cameraDistance + rotationDepth) / cameraDistance;
    const double leftCentre = camera + (leftPupil - camera) * outwards;
    const double near = readingDistance / (readingDistance + rotationDepth);

    DistancePDResults r{};
    r.totalPD = static_cast<float>(static_cast<double>(photo.totalPD) * outwards);
    r.leftMonoPD = static_cast<float>(std::fabs(leftCentre));
    r.rightMonoPD = r.totalPD - r.leftMonoPD;
    r.nearPD = static_cast<float>(static_cast<double>(r.totalPD) * near);
    r.nearLeftMonoPD = static_cast<float>(static_cast<double>(r.leftMonoPD) * near);
    r.nearRightMonoPD = r.nearPD - r.nearLeftMonoPD;
    for (const float v : {r.totalPD, r.leftMonoPD, r.rightMonoPD, r.nearPD, r.nearLeftMonoPD, r.nearRightMonoPD}) {
        if (!std::isfinite(v)) return -1;
    }
    *results = r;
    return 0;
}

int KivoOptisal::Optisal_cameraDistance(double lensWidth, double focalPixels, double* distance) const {
    if (distance == nullptr || !positiveLength(lensWidth) || !positiveLength(focalPixels)) return -1;
    if (!bothPupils(lensRecords)) return -1;
    // Lengths in a plane facing a pinhole camera shrink as focal length over distance.
    const double d = focalPixels * static_cast<double>(optisal::lensScale(lensRecords[0], lensRecords[1], lensWidth));
    if (!positiveLength(d)) return -1;
    *distance = d;
    return 0;
}
