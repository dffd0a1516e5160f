#include "runtime/OrtRuntime.h"

#include <stdexcept>

namespace optisal {
namespace {

const OrtApi* fetchApi() {
    const OrtApiBase* base = OrtGetApiBase();
    const OrtApi* api = base ? base->GetApi(kOrtApiVersion) : nullptr;
    // The C++ wrapper reads this table for every call it makes.
    Ort::InitApi(api);
    return api;
}

// Runs when the library is loaded, before any runtime object can exist.
const OrtApi* const loadedApi = fetchApi();

}  // namespace

bool ortApiAvailable() { return loadedApi != nullptr; }

void requireOrtApi() {
    if (!ortApiAvailable()) {
        throw std::runtime_error("ONNX Runtime does not offer API version " +
                                 std::to_string(kOrtApiVersion));
    }
}

}  // namespace optisal
