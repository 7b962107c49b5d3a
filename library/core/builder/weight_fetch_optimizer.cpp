/*
 * Converts constant weights ahead of their first use. Buffers are sorted by stored size as they
 * are added; fetch then runs the large ones on the pool, with the source switched to concurrent
 * access, and afterwards the small ones on the calling thread.
 */
#include "core/builder/weight_fetch_optimizer.h"

#include <vector>

#include "core/graph/blob.h"
#include "util/blob_data_source.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

namespace {

// Below this many stored bytes a read costs less than handing it to a thread.
constexpr uint64_t kLargeWeightBytes = 32768;

}  // namespace

void WeightFetchOptimizer::add_blob(std::shared_ptr<Blob> candidate) {
    if (!candidate || !candidate->hasData() || !candidate->isConstant() || !candidate->primaryViewIsCpu()) return;
    auto& view = AttorneyToBlobForBuilderOptimizer::getCpuView(*candidate);
    if (view.getState() == blob::NONE) return;
    auto buffer = blob::AttorneyToCpuViewForBuilderOptimizer::getCpuWeightBuffer(view);
    // A buffer that already has its cache is skipped. The split below goes by stored length: 32767
    // bytes count as small, 32768 as large.
    if (!buffer || (!buffer->isRequireConvert() && !buffer->isRequireFetch()) || buffer->hasCache()) return;
    (buffer->getLength() < kLargeWeightBytes ? small : large).push_back(std::move(buffer));
}

void WeightFetchOptimizer::fetch(Util::ThreadPool& pool, std::shared_ptr<Util::BlobDataSource> source) {
    if (!large.empty()) {
        // The pool hands out index ranges and a list has no indexed access, hence the copy into a
        // vector.
        std::vector<std::shared_ptr<blob::CpuWeightBuffer>> jobs(large.begin(), large.end());
        // The earlier setting is remembered and put back on both the normal and the throwing path,
        // so a source that was already concurrent stays so.
        const bool wasConcurrent = source && source->canConcurrentAccess();
        if (source) source->setConcurrentAccess(true);
        try {
            pool.exec(0, static_cast<int>(jobs.size()), 1, [&jobs](int first, int last) {
                for (int k = first; k < last; ++k) jobs[size_t(k)]->get();
            });
        } catch (...) {
            if (source) source->setConcurrentAccess(wasConcurrent);
            throw;
        }
        if (source) source->setConcurrentAccess(wasConcurrent);
    }
    // Runs after concurrent access has been restored, since these reads come one at a time.
    for (const auto& buffer : small) buffer->get();
}

}  // namespace core
}  // namespace tovra
