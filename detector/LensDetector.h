// LensDetector: the single-class lens-rim detector around "frame.onnx".
//
// detect() letterboxes a photo to 640 x 640, runs the model once, keeps the rows whose
// confidence is strictly above the threshold (at most kMaxCandidates of them), maps their
// boxes back onto the photo through the inverse of the letterbox, rounds them to integer
// rectangles and suppresses overlaps; each detection it keeps may come with the box it was
// rounded from (MappedDetection), for the measurement. One detector serves one detect() at
// a time: the letterboxed image, the input buffer, the photo size and the letterbox's
// geometry are per-call state, kept between calls so that their storage is reused.
#ifndef KIVOOPTISAL_LENS_DETECTOR_H
#define KIVOOPTISAL_LENS_DETECTOR_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "KivoOptisal.h"
#include "runtime/OrtRuntime.h"

// A kept detection together with its box as mapped onto the photo, before the rounding:
// `box` is `mapped` with each of x, y, width and height rounded to the nearest integer
// (ties to even). The two are made together, in one place (LensDetector::decode), and
// travel as one object through the suppression, the pair selection and any reordering, so
// that a rounded box never meets another detection's unrounded one. The integer box serves
// what works on whole pixels (the pair selection, the tilt, the crops); the measurement
// reads `mapped`.
struct MappedDetection : Detection {
    cv::Rect2f mapped;  // photo pixels, clipped to the photo
};

class LensDetector {
public:
    // Of the rows above the confidence threshold, at most this many go on to the mapping
    // and the suppression: those of the highest confidence (on equal confidence the earlier
    // rows), in the model's order. The suppression's work grows with the square of its
    // boxes; a lens detector finds a few dozen.
    static constexpr int kMaxCandidates = 4096;

    // Where letterbox() puts a photo of `image` pixels into `target`: the scale it resizes
    // by (the smaller of the two side ratios), the resized size (the scaled sides rounded)
    // and the border widths above, below, left and right of it.
    struct LetterboxGeometry {
        float gain;
        int width, height;
        int top, bottom, left, right;
    };
    static LetterboxGeometry letterboxGeometry(const cv::Size& image, const cv::Size& target);

    // Maps a box (x, y, width, height) in letterboxed-input pixels onto a photo of
    // imageSize and clips it to the photo. ratioPad: the letterbox's gain, left and top
    // border; a negative gain works all three out from the two sizes alone (from the
    // unrounded scaled size, so one pixel off for some sizes).
    static void scaleBox(float box[4], const cv::Size& inputSize, const cv::Size& imageSize,
                         const float ratioPad[3]);
    // A model box onto a photo of imageSize that was letterboxed with `placement`.
    static void mapToPhoto(float box[4], const cv::Size& imageSize, const LetterboxGeometry& placement);

    // What detect() makes of the model's output for a photo of imageSize letterboxed with
    // `placement`: `rows` rows of `stride` floats (x1, y1, x2, y2, confidence, class, ...)
    // at `data`, filtered, capped, mapped, rounded and suppressed; replaces `detections`.
    static void decode(const float* data, int rows, int stride, const cv::Size& imageSize,
                       const LetterboxGeometry& placement, float confidenceThreshold, float nmsThreshold,
                       std::vector<MappedDetection>& detections);
    // The same detections without their unrounded boxes.
    static void decode(const float* data, int rows, int stride, const cv::Size& imageSize,
                       const LetterboxGeometry& placement, float confidenceThreshold, float nmsThreshold,
                       std::vector<Detection>& detections);

    // Creates the runtime environment and the session from modelPath. A runtime error
    // (missing, unreadable or invalid model), or a model whose declared input or output
    // cannot meet what detect() feeds and reads ("PATH: what differs"), is written to
    // standard output and leaves the detector without a model; nothing is thrown for the
    // standard exception family.
    // intraOpThreads: the session's intra-op thread count; 0 leaves it to the runtime,
    // unless the process may use fewer CPUs than are online (runtime/ThreadCount.h).
    explicit LensDetector(const optisal::ModelPath& modelPath, int intraOpThreads = 0);

    // True when the model was loaded.
    bool hasModel() const { return static_cast<bool>(session); }

    // Replaces `detections` with the lenses found in `image` (8-bit BGR, at least 1 x 1;
    // a fourth channel is ignored), in pixels of `image`, highest confidence first. A
    // detector without a model, or a model whose output is not a rank-3 float tensor with
    // at least 6 columns, yields no detections; so does a photo that the letterbox would
    // scale to no row or no column (narrower or flatter than about 1/1280 of its length,
    // such as 1281 x 1), which is not run.
    // Throws: OpenCV errors (an image that is not 8-bit with 3 or 4 channels) and runtime
    // errors of the model run; `detections` then keeps its previous content.
    void detect(const cv::Mat& image, float confidenceThreshold, float nmsThreshold,
                std::vector<MappedDetection>& detections);
    // The same detections without their unrounded boxes.
    void detect(const cv::Mat& image, float confidenceThreshold, float nmsThreshold,
                std::vector<Detection>& detections);

    // Set while a measurement uses this detector and the locator created with it (the
    // engine's claim): a second measurement that arrives meanwhile, from an engine that
    // shares them, is refused instead of sharing the working buffers.
    std::atomic<bool>& inUseMark() { return inUse; }

private:
    friend struct LensDetectorAccess;  // the unit tests reach the steps through it

    std::vector<Ort::Value> preprocess(const cv::Mat& image);
    // The image resized into the middle of `boxedImage` (newShape, the image's own type and
    // channel order) with grey borders; returns `boxedImage`.
    const cv::Mat& letterbox(const cv::Mat& image, const cv::Size& newShape, const cv::Scalar& color);
    // Writes the red, green and blue planes of `image` (8-bit, blue-green-red order, 3 or 4
    // channels), each sample times 1/255, to `planar` (3 x rows x columns floats).
    static void imageToPlanar(const cv::Mat& image, float* planar);
    std::vector<Ort::Value> infer(std::vector<Ort::Value>& inputs);
    void postprocess(std::vector<Ort::Value>& outputs, float confidenceThreshold,
                     float nmsThreshold, std::vector<MappedDetection>& detections);

    Ort::Env env{nullptr};
    Ort::Session session{nullptr};
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<const char*> inputNamePtrs;
    std::vector<const char*> outputNamePtrs;
    std::vector<int64_t> inputShape;
    std::vector<float> inputBuffer;
    cv::Mat boxedImage;
    cv::Size inputSize{0, 0};
    cv::Size imageSize{0, 0};
    LetterboxGeometry placement{-1.0f, 0, 0, 0, 0, 0, 0};  // of the last letterbox
    int padValue = 114;
    std::atomic<bool> inUse{false};
};

#endif
