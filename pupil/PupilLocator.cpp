#include "pupil/PupilLocator.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/ModelContract.h"
#include "runtime/ThreadCount.h"

namespace {

constexpr int kInputSide = 512;
constexpr int kHeatmapSide = 128;
constexpr int kPadValue = 114;

// True when `value` is a float tensor holding at least `count` elements.
bool holdsFloats(const Ort::Value& value, size_t count) {
    if (!value.IsTensor()) return false;
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    return info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
           info.GetElementCount() >= count;
}

// What the locator feeds "eyeball.onnx" and reads from it: any layout of at least one
// 128 x 128 map per output.
const optisal::ModelContract& modelContract() {
    constexpr int64_t cells = kHeatmapSide * kHeatmapSide;
    static const optisal::ModelContract contract{
        {{"input", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4, {1, 3, kInputSide, kInputSide}, {}, 0}},
        {{"output1", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, -1, {}, {}, cells},
         {"output2", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, -1, {}, {}, cells}}};
    return contract;
}

}  // namespace

PupilLocator::PupilLocator() = default;

bool PupilLocator::load(optisal::ModelPath modelPath, int intraOpThreads) {
    initRuntime(intraOpThreads);
    if (!createSession(modelPath)) {
        std::cout << " ort err 1" << std::endl;
        return false;
    }
    if (!queryInputs()) {
        std::cout << " ort err 2" << std::endl;
        return false;
    }
    // A model that cannot take the input fed to it or give the outputs read from it is
    // refused here, not at every locate().
    const std::string mismatch = optisal::contractMismatch(session, modelContract());
    if (!mismatch.empty()) {
        std::cout << optisal::displayPath(modelPath) << ": " << mismatch << std::endl;
        return false;
    }
    inputHeight = kInputSide;
    inputWidth = kInputSide;
    inputChannels = 3;
    inputElementCount = static_cast<size_t>(inputChannels) * kInputSide * kInputSide;
    inputShape = {1, 3, kInputSide, kInputSide};
    inputNames = {"input"};
    outputNames = {"output1", "output2"};
    heatmapWidth = kHeatmapSide;
    heatmapHeight = kHeatmapSide;
    outputElementCount = heatmapChannels * kHeatmapSide * kHeatmapSide;
    return true;
}

bool PupilLocator::isLoaded() const { return static_cast<bool>(session) && inputShape.size() == 4; }

void PupilLocator::initRuntime(int intraOpThreads) {
    optisal::requireOrtApi();
    env = Ort::Env(ORT_LOGGING_LEVEL_ERROR, "onnx_inference");
    sessionOptions = Ort::SessionOptions();
    sessionOptions.SetIntraOpNumThreads(optisal::intraOpThreads(intraOpThreads));
    sessionOptions.SetInterOpNumThreads(0);
    sessionOptions.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    // As in the detector: no spinning workers once a run has returned.
    sessionOptions.AddConfigEntry("session.force_spinning_stop", "1");
}

bool PupilLocator::createSession(const optisal::ModelPath& modelPath) {
    try {
        session = Ort::Session(env, modelPath.c_str(), sessionOptions);
    } catch (const Ort::Exception& e) {
        std::cout << e.what() << std::endl;
        return false;
    }
    return true;
}

bool PupilLocator::queryInputs() { return session.GetInputCount() != 0; }

bool PupilLocator::locate(cv::Mat crop, PupilResult* result) {
    lastResult = PupilResult{0.0f, 0.0f, 0.0f};
    if (crop.empty() || result == nullptr || !isLoaded()) return false;

    cv::Mat square;
    if (!padToSquare(crop, square)) return false;
    cv::resize(square, workImage,
               cv::Size(static_cast<int>(inputShape[3]), static_cast<int>(inputShape[2])), 0, 0,
               cv::INTER_LINEAR);
    if (!preprocess(workImage)) return false;
    if (!infer()) return false;
    if (!decodeHeatmap()) return false;

    const float s = static_cast<float>(square.rows) / static_cast<float>(heatmapHeight);
    const float x = lastResult.x * s - static_cast<float>(cropRegion.x);
    const float y = lastResult.y * s - static_cast<float>(cropRegion.y);
    const float score = lastResult.score * s;
    lastResult = PupilResult{x, y, score};
    *result = lastResult;

    const int xLow = static_cast<int>(crop.cols * 0.1);
    const int xHigh = static_cast<int>(crop.cols * 0.9);
    const int yLow = static_cast<int>(crop.rows * 0.1);
    const int yHigh = static_cast<int>(crop.rows * 0.9);
    const bool inside = static_cast<float>(xLow) < x && x < static_cast<float>(xHigh) &&
                        static_cast<float>(yLow) < y && y < static_cast<float>(yHigh);
    if (!inside) result->score = -1.0f;
    return true;
}

bool PupilLocator::padToSquare(cv::Mat image, cv::Mat& square) {
    if (image.empty()) return false;
    const int diff = std::abs(image.cols - image.rows);
    const int half = static_cast<int>(diff * 0.5);
    int top = 0, bottom = 0, left = 0, right = 0;
    if (image.cols > image.rows) {
        top = half;
        bottom = diff - half;
    } else {
        left = half;
        right = diff - half;
    }
    cropRegion = cv::Rect(left, top, image.cols, image.rows);
    cv::copyMakeBorder(image, square, top, bottom, left, right, cv::BORDER_CONSTANT,
                       cv::Scalar(kPadValue, kPadValue, kPadValue, 0));
    return true;
}

bool PupilLocator::preprocess(cv::Mat image) {
    if (image.empty()) return false;
    if (image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4)) {
        CV_Error(cv::Error::StsUnsupportedFormat, "the pupil locator takes 8-bit crops with 3 or 4 channels");
    }
    inputHeight = image.rows;
    inputWidth = image.cols;
    inputElementCount = static_cast<size_t>(image.rows) * static_cast<size_t>(inputChannels) *
                        static_cast<size_t>(image.cols);
    inputShape[0] = 1;
    inputShape[2] = image.rows;
    inputShape[3] = image.cols;
    // Every element is written below: the buffer keeps its storage from call to call.
    inputBuffer.resize(inputElementCount);

    // (s / 255 - mean) / std in double precision, rounded once to float. An 8-bit sample
    // has 256 values, so each channel's results are computed once into a table. The
    // image stays in blue-green-red order: the red plane reads the third sample of each
    // pixel and the blue plane the first.
    float table[3][256];
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 256; ++s) {
            table[c][s] = static_cast<float>(
                (static_cast<double>(s) / 255.0 - static_cast<double>(channelMean[c])) /
                static_cast<double>(channelStd[c]));
        }
    }
    const size_t rows = static_cast<size_t>(image.rows);
    const size_t cols = static_cast<size_t>(image.cols);
    const size_t step = static_cast<size_t>(image.channels());
    // The rows are independent: OpenCV's threads share them, as they share the resize's.
    float* planes = inputBuffer.data();
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& band) {
        for (size_t y = static_cast<size_t>(band.start); y < static_cast<size_t>(band.end); ++y) {
            const uint8_t* px = image.ptr<uint8_t>(static_cast<int>(y));
            float* r = planes + (0 * rows + y) * cols;
            float* g = planes + (1 * rows + y) * cols;
            float* b = planes + (2 * rows + y) * cols;
            for (size_t x = 0; x < cols; ++x, px += step) {
                r[x] = table[0][px[2]];
                g[x] = table[1][px[1]];
                b[x] = table[2][px[0]];
            }
        }
    });
    return true;
}

bool PupilLocator::infer() {
    // Emptied, not released: the next run refills the same storage.
    output1Values.clear();
    output2Values.clear();
    // A run that fails inside the runtime is a fault of the model, not a photo without a
    // pupil: its exception passes to the caller, as the detector's does.
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, inputBuffer.data(), inputElementCount,
                                                       inputShape.data(), inputShape.size());
    std::vector<Ort::Value> outputs =
        session.Run(Ort::RunOptions{nullptr}, inputNames.data(), &input, 1, outputNames.data(), outputNames.size());
    const size_t count = static_cast<size_t>(outputElementCount);
    // Outputs that break the contract are refused before anything is read.
    if (outputs.size() < 2 || !holdsFloats(outputs[0], count) || !holdsFloats(outputs[1], count)) return false;
    const float* first = outputs[0].GetTensorData<float>();
    const float* second = outputs[1].GetTensorData<float>();
    output1Values.assign(first, first + count);
    output2Values.assign(second, second + count);
    return true;
}

bool PupilLocator::decodeHeatmap() {
    const size_t cells = static_cast<size_t>(heatmapWidth) * static_cast<size_t>(heatmapHeight);
    if (output1Values.size() != cells || output2Values.size() != cells) return false;

    // The logistic of each logit, row after row: e and the sum in single precision, the
    // division in double precision.
    cv::Mat heat(heatmapHeight, heatmapWidth, CV_32FC1);
    float* cell = heat.ptr<float>();
    for (size_t i = 0; i < cells; ++i) {
        const float sum = 1.0f + expf(-output1Values[i]);
        cell[i] = static_cast<float>(1.0 / static_cast<double>(sum));
    }
    double maxValue = 0.0;
    cv::Point peak;
    cv::minMaxLoc(heat, nullptr, &maxValue, nullptr, &peak);
    // A map of nothing but NaN has no maximum.
    if (peak.x < 0 || peak.y < 0) return false;
    // The presence map is laid out like the heat map: its value at the peak is read
    // straight from the second output.
    const size_t index = static_cast<size_t>(peak.y) * static_cast<size_t>(heatmapWidth) + static_cast<size_t>(peak.x);
    lastResult = PupilResult{static_cast<float>(peak.x), static_cast<float>(peak.y), output2Values[index]};
    return true;
}
