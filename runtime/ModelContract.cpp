/*
 * Compares what a loaded model declares with what the engine will feed it and read from it, and
 * words the first difference as text; an empty string means nothing was found wrong.
 * contractMismatch settles names before it looks at tensors, since it finds each tensor's type
 * information by the position of its name, and hands each pair to tensorMismatch. A separate check
 * looks at the model's path on disk and needs no session, so it can run before one is created. No
 * state is kept between calls.
 */
#include "runtime/ModelContract.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace optisal {
namespace {

std::string typeName(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        // A type without a name here is shown by its number, so the message still tells two such
        // types apart.
        default: return "element type " + std::to_string(static_cast<int>(type));
    }
}

// Negative sizes, which the model leaves open, print as "?": {1, 3, -1, 640} becomes "[1, 3, ?,
// 640]", and a shape without dimensions "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
    out << "]";
    return out.str();
}

std::string nameList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + ("\"" + n + "\"");
    return out.empty() ? "none" : out;
}

// What differs between one declared tensor and its contract; empty when it meets it.
std::string tensorMismatch(const char* kind, const TensorContract& want, const Ort::TypeInfo& info) {
    const std::string what = std::string(kind) + " \"" + want.name + "\"";
    // This comes first because a sequence or a map has no element type or shape for the steps
    // below to ask for.
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return what + " is not a tensor";
    const auto tensor = info.GetTensorTypeAndShapeInfo();
    if (tensor.GetElementType() != want.type) {
        return what + " has element type " + typeName(tensor.GetElementType()) + ", expected " + typeName(want.type);
    }
    const std::vector<int64_t> shape = tensor.GetShape();
    // A negative rank in the contract accepts any layout. Where a rank is given, settling it here
    // means the loops below compare dimensions of the same meaning.
    if (want.rank >= 0 && static_cast<int>(shape.size()) != want.rank) {
        return what + " has rank " + std::to_string(shape.size()) + " " + shapeText(shape) + ", expected " +
               std::to_string(want.rank) + (want.dims.empty() ? "" : " " + shapeText(want.dims));
    }
    // A negative size on either side matches anything. Against {1, 3, 512, 512}, a declared [-1,
    // 3, 512, 512] passes, while [1, 3, 640, 640] fails at index 2. An empty dims list skips the
    // loop.
    for (size_t i = 0; i < shape.size() && i < want.dims.size(); ++i) {
        if (shape[i] >= 0 && want.dims[i] >= 0 && shape[i] != want.dims[i]) {
            return what + " has shape " + shapeText(shape) + ", expected " + shapeText(want.dims);
        }
    }
    for (size_t i = 0; i < shape.size() && i < want.minDims.size(); ++i) {
        if (shape[i] >= 0 && want.minDims[i] >= 0 && shape[i] < want.minDims[i]) {
            return what + " has shape " + shapeText(shape) + ", dimension " + std::to_string(i) + " must be at least " +
                   std::to_string(want.minDims[i]);
        }
    }
    int64_t elements = 1;
    for (int64_t d : shape) {
        if (d < 0) return std::string();  // left open: known only when the model runs
        // The product stops at INT64_MAX instead of overflowing, which is undefined for signed
        // integers. The zero test guards the division, and a zero size still brings the product to
        // 0. For a minimum of 16384, [1, 1, 128, 128] just passes and [1, 64, 128], with 8192, is
        // refused.
        elements = d != 0 && elements > INT64_MAX / d ? INT64_MAX : elements * d;
    }
    if (elements < want.minElements) {
        return what + " has shape " + shapeText(shape) + ", fewer than the " + std::to_string(want.minElements) +
               " values read from it";
    }
    return std::string();
}

}  // namespace

std::string contractMismatch(const Ort::Session& session, const ModelContract& contract) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> inputs, outputs;
    // The runtime hands out each name in an owning pointer that frees it at the end of the
    // statement; push_back has copied the text into a std::string by then.
    for (size_t i = 0; i < session.GetInputCount(); ++i) inputs.push_back(session.GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < session.GetOutputCount(); ++i) outputs.push_back(session.GetOutputNameAllocated(i, allocator).get());

    std::vector<std::string> wanted;
    for (const TensorContract& want : contract.inputs) wanted.push_back(want.name);
    // Inputs must match as a set, in any order: a missing one could not be fed, and an extra one
    // would be left without a value.
    if (inputs.size() != wanted.size() ||
        !std::is_permutation(inputs.begin(), inputs.end(), wanted.begin(), wanted.end())) {
        return "inputs " + nameList(inputs) + ", expected " + nameList(wanted);
    }
    for (const TensorContract& want : contract.inputs) {
        // The permutation test above guarantees a match, so the index is within the session's
        // inputs.
        const size_t at = static_cast<size_t>(std::find(inputs.begin(), inputs.end(), want.name) - inputs.begin());
        const std::string why = tensorMismatch("input", want, session.GetInputTypeInfo(at));
        if (!why.empty()) return why;
    }
    // Outputs are looked up one by one, so a model may declare more than the contract names; the
    // extra ones are ignored.
    for (const TensorContract& want : contract.outputs) {
        const auto found = std::find(outputs.begin(), outputs.end(), want.name);
        if (found == outputs.end()) return "no output \"" + want.name + "\" (outputs " + nameList(outputs) + ")";
        const std::string why =
            tensorMismatch("output", want, session.GetOutputTypeInfo(static_cast<size_t>(found - outputs.begin())));
        if (!why.empty()) return why;
    }
    return std::string();
}

std::string notARegularFile(const ModelPath& path) {
    std::error_code error;
    // The error_code overload reports failure through the status instead of throwing. Links are
    // followed, so a link to a regular file counts as regular.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    switch (status.type()) {
        case std::filesystem::file_type::regular:
        // A missing file passes here, which leaves the message about it to the attempt to load it.
        // Opening a FIFO, by contrast, could block until a writer appears.
        case std::filesystem::file_type::not_found:
        case std::filesystem::file_type::none:  // not known: the runtime's open reports it
            return std::string();
        case std::filesystem::file_type::fifo: return displayPath(path) + " is a FIFO, not a regular file";
        case std::filesystem::file_type::directory: return displayPath(path) + " is a directory, not a regular file";
        case std::filesystem::file_type::block: return displayPath(path) + " is a block device, not a regular file";
        case std::filesystem::file_type::character:
            return displayPath(path) + " is a character device, not a regular file";
        case std::filesystem::file_type::socket: return displayPath(path) + " is a socket, not a regular file";
        default: return displayPath(path) + " is not a regular file";
    }
}

// Going through std::filesystem::path yields narrow text for messages even where the platform's
// paths use wide characters.
std::string displayPath(const ModelPath& path) { return std::filesystem::path(path).string(); }

}  // namespace optisal
