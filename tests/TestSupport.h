// Helpers shared by the unit tests.
#ifndef KIVOOPTISAL_TEST_SUPPORT_H
#define KIVOOPTISAL_TEST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace testsupport {

// Folder of the models written by tests/fixtures/make_models.py.
inline std::string fixture(const std::string& name) { return std::string(OPTISAL_FIXTURE_DIR) + "/" + name; }

// Captures what the library writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(old); }
    std::string text() const { return buffer.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream buffer;
    std::streambuf* old;
};

// Writes frame.onnx and eyeball.onnx into `dir` as copies of the named fixtures; an empty
// name leaves that file missing, "(fifo)" and "(directory)" put a FIFO or an empty directory
// in its place.
inline void writeModels(const std::filesystem::path& dir, const std::string& frameFixture,
                        const std::string& eyeFixture) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (const auto& [name, source] : {std::pair<const char*, const std::string&>{"frame.onnx", frameFixture},
                                       {"eyeball.onnx", eyeFixture}}) {
        const fs::path target = dir / name;
        fs::remove_all(target);
        if (source == "(fifo)") {
            if (mkfifo(target.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + target.string());
        } else if (source == "(directory)") {
            fs::create_directory(target);
        } else if (!source.empty()) {
            fs::copy_file(fixture(source), target);
        }
    }
    // Models installed here are not held against a checksum list unless a test writes one.
    fs::remove_all(dir / "SHA256SUMS");
}

// A model folder of this process holding the named fixtures (as writeModels writes them),
// for Optisal_init(folder). The folders are the process's own, so tests that run at once
// never share one; the same pair of names gives the same folder again, and all of them are
// removed when the process ends. Not for concurrent use.
inline std::string modelFolder(const std::string& frameFixture, const std::string& eyeFixture) {
    namespace fs = std::filesystem;
    struct Root {
        fs::path path = fs::temp_directory_path() / ("optisal-test-models-" + std::to_string(getpid()));
        std::map<std::pair<std::string, std::string>, std::string> made;
        ~Root() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static Root root;
    std::string& dir = root.made[{frameFixture, eyeFixture}];
    if (dir.empty()) {
        const fs::path folder = root.path / std::to_string(root.made.size());
        fs::remove_all(folder);
        writeModels(folder, frameFixture, eyeFixture);
        dir = folder.string();
    }
    return dir;
}

// True when `line` is `expected`, or holds the rest of it when `expected` starts with '~'.
inline bool lineMatches(const std::string& line, const std::string& expected) {
    if (!expected.empty() && expected[0] == '~') return line.find(expected.substr(1)) != std::string::npos;
    return line == expected;
}

// Uniform noise of every 8-bit value, the same for the same seed.
inline cv::Mat noise(int width, int height, int type, int seed) {
    cv::Mat m(height, width, type);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// The image with a fourth channel of noise after its three.
inline cv::Mat withFourthChannel(const cv::Mat& bgr, int seed) {
    std::vector<cv::Mat> channels;
    cv::split(bgr, channels);
    channels.push_back(noise(bgr.cols, bgr.rows, CV_8UC1, seed));
    cv::Mat bgra;
    cv::merge(channels, bgra);
    return bgra;
}

}  // namespace testsupport

#endif
