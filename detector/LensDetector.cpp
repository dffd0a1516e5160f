#include "detector/LensDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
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

// The tensor value of an 8-bit sample s: s converted to float and multiplied by 1/255 in
// single precision, as cv::Mat::convertTo(CV_32F, 1.0 / 255.0) computes it.
const float kUnitScale = static_cast<float>(1.0 / 255.0);

#if CV_SIMD128
// Sixteen samples to floats at out[0..15].
void storeUnit(const cv::v_uint8x16& samples, float* out, const cv::v_float32x4& scale) {
    cv::v_uint16x8 low, high;
    cv::v_expand(samples, low, high);
    cv::v_uint32x4 a, b;
    cv::v_expand(low, a, b);
    cv::v_store(out, cv::v_cvt_f32(cv::v_reinterpret_as_s32(a)) * scale);
    cv::v_store(out + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(b)) * scale);
    cv::v_expand(high, a, b);
    cv::v_store(out + 8, cv::v_cvt_f32(cv::v_reinterpret_as_s32(a)) * scale);
    cv::v_store(out + 12, cv::v_cvt_f32(cv::v_reinterpret_as_s32(b)) * scale);
}
#endif

// One row of `cols` pixels (blue, green, red and, with 4 channels, a fourth sample that
// is skipped) into the rows of the three planes, each sample times 1/255.
void bgrToUnitPlanes(const uint8_t* pixels, int cols, int channels, float* red, float* green, float* blue) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 scale = cv::v_setall_f32(kUnitScale);
    for (; x + 16 <= cols; x += 16) {
        cv::v_uint8x16 b, g, r, a;
        if (channels == 3) {
            cv::v_load_deinterleave(pixels + 3 * x, b, g, r);
        } else {
            cv::v_load_deinterleave(pixels + 4 * x, b, g, r, a);
        }
        storeUnit(r, red + x, scale);
        storeUnit(g, green + x, scale);
        storeUnit(b, blue + x, scale);
    }
#endif
    for (; x < cols; ++x) {
        const uint8_t* p = pixels + static_cast<ptrdiff_t>(channels) * x;
        blue[x] = static_cast<float>(p[0]) * kUnitScale;
        green[x] = static_cast<float>(p[1]) * kUnitScale;
        red[x] = static_cast<float>(p[2]) * kUnitScale;
    }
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
        // The runtime's workers spin while a run lasts but stop when it returns, so that
        // they do not take the cores from the image work that follows a run.
        options.AddConfigEntry("session.force_spinning_stop", "1");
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
                          std::vector<MappedDetection>& detections) {
    if (!session) {
        // Without a model there is nothing to run.
        detections.clear();
        detections.shrink_to_fit();
        return;
    }
    // A photo thinner than about 1/1280 of its length would be scaled to no row or no
    // column at all: it holds no lens.
    const LetterboxGeometry scaled = letterboxGeometry(image.size(), inputSize);
    if (scaled.width < 1 || scaled.height < 1) {
        std::vector<MappedDetection>().swap(detections);
        return;
    }
    // Declared in this order so that the outputs are released before the inputs, on
    // every way out.
    std::vector<Ort::Value> inputs = preprocess(image);
    std::vector<Ort::Value> outputs = infer(inputs);
    postprocess(outputs, confidenceThreshold, nmsThreshold, detections);
}

void LensDetector::detect(const cv::Mat& image, float confidenceThreshold, float nmsThreshold,
                          std::vector<Detection>& detections) {
    std::vector<MappedDetection> mapped;
    detect(image, confidenceThreshold, nmsThreshold, mapped);
    detections.assign(mapped.begin(), mapped.end());
}

std::vector<Ort::Value> LensDetector::preprocess(const cv::Mat& image) {
    imageSize = cv::Size(image.cols, image.rows);
    if (image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4)) {
        CV_Error(cv::Error::StsUnsupportedFormat, "the lens detector takes 8-bit photos with 3 or 4 channels");
    }
    // The photo keeps its blue-green-red order through the letterbox: the resize and the
    // grey border treat every channel alike, so the planes are swapped to red-green-blue
    // when the samples are written into the tensor.
    const cv::Mat& boxed = letterbox(image, inputSize, cv::Scalar(0, 0, 0, 0));

    size_t count = 1;
    for (int64_t d : inputShape) count *= static_cast<size_t>(d);
    inputBuffer.resize(count);
    imageToPlanar(boxed, inputBuffer.data());

    std::vector<Ort::Value> values;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    values.push_back(Ort::Value::CreateTensor<float>(memory, inputBuffer.data(), count,
                                                     inputShape.data(), inputShape.size()));
    return values;
}

LensDetector::LetterboxGeometry LensDetector::letterboxGeometry(const cv::Size& image, const cv::Size& target) {
    const float cols = static_cast<float>(image.width);
    const float rows = static_cast<float>(image.height);
    const float rw = static_cast<float>(target.width) / cols;
    const float rh = static_cast<float>(target.height) / rows;
    LetterboxGeometry g{};
    g.gain = rh <= rw ? rh : rw;
    g.width = static_cast<int>(roundf(cols * g.gain));
    g.height = static_cast<int>(roundf(rows * g.gain));
    const float dw = static_cast<float>(target.width - g.width) * 0.5f;
    const float dh = static_cast<float>(target.height - g.height) * 0.5f;
    g.top = static_cast<int>(roundf(dh - 0.1f));
    g.bottom = static_cast<int>(roundf(dh + 0.1f));
    g.left = static_cast<int>(roundf(dw - 0.1f));
    g.right = static_cast<int>(roundf(dw + 0.1f));
    return g;
}

const cv::Mat& LensDetector::letterbox(const cv::Mat& image, const cv::Size& newShape,
                                       const cv::Scalar& color) {
    placement = letterboxGeometry(image.size(), newShape);
    const int uw = placement.width;
    const int uh = placement.height;
    const int top = placement.top;
    const int left = placement.left;

    cv::Scalar border = color;
    if (color[0] == 0.0 && color[1] == 0.0 && color[2] == 0.0 && color[3] == 0.0) {
        border = cv::Scalar(padValue, padValue, padValue, 0);
    }
    // The resize writes straight into the middle of the reused image, then the four
    // border strips around it are filled.
    // A photo so narrow or so flat that uw or uh is 0 leaves the resize to refuse it
    // (detect() does not hand such a photo on).
    boxedImage.create(newShape, image.type());
    cv::Mat inner = boxedImage(cv::Rect(left, top, uw, uh));
    if (image.cols == uw && image.rows == uh) {
        image.copyTo(inner);
    } else {
        cv::resize(image, inner, cv::Size(uw, uh), 0, 0, cv::INTER_LINEAR);
    }
    boxedImage.rowRange(0, top).setTo(border);
    boxedImage.rowRange(top + uh, newShape.height).setTo(border);
    boxedImage(cv::Rect(0, top, left, uh)).setTo(border);
    boxedImage(cv::Rect(left + uw, top, newShape.width - left - uw, uh)).setTo(border);
    return boxedImage;
}

void LensDetector::imageToPlanar(const cv::Mat& image, float* planar) {
    const int cols = image.cols;
    const int channels = image.channels();
    const size_t plane = static_cast<size_t>(image.rows) * static_cast<size_t>(cols);
    // The rows are independent: OpenCV's threads share them, as they share the resize's.
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            float* red = planar + static_cast<size_t>(y) * static_cast<size_t>(cols);
            bgrToUnitPlanes(image.ptr<uint8_t>(y), cols, channels, red, red + plane, red + 2 * plane);
        }
    });
}

std::vector<Ort::Value> LensDetector::infer(std::vector<Ort::Value>& inputs) {
    std::vector<Ort::Value> outputs;
    for (size_t i = 0; i < outputNames.size(); ++i) outputs.emplace_back(nullptr);
    session.Run(Ort::RunOptions{nullptr}, inputNamePtrs.data(), inputs.data(), inputNamePtrs.size(),
                outputNamePtrs.data(), outputs.data(), outputNamePtrs.size());
    return outputs;
}

void LensDetector::postprocess(std::vector<Ort::Value>& outputs, float confidenceThreshold,
                               float nmsThreshold, std::vector<MappedDetection>& detections) {
    std::vector<MappedDetection>().swap(detections);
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
    decode(outputs[0].GetTensorData<float>(), rows, stride, imageSize, placement, confidenceThreshold, nmsThreshold,
           detections);
}

void LensDetector::decode(const float* data, int rows, int stride, const cv::Size& imageSize,
                          const LetterboxGeometry& placement, float confidenceThreshold, float nmsThreshold,
                          std::vector<MappedDetection>& detections) {
    detections.clear();
    const auto rowAt = [&](int r) { return data + static_cast<size_t>(r) * static_cast<size_t>(stride); };
    // The rows above the threshold, capped at the kMaxCandidates of the highest confidence:
    // a heap whose top is the worst row kept (the lowest score; on equal scores the later row).
    std::vector<int> accepted;
    const auto better = [&](int a, int b) {
        const float sa = rowAt(a)[4], sb = rowAt(b)[4];
        return sa > sb || (sa == sb && a < b);
    };
    for (int r = 0; r < rows; ++r) {
        const float score = rowAt(r)[4];
        if (!(score > confidenceThreshold)) continue;
        if (accepted.size() < static_cast<size_t>(kMaxCandidates)) {
            accepted.push_back(r);
            std::push_heap(accepted.begin(), accepted.end(), better);
        } else if (better(r, accepted.front())) {
            std::pop_heap(accepted.begin(), accepted.end(), better);
            accepted.back() = r;
            std::push_heap(accepted.begin(), accepted.end(), better);
        }
    }
    std::sort(accepted.begin(), accepted.end());

    std::vector<cv::Rect> boxes;
    std::vector<float> scores;
    std::vector<MappedDetection> candidates;
    for (int r : accepted) {
        const float* row = rowAt(r);
        const float score = row[4];
        float box[4] = {row[0], row[1], row[2] - row[0], row[3] - row[1]};
        MappedDetection candidate{};
        candidate.classId = classIndex(row[5]);
        candidate.confidence = score;
        mapToPhoto(box, imageSize, placement);
        // The only place where a box is rounded: the integer box and the one it came from
        // are made, and then kept, together.
        candidate.mapped = cv::Rect2f(box[0], box[1], box[2], box[3]);
        candidate.box = cv::Rect(cvRound(box[0]), cvRound(box[1]), cvRound(box[2]), cvRound(box[3]));
        boxes.push_back(candidate.box);
        scores.push_back(score);
        candidates.push_back(candidate);
    }
    // The suppression sees the integer boxes, and its indices pick whole candidates.
    std::vector<int> kept;
    cv::dnn::NMSBoxes(boxes, scores, confidenceThreshold, nmsThreshold, kept, 1.0f, 0);
    for (int index : kept) detections.push_back(candidates[static_cast<size_t>(index)]);
}

void LensDetector::decode(const float* data, int rows, int stride, const cv::Size& imageSize,
                          const LetterboxGeometry& placement, float confidenceThreshold, float nmsThreshold,
                          std::vector<Detection>& detections) {
    std::vector<MappedDetection> mapped;
    decode(data, rows, stride, imageSize, placement, confidenceThreshold, nmsThreshold, mapped);
    detections.assign(mapped.begin(), mapped.end());
}

void LensDetector::mapToPhoto(float box[4], const cv::Size& imageSize, const LetterboxGeometry& placement) {
    const float ratioPad[3] = {placement.gain, static_cast<float>(placement.left), static_cast<float>(placement.top)};
    scaleBox(box, cv::Size(kInputSide, kInputSide), imageSize, ratioPad);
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
