// Checks of a model file and of a loaded model against what its user feeds and reads.
#ifndef KIVOOPTISAL_MODEL_CONTRACT_H
#define KIVOOPTISAL_MODEL_CONTRACT_H

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/OrtRuntime.h"

namespace optisal {

// One input or output as its user needs it.
struct TensorContract {
    std::string name;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    int rank = -1;                 // -1: any rank
    std::vector<int64_t> dims;     // per dimension: the size it must have, or -1 for any
    std::vector<int64_t> minDims;  // per dimension: the least size it may have, or -1
    int64_t minElements = 0;       // the least element count, when every size is fixed
};

struct ModelContract {
    std::vector<TensorContract> inputs;   // the model has exactly these inputs
    std::vector<TensorContract> outputs;  // the model has at least these outputs
};

// What differs between the session's declared inputs and outputs and the contract, in
// one line ("input \"images\" has element type uint8, expected float"); empty when the
// model meets it. Sizes the model leaves open (symbolic or -1) meet any requirement.
// Throws: the runtime's errors while asking the session.
std::string contractMismatch(const Ort::Session& session, const ModelContract& contract);

// Empty when `path` is a regular file (symbolic links followed) or names nothing at all
// (the runtime then reports the missing file itself); else one line naming the file and
// what it is ("... is a FIFO, not a regular file"). The runtime would wait forever on a
// FIFO and cannot read a directory or a device as a model.
std::string notARegularFile(const ModelPath& path);

// The path as text for a message.
std::string displayPath(const ModelPath& path);

}  // namespace optisal

#endif
