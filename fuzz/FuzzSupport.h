// Helpers shared by the fuzz targets.
#ifndef KIVOOPTISAL_FUZZ_SUPPORT_H
#define KIVOOPTISAL_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "KivoOptisal.h"

namespace fuzzsupport {

namespace fs = std::filesystem;

// The process's own model folder, handed to Optisal_init (so that the processes of a
// fuzzer run with -jobs never share one); removed when the process ends.
inline const fs::path& modelDir() {
    struct Folder {
        fs::path path = fs::temp_directory_path() / ("optisal-fuzz-models-" + std::to_string(getpid()));
        Folder() { fs::create_directories(path); }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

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
    if (engine->Optisal_init(modelDir().string()) != 0) fail("the fixture models do not load");
    return engine;
}

}  // namespace fuzzsupport

#endif
