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

    // The listed weight buffers, in the order they were added: below 32768
    // stored bytes (read serially) and from 32768 on (read in parallel).
    const std::list<std::shared_ptr<blob::CpuWeightBuffer>>& small_weight_buffers() const { return small; }
    const std::list<std::shared_ptr<blob::CpuWeightBuffer>>& large_weight_buffers() const { return large; }

private:
    std::list<std::shared_ptr<blob::CpuWeightBuffer>> small;
    std::list<std::shared_ptr<blob::CpuWeightBuffer>> large;
};

}  // namespace core
}  // namespace tovra
