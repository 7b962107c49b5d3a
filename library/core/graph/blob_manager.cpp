/*
 * Keeps a graph's blob names in a numbered list with a reverse index, next to the map that holds
 * the blobs themselves. Names are added and removed without touching that map, and removals stay
 * pending until a query by number calls settle(), which rewrites the list and renumbers it. The
 * input and output lists are separate vectors with their own positions and range checks.
 */
#include "core/graph/blob_manager.h"

#include <algorithm>

#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace graph {

using Util::Exceptions::TovraInvalidArgment;
using Util::Exceptions::TovraNotFound;

BlobManager::BlobManager(BlobMap blobs, std::vector<std::string> names, std::vector<std::shared_ptr<Blob>> inputs,
                         std::vector<std::shared_ptr<Blob>> outputs, BlobMap externals)
    : names(std::move(names)),
      blobs(std::move(blobs)),
      inputs(std::move(inputs)),
      outputs(std::move(outputs)),
      externals(std::move(externals)) {
    for (unsigned i = 0; i < this->names.size(); ++i)
        index[this->names[i]] = i;
}

BlobManager::~BlobManager() = default;

// Settles first, so a number taken before a removal may mean another blob afterwards. A name still
// listed but gone from the blob map throws TovraNotFound, while a number past the list throws
// TovraInvalidArgment.
const std::shared_ptr<Blob>& BlobManager::get(unsigned i) const {
    settle();
    if (i >= names.size())
        throw TovraInvalidArgment("Blob index is out of range.");
    auto found = blobs.find(names[i]);
    if (found == blobs.end())
        throw TovraNotFound("This blob is removed.");
    return found->second;
}

unsigned BlobManager::findBlobIndexByName(const std::string& name) const {
    if (!has(name))
        throw TovraNotFound(("not found blob name:" + name).c_str());
    settle();
    return index.at(name);
}

void BlobManager::addName(const std::string& name) {
    names.push_back(name);
    // While removals are pending the index is left alone, since settle() rebuilds it anyway.
    if (removedNames.empty())
        index[name] = static_cast<unsigned>(names.size() - 1);
}

void BlobManager::removeName(const std::string& name) {
    index.erase(name);
    size_t& limit = removedNames[name];
    limit = std::max(limit, names.size());
}

// With names a, b, c, removing b notes limit 3. Adding b again puts it at position 3, so settling
// drops position 1, keeps the new b and numbers a 0, c 1, b 2.
void BlobManager::settle() const {
    if (removedNames.empty())
        return;
    std::vector<std::string> kept;
    kept.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        auto removed = removedNames.find(names[i]);
        if (removed == removedNames.end() || i >= removed->second)
            kept.push_back(std::move(names[i]));
    }
    removedNames.clear();
    names = std::move(kept);
    index.clear();
    for (unsigned i = 0; i < names.size(); ++i)
        index[names[i]] = i;
}

const std::shared_ptr<Blob>& BlobManager::getInput(unsigned i) const {
    if (i >= inputs.size())
        throw TovraInvalidArgment("Input index is out of range.");
    return inputs[i];
}

const std::shared_ptr<Blob>& BlobManager::getOutput(unsigned i) const {
    if (i >= outputs.size())
        throw TovraInvalidArgment("Output index is out of range.");
    return outputs[i];
}

unsigned BlobManager::getInputIndexByName(const std::string& name) const {
    for (unsigned i = 0; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getName() == name)
            return i;
    throw TovraInvalidArgment("This blob is not Input Layer");
}

void BlobManager::removeInput(const std::string& name) {
    inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                                [&name](const std::shared_ptr<Blob>& b) { return b && b->getName() == name; }),
                 inputs.end());
}

}  // namespace graph
}  // namespace core
}  // namespace tovra
