/*
 * Maps ONNX operator names and Caffe layer types to the factories for their builders. The shared
 * table is filled by fillOperatorTable on the first get() and is const from then on. Lookups
 * return a pointer into the table, or null for an unknown name.
 */
#include "core/builder/operator_table.h"

#include <algorithm>

#include "util/exceptions.h"

namespace tovra {
namespace core {

namespace {

template <class Map, class Factory>
void addRow(Map& rows, const std::vector<std::string>& names, Factory factory) {
    // One factory object serves all the names of a row, so aliases share any state it captures.
    auto shared = std::make_shared<Factory>(std::move(factory));
    for (const auto& name : names) {
        // emplace refuses an existing key, so a clash throws instead of silently replacing the
        // earlier row.
        if (!rows.emplace(name, shared).second) {
            throw Util::Exceptions::TovraInternalLogicError("Operator registered twice.");
        }
    }
}

template <class Map>
auto findRow(const Map& rows, const std::string& name) -> decltype(rows.begin()->second.get()) {
    const auto it = rows.find(name);
    return it == rows.end() ? nullptr : it->second.get();
}

}  // namespace

const OperatorTable& OperatorTable::get() {
    // A function-local static is initialised by one thread while others wait. If filling throws,
    // the table does not count as initialised and the next call tries again.
    static const OperatorTable table = [] {
        OperatorTable filled;
        fillOperatorTable(filled);
        return filled;
    }();
    return table;
}

void OperatorTable::addOnnx(const std::vector<std::string>& names, OnnxBuilderFactory factory) {
    addRow(onnx, names, std::move(factory));
}

void OperatorTable::addCaffe(const std::vector<std::string>& names, CaffeBuilderFactory factory) {
    addRow(caffe, names, std::move(factory));
}

const OnnxBuilderFactory* OperatorTable::findOnnx(const std::string& op) const { return findRow(onnx, op); }

const CaffeBuilderFactory* OperatorTable::findCaffe(const std::string& type) const { return findRow(caffe, type); }

std::vector<std::string> OperatorTable::onnxNames() const {
    std::vector<std::string> names;
    names.reserve(onnx.size());
    for (const auto& row : onnx)
        names.push_back(row.first);
    // Sorted so that the result does not depend on the map's iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

// Matches whole names with exact case: "INNER_PRODUCT" becomes "InnerProduct", while "ReLU" is not
// a key and comes back unchanged. findCaffe does not call this, so an old name has to be mapped
// before the lookup.
std::string OperatorTable::mapOldCaffeType(const std::string& type) {
    static const std::unordered_map<std::string, std::string> oldTypes = {
        {"INNER_PRODUCT", "InnerProduct"}, {"CONVOLUTION", "Convolution"}, {"POOLING", "Pooling"},
        {"RELU", "ReLU"},                  {"LRN", "LRN"},                 {"SIGMOID", "Sigmoid"},
        {"SOFTMAX", "Softmax"},            {"DROPOUT", "Dropout"},         {"DECONVOLUTION", "Deconvolution"},
        {"ELTWISE", "Eltwise"},            {"FLATTEN", "Flatten"},         {"CONCAT", "Concat"},
    };
    const auto it = oldTypes.find(type);
    return it == oldTypes.end() ? type : it->second;
}

}  // namespace core
}  // namespace tovra
