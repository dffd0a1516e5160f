// The model directory, fixed when the library is built. An absolute setting is used as
// it stands; a relative one is taken from the folder that holds the library file, so an
// installed tree can be moved as a whole.
#ifndef KIVOOPTISAL_MODEL_DIRECTORY_H
#define KIVOOPTISAL_MODEL_DIRECTORY_H

#include "runtime/OrtRuntime.h"

namespace optisal {

// The directory that holds "frame.onnx" and "eyeball.onnx".
ModelPath modelDirectory();

}  // namespace optisal

#endif
