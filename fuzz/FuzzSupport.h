// Helpers shared by the fuzz targets.
#ifndef KIVOOPTISAL_FUZZ_SUPPORT_H
#define KIVOOPTISAL_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KivoOptisal.h"
#include "engine/ModelDirectory.h"

namespace fuzzsupport {

namespace fs = std::filesystem;

// The model directory the target was built with (the library reads its models there).
inline fs::path modelDir() { return fs::path(optisal::modelDirectory()); }

inline std::string fixture(const std::string& name) { return std::string(OPTISAL_FIXTURE_DIR) + "/" + name; }

inline void writeFile(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

inline void installFixture(const std::string& name, const char* as) {
    fs::create_directories(modelDir());
    fs::copy_file(fixture(name), modelDir() / as, fs::copy_options::overwrite_existing);
}

// Stops the fuzzer with a message: a broken promise of the library.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

// An engine on det_fuzz.onnx, whose boxes follow the photo's pixels, and the probe
// locator, whose pupil follows the crop's pixels; kept for the whole run.
inline KivoOptisal* pixelDrivenEngine() {
    installFixture("det_fuzz.onnx", "frame.onnx");
    installFixture("eye_probe.onnx", "eyeball.onnx");
    auto* engine = new KivoOptisal();
    if (engine->Optisal_init() != 0) fail("the fixture models do not load");
    return engine;
}

}  // namespace fuzzsupport

#endif
