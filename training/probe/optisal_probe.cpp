// optisal-probe: runs the library's own lens detector or pupil locator on photos, for
// the training and evaluation scripts. Internal tool: it reaches past the public class.
//
//   optisal-probe detect --model frame.onnx IMAGE...
//       one JSON line per image: the surviving detections and the selected lens pair
//   optisal-probe locate --model eyeball.onnx < lines "IMAGE X Y W H"
//       one JSON line per input line: the engine's square crop of that lens box and the
//       pupil the locator found in it, in photo pixels
//   optisal-probe geometry < JSON lines, one question each (no model):
//       {"letterbox": [W, H]}       where the letterbox puts a W x H photo: gain, width,
//                                   height, top, bottom, left, right
//       {"map": {"size": [W, H], "box": [X1, Y1, X2, Y2]}}   a model box onto the photo,
//                                   before rounding: "box" [x, y, w, h]
//       {"decode": {"size": [W, H], "rows": [[X1, Y1, X2, Y2, CONF, CLASS], ...]}}
//                                   the detections the detector makes of those rows
//       {"pair": [[X, Y, W, H], ...]}   the lens pair the engine takes from those boxes
//                                   (in the detector's order), or null
//       {"square": [X, Y, W, H]}    the square the engine crops from a lens box: [x, y, side]
//       each answered by one JSON line with the question's key
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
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
           "       optisal-probe geometry   (reads JSON questions, one a line; see the source)\n"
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

nlohmann::json rectJson(const cv::Rect& r) { return {r.x, r.y, r.width, r.height}; }

cv::Rect rectOf(const nlohmann::json& j) {
    return cv::Rect(j.at(0).get<int>(), j.at(1).get<int>(), j.at(2).get<int>(), j.at(3).get<int>());
}

cv::Size sizeOf(const nlohmann::json& j) { return cv::Size(j.at(0).get<int>(), j.at(1).get<int>()); }

LensDetector::LetterboxGeometry placementOf(const cv::Size& photo) {
    return LensDetector::letterboxGeometry(photo, cv::Size(640, 640));
}

// One answer of the geometry command.
nlohmann::json answer(const nlohmann::json& q) {
    if (q.contains("letterbox")) {
        const LensDetector::LetterboxGeometry g = placementOf(sizeOf(q["letterbox"]));
        return {{"letterbox", {{"gain", g.gain}, {"width", g.width}, {"height", g.height}, {"top", g.top},
                               {"bottom", g.bottom}, {"left", g.left}, {"right", g.right}}}};
    }
    if (q.contains("map")) {
        const cv::Size photo = sizeOf(q["map"].at("size"));
        const nlohmann::json& c = q["map"].at("box");
        float box[4] = {c.at(0).get<float>(), c.at(1).get<float>(), c.at(2).get<float>() - c.at(0).get<float>(),
                        c.at(3).get<float>() - c.at(1).get<float>()};
        LensDetector::mapToPhoto(box, photo, placementOf(photo));
        return {{"map", {{"box", {box[0], box[1], box[2], box[3]}}}}};
    }
    if (q.contains("decode")) {
        const cv::Size photo = sizeOf(q["decode"].at("size"));
        std::vector<float> data;
        for (const nlohmann::json& row : q["decode"].at("rows")) {
            if (row.size() != 6) throw std::runtime_error("a row has 6 values");
            for (const nlohmann::json& v : row) data.push_back(v.get<float>());
        }
        std::vector<Detection> found;
        LensDetector::decode(data.data(), static_cast<int>(data.size() / 6), 6, photo, placementOf(photo), 0.4f, 0.4f,
                             found);
        nlohmann::json list = nlohmann::json::array();
        for (const Detection& d : found) list.push_back({{"box", rectJson(d.box)}, {"confidence", d.confidence}});
        return {{"decode", {{"detections", list}}}};
    }
    if (q.contains("pair")) {
        std::vector<Detection> boxes;
        for (const nlohmann::json& b : q["pair"]) boxes.push_back(Detection{rectOf(b), 0, 0.9f});
        if (optisal::selectLensPair(boxes) != 0) return {{"pair", nullptr}};
        return {{"pair", {rectJson(boxes[0].box), rectJson(boxes[1].box)}}};
    }
    if (q.contains("square")) {
        const cv::Rect s = optisal::lensSquare(rectOf(q["square"]));
        return {{"square", {s.x, s.y, s.width}}};
    }
    throw std::runtime_error("no question the probe knows");
}

int geometry() {
    for (std::string input; std::getline(std::cin, input);) {
        if (input.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json out;
        try {
            out = answer(nlohmann::json::parse(input));
        } catch (const std::exception& e) {
            out = {{"error", e.what()}};
        }
        std::printf("%s\n", out.dump().c_str());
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
    if (mode == "geometry") return geometry();
    if (model.empty()) return usage(2);
    if (mode == "detect") return detect(model, rest);
    if (mode == "locate") return locate(model);
    return usage(2);
}
