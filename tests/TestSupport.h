// Helpers shared by the unit tests.
#ifndef KIVOOPTISAL_TEST_SUPPORT_H
#define KIVOOPTISAL_TEST_SUPPORT_H

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ModelDirectory.h"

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

// Fills the model directory the engine was built with: frame.onnx and eyeball.onnx become
// copies of the named fixtures; an empty name leaves that file missing.
inline void installModels(const std::string& frameFixture, const std::string& eyeFixture) {
    namespace fs = std::filesystem;
    const fs::path dir(optisal::modelDirectory());
    fs::create_directories(dir);
    fs::remove(dir / "frame.onnx");
    fs::remove(dir / "eyeball.onnx");
    if (!frameFixture.empty()) fs::copy_file(fixture(frameFixture), dir / "frame.onnx");
    if (!eyeFixture.empty()) fs::copy_file(fixture(eyeFixture), dir / "eyeball.onnx");
}

}  // namespace testsupport

#endif
