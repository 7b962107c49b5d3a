// The graph's registry of its named blobs: lookups by name and by blob index
// (the C API's numbering), the ordered input and output lists, and the
// external blobs a sub-graph reads from its enclosing graph.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/blob.h"

namespace tovra {
namespace core {
namespace graph {

class BlobManager {
public:
    using BlobMap = std::unordered_map<std::string, std::shared_ptr<Blob>>;

    BlobManager(BlobMap blobs, std::vector<std::string> names, std::vector<std::shared_ptr<Blob>> inputs,
                std::vector<std::shared_ptr<Blob>> outputs, BlobMap externals);
    virtual ~BlobManager();

    BlobMap::const_iterator begin() const { return blobs.begin(); }
    BlobMap::const_iterator end() const { return blobs.end(); }
    bool has(const std::string& name) const { return blobs.count(name) != 0; }
    bool hasExternal(const std::string& name) const { return externals.count(name) != 0; }
    const std::shared_ptr<Blob>& get(const std::string& name) const { return blobs.at(name); }
    const std::shared_ptr<Blob>& get(unsigned index) const;
    unsigned findBlobIndexByName(const std::string& name) const;
    const std::shared_ptr<Blob>& getExternal(const std::string& name) const { return externals.at(name); }
    BlobMap getExternals() const { return externals; }
    const std::vector<std::shared_ptr<Blob>>& getInputs() const { return inputs; }
    const std::vector<std::shared_ptr<Blob>>& getOutputs() const { return outputs; }
    const std::shared_ptr<Blob>& getInput(unsigned i) const;
    const std::shared_ptr<Blob>& getOutput(unsigned i) const;
    unsigned getInputIndexByName(const std::string& name) const;
    size_t getBlobCount() const {
        settle();
        return names.size();
    }
    const std::vector<std::string>& keys() const {
        settle();
        return names;
    }
    void removeInput(const std::string& name);

    // The graph editing API's changes of the blob list. A removal is only
    // noted: the list is compacted and the index renumbered once, at the
    // next query, since doing both per removal made large rewrites quadratic.
    void addName(const std::string& name);
    void removeName(const std::string& name);
    // Applies the noted removals; queries do it themselves.
    void settle() const;

    // Edited directly by the graph editing API.
    mutable std::vector<std::string> names;
    mutable std::unordered_map<std::string, unsigned> index;
    BlobMap blobs;
    std::vector<std::shared_ptr<Blob>> inputs;
    std::vector<std::shared_ptr<Blob>> outputs;
    BlobMap externals;

private:
    // Names removed since the last settle, each with the list length at its
    // removal: every occurrence before that position goes.
    mutable std::unordered_map<std::string, size_t> removedNames;
};

}  // namespace graph
}  // namespace core
}  // namespace tovra
