// optisal-probe: runs the library's own lens detector or pupil locator on photos, for
// the training and evaluation scripts. Internal tool: it reaches past the public class.
//
//   optisal-probe detect --model frame.onnx IMAGE...
//       one JSON line per image: the surviving detections and the selected lens pair
//   optisal-probe locate --model eyeball.onnx < lines "IMAGE X Y W H"
//       one JSON line per input line: the engine's square crop of that lens box and the
//       pupil the locator found in it, in photo pixels
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "KivoOptisal.h"
#include "detector/LensDetector.h"
#include "engine/LensGeometry.h"
#include "pupil/PupilLocator.h"

namespace {

int usage(int code) {
    (code ? std::cerr : std::cout)
        << "usage: optisal-probe detect --model PATH/frame.onnx IMAGE...\n"
           "       optisal-probe locate --model PATH/eyeball.onnx   (reads 'IMAGE X Y W H' lines)\n"
           "Prints one JSON object per line on standard output; the library's own messages\n"
           "go to standard error.\n";
    return code;
}

// A JSON string (names that are not UTF-8 get U+FFFD, as in optisal-measure's records).
std::string quote(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rect(const cv::Rect& r) {
    std::ostringstream o;
    o << "[" << r.x << "," << r.y << "," << r.width << "," << r.height << "]";
    return o.str();
}

int detect(const std::string& model, const std::vector<std::string>& images) {
    LensDetector detector(model);
    if (!detector.hasModel()) {
        std::cerr << "optisal-probe: cannot load " << model << "\n";
        return 1;
    }
    for (const std::string& path : images) {
        cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        std::ostringstream line;
        line.precision(6);
        line << "{\"image\":" << quote(path);
        if (photo.empty()) {
            line << ",\"error\":\"unreadable\"}";
            std::printf("%s\n", line.str().c_str());
            continue;
        }
        std::vector<Detection> found;
        detector.detect(photo, 0.4f, 0.4f, found);
        line << ",\"width\":" << photo.cols << ",\"height\":" << photo.rows << ",\"detections\":[";
        for (size_t i = 0; i < found.size(); ++i) {
            line << (i ? "," : "") << "{\"box\":" << rect(found[i].box) << ",\"confidence\":" << found[i].confidence << "}";
        }
        line << "],\"pair\":";
        std::vector<Detection> pair = found;
        if (optisal::selectLensPair(pair) == 0) {
            line << "[" << rect(pair[0].box) << "," << rect(pair[1].box) << "]";
        } else {
            line << "null";
        }
        line << "}";
        std::printf("%s\n", line.str().c_str());
        std::fflush(stdout);
    }
    return 0;
}

int locate(const std::string& model) {
    PupilLocator locator;
    if (!locator.load(model)) {
        std::cerr << "optisal-probe: cannot load " << model << "\n";
        return 1;
    }
    std::string cachedPath;
    cv::Mat photo;
    for (std::string input; std::getline(std::cin, input);) {
        std::istringstream in(input);
        std::string path;
        cv::Rect box;
        if (!(in >> path >> box.x >> box.y >> box.width >> box.height)) {
            if (!input.empty()) std::cerr << "optisal-probe: skipping malformed line: " << input << "\n";
            continue;
        }
        if (path != cachedPath) {
            photo = cv::imread(path, cv::IMREAD_COLOR);
            cachedPath = path;
        }
        std::ostringstream line;
        line.precision(8);
        line << "{\"image\":" << quote(path) << ",\"box\":" << rect(box);
        const cv::Rect square = optisal::lensSquare(box);
        if (photo.empty() || (square & cv::Rect(0, 0, photo.cols, photo.rows)) != square) {
            line << ",\"error\":\"" << (photo.empty() ? "unreadable" : "box outside the photo") << "\"}";
            std::printf("%s\n", line.str().c_str());
            continue;
        }
        PupilResult result{0.0f, 0.0f, 0.0f};
        const bool ok = locator.locate(photo(square).clone(), &result);
        line << ",\"square\":[" << square.x << "," << square.y << "," << square.width << "],\"ok\":"
             << (ok ? "true" : "false") << ",\"x\":" << (square.x + result.x) << ",\"y\":" << (square.y + result.y)
             << ",\"score\":" << result.score << "}";
        std::printf("%s\n", line.str().c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The library writes its diagnostics to standard output; keep that for results.
    std::cout.rdbuf(std::cerr.rdbuf());
    if (argc < 2) return usage(2);
    const std::string mode = argv[1];
    if (mode == "-h" || mode == "--help") return usage(0);
    std::string model;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
            model = argv[++i];
        } else {
            rest.emplace_back(argv[i]);
        }
    }
    if (model.empty()) return usage(2);
    if (mode == "detect") return detect(model, rest);
    if (mode == "locate") return locate(model);
    return usage(2);
}
