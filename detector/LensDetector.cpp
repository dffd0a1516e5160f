#include "detector/LensDetector.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/ModelContract.h"
#include "runtime/ThreadCount.h"

namespace {

constexpr int kInputSide = 640;
constexpr int kRowFields = 6;  // x1, y1, x2, y2, confidence, class

// The class column truncated toward zero. A value the int range cannot hold (or NaN)
// would make the conversion undefined: it saturates instead, and NaN gives 0.
int classIndex(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return static_cast<int>(value);
}

// What the detector feeds "frame.onnx" and reads from it.
const optisal::ModelContract& modelContract() {
    static const optisal::ModelContract contract{
        {{"images", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4, {1, 3, kInputSide, kInputSide}, {}, 0}},
        {{"output0", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, {}, {-1, -1, kRowFields}, 0}}};
    return contract;
}

}  // namespace

LensDetector::LensDetector(const optisal::ModelPath& modelPath, int intraOpThreads) {
    try {
        optisal::requireOrtApi();
        Ort::SessionOptions options;
        const int threads = optisal::intraOpThreads(intraOpThreads);
        if (threads > 0) options.SetIntraOpNumThreads(threads);
        env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "frameInfer");
        Ort::Session loaded(env, modelPath.c_str(), options);
        // A model that cannot take the input fed to it or give the output read from it is
        // refused here, not at every detection.
        const std::string mismatch = optisal::contractMismatch(loaded, modelContract());
        if (!mismatch.empty()) throw std::runtime_error(optisal::displayPath(modelPath) + ": " + mismatch);
        session = std::move(loaded);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
    inputNames.emplace_back("images");
    inputNamePtrs.push_back(inputNames.back().c_str());
    outputNames.emplace_back("output0");
    outputNamePtrs.push_back(outputNames.back().c_str());
    inputShape = {1, 3, kInputSide, kInputSide};
    inputSize = cv::Size(kInputSide, kInputSide);
}

void LensDetector::detect(const cv::Mat& image, float confidenceThreshold, float nmsThreshold,
                          std::vector<Detection>& detections) {
    if (!session) {
        // Without a model there is nothing to run.
        detections.clear();
        detections.shrink_to_fit();
        return;
    }
    // Declared in this order so that the outputs are released before the inputs, on
    // every way out.
    std::vector<Ort::Value> inputs = preprocess(image);
    std::vector<Ort::Value> outputs = infer(inputs);
    postprocess(outputs, confidenceThreshold, nmsThreshold, detections);
}

std::vector<Ort::Value> LensDetector::preprocess(const cv::Mat& image) {
    imageSize = cv::Size(image.cols, image.rows);
    cv::Mat rgb;
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
    cv::Mat boxed = letterbox(rgb, inputSize, cv::Scalar(0, 0, 0, 0));
    std::vector<float> planar = imageToPlanar(boxed);

    size_t count = 1;
    for (int64_t d : inputShape) count *= static_cast<size_t>(d);
    inputBuffer.resize(count);
    std::copy(planar.begin(), planar.begin() + static_cast<std::ptrdiff_t>(count), inputBuffer.begin());

    std::vector<Ort::Value> values;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    values.push_back(Ort::Value::CreateTensor<float>(memory, inputBuffer.data(), count,
                                                     inputShape.data(), inputShape.size()));
    return values;
}

cv::Mat LensDetector::letterbox(const cv::Mat& image, const cv::Size& newShape,
                                const cv::Scalar& color) const {
    const float cols = static_cast<float>(image.cols);
    const float rows = static_cast<float>(image.rows);
    const float rw = static_cast<float>(newShape.width) / cols;
    const float rh = static_cast<float>(newShape.height) / rows;
    const float r = rh <= rw ? rh : rw;
    const int uw = static_cast<int>(roundf(cols * r));
    const int uh = static_cast<int>(roundf(rows * r));
    const float dw = static_cast<float>(newShape.width - uw) * 0.5f;
    const float dh = static_cast<float>(newShape.height - uh) * 0.5f;

    cv::Mat out;
    if (image.cols == uw && image.rows == uh) {
        out = image.clone();
    } else {
        cv::resize(image, out, cv::Size(uw, uh), 0, 0, cv::INTER_LINEAR);
    }
    const int top = static_cast<int>(roundf(dh - 0.1f));
    const int bottom = static_cast<int>(roundf(dh + 0.1f));
    const int left = static_cast<int>(roundf(dw - 0.1f));
    const int right = static_cast<int>(roundf(dw + 0.1f));

    cv::Scalar border = color;
    if (color[0] == 0.0 && color[1] == 0.0 && color[2] == 0.0 && color[3] == 0.0) {
        border = cv::Scalar(padValue, padValue, padValue, 0);
    }
    cv::copyMakeBorder(out, out, top, bottom, left, right, cv::BORDER_CONSTANT, border);
    return out;
}

std::vector<float> LensDetector::imageToPlanar(const cv::Mat& image) const {
    cv::Mat scaled;
    image.convertTo(scaled, CV_32FC3, 1.0 / 255.0, 0.0);
    const size_t plane = static_cast<size_t>(image.rows) * static_cast<size_t>(image.cols);
    std::vector<float> planar(static_cast<size_t>(image.channels()) * plane, 0.0f);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < image.channels(); ++c) {
        planes.emplace_back(image.rows, image.cols, CV_32F, planar.data() + c * plane);
    }
    cv::split(scaled, planes);
    return planar;
}

std::vector<Ort::Value> LensDetector::infer(std::vector<Ort::Value>& inputs) {
    std::vector<Ort::Value> outputs;
    for (size_t i = 0; i < outputNames.size(); ++i) outputs.emplace_back(nullptr);
    session.Run(Ort::RunOptions{nullptr}, inputNamePtrs.data(), inputs.data(), inputNamePtrs.size(),
                outputNamePtrs.data(), outputs.data(), outputNamePtrs.size());
    return outputs;
}

void LensDetector::postprocess(std::vector<Ort::Value>& outputs, float confidenceThreshold,
                               float nmsThreshold, std::vector<Detection>& detections) {
    std::vector<Detection>().swap(detections);
    if (outputs.empty() || !outputs[0].IsTensor()) return;

    Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    // A model that breaks the output contract is refused before its data is read.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3) return;
    if (shape[1] < 0 || shape[2] < kRowFields) return;
    const int64_t total = static_cast<int64_t>(info.GetElementCount());
    if (shape[1] > 0 && shape[1] > total / shape[2]) return;
    const int rows = static_cast<int>(std::min<int64_t>(shape[1], INT32_MAX));
    const int stride = static_cast<int>(std::min<int64_t>(shape[2], INT32_MAX));
    const float* data = outputs[0].GetTensorData<float>();

    std::vector<cv::Rect> boxes;
    std::vector<float> scores;
    std::vector<Detection> candidates;
    const float ratioPad[3] = {-1.0f, -1.0f, -1.0f};
    for (int r = 0; r < rows; ++r) {
        const float* row = data + static_cast<size_t>(r) * static_cast<size_t>(stride);
        const float score = row[4];
        if (!(score > confidenceThreshold)) continue;
        float box[4] = {row[0], row[1], row[2] - row[0], row[3] - row[1]};
        const int classId = classIndex(row[5]);
        scaleBox(box, inputSize, imageSize, ratioPad);
        const cv::Rect rect(cvRound(box[0]), cvRound(box[1]), cvRound(box[2]), cvRound(box[3]));
        boxes.push_back(rect);
        scores.push_back(score);
        candidates.push_back(Detection{rect, classId, score});
    }
    std::vector<int> kept;
    cv::dnn::NMSBoxes(boxes, scores, confidenceThreshold, nmsThreshold, kept, 1.0f, 0);
    for (int index : kept) detections.push_back(candidates[static_cast<size_t>(index)]);
}

void LensDetector::scaleBox(float box[4], const cv::Size& inputSize, const cv::Size& imageSize,
                            const float ratioPad[3]) {
    const float w1 = static_cast<float>(inputSize.width);
    const float h1 = static_cast<float>(inputSize.height);
    const float w0 = static_cast<float>(imageSize.width);
    const float h0 = static_cast<float>(imageSize.height);
    float gain = ratioPad[0];
    float padX = ratioPad[1];
    float padY = ratioPad[2];
    if (gain < 0.0f) {
        gain = std::min(w1 / w0, h1 / h0);
        padX = roundf((w1 - w0 * gain) * 0.5f - 0.1f);
        padY = roundf((h1 - h0 * gain) * 0.5f - 0.1f);
    }
    float x = (box[0] - padX) / gain;
    float y = (box[1] - padY) / gain;
    float width = box[2] / gain;
    float height = box[3] / gain;

    auto cap = [](float v, float m) { return v > m ? m : v; };
    auto raise = [](float v) { return v > 0.0f ? v : 0.0f; };
    x = raise(cap(x, w0));
    y = raise(cap(y, h0));
    width = raise(cap(width, w0 - x));
    height = raise(cap(height, h0 - y));
    box[0] = x;
    box[1] = y;
    box[2] = width;
    box[3] = height;
}
