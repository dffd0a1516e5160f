// PupilLocator: the pupil heat-map network around "eyeball.onnx".
//
// locate() pads a lens crop to a square with grey, resizes it to 512 x 512, normalises
// it per channel, runs the model, takes the highest cell of the logistic heat map as the
// pupil and reads the presence map there as the score. One locator serves one locate()
// at a time: the working image, buffers and results are per-call state.
#ifndef KIVOOPTISAL_PUPIL_LOCATOR_H
#define KIVOOPTISAL_PUPIL_LOCATOR_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "runtime/OrtRuntime.h"

// The locator's answer for one crop, in pixels of the crop.
struct PupilResult {
    float x;
    float y;
    float score;  // presence value at the peak times crop pixels per cell; -1 near the border
};

class PupilLocator {
public:
    // Creates no runtime object and reads no file: the locator is Unloaded.
    PupilLocator();

    // Creates the runtime environment, the session options and the session.
    // Returns true when the locator is ready. Returns false after writing the runtime's
    // message and " ort err 1" (the model cannot be loaded), " ort err 2" (the model
    // has no input), or "PATH: what differs" (its declared inputs or outputs cannot meet
    // what locate() feeds and reads) to standard output.
    // intraOpThreads: the session's intra-op thread count; 0 leaves it to the runtime,
    // unless the process may use fewer CPUs than are online (runtime/ThreadCount.h).
    // Throws: runtime errors while creating the environment or the options, or while
    // asking for the input count.
    bool load(optisal::ModelPath modelPath, int intraOpThreads = 0);

    // True after a successful load().
    bool isLoaded() const;

    // Finds the pupil in `crop` (8-bit BGR, not empty). Returns true and writes all three
    // fields of *result (score -1 for a peak outside the crop's inner band); returns false
    // and leaves *result untouched for an empty crop, a locator that is not loaded or an
    // output that is not at least 16384 32-bit floats.
    // Throws: OpenCV errors raised by the image work, and the runtime's error
    // (Ort::Exception) of a model run that fails; *result is then untouched.
    bool locate(cv::Mat crop, PupilResult* result);

private:
    friend struct PupilLocatorAccess;  // the unit tests reach the steps through it

    void initRuntime(int intraOpThreads);
    bool createSession(const optisal::ModelPath& modelPath);
    bool queryInputs();
    bool padToSquare(cv::Mat image, cv::Mat& square);
    bool preprocess(cv::Mat image);
    bool infer();
    bool decodeHeatmap();

    PupilResult lastResult{0.0f, 0.0f, 0.0f};
    std::vector<const char*> outputNames{"output"};
    int inputHeight = 0;
    int inputWidth = 0;
    int inputChannels = 0;
    int outputElementCount = 0;
    int heatmapWidth = 1;
    int heatmapHeight = 1;
    int heatmapChannels = 1;
    cv::Rect cropRegion{0, 0, 0, 0};
    cv::Mat workImage;
    float channelStd[3] = {0.229f, 0.224f, 0.225f};
    float channelMean[3] = {0.485f, 0.456f, 0.406f};
    Ort::Env env{nullptr};
    Ort::Session session{nullptr};
    Ort::SessionOptions sessionOptions{nullptr};
    size_t inputElementCount = 0;
    std::vector<const char*> inputNames;
    std::vector<int64_t> inputShape;
    std::vector<float> inputBuffer;
    std::vector<float> output1Values;
    std::vector<float> output2Values;
};

#endif
