// Moves the weights that a graph still reads from the model's weight file
// into the packed-weight cache file, and switches their blobs to read the
// mapped float32 data from there.
#pragma once

#include <list>
#include <memory>

#include "util/filesystem.h"

namespace tovra {
namespace Util {
class BlobDataSource;
class ThreadPool;
}  // namespace Util

namespace core {

class Blob;

class PackWeightOptimizer {
public:
    explicit PackWeightOptimizer(tovra::filesystem::path path);
    virtual ~PackWeightOptimizer();

    // Takes constant blobs whose CPU view holds a weight buffer that still
    // needs converting; ignores every other blob.
    void add_blob(std::shared_ptr<Blob> blob);
    // Makes sure the cache file exists and matches, maps it and switches the
    // taken blobs to it. When no matching file can be used the blobs keep
    // their unpacked weights.
    void convert(Util::ThreadPool& pool, std::shared_ptr<Util::BlobDataSource> source);

private:
    tovra::filesystem::path path;
    std::list<std::shared_ptr<Blob>> blobs;
};

}  // namespace core
}  // namespace tovra
