// Reads the weights of a graph ahead while it is built: the large ones on
// the thread pool, the small ones on the building thread, so that the first
// inference finds every constant weight converted to float32.
#pragma once

#include <list>
#include <memory>

namespace tovra {
namespace Util {
class BlobDataSource;
class ThreadPool;
}  // namespace Util

namespace core {

class Blob;
namespace blob {
class CpuWeightBuffer;
}

class WeightFetchOptimizer {
public:
    WeightFetchOptimizer() = default;
    virtual ~WeightFetchOptimizer() = default;

    // Keeps constant blobs whose CPU weight buffer still needs reading or
    // converting; ignores every other blob.
    void add_blob(std::shared_ptr<Blob> blob);
    void fetch(Util::ThreadPool& pool, std::shared_ptr<Util::BlobDataSource> source);

private:
    std::list<std::shared_ptr<blob::CpuWeightBuffer>> small;
    std::list<std::shared_ptr<blob::CpuWeightBuffer>> large;
};

}  // namespace core
}  // namespace tovra
