// Shared pieces of the two benchmark programs: options, model directory, photos, memory.
#ifndef KIVOOPTISAL_BENCH_SUPPORT_H
#define KIVOOPTISAL_BENCH_SUPPORT_H

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/ModelDirectory.h"

namespace bench {

// Options of the form --name=value, taken out of argv so that what is left can go to
// Google Benchmark.
struct Options {
    std::string models;      // folder with frame.onnx and eyeball.onnx to measure with
    std::string photo;       // a level 4:3 photo; empty: a synthetic one
    std::string peer;        // the YOLOv8n-sized detector (absent: its row is skipped)
    std::string matmul;      // the 2048^3 MatMul model (absent: no peak figure)
    bool steered = false;    // the models are stand-ins steered by the photo's centre pixel
    double tiltDegrees = 6;  // roll given to the photo for the runs with levelling
    int measurements = 100;  // bench_memory: measurements before the last reading
    int samples = 15;        // optisal_bench: timed calls per benchmark (0: Google Benchmark's choice)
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

// Copies the two models into the directory this program was built to load them from.
inline void installModels(const std::string& from) {
    namespace fs = std::filesystem;
    if (from.empty()) throw std::runtime_error("--models=DIR is required (frame.onnx and eyeball.onnx)");
    const fs::path dir(optisal::modelDirectory());
    fs::create_directories(dir);
    for (const char* name : {"frame.onnx", "eyeball.onnx"}) {
        fs::copy_file(fs::path(from) / name, dir / name, fs::copy_options::overwrite_existing);
    }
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

// Photos, made once per size: the source photo resized, and the same turned by the
// tilt angle about its centre (its uncovered corners repeat the edge, as a camera's
// picture would have content there). For steered stand-ins a block at the centre is
// painted dark (level) or bright (tilted), which is what the stand-in detector reads.
class Photos {
public:
    explicit Photos(const Options& o) : options(o) {}

    const cv::Mat& get(const PhotoSize& size, bool tilted) {
        const std::string key = size.name() + (tilted ? "t" : "l");
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
        cv::Mat photo;
        cv::resize(source(), photo, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
        if (tilted) {
            const cv::Point2f centre(static_cast<float>(size.width) * 0.5f, static_cast<float>(size.height) * 0.5f);
            const cv::Mat rotation = cv::getRotationMatrix2D(centre, options.tiltDegrees, 1.0);
            cv::warpAffine(photo, photo, rotation, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        }
        if (options.steered) {
            const int side = std::max(8, size.width / 20);
            const cv::Rect block(size.width / 2 - side / 2, size.height / 2 - side / 2, side, side);
            photo(block).setTo(tilted ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0));
        }
        return cache.emplace(key, photo).first->second;
    }

private:
    const cv::Mat& source() {
        if (!sourcePhoto.empty()) return sourcePhoto;
        if (!options.photo.empty()) {
            sourcePhoto = cv::imread(options.photo, cv::IMREAD_COLOR);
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

// Median of a list of samples (the list is reordered).
inline double median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) {
        m = (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) * 0.5;
    }
    return m;
}

// The first calls of a benchmark warm caches, arenas and thread pools; they are timed but
// left out of its median.
constexpr size_t kWarmUpCalls = 2;

inline double steadyMedian(std::vector<double> v) {
    if (v.size() > kWarmUpCalls + 2) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kWarmUpCalls));
    return median(v);
}

}  // namespace bench

#endif
