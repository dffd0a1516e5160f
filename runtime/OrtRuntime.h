// The inference runtime's function table, fetched once when the library is loaded.
#ifndef KIVOOPTISAL_ORT_RUNTIME_H
#define KIVOOPTISAL_ORT_RUNTIME_H

#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

#include <string>

namespace optisal {

// The API version the library is written against.
constexpr uint32_t kOrtApiVersion = 19;

// True when the runtime that was loaded offers kOrtApiVersion. Every runtime object is
// created through the table, so creating one without it would dereference null.
bool ortApiAvailable();

// Throws std::runtime_error when the table is missing (a runtime older than 1.19).
void requireOrtApi();

// Model paths in the runtime's own character type (narrow on Linux).
using ModelPath = std::basic_string<ORTCHAR_T>;

}  // namespace optisal

#endif
