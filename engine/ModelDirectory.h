// The model directory, fixed when the library is built.
#ifndef KIVOOPTISAL_MODEL_DIRECTORY_H
#define KIVOOPTISAL_MODEL_DIRECTORY_H

#include "runtime/OrtRuntime.h"

namespace optisal {

// The directory that holds "frame.onnx" and "eyeball.onnx".
ModelPath modelDirectory();

}  // namespace optisal

#endif
