/*
 * Computes the memory figures of a blob list once and prints them with tables of blobs and views.
 * The constructor walks the list and fills the totals and the largest rank; the write methods then
 * read the list again for their rows. The printer keeps only a reference, so the list must outlive
 * it. Changes to the blobs after construction show up in the rows but not in the totals.
 */
#include "core/graph/summary_printer.h"

#include <iomanip>
#include <set>
#include <sstream>

namespace tovra {
namespace core {
namespace blob {

// The width is a minimum: 7 becomes 007, while 1234 stays 1234.
std::string summaryIndex(size_t index) {
    std::ostringstream os;
    os << std::setw(3) << std::setfill('0') << index;
    return os.str();
}

// Null entries and sequences count towards nothing. The saving by reuse is what the views asked
// for minus what their buffers hold: three non-constant blobs that each request 1000 bytes from
// one owned buffer of 1000 give 3000 - 1000 = 2000.
SummaryPrinter::SummaryPrinter(const BlobList& list) : blobs(list) {
    std::set<const Buffer*> cpuBuffers, dnnBuffers;
    for (const auto& entry : blobs) {
        const std::shared_ptr<Blob>& blob = entry.second;
        if (!blob || blob->isSequence())
            continue;
        largestRank = std::max<unsigned>(largestRank, blob->getShape().getDim());
        const CpuView& cpu = AttorneyToBlobForBlobOptimizer::getCpuView(*blob);
        const DnnView& dnn = AttorneyToBlobForBlobOptimizer::getDnnView(*blob);
        const Buffer* cpuBuffer = cpu.getCpuBuffer().get();
        const Buffer* dnnBuffer = dnn.getBuffer();
        bool owned = false;
        if (cpuBuffer && cpuBuffer->getOwnerViewCount() != 0) {
            reducedByReuse += int64_t(cpu.getRequestedBytes());
            owned = true;
        }
        if (dnnBuffer && dnnBuffer->getOwnerViewCount() != 0) {
            reducedByReuse += int64_t(dnn.getRequestedBytes());
            owned = true;
        }
        // A removed blob without an owned buffer counts as saved memory, at four times its shape
        // length: 1000 adds 4000. An unsettled shape adds nothing. Either way the blob is kept out
        // of the buffer totals below.
        if (!owned && blob->isRemoved()) {
            if (!blob->getShape().isUnsettled())
                reducedByRemove += uint64_t(blob->getShape().len()) * 4;
            continue;
        }
        if (blob->isConstant()) {
            if (cpuBuffer)
                constantCpuMemory += cpuBuffer->getLength();
            if (dnnBuffer)
                constantDnnMemory += dnnBuffer->getLength();
        } else {
            // The sets hold each buffer once however many blobs use it, so the loops below add and
            // subtract its length a single time.
            if (cpuBuffer)
                cpuBuffers.insert(cpuBuffer);
            if (dnnBuffer)
                dnnBuffers.insert(dnnBuffer);
        }
    }
    for (const Buffer* b : cpuBuffers) {
        cpuMemory += b->getLength();
        reducedByReuse -= int64_t(b->getLength());
    }
    for (const Buffer* b : dnnBuffers) {
        dnnMemory += b->getLength();
        reducedByReuse -= int64_t(b->getLength());
    }
}

void SummaryPrinter::writeBlobSummary(std::ostream& out) {
    out << "====BlobInfo====" << std::endl;
    out << "Index\tName\tDatatype\tDim\t";
    // Counting down to 1 keeps the unsigned index from wrapping, and a largest rank of 0 prints no
    // shape columns.
    for (unsigned i = largestRank; i >= 1; --i)
        out << "Shape(" << i << ")\t";
    out << "HasData\tOptimizeStatus" << std::endl;
    size_t index = 0;
    for (const auto& entry : blobs) {
        out << summaryIndex(index++) << "\t" << entry.first << "\t";
        const std::shared_ptr<Blob>& blob = entry.second;
        if (!blob) {
            out << "> REMOVED <";
        } else if (blob->isSequence()) {
            out << "> SEQUENCE <";
        } else {
            const auto& sizes = blob->getShape().toVecShape();
            out << Util::Protobufmodel::OnnxTensorDataTypeToString(blob->getDatatype()) << "\t" << sizes.size() << "\t";
            // Smaller shapes are filled with leading ones to line up with the header: 3 x 5 in a
            // table of rank 4 prints 1, 1, 3, 5.
            for (size_t i = sizes.size(); i < largestRank; ++i)
                out << "1\t";
            for (unsigned size : sizes)
                out << size << "\t";
            out << (blob->hasData() ? "1" : "0") << "\t";
            if (!blob->isRemoved()) {
                out << "NORMAL";
            } else {
                const CpuView& cpu = AttorneyToBlobForBlobOptimizer::getCpuView(*blob);
                const DnnView& dnn = AttorneyToBlobForBlobOptimizer::getDnnView(*blob);
                // A removed blob is SHARED when a view in state MAIN has a buffer with more than
                // one owner view; otherwise it is REMOVED.
                bool shared = (cpu.getState() == MAIN && cpu.getBuffer() && cpu.getBuffer()->getOwnerViewCount() > 1) ||
                              (dnn.getState() == MAIN && dnn.getBuffer() && dnn.getBuffer()->getOwnerViewCount() > 1);
                out << (shared ? "SHARED" : "REMOVED");
            }
        }
        out << std::endl;
    }
}

// The view argument picks which view of a blob is printed. Blobs whose view is in state NONE are
// left out and the index counts printed rows only, so it need not match the index in the blob
// table. A view without a buffer ends its row after the state.
template <class V>
void SummaryPrinter::writeViewSummary(std::ostream& out, const char* title, const V& (*view)(const Blob&)) {
    out << title << std::endl;
    out << "Index\tId\tState\tBufferId\tBufferSize\tOwnerCount\tReferrerCount\tPrimaryOwnerId" << std::endl;
    size_t index = 0;
    for (const auto& entry : blobs) {
        if (!entry.second)
            continue;
        const V& v = view(*entry.second);
        if (v.getState() == NONE)
            continue;
        out << summaryIndex(index++) << "\t" << v.getViewId() << "\t" << ViewStateToString(v.getState());
        const Buffer* b = nullptr;
        // The branch not taken is discarded at compile time, so getCpuBuffer is required of
        // CpuView only.
        if constexpr (std::is_same<V, CpuView>::value)
            b = v.getCpuBuffer().get();
        else
            b = v.getBuffer();
        if (b)
            out << "\t" << b->getId() << "\t" << b->getLength() << "\t" << b->getOwnerViewCount() << "\t"
                << b->getReferrerViewCount() << "\t" << b->getPrimaryOwnerViewId();
        out << std::endl;
    }
}

void SummaryPrinter::writeCpuViewSummary(std::ostream& out) {
    writeViewSummary<CpuView>(out, "====CpuViews====", &AttorneyToBlobForBlobOptimizer::getCpuView);
}

void SummaryPrinter::writeDnnViewSummary(std::ostream& out) {
    writeViewSummary<DnnView>(out, "====DnnViews====", &AttorneyToBlobForBlobOptimizer::getDnnView);
}

// Bytes are cut to whole units of 1024 before the conversion to float: 1572864 bytes become 1536
// and print as 1.50, while anything under 1024 bytes prints as 0.00.
void SummaryPrinter::writeMemoryUsage(std::ostream& out) {
    out << "====Memory(Blob only)====" << std::endl;
    out << "CPU MEMORY[MB]\tGPU MEMORY[MB]\tCONSTANT MEMORY(CPU)[MB]\tCONSTANT MEMORY(GPU)[MB]\tREDUCED SIZE BY "
           "REMOVE[MB]\tREDUCED SIZE BY REUSE/REFS[MB]"
        << std::endl;
    // A negative saving is shown as none.
    const uint64_t reuse = reducedByReuse > 0 ? uint64_t(reducedByReuse) : 0;
    const uint64_t figures[] = {cpuMemory, dnnMemory, constantCpuMemory, constantDnnMemory, reducedByRemove, reuse};
    out << std::fixed << std::setprecision(2);
    for (size_t i = 0; i < 6; ++i)
        out << (i ? "\t" : "") << float(figures[i] >> 10) * (1.0f / 1024.0f);
    // Puts the stream back to non-fixed output and precision 6, the standard default, so later
    // numbers are not printed with two decimals. A different precision set by the caller is not
    // restored.
    out.unsetf(std::ios_base::fixed);
    out << std::setprecision(6) << std::endl;
}

}  // namespace blob
}  // namespace core
}  // namespace tovra
