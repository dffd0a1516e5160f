#include "engine/ModelDirectory.h"

#ifndef OPTISAL_MODEL_DIR
#error "OPTISAL_MODEL_DIR must name the model directory"
#endif

namespace optisal {

ModelPath modelDirectory() { return ModelPath(OPTISAL_MODEL_DIR); }

}  // namespace optisal
