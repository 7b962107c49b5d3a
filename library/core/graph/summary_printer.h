// The blob, view and memory tables of the graph summary. All figures are
// computed once, when the printer is made.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "core/graph/blob.h"

namespace tovra {
namespace core {
namespace blob {

class SummaryPrinter {
public:
    using BlobList = std::list<std::pair<std::string, std::shared_ptr<Blob>>>;

    explicit SummaryPrinter(const BlobList& blobs);
    virtual ~SummaryPrinter() = default;

    void writeBlobSummary(std::ostream& out);
    void writeCpuViewSummary(std::ostream& out);
    void writeDnnViewSummary(std::ostream& out);
    void writeMemoryUsage(std::ostream& out);

    uint64_t getCpuMemory() const { return cpuMemory; }
    uint64_t getDnnMemory() const { return dnnMemory; }

private:
    template <class V>
    void writeViewSummary(std::ostream& out, const char* title, const V& (*view)(const Blob&));

    const BlobList& blobs;
    uint64_t cpuMemory = 0;
    uint64_t dnnMemory = 0;
    uint64_t constantCpuMemory = 0;
    uint64_t constantDnnMemory = 0;
    // Can come out below zero when buffers of live blobs have no owners.
    int64_t reducedByReuse = 0;
    uint64_t reducedByRemove = 0;
    unsigned largestRank = 0;
};

// Zero-based index, width 3, filled with '0'.
std::string summaryIndex(size_t index);

}  // namespace blob
}  // namespace core
}  // namespace tovra
