/*
 * Collects the constant CPU weights that still need conversion and redirects them to one mapped
 * cache file. All add_blob calls must come before convert, which turns the list into a layout, has
 * the file checked or written, and then points each view at its own region. List position is the
 * only link between a blob, its buffer and its region.
 */
#include "core/builder/pack_weight_optimizer.h"

#include <vector>

#include "core/builder/pack_weight_file.h"
#include "core/graph/blob.h"
#include "util/blob_data_source.h"
#include "util/memory_mapped_file.h"

namespace tovra {
namespace core {

namespace {

blob::CpuView& cpuViewOf(Blob& target) { return AttorneyToBlobForBuilderOptimizer::getCpuView(target); }

std::shared_ptr<blob::CpuWeightBuffer> weightBufferOf(Blob& target) {
    return blob::AttorneyToCpuViewForBuilderOptimizer::getCpuWeightBuffer(cpuViewOf(target));
}

}  // namespace

PackWeightOptimizer::PackWeightOptimizer(tovra::filesystem::path path) : path(std::move(path)) {}

PackWeightOptimizer::~PackWeightOptimizer() = default;

// The checks run from general to specific: the CPU view is looked at only once the blob is known
// to have data and a primary CPU view, and the buffer only when that view is not in state NONE.
void PackWeightOptimizer::add_blob(std::shared_ptr<Blob> candidate) {
    if (!candidate || !candidate->hasData() || !candidate->isConstant() || !candidate->primaryViewIsCpu()) {
        return;
    }
    if (AttorneyToBlobForBuilderOptimizer::getCpuView(*candidate).getState() == blob::NONE) {
        return;
    }
    const auto buffer = weightBufferOf(*candidate);
    if (!buffer || !buffer->isRequireConvert()) {
        return;
    }
    blobs.push_back(std::move(candidate));
}

// With no blobs taken, no cache file is tested or written.
void PackWeightOptimizer::convert(Util::ThreadPool& pool, std::shared_ptr<Util::BlobDataSource> source) {
    if (blobs.empty()) {
        return;
    }
    std::vector<PackWeightEntry> entries;
    std::vector<std::shared_ptr<blob::CpuWeightBuffer>> buffers;
    entries.reserve(blobs.size());
    buffers.reserve(blobs.size());
    for (const auto& packed : blobs) {
        // Both vectors grow in the same pass, so index k means the same weight in the layout and
        // in the lambda below. calcWorkSize must equal the byte count that convert writes, because
        // the slot is exactly that long.
        buffers.push_back(weightBufferOf(*packed));
        entries.push_back({packed->getName(), buffers.back()->calcWorkSize()});
    }
    const PackWeightLayout layout(std::move(entries));
    const auto mapped = openPackWeightFile(
        path, layout, pool,
        [&buffers](size_t k, Util::MemoryMappedTemporaryFile& slot) { buffers[k]->convert(slot); }, source);
    // Nothing has been switched so far, so returning here leaves every view as it was.
    if (!mapped) {
        return;
    }
    size_t k = 0;
    for (const auto& packed : blobs) {
        const auto& region = layout.regions()[k++];
        blob::AttorneyToCpuViewForBuilderOptimizer::setConvertedDataSource(cpuViewOf(*packed),
                                                                          mapped->getView(region.offset, region.size));
    }
}

}  // namespace core
}  // namespace tovra
