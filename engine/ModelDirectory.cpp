#include "engine/ModelDirectory.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#ifndef OPTISAL_MODEL_DIR
#error "OPTISAL_MODEL_DIR must name the model directory"
#endif

namespace optisal {

namespace {

// The folder of the file this code was loaded from (the shared library, or the program
// it is linked into), symbolic links resolved; empty when it cannot be told.
std::string ownFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&modelDirectory), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return {};
    }
    std::string file = info.dli_fname;
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) != nullptr) file = resolved;
    const std::string::size_type slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

ModelPath modelDirectory() {
    const std::string configured = OPTISAL_MODEL_DIR;
    if (configured.empty() || configured[0] == '/') return ModelPath(configured);
    const std::string base = ownFolder();
    if (base.empty()) return ModelPath(configured);
    return ModelPath(base == "/" ? "/" + configured : base + "/" + configured);
}

}  // namespace optisal
