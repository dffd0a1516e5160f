// Shared pieces of the two benchmark programs: options, model folder, photos, memory.
#ifndef KIVOOPTISAL_BENCH_SUPPORT_H
#define KIVOOPTISAL_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/OrtRuntime.h"

namespace bench {

// Options of the form --name=value, taken out of argv so that what is left can go to
// Google Benchmark.
struct Options {
    std::string models;      // folder with frame.onnx and eyeball.onnx to measure with
    std::string photo;       // a level 4:3 photo (binary PPM); empty: a synthetic one
    std::string peer;        // the YOLOv8n-sized detector (absent: its row is skipped)
    std::string matmul;      // the 2048^3 MatMul model (absent: no peak figure)
    bool steered = false;    // the models are stand-ins steered by the photo's centre pixel
    double tiltDegrees = 6;  // roll given to the photo for the runs with levelling
    int measurements = 100;  // bench_memory: measurements before the last reading
    int samples = 15;        // optisal_bench: repetitions of one timed call per benchmark
                             // (0: Google Benchmark's own choice of iterations and repetitions)
};

inline Options takeOptions(int& argc, char** argv) {
    Options o;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name, std::string& into) {
            const std::string prefix = std::string("--") + name + "=";
            if (a.rfind(prefix, 0) != 0) return false;
            into = a.substr(prefix.size());
            return true;
        };
        std::string number;
        if (value("models", o.models) || value("photo", o.photo) || value("peer", o.peer) ||
            value("matmul", o.matmul)) {
            continue;
        }
        if (a == "--steered") {
            o.steered = true;
            continue;
        }
        if (value("tilt", number)) {
            o.tiltDegrees = std::stod(number);
            continue;
        }
        if (value("measurements", number)) {
            o.measurements = std::stoi(number);
            continue;
        }
        if (value("samples", number)) {
            o.samples = std::stoi(number);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    return o;
}

// The folder of --models=DIR, which the engines and the benchmark's own sessions load from.
inline const std::string& requireModels(const Options& options) {
    if (options.models.empty()) throw std::runtime_error("--models=DIR is required (frame.onnx and eyeball.onnx)");
    return options.models;
}

// The photo sizes measured.
struct PhotoSize {
    int width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
inline const std::vector<PhotoSize>& photoSizes() {
    static const std::vector<PhotoSize> sizes = {{640, 480}, {1280, 960}, {4000, 3000}};
    return sizes;
}

// A binary PPM ("P6", 8-bit; bench/prepare_photo.py writes one) as a BGR image; empty
// when the file is not one. Read here rather than with OpenCV's image codecs, so that the
// memory benchmark's process holds no more libraries than a host of the engine needs.
inline cv::Mat readPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    if (!(in >> magic >> width >> height >> maxValue) || magic != "P6" || maxValue != 255 || width < 1 || height < 1) {
        return cv::Mat();
    }
    in.get();  // the one whitespace character after the header
    cv::Mat rgb(height, width, CV_8UC3);
    if (!in.read(reinterpret_cast<char*>(rgb.data), static_cast<std::streamsize>(rgb.total() * 3))) return cv::Mat();
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

// Photos of each size: the source photo resized, and the source turned by the tilt angle
// about its centre and then resized (its uncovered corners repeat the edge, as a camera's
// picture would have content there). For steered stand-ins a block at the centre is
// painted dark (level) or bright (tilted), which is what the stand-in detector reads.
class Photos {
public:
    explicit Photos(const Options& o) : options(o) {}

    // The photo of that size, made once and kept.
    const cv::Mat& get(const PhotoSize& size, bool tilted) {
        const std::string key = size.name() + (tilted ? "t" : "l");
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
        return cache.emplace(key, make(size, tilted)).first->second;
    }

    // A new photo of that size, not kept.
    cv::Mat make(const PhotoSize& size, bool tilted) {
        // Turned at the source's size, then resized: no second full-size picture.
        cv::Mat base = source();
        if (tilted) {
            const cv::Point2f centre(static_cast<float>(base.cols) * 0.5f, static_cast<float>(base.rows) * 0.5f);
            const cv::Mat rotation = cv::getRotationMatrix2D(centre, options.tiltDegrees, 1.0);
            cv::Mat turned;
            cv::warpAffine(base, turned, rotation, base.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            base = turned;
        }
        cv::Mat photo;
        cv::resize(base, photo, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
        if (options.steered) {
            const int side = std::max(8, size.width / 20);
            const cv::Rect block(size.width / 2 - side / 2, size.height / 2 - side / 2, side, side);
            photo(block).setTo(tilted ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0));
        }
        return photo;
    }

private:
    const cv::Mat& source() {
        if (!sourcePhoto.empty()) return sourcePhoto;
        if (!options.photo.empty()) {
            sourcePhoto = readPpm(options.photo);
            if (sourcePhoto.empty()) throw std::runtime_error("cannot read the photo " + options.photo);
        } else {
            // Skin-coloured noise: something for the resize and the colour work to chew on.
            sourcePhoto = cv::Mat(1500, 2000, CV_8UC3);
            cv::randn(sourcePhoto, cv::Scalar(120, 140, 170), cv::Scalar(25, 25, 25));
            cv::GaussianBlur(sourcePhoto, sourcePhoto, cv::Size(0, 0), 3.0);
        }
        return sourcePhoto;
    }

    Options options;
    cv::Mat sourcePhoto;
    std::map<std::string, cv::Mat> cache;
};

// Resident memory of this process from /proc/self/status, in MiB: VmRSS now, VmHWM the
// peak so far.
struct Memory {
    double rssMiB = 0;
    double hwmMiB = 0;
};
inline Memory readMemory() {
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        const auto kib = [&](const char* key, double& into) {
            if (line.rfind(key, 0) == 0) into = std::strtod(line.c_str() + std::char_traits<char>::length(key), nullptr) / 1024.0;
        };
        kib("VmRSS:", m.rssMiB);
        kib("VmHWM:", m.hwmMiB);
    }
    return m;
}

// --- model runs inside the library's own calls ------------------------------------------
// Every runtime call of the library goes through the runtime's function table. install()
// puts a copy of that table in its place whose Run times each run, so that a benchmark
// can split a call of the library's own functions into its model runs and the rest
// without repeating any of its steps. The runs of the calling thread are recorded while
// a RunLog lives.

using Clock = std::chrono::steady_clock;

struct ModelRun {
    Clock::time_point start, end;
    bool detector;                 // fed the input "images" (frame.onnx), else the locator
    double ms() const { return std::chrono::duration<double, std::milli>(end - start).count(); }
};

class RunLog {
public:
    RunLog() { active() = this; }
    ~RunLog() { active() = nullptr; }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    std::vector<ModelRun> runs;
    // The first input tensor of the first run of each model, copied (for runs of the models
    // in sessions of their own on the inputs the library made).
    bool captureInputs = false;
    std::vector<float> detectorInput, locatorInput;

    double modelMs() const {
        double sum = 0;
        for (const ModelRun& r : runs) sum += r.ms();
        return sum;
    }

    static RunLog*& active() {
        thread_local RunLog* log = nullptr;
        return log;
    }

    static void install() {
        static OrtApi timed = [] {
            original() = &Ort::GetApi();
            OrtApi table = *original();
            table.Run = &timedRun;
            return table;
        }();
        Ort::InitApi(&timed);
    }

private:
    static const OrtApi*& original() {
        static const OrtApi* api = nullptr;
        return api;
    }

    static void copyInput(const OrtValue* value, std::vector<float>& into) {
        if (!into.empty() || value == nullptr) return;
        const Ort::ConstValue v(value);
        if (!v.IsTensor()) return;
        const float* data = v.GetTensorData<float>();
        into.assign(data, data + v.GetTensorTypeAndShapeInfo().GetElementCount());
    }

    static OrtStatus* ORT_API_CALL timedRun(OrtSession* session, const OrtRunOptions* options,
                                            const char* const* inputNames, const OrtValue* const* inputs,
                                            size_t inputCount, const char* const* outputNames,
                                            size_t outputCount, OrtValue** outputs) noexcept {
        const Clock::time_point start = Clock::now();
        OrtStatus* status = original()->Run(session, options, inputNames, inputs, inputCount, outputNames,
                                            outputCount, outputs);
        const Clock::time_point end = Clock::now();
        RunLog* log = active();
        if (log != nullptr) {
            const bool detector = inputCount > 0 && std::strcmp(inputNames[0], "images") == 0;
            log->runs.push_back(ModelRun{start, end, detector});
            if (log->captureInputs && inputCount > 0) {
                try {
                    copyInput(inputs[0], detector ? log->detectorInput : log->locatorInput);
                } catch (const std::exception&) {
                    // A tensor that cannot be read back is simply not captured.
                }
            }
        }
        return status;
    }
};

inline double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Resident memory of this process by what is mapped, from /proc/self/smaps, in MiB: the
// pages of the runtime's library, of OpenCV's libraries, of every other file, and the
// anonymous pages (heaps, the runtime's arenas, image buffers, thread stacks).
struct MappedMemory {
    double runtimeLibrary = 0;
    double opencvLibraries = 0;
    double otherFiles = 0;
    double anonymous = 0;
};
inline MappedMemory readMappedMemory() {
    MappedMemory m;
    std::ifstream smaps("/proc/self/smaps");
    double* current = &m.anonymous;
    for (std::string line; std::getline(smaps, line);) {
        if (line.empty()) continue;
        const char first = line[0];
        const bool header = (first >= '0' && first <= '9') || (first >= 'a' && first <= 'f');
        if (header && line.find('-') < line.find(' ')) {
            const size_t slash = line.find('/');
            const std::string path = slash == std::string::npos ? "" : line.substr(slash);
            if (path.empty()) {
                current = &m.anonymous;
            } else if (path.find("libonnxruntime") != std::string::npos) {
                current = &m.runtimeLibrary;
            } else if (path.find("libopencv") != std::string::npos) {
                current = &m.opencvLibraries;
            } else {
                current = &m.otherFiles;
            }
        } else if (line.rfind("Rss:", 0) == 0) {
            *current += std::strtod(line.c_str() + 4, nullptr) / 1024.0;
        }
    }
    return m;
}

}  // namespace bench

#endif
