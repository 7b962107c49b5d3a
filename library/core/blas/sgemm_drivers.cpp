// Route choice and work split of every driver family. The arithmetic lives in
// the per-instruction-set kernel files; this file is compiled for the
// baseline processor and is the only one that touches the pool.
#include "core/blas/sgemm_drivers.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/blas/sgemm_kernels.h"
#include "core/blas/sgemm_packed.h"
#include "core/blas/simd_blas_module.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {
namespace {

using PoolPtr = std::shared_ptr<Util::ThreadPool>;
using kernels::GemmBlocking;
using SetPtr = std::shared_ptr<Util::TaskSet>;

inline int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t roundUp(int64_t a, int64_t multiple) { return ceilDiv(a, multiple) * multiple; }

// One threading decision for a range [0, total) of work units:
//  - a caller's task set gets pieces of taskPiece units and is not waited on;
//  - a pool runs ThreadPool::exec with poolStep (0: the step cannot be formed,
//    so everything runs here);
//  - otherwise body(0, total) runs on this thread.
// The piece sizes are computed by the caller for its mode only, so taskCount
// is never divided when there is no task set.
template <class Body>
void runRange(int total, const PoolPtr& pool, const SetPtr& set, int64_t taskPiece,
              int64_t poolStep, const Body& body) {
    if (set) {
        for (int64_t b = 0; b < total; b += taskPiece) {
            const int first = int(b), last = int(std::min<int64_t>(b + taskPiece, total));
            set->addTask([body, first, last] { body(first, last); });
        }
        return;
    }
    if (pool && total > 0 && poolStep > 0) {
        pool->exec(0, total, int(std::min<int64_t>(poolStep, total)), body);
        return;
    }
    body(0, total);
}

// Runs the pieces [0, count) on the pool and waits; free threads take the
// next one.
template <class Body>
void runEach(const PoolPtr& pool, int count, const Body& body) {
    pool->execEach(unsigned(std::max(count, 0)), [&body](unsigned i) { body(int(i)); });
}

struct Operands {
    const float* A;
    const float* B;
    float* C;
    unsigned M, N, K;
};

// A range kernel bound to its operands, copied by value into every piece.
struct BoundKernel {
    kernels::RangeKernel kernel;
    Operands op;
    void operator()(int first, int last) const {
        kernel(op.A, op.B, op.C, op.M, op.N, op.K, first, last);
    }
};

struct BoundGemv {
    void (*kernel)(unsigned, const float*, const float*, float*, int, int);
    unsigned cols;
    const float* matrix;
    const float* x;
    float* y;
    void operator()(int first, int last) const { kernel(cols, matrix, x, y, first, last); }
};

// Range of whole buffered blocks (FMA 64 x 16, SSE2 32 x 32 tiles).
void runBuffered(kernels::RangeKernel body, unsigned rowsPerBlock, unsigned colsPerBlock,
                 const Operands& op, const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const unsigned blocks =
        ((op.M + rowsPerBlock - 1) / rowsPerBlock) * ((op.N + colsPerBlock - 1) / colsPerBlock);
    const int total = int(blocks);
    runRange(total, pool, set, set ? ceilDiv(total, taskCount) : 0, 1, BoundKernel{body, op});
}

// A one-row product y = matrix * x over `rows` outputs, each a dot product of
// `cols` floats.
void runGemvN(void (*kernel)(unsigned, const float*, const float*, float*, int, int),
              unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
              const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const int total = int(rows);
    if (total == 0) return;
    runRange(total, pool, set, set ? ceilDiv(total, taskCount) : 0,
             pool ? ceilDiv(total, pool->getThreadNum()) : 0, BoundGemv{kernel, cols, matrix, x, y});
}

struct BoundGemvGroups {
    GemmFamily family;
    unsigned rows, cols;
    const float* groups;
    const float* x;
    float* y;
    int streams;
    void operator()(int first, int last) const {
        if (family == GemmFamily::Avx512)
            kernels::avx512_gemv_groups(rows, cols, groups, x, y, first, last, streams);
        else
            kernels::fma_gemv_groups(rows, cols, groups, x, y, first, last, streams);
    }
};

// The one-row product over a matrix packed in row groups, split by groups,
// AVX-512 pieces in pairs of groups (whole lines of y). Streams, each
// fetching ahead: AVX-512 three on one thread (1000 x 1280 on the bench,
// us: from memory 141-169 in one, 103-109 in two, 114-122 in three; from
// the last-level cache 48-50 in two, 44-45.5 in three, 45-45.5 in four; in
// the network, two against three: MNASNet-1.0's 96 -> 82.5, MobileNetV2's
// 1280 -> 1000 95 -> 88, DenseNet-121's 1024 -> 1000 146 -> 114, where
// ResNet-50's 2048 -> 1000 231.5 -> 240.5 and ViT-B/32's 768 -> 1000
// 84 -> 92 stream theirs from memory), FMA two (1000 x 1280 on the bench,
// us: from memory 106-110 in one, 105-106 in two, 105-106 in three; from the
// last-level cache 47.5-48 in one, 40-42 in two, 43-43.5 in three; in the
// network, MNASNet-1.0's 102 -> 91 in two); from two pieces on, one each.
// On a pool, where a thread's share of the matrix passes a quarter of L2,
// kGemvPiecesEach pieces a thread, which free threads take from slower ones:
// one piece a thread streamed its weights from memory 31-52 us apart on
// equal work (8 threads, in the network, one binary switching process by
// process, per-layer medians of 10-16 rounds, us: AVX-512 ResNet-50's 2048
// -> 1000 64 -> 51 and 52.5 -> 49.5, 9 of 10 and 9 of 12 faster,
// ResNeXt-50's 50 -> 45, DenseNet-121's 1024 -> 1000 36 -> 30, MNASNet-1.0's
// 1280 -> 1000 17.5 -> 15; capped at AVX2 ResNet-50's 66.5 -> 51.5, 11 of
// 12). Smaller shares lost the pieces' cold starts (ResNet-18's 512 -> 1000
// capped 9 -> 11, RegNetX-400MF's 440 -> 1000 6 -> 7), as did 8 pieces a
// thread (ResNet-50's 46.5 -> 50.5 against 4); 2 came out even.
void runGemvGroups(GemmFamily family, unsigned rows, unsigned cols, const float* groups, const float* x, float* y,
                   const PoolPtr& pool, const SetPtr& set, int taskCount) {
    constexpr int64_t kGemvPiecesEach = 4;
    const bool avx512 = family == GemmFamily::Avx512;
    const int total = int(ceilDiv(rows, avx512 ? kernels::kAvx512GemvGroupRows : kernels::kFmaGemvGroupRows));
    if (total == 0) return;
    const int pieces = set ? taskCount : pool ? pool->getThreadNum() : 1;
    const int streams = pieces <= 1 ? (avx512 ? 3 : 2) : 1;
    const int64_t align = avx512 ? 2 : 1;
    const BoundGemvGroups body{family, rows, cols, groups, x, y, streams};
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const uint64_t share = uint64_t(rows) * cols * sizeof(float) / uint64_t(std::max(pieces, 1));
    const int64_t count = int64_t(pieces) * kGemvPiecesEach;
    if (pool && !set && pieces > 1 && count <= Util::detail::kOwnedJobPieces && l2 > 0 &&
        share > uint64_t(l2) / 4) {
        // Piece i is the pool's (i % pieces)'s own, so each thread's own
        // pieces are one run of the matrix in order, the lines fetched ahead
        // going on into the next.
        const int64_t step = roundUp(ceilDiv(total, count), align);
        runEach(pool, int(count), [&body, step, total, pieces](int i) {
            const int64_t run = int64_t(i % pieces) * kGemvPiecesEach + i / pieces;
            body(int(std::min<int64_t>(run * step, total)), int(std::min<int64_t>((run + 1) * step, total)));
        });
        return;
    }
    runRange(total, pool, set, set ? roundUp(ceilDiv(total, taskCount), align) : 0,
             pool ? roundUp(ceilDiv(total, pieces), align) : 0, body);
}

// Strip kernel over the columns, pieces a multiple of `lanes` columns; the
// pool step aims at `work` multiply-adds per unit.
void runStrip(kernels::RangeKernel kernel, int64_t lanes, int64_t work, const Operands& op,
              const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const int total = int(op.N);
    const int64_t mk = int64_t(op.M) * int64_t(op.K);
    int64_t taskPiece = 0, poolStep = 0;
    if (set) taskPiece = roundUp(ceilDiv(total, taskCount), lanes);
    if (pool && mk > 0) poolStep = roundUp(ceilDiv(work, mk), lanes);
    runRange(total, pool, set, taskPiece, poolStep, BoundKernel{kernel, op});
}

// --- Cache-blocked products (AVX-512, FMA) ---

// Products below this many multiply-adds (about 25 us on one AVX-512 core)
// cost less than waking the pool: on the bench, 128^3 on eight threads took
// 2.8 times as long as on one. The FMA member, at half the width, shares
// from half of it: there 128^3 and the 197 x 197 x 64 scores of a vision
// transformer ran 2.4 to 3 times as fast on eight threads as on one.
constexpr int64_t kShareThreshold = int64_t(1) << 22;
constexpr int64_t kFmaShareThreshold = int64_t(1) << 21;

// Blocks sized from the caches: a B micro-panel (kc x nr) fills two thirds
// of L1 (a third with thirdOfL1), an A block (mc x kc) half of L2, a B panel
// (kc x nc) about L2. K blocks are of near-equal depth, or of depthStep when
// that is given.
int depthBlock(int nr, unsigned K, int depthStep, bool thirdOfL1 = false) {
    if (depthStep > 0) return depthStep;
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const int64_t l1 = cpu.l1dCacheSize > 0 ? cpu.l1dCacheSize : 32768;
    const int64_t kcMax =
        std::max<int64_t>(64, std::min<int64_t>(512, l1 * (thirdOfL1 ? 1 : 2) / 3 / (nr * 4)));
    const int64_t depth = std::max<int64_t>(K, 1);
    return int(ceilDiv(depth, ceilDiv(depth, kcMax)));
}

GemmBlocking cacheBlocking(int mr, int nr, unsigned M, unsigned N, unsigned K, int depthStep) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const int64_t l2 = cpu.l2CacheSize > 0 ? cpu.l2CacheSize : 262144;
    const int64_t kc = depthBlock(nr, K, depthStep);
    const int64_t mc = std::max<int64_t>(mr, std::min<int64_t>(l2 / 2 / (kc * 4), 1024) / mr * mr);
    const int64_t nc = std::max<int64_t>(nr, std::min<int64_t>(l2 / (kc * 4), 4096) / nr * nr);
    return {int(std::min<int64_t>(mc, roundUp(M, mr))), int(kc), int(std::min<int64_t>(nc, roundUp(N, nr)))};
}

// Rectangles of C that the pieces of a product own: unitRows x unitCols
// units of rows x cols elements (multiples of the register tile).
struct RegionGrid {
    int rows, cols, unitRows, unitCols;
};

// The split of M x N into about `pieces` rectangles of whole register tiles
// with the least work in the largest one, and then the least packing (the
// shortest rectangle sides).
RegionGrid regionGrid(unsigned M, unsigned N, int mr, int nr, int pieces) {
    const int64_t mt = ceilDiv(M, mr), nt = ceilDiv(N, nr);
    pieces = int(std::max<int64_t>(1, std::min<int64_t>(pieces, mt * nt)));
    RegionGrid best{int(mt * mr), int(nt * nr), 1, 1};
    int64_t bestArea = -1, bestSides = 0;
    for (int sm = 1; sm <= pieces && sm <= mt; ++sm) {
        const int64_t sn = std::min<int64_t>(ceilDiv(pieces, sm), nt);
        const int64_t rows = ceilDiv(mt, sm) * mr, cols = ceilDiv(nt, sn) * nr;
        const int64_t area = rows * cols, sides = rows + cols;
        if (bestArea < 0 || area < bestArea || (area == bestArea && sides < bestSides)) {
            bestArea = area;
            bestSides = sides;
            best = {int(rows), int(cols), int(ceilDiv(M, rows)), int(ceilDiv(N, cols))};
        }
    }
    return best;
}

// Scratch of the packed blocks, one per thread, grown on demand: a product
// allocates nothing once its threads have run one of its size.
struct PackScratch;
float* threadScratch(size_t floats) {
    return core::simd::grown_thread_buffer<PackScratch>(floats, SimdBlasModule::alignAlloc);
}

using RegionKernel = void (*)(bool, bool, const float*, const float*, float*, unsigned, unsigned, unsigned,
                              int, int, int, int, const GemmBlocking&, const kernels::PrePacked&, float*);

// What the blocking and the shared packing need of one kernel family.
struct BlockedFamily {
    RegionKernel region;
    size_t (*workFloats)(const GemmBlocking&);
    int mr, nr;
    int depthStep;  // 0: from the cache sizes
    int rowAlign, colAlign;  // row0 of packRows and col0 of packCols are multiples of these
    size_t (*packedAFloats)(unsigned M, unsigned K);
    size_t (*packedBFloats)(unsigned N, unsigned K);
    void (*packRows)(bool transA, const float* A, unsigned M, unsigned K, int kc, int row0, int row1, float* dst);
    void (*packCols)(bool transB, const float* B, unsigned N, unsigned K, int kc, int col0, int col1, float* dst);
    // Products with an operand packed beforehand are shared in small pieces
    // (measured on the FMA member only).
    bool finePieces;
    int64_t shareThreshold;  // multiply-adds from which a product is shared
    // Regions of at most this many columns read an unpacked A as stored (0: none).
    int directACols;
};

const BlockedFamily kAvx512Blocked{kernels::avx512_gemm_region, kernels::avx512_work_floats,
                                   kernels::kAvx512TileRows,    kernels::kAvx512TileCols,
                                   0,                           kernels::kAvx512TileRows,
                                   kernels::kAvx512TileCols,    kernels::avx512_packed_a_floats,
                                   kernels::avx512_packed_b_floats, kernels::avx512_pack_a_rows,
                                   kernels::avx512_pack_b_cols,    false,
                                   kShareThreshold,                0};

const BlockedFamily kFmaBlocked{kernels::fma_gemm_region,      kernels::fma_work_floats,
                                kernels::kFmaTileRows,        kernels::kFmaTileCols,
                                0,                            kernels::kFmaTileRows,
                                kernels::kFmaTileCols,        kernels::fma_packed_a_floats,
                                kernels::fma_packed_b_floats, kernels::fma_pack_a_rows,
                                kernels::fma_pack_b_cols,     true,
                                kFmaShareThreshold,           kernels::kFmaDirectACols};

struct RegionBody {
    RegionKernel kernel;
    size_t workFloats;
    bool transA, transB;
    Operands op;
    RegionGrid grid;
    GemmBlocking blocking;
    kernels::PrePacked pre;
    void operator()(int first, int last) const {
        float* work = threadScratch(workFloats);
        for (int u = first; u < last; ++u) {
            const int row0 = (u / grid.unitCols) * grid.rows, col0 = (u % grid.unitCols) * grid.cols;
            kernel(transA, transB, op.A, op.B, op.C, op.M, op.N, op.K, row0,
                   int(std::min<int64_t>(int64_t(row0) + grid.rows, op.M)), col0,
                   int(std::min<int64_t>(int64_t(col0) + grid.cols, op.N)), blocking, pre, work);
        }
    }
};

// Products from this many multiply-adds on are shared as pieces of equal
// work, three per thread, that the threads take as they become free; an
// operand that several pieces read is packed once for all of them first.
constexpr int64_t kSharedPackThreshold = int64_t(1) << 25;
constexpr int kPiecesPerThread = 3;
constexpr int64_t kPieceWork = int64_t(1) << 21;
constexpr int kFinePiecesPerThread = 8;
constexpr int64_t kFinePieceWork = int64_t(1) << 19;
constexpr int64_t kFineShareThreshold = int64_t(1) << 23;
constexpr int64_t kFineRunColumns = 4;
constexpr int64_t kFinePackedBRunColumns = 2;
constexpr unsigned kColumnSplitRows = 1024;
constexpr size_t kPackHereFloats = size_t(1) << 17;
constexpr int64_t kDirectAFloats = int64_t(1) << 20;

// The calling thread's buffer of operands packed whole for one product. A
// thread that runs another product while it waits takes a buffer of its own.
class SharedPackBuffer {
public:
    explicit SharedPackBuffer(size_t floats) {
        if (!inUse() && capacity() >= floats) {
            data_ = buffer().get();
        } else if (!inUse()) {
            buffer().reset();
            capacity() = 0;
            buffer() = SimdBlasModule::alignAlloc(floats);
            capacity() = floats;
            data_ = buffer().get();
        } else {
            own_ = SimdBlasModule::alignAlloc(floats);
            data_ = own_.get();
            return;
        }
        inUse() = true;
        mine_ = true;
    }
    ~SharedPackBuffer() {
        if (mine_) inUse() = false;
    }
    SharedPackBuffer(const SharedPackBuffer&) = delete;
    SharedPackBuffer& operator=(const SharedPackBuffer&) = delete;
    float* data() const { return data_; }

private:
    static std::shared_ptr<float>& buffer() {
        thread_local std::shared_ptr<float> b;
        return b;
    }
    static size_t& capacity() {
        thread_local size_t c = 0;
        return c;
    }
    static bool& inUse() {
        thread_local bool u = false;
        return u;
    }
    std::shared_ptr<float> own_;
    float* data_ = nullptr;
    bool mine_ = false;
};

// Tiles of C in one order, cut into near-equal runs: a run is the end of one
// tile line, whole lines and the start of another, so every piece has the
// same work and only the lines where two runs meet are packed twice.
struct TileRuns {
    int64_t rowTiles, colTiles;
    bool byColumns;  // tile columns follow each other; else tile rows
    int pieces;
    int64_t start(int piece) const { return rowTiles * colTiles * piece / pieces; }
    // Tiles of the other axis in one line.
    int64_t lineLength() const { return byColumns ? rowTiles : colTiles; }
};

struct RunBody {
    RegionKernel kernel;
    size_t workFloats;
    bool transA, transB;
    Operands op;
    TileRuns runs;
    int mr, nr;
    GemmBlocking blocking;
    kernels::PrePacked pre;

    // Tiles [a, b) of one line, or whole lines [line0, line1).
    void region(float* work, int64_t line0, int64_t line1, int64_t a, int64_t b) const {
        int64_t r0, r1, c0, c1;
        if (runs.byColumns) {
            c0 = line0 * nr, c1 = line1 * nr, r0 = a * mr, r1 = b * mr;
        } else {
            r0 = line0 * mr, r1 = line1 * mr, c0 = a * nr, c1 = b * nr;
        }
        kernel(transA, transB, op.A, op.B, op.C, op.M, op.N, op.K, int(std::min<int64_t>(r0, op.M)),
               int(std::min<int64_t>(r1, op.M)), int(std::min<int64_t>(c0, op.N)),
               int(std::min<int64_t>(c1, op.N)), blocking, pre, work);
    }
    void operator()(int piece) const {
        const int64_t first = runs.start(piece), last = runs.start(piece + 1);
        if (first >= last) return;
        float* work = threadScratch(workFloats);
        const int64_t len = runs.lineLength();
        int64_t line = first / len, at = first % len;
        const int64_t endLine = last / len, endAt = last % len;
        if (line == endLine) return region(work, line, line + 1, at, endAt);
        if (at > 0) region(work, line, line + 1, at, len), ++line;
        if (line < endLine) region(work, line, endLine, 0, len);
        if (endAt > 0) region(work, endLine, endLine + 1, 0, endAt);
    }
};

void runShared(const BlockedFamily& f, bool transA, bool transB, const Operands& op, const PoolPtr& pool,
               int threads, kernels::PrePacked pre) {
    const int64_t work = int64_t(op.M) * op.N * std::max(op.K, 1u);
    const int64_t columnTiles = ceilDiv(op.N, f.nr), rowTiles = ceilDiv(op.M, f.mr);
    // Runs along the columns when few rows (convolutions, the linear layers of
    // a transformer) or a tile column for every thread: all pieces read op(A),
    // each its own columns of op(B). Otherwise runs along the rows. A narrow
    // op(B) with more rows than columns and an A not packed beforehand runs
    // along the rows too where runs of columns would be shorter than a tile
    // column each: every such piece streams a part of op(A) for its 16
    // columns alone, after A was packed whole while the workers waited (8
    // threads, min us: B packed beforehand 784 x 192 x 768 537 -> 410,
    // 512 x 49 x 4608 1075 -> 547, 3136 x 192 x 96 294 -> 207; neither packed
    // 256 x 196 x 2304 706 -> 658; A packed beforehand lost 16-38%).
    const bool narrowB = f.finePieces && !pre.A && op.N < op.M &&
                         columnTiles < int64_t(threads) * kPiecesPerThread &&
                         rowTiles >= int64_t(threads) * kPiecesPerThread;
    const bool byColumns = !narrowB && (op.M <= kColumnSplitRows || columnTiles >= threads);
    const int64_t lines = byColumns ? columnTiles : rowTiles;
    // A whole number of pieces per thread, so that each round keeps every
    // thread busy, and more than one, so that a thread that starts late
    // leaves its later pieces to the others.
    const auto piecesOf = [&](int64_t perThread, int64_t pieceWork) {
        return int(std::max<int64_t>(1, std::min({int64_t(threads) * perThread,
                                                  std::max<int64_t>(work / pieceWork, threads),
                                                  rowTiles * columnTiles})));
    };
    // Smaller pieces where each still spans a line or more: threads that
    // start late or run slow leave less work behind. Shorter pieces stream
    // the operand along the runs again for each part of a line they hold,
    // which lost even where the operand across the runs was packed beforehand
    // (the narrow linear layers of a transformer).
    const int finePieces = piecesOf(kFinePiecesPerThread, kFinePieceWork);
    const bool fine = f.finePieces && finePieces <= lines;
    int pieces = fine ? finePieces : piecesOf(kPiecesPerThread, kPieceWork);
    // Fewer lines than those pieces, but more than the large ones: a line
    // each, in a whole number of rounds of the threads. (B read from memory
    // at 8 threads, 50 x 768 x 3072 and 768 x 768 took 5-15% less than in
    // 24 and 14 pieces.)
    const int64_t wholeLines = lines / threads * threads;
    if (f.finePieces && !fine && wholeLines > pieces) pieces = int(wholeLines);
    // The AVX-512 member's runs of columns over a B packed beforehand: one
    // run a thread, so that each streams its columns' B from memory once,
    // where three pieces a thread read the B of the columns they share again
    // (8 threads, B from memory, us: 50 x 768 x 3072 324 -> 225-289,
    // 50 x 2304 x 768 170 -> 132-147, 197 x 768 x 768 200 -> 180).
    if (!f.finePieces && pre.B && byColumns)
        pieces = int(std::min<int64_t>(threads, rowTiles * columnTiles));
    const TileRuns runs{rowTiles, columnTiles, byColumns, pieces};
    const int kc = depthBlock(f.nr, op.K, f.depthStep);
    // An operand that more than one piece reads is packed once: the one along
    // the runs always, the other when the pieces are fewer than the lines.
    const bool shareAlong = pieces > 1, shareAcross = pieces > lines;
    // With B packed beforehand, pieces of a few columns each read an A of up
    // to 4 MiB as stored rather than wait for it to be packed (8 threads, B
    // from memory: 50 x 768 x 768 183 -> 119-136 us, 50 x 768 x 3072 557-655
    // -> 468-509; every piece reads all of A either way, and packing an A of
    // 197 x 3072 took 85 us of 1150 on the pool).
    const bool directA = f.directACols > 0 && runs.byColumns && pre.B && !transA &&
                         ceilDiv(lines, pieces) * f.nr <= f.directACols &&
                         int64_t(op.M) * op.K <= kDirectAFloats;
    // The AVX-512 member's runs of columns over a B packed beforehand that
    // span less than two tile columns: each region of a piece is then one
    // column panel, which reads each block of A once, so the regions read A
    // as stored rather than wait for it to be packed (8 threads, ViT-B/16's
    // 197 x 768 x 3072 MLP products, B from memory, 660-713 -> 550-573 us).
    const bool panelA = !f.finePieces && runs.byColumns && pre.B && !transA &&
                        ceilDiv(rowTiles * columnTiles, pieces) < 2 * runs.lineLength();
    const bool packA = !directA && !panelA && !pre.A && op.K > 0 && (runs.byColumns ? shareAlong : shareAcross);
    const bool packB = !pre.B && op.K > 0 && (runs.byColumns ? shareAcross : shareAlong);
    const size_t aFloats = packA ? f.packedAFloats(op.M, op.K) : 0;
    const size_t bFloats = packB ? (f.packedBFloats(op.N, op.K) + 15) & ~size_t(15) : 0;
    SharedPackBuffer buffer(std::max<size_t>(aFloats + bFloats, 1));
    if (packA || packB) {
        float* packedB = buffer.data();
        float* packedA = buffer.data() + bFloats;
        // A small operand costs the FMA member less to pack here than a round
        // of the pool. The AVX-512 member's workers would wait for it: packed
        // on the pool, 8 threads, in the network, per-group sums of per-layer
        // medians of 10 rounds in turn, us: ViT-B/32's output projections
        // (A of 50 x 768) 1091 -> 902, QKV 2289 -> 2082, MLP up products
        // 3034 -> 2892; ConvNeXt-T's MatMuls 9499 -> 9003 (capped at AVX2,
        // ViT-B/32's took 3-4% more).
        const bool here = f.finePieces && aFloats + bFloats <= kPackHereFloats;
        // Runs of whole tiles, about two per thread for each packed operand.
        const int64_t aGroups = ceilDiv(op.M, f.rowAlign), bGroups = ceilDiv(op.N, f.colAlign);
        const int64_t aStep = ceilDiv(aGroups, 2 * threads), bStep = ceilDiv(bGroups, 2 * threads);
        const int aRuns = packA ? int(ceilDiv(aGroups, aStep)) : 0;
        const int64_t bColumnRuns = packB ? ceilDiv(bGroups, bStep) : 0;
        // Few column runs of B as stored (a narrow op(B)): each is cut into
        // runs of whole K blocks too, which lie a K block of padded columns
        // apart in the packed layout.
        const int64_t kBlocks = ceilDiv(op.K, kc);
        const int64_t kChunks =
            !transB && bColumnRuns > 0 && bColumnRuns < 2 * threads
                ? std::min<int64_t>(kBlocks, ceilDiv(2 * threads, bColumnRuns))
                : 1;
        const int64_t kStep = ceilDiv(kBlocks, kChunks) * kc;
        const int64_t kRuns = ceilDiv(op.K, kStep);
        const int bRuns = int(bColumnRuns * kRuns);
        const auto packRun = [&](int i) {
            if (i < aRuns) {
                const int64_t r0 = i * aStep * f.rowAlign, r1 = std::min<int64_t>(r0 + aStep * f.rowAlign, op.M);
                f.packRows(transA, op.A, op.M, op.K, kc, int(r0), int(r1), packedA);
            } else {
                const int64_t run = (i - aRuns) / kRuns, k0 = ((i - aRuns) % kRuns) * kStep;
                const int64_t c0 = run * bStep * f.colAlign;
                const int64_t c1 = std::min<int64_t>(c0 + bStep * f.colAlign, op.N);
                const unsigned depth = unsigned(std::min<int64_t>(kStep, op.K - k0));
                f.packCols(transB, op.B + size_t(k0) * op.N, op.N, depth, kc, int(c0), int(c1),
                           packedB + size_t(k0) * size_t(roundUp(op.N, f.colAlign)));
            }
        };
        if (here) {
            for (int i = 0; i < aRuns + bRuns; ++i) packRun(i);
        } else {
            runEach(pool, aRuns + bRuns, packRun);
        }
        if (packA) pre.A = packedA;
        if (packB) pre.B = packedB;
    }
    // The largest region of one piece: whole lines and one line more.
    const int64_t perPiece = ceilDiv(rowTiles * columnTiles, pieces);
    const int64_t spanLines = std::min(lines, ceilDiv(perPiece, runs.lineLength()) + 1);
    const unsigned regionRows =
        unsigned(std::min<int64_t>(op.M, runs.byColumns ? rowTiles * f.mr : spanLines * f.mr));
    const unsigned regionCols =
        unsigned(std::min<int64_t>(op.N, runs.byColumns ? spanLines * f.nr : columnTiles * f.nr));
    GemmBlocking blocking = cacheBlocking(f.mr, f.nr, regionRows, regionCols, op.K, f.depthStep);
    blocking.kc = kc;
    const RunBody body{f.region, f.workFloats(blocking), transA, transB, op, runs, f.mr, f.nr, blocking, pre};
    runEach(pool, pieces, body);
}

// One product on the blocked kernel: its rectangles go to the caller's task
// set, the pool or this thread. Operands packed whole (`pre`) use the K
// blocks of depthBlock.
void runRegions(const BlockedFamily& f, bool transA, bool transB, const Operands& op, const PoolPtr& pool,
                const SetPtr& set, int taskCount, const kernels::PrePacked& pre = {}) {
    if (op.M == 0 || op.N == 0) return;
    const int64_t work = int64_t(op.M) * op.N * std::max(op.K, 1u);
    const bool small = work < f.shareThreshold;
    int pieces = 1;
    if (set)
        pieces = small ? 1 : taskCount;
    else if (pool && !small)
        pieces = std::max(1, std::min(pool->getThreadNum(), std::max(1, pool->getPhysicalCoreNum())));
    // Smaller products of at least four tile columns a thread are shared too:
    // their pieces are runs of columns that read one copy of A, where a fixed
    // grid of rectangles packs A in every one and balances no late thread
    // (those of fewer columns read A as stored). With B packed beforehand,
    // two tile columns a thread suffice: a grid that cuts the rows as well
    // streams each column's B once per rectangle of it (8 threads, B from
    // memory: 64 x 256 x 1024 148-156 -> 62-86 us).
    const int64_t runColumns = pre.B ? kFinePackedBRunColumns : kFineRunColumns;
    const bool fineColumns = f.finePieces && ceilDiv(op.N, f.nr) >= runColumns * pieces;
    // So are the AVX-512 member's of a tile column a thread with B packed
    // beforehand: the grid's rectangles were one more than the threads
    // (50 x 768 x 768: 9 on 8 threads, in 5 runs of one or two; 8 threads,
    // B from memory, 120 -> 71-83 us).
    const bool packedBColumns = !f.finePieces && pre.B && ceilDiv(op.N, f.nr) >= pieces;
    if (!set && pieces > 1 &&
        (work >= kSharedPackThreshold || ((fineColumns || packedBColumns) && work >= kFineShareThreshold)))
        return runShared(f, transA, transB, op, pool, pieces, pre);
    // On the pool, with B packed beforehand (no rectangle packs it), the grid
    // has twice as many rectangles, two to each thread's run (measured on the
    // FMA member only).
    const int rectangles = f.finePieces && !set && pre.B && pieces > 1 ? 2 * pieces : pieces;
    // The grid and blocks of the last product of this thread, kept: a
    // recurrence repeats one small product at every step.
    struct Plan {
        RegionKernel region = nullptr;
        int depthStep = 0;
        unsigned M = 0, N = 0, K = 0;
        int rectangles = 0;
        RegionGrid grid{};
        GemmBlocking blocking{};
        size_t workFloats = 0;
    };
    thread_local Plan last;
    if (last.region != f.region || last.depthStep != f.depthStep || last.M != op.M || last.N != op.N ||
        last.K != op.K || last.rectangles != rectangles) {
        const RegionGrid grid = regionGrid(op.M, op.N, f.mr, f.nr, rectangles);
        const unsigned regionRows = unsigned(std::min<int64_t>(grid.rows, op.M));
        const unsigned regionCols = unsigned(std::min<int64_t>(grid.cols, op.N));
        const GemmBlocking blocking = cacheBlocking(f.mr, f.nr, regionRows, regionCols, op.K, f.depthStep);
        last = {f.region, f.depthStep, op.M, op.N, op.K, rectangles, grid, blocking, f.workFloats(blocking)};
    }
    const RegionGrid grid = last.grid;
    const GemmBlocking blocking = last.blocking;
    const int total = grid.unitRows * grid.unitCols;
    const RegionBody body{f.region, last.workFloats, transA, transB, op, grid, blocking, pre};
    int64_t taskPiece = 0, poolStep = 0;
    if (set) taskPiece = ceilDiv(total, pieces);
    if (pool && pieces > 1) poolStep = avx512TileStep(total, pool->getThreadNum(), pool->getPhysicalCoreNum());
    runRange(total, pieces > 1 ? pool : nullptr, set, taskPiece, poolStep, body);
}

void avx512Blocked(bool transA, bool transB, const Operands& op, const PoolPtr& pool,
                   const SetPtr& set, int taskCount, const kernels::PrePacked& pre = {}) {
    runRegions(kAvx512Blocked, transA, transB, op, pool, set, taskCount, pre);
}

void fmaBlocked(bool transA, bool transB, const Operands& op, const PoolPtr& pool, const SetPtr& set,
                int taskCount, const kernels::PrePacked& pre = {}) {
    runRegions(kFmaBlocked, transA, transB, op, pool, set, taskCount, pre);
}

// y = x^T * matrix in 16-column blocks (the one-row product with B as stored).
void avx512GemvT(unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
                 const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const int total = int((cols + 15) / 16);
    if (total == 0) return;
    struct Body {
        unsigned rows, cols;
        const float* matrix;
        const float* x;
        float* y;
        void operator()(int first, int last) const {
            kernels::avx512_gemv_t(rows, cols, matrix, x, y, first, last);
        }
    };
    runRange(total, pool, set, set ? ceilDiv(total, taskCount) : 0,
             pool ? ceilDiv(total, pool->getThreadNum()) : 0, Body{rows, cols, matrix, x, y});
}

}  // namespace

int avx512TileStep(int tiles, int threads, int physicalCores) {
    const int parallel = std::max(1, std::min(threads, physicalCores));
    return int(ceilDiv(tiles, parallel));
}

void avx512_gemm_notrans(const float* A, const float* B, float* C, unsigned M, unsigned N,
                         unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return avx512GemvT(K, N, B, A, C, pool, taskSet, taskCount);
    avx512Blocked(false, false, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void avx512_gemm_nt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                    PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return runGemvN(kernels::avx512_gemv_n, N, K, B, A, C, pool, taskSet, taskCount);
    avx512Blocked(false, true, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void avx512_gemm_tn(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                    PoolPtr pool, SetPtr taskSet, int taskCount) {
    avx512Blocked(true, false, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void avx512_gemm_tt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                    PoolPtr pool, SetPtr taskSet, int taskCount) {
    avx512Blocked(true, true, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

// --- AVX2 with FMA ---

void fma_gemm_notrans(const float* A, const float* B, float* C, unsigned M, unsigned N,
                      unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    const Operands op{A, B, C, M, N, K};
    if (M >= 4 && K >= 8)
        return fmaBlocked(false, false, op, pool, taskSet, taskCount);
    if (N >= 4) return runStrip(kernels::fma_strip, 8, 131072, op, pool, taskSet, taskCount);
    kernels::fma_narrow(A, B, C, M, N, K);
}

void fma_gemm_nt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return runGemvN(kernels::fma_gemv_n, N, K, B, A, C, pool, taskSet, taskCount);
    if (M <= 4) return fma_gemm_nt_small_m(A, B, C, M, N, K, pool, taskSet, taskCount);
    fmaBlocked(false, true, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void fma_gemm_tn(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 PoolPtr pool, SetPtr taskSet, int taskCount) {
    fmaBlocked(true, false, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void fma_gemm_tt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 PoolPtr pool, SetPtr taskSet, int taskCount) {
    fmaBlocked(true, true, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void fma_gemm_nt_small_m(const float* A, const float* B, float* C, unsigned M, unsigned N,
                         unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    const int total = int((N + 15) / 16);
    if (total == 0) return;
    runRange(total, pool, taskSet, taskSet ? ceilDiv(total, taskCount) : 0,
             pool ? ceilDiv(total, pool->getThreadNum()) : 0,
             BoundKernel{kernels::fma_small_m, {A, B, C, M, N, K}});
}

// --- SSE2 ---

void sse2_gemm_notrans(const float* A, const float* B, float* C, unsigned M, unsigned N,
                       unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    const Operands op{A, B, C, M, N, K};
    if (M >= 4 && K >= 8)
        return runBuffered(kernels::sse2_buffered_body(false, false), 32, 32, op, pool, taskSet,
                           taskCount);
    if (N >= 4) return runStrip(kernels::sse2_strip, 4, 65536, op, pool, taskSet, taskCount);
    kernels::sse2_narrow(A, B, C, M, N, K);
}

void sse2_gemm_nt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                  PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return runGemvN(kernels::sse2_gemv_n, N, K, B, A, C, pool, taskSet, taskCount);
    runBuffered(kernels::sse2_buffered_body(false, true), 32, 32, {A, B, C, M, N, K}, pool,
                taskSet, taskCount);
}

void sse2_gemm_tn(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                  PoolPtr pool, SetPtr taskSet, int taskCount) {
    runBuffered(kernels::sse2_buffered_body(true, false), 32, 32, {A, B, C, M, N, K}, pool,
                taskSet, taskCount);
}

void sse2_gemm_tt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                  PoolPtr pool, SetPtr taskSet, int taskCount) {
    runBuffered(kernels::sse2_buffered_body(true, true), 32, 32, {A, B, C, M, N, K}, pool, taskSet,
                taskCount);
}


// --- Constant operands packed once ---

namespace {

// Whether the family's driver sends the product of this (reduced) form and
// shape to its blocked kernel; the other routes read the operands as stored.
// The AVX-512 one-row product with B as stored is the blocked kernel's chain
// too, so that route takes the panels as well.
bool takesBlockedRoute(GemmFamily family, bool transA, bool transB, unsigned M, unsigned K) {
    switch (family) {
    case GemmFamily::Avx512:
        return !(M == 1 && !transA && transB);
    case GemmFamily::Fma:
        if (transA) return true;
        return transB ? M > 4 : (M >= 4 && K >= 8);
    case GemmFamily::Sse2:
        break;
    }
    return false;
}

GemmDriver familyDriver(GemmFamily family, bool transA, bool transB) {
    static const GemmDriver drivers[3][4] = {
        {avx512_gemm_notrans, avx512_gemm_nt, avx512_gemm_tn, avx512_gemm_tt},
        {fma_gemm_notrans, fma_gemm_nt, fma_gemm_tn, fma_gemm_tt},
        {sse2_gemm_notrans, sse2_gemm_nt, sse2_gemm_tn, sse2_gemm_tt}};
    return drivers[int(family)][(transA ? 2 : 0) + (transB ? 1 : 0)];
}

// A block of a packed operand: made in a lasting scope (a layer's constant
// operand packed once the graph is built), on the huge-page arena's 2 MiB
// pages as the convolution kernels' weights; otherwise an aligned block.
std::shared_ptr<float> operandBlock(size_t count) {
    if (!core::simd::LastingBlocks::active()) return SimdBlasModule::alignAlloc(count);
    std::shared_ptr<float> out;
    core::simd::alloc_mem_block<float>(out, count);
    return out;
}

std::shared_ptr<float> copyOf(const float* src, size_t count) {
    std::shared_ptr<float> out = operandBlock(std::max<size_t>(count, 1));
    std::copy(src, src + count, out.get());
    return out;
}

// Whether a route other than the blocked kernel can reach this operand
// (see takesBlockedRoute and the module's reference case).
bool keepsPlain(GemmFamily family, bool isA, bool trans, unsigned outer, unsigned depth) {
    if (family == GemmFamily::Avx512)
        return isA ? (outer == 1 || depth < 4) : (isReferenceProduct(outer, depth) || (trans && outer > 1 && depth > 1));
    if (family == GemmFamily::Fma)
        return isA ? (outer <= 4 || depth < 8) : true;
    return true;
}

// An operand's record with no panels and no stored copy yet.
std::shared_ptr<PackedGemmOperand> emptyOperand(GemmFamily family, bool isA, bool trans, unsigned outer,
                                                unsigned depth) {
    auto out = std::make_shared<PackedGemmOperand>();
    out->family = family;
    out->isA = isA;
    out->trans = trans;
    out->outer = outer;
    out->depth = depth;
    out->depthStep = 0;
    out->floats = 0;
    return out;
}

// A B packed on the FMA member for products of more rows than this takes K
// blocks of a micro-panel a third of L1: the next micro-panel, fetched into
// L1 over the row tiles, then fits beside it and the A panel's stream, where
// at two thirds the two came to all of L1 (1 thread, B from memory, us:
// 197 x 3072 x 768 6606 -> 6573, 197 x 768 x 3072 6645 -> 6568; in
// ViT-B/16 on 8 threads its 197 x 768 x 3072 products 1141-1153 -> 1041-1050).
// So do products of 50 rows on 8 threads, B from memory (us: 50 x 3072 x 768
// 593 -> 515, 50 x 768 x 3072 561 -> 493, 50 x 2304 x 768 480 -> 419; on
// 1 thread with B in cache they lost 0.2-0.3%).
constexpr unsigned kThirdOfL1Rows = 32;

// keepPlain false: only the panels, for products whose every route reads them.
// rows: of the products a B is packed for (0: any).
std::shared_ptr<const PackedGemmOperand> pack(GemmFamily family, bool isA, bool trans, unsigned outer,
                                              unsigned depth, const float* src, bool keepPlain = true,
                                              unsigned rows = 0) {
    auto out = emptyOperand(family, isA, trans, outer, depth);
    const size_t count = size_t(outer) * depth;
    if (family == GemmFamily::Avx512 || family == GemmFamily::Fma) {
        const BlockedFamily& f = family == GemmFamily::Avx512 ? kAvx512Blocked : kFmaBlocked;
        out->depthStep = depthBlock(f.nr, depth, 0, family == GemmFamily::Fma && !isA && rows > kThirdOfL1Rows);
        out->floats = isA ? f.packedAFloats(outer, depth) : f.packedBFloats(outer, depth);
        out->panels = operandBlock(std::max<size_t>(out->floats, 1));
        if (isA)
            f.packRows(trans, src, outer, depth, out->depthStep, 0, int(outer), out->panels.get());
        else
            f.packCols(trans, src, outer, depth, out->depthStep, 0, int(outer), out->panels.get());
    }
    if (keepPlain && keepsPlain(family, isA, trans, outer, depth)) out->plain = copyOf(src, count);
    return out;
}

// A B's panels (AVX-512 or FMA) back as B was stored (N x K when transposed).
void unpackPanelsOfB(const PackedGemmOperand& packed, float* dst) {
    const size_t K = packed.depth, N = packed.outer;
    // op(B)[k][j] goes back to B[k][j], or to B[j][k] when B was stored transposed.
    const auto put = [&](size_t k, size_t j, float v) { dst[packed.trans ? j * K + k : k * N + j] = v; };
    const float* panels = packed.panels.get();
    // K blocks of depthStep; in each, panels of depth x (the tile's columns).
    const size_t cols = packed.family == GemmFamily::Avx512 ? kernels::kAvx512TileCols : kernels::kFmaTileCols;
    const size_t paddedN = (N + cols - 1) / cols * cols;
    for (size_t pc = 0; pc < K; pc += size_t(packed.depthStep)) {
        const size_t depth = std::min(size_t(packed.depthStep), K - pc);
        const float* block = panels + pc * paddedN;
        for (size_t j = 0; j < N; ++j)
            for (size_t k = 0; k < depth; ++k) put(pc + k, j, block[(j / cols) * cols * depth + k * cols + j % cols]);
    }
}

// A B packed in the one-row product's row groups back as stored (N x K).
void unpackRowGroups(const PackedGemmOperand& packed, float* dst) {
    if (packed.family == GemmFamily::Avx512)
        kernels::avx512_unpack_gemv_groups(packed.outer, packed.depth, packed.rowGroups.get(), dst);
    else
        kernels::fma_unpack_gemv_groups(packed.outer, packed.depth, packed.rowGroups.get(), dst);
}

GemmFamily processorFamily() {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 ? GemmFamily::Avx512 : cpu.fma ? GemmFamily::Fma : GemmFamily::Sse2;
}

// The product by a B given back as stored for it. Queued pieces would
// outlive the copy, so a task set's product runs here.
void runOnStoredB(const std::vector<float>& stored, GemmFamily family, bool transA, bool transB,
                  const Operands& op, const PoolPtr& pool, const SetPtr& set, int taskCount) {
    familyDriver(family, transA, transB)(op.A, stored.data(), op.C, op.M, op.N, op.K, set ? nullptr : pool,
                                         nullptr, set ? 0 : taskCount);
}

void runPacked(const PackedGemmOperand& packed, bool transA, bool transB, const Operands& op,
               const PoolPtr& pool, const SetPtr& set, int taskCount) {
    if (op.M == 1 || op.K == 1) transA = false;
    if (op.N == 1 || op.K == 1) transB = false;
    if (packed.rowGroups) {
        if (op.M == 1 && transB)
            return runGemvGroups(packed.family, op.N, op.K, packed.rowGroups.get(), op.A, op.C, pool, set,
                                 taskCount);
        // Rows this layout does not serve: B as stored for this product.
        std::vector<float> stored(size_t(packed.outer) * packed.depth);
        unpackRowGroups(packed, stored.data());
        return runOnStoredB(stored, packed.family, transA, transB, op, pool, set, taskCount);
    }
    if (packed.panels && takesBlockedRoute(packed.family, transA, transB, op.M, op.K)) {
        kernels::PrePacked pre;
        (packed.isA ? pre.A : pre.B) = packed.panels.get();
        // The K blocks the panels were packed in.
        BlockedFamily f = packed.family == GemmFamily::Avx512 ? kAvx512Blocked : kFmaBlocked;
        f.depthStep = packed.depthStep;
        return runRegions(f, transA, transB, op, pool, set, taskCount, pre);
    }
    if (!packed.isA && !packed.plain) {
        // A B of panels alone, on a route that reads B as stored: it is
        // given back for this product (servesGemmRows says where).
        std::vector<float> stored(size_t(packed.outer) * packed.depth);
        unpackPanelsOfB(packed, stored.data());
        return runOnStoredB(stored, packed.family, transA, transB, op, pool, set, taskCount);
    }
    familyDriver(packed.family, transA, transB)(op.A, op.B, op.C, op.M, op.N, op.K, pool, set, taskCount);
}

}  // namespace

std::shared_ptr<const PackedGemmOperand> packGemmA(GemmFamily family, bool transA, unsigned M, unsigned K,
                                                   const float* A) {
    return pack(family, true, transA, M, K, A);
}

std::shared_ptr<const PackedGemmOperand> packGemmB(GemmFamily family, bool transB, unsigned K, unsigned N,
                                                   const float* B) {
    return pack(family, false, transB, N, K, B);
}

std::shared_ptr<const PackedGemmOperand> packGemmA(bool transA, unsigned M, unsigned K, const float* A) {
    return packGemmA(processorFamily(), transA, M, K, A);
}

std::shared_ptr<const PackedGemmOperand> packGemmB(bool transB, unsigned K, unsigned N, const float* B) {
    return packGemmB(processorFamily(), transB, K, N, B);
}

namespace {
// The blocked route's question for a product by B, transposes of a single
// row or column dropped as runPacked drops them.
bool readsPanelsOfB(GemmFamily family, bool transA, unsigned M, bool transB, unsigned K, unsigned N) {
    if (M == 1 || K == 1) transA = false;
    if (N == 1 || K == 1) transB = false;
    return takesBlockedRoute(family, transA, transB, M, K);
}
}  // namespace

std::shared_ptr<const PackedGemmOperand> packGemmBForRows(bool transA, unsigned M, bool transB, unsigned K,
                                                          unsigned N, const float* B) {
    return packGemmBForRows(processorFamily(), transA, M, transB, K, N, B);
}

std::shared_ptr<const PackedGemmOperand> packGemmBForRows(GemmFamily family, bool transA, unsigned M, bool transB,
                                                          unsigned K, unsigned N, const float* B) {
    // One row by a transposed B on FMA and AVX-512 (outside the module's
    // reference sizes, which read the stored copy): the row groups alone.
    if ((family == GemmFamily::Fma || family == GemmFamily::Avx512) && M == 1 && transB && N > 1 && K > 1 &&
        !isReferenceProduct(N, K)) {
        auto out = emptyOperand(family, false, transB, N, K);
        if (family == GemmFamily::Avx512) {
            out->rowGroups = operandBlock(kernels::avx512_gemv_groups_floats(N, K));
            kernels::avx512_pack_gemv_groups(N, K, B, out->rowGroups.get());
        } else {
            out->rowGroups = operandBlock(kernels::fma_gemv_groups_floats(N, K));
            kernels::fma_pack_gemv_groups(N, K, B, out->rowGroups.get());
        }
        return out;
    }
    // The module's reference sizes read the stored copy, the driver's blocked
    // route the panels: both are kept, as packGemmB keeps them (a few floats).
    if (M == 0 || family == GemmFamily::Sse2 || !keepsPlain(family, false, transB, N, K) ||
        isReferenceProduct(N, K))
        return packGemmB(family, transB, K, N, B);
    // Products of these rows read the panels alone: no stored copy beside them.
    if (readsPanelsOfB(family, transA, M, transB, K, N))
        return pack(family, false, transB, N, K, B, false, M);
    auto out = emptyOperand(family, false, transB, N, K);
    out->plain = copyOf(B, size_t(N) * K);
    return out;
}

bool servesGemmRows(const PackedGemmOperand& B, bool transA, unsigned M) {
    if (B.rowGroups) return M == 1;
    if ((B.panels && B.plain) || (B.family != GemmFamily::Avx512 && B.family != GemmFamily::Fma))
        return true;
    // Panels alone serve the rows whose product reads them, and any rows
    // where no other route reaches B.
    if (B.panels)
        return !keepsPlain(B.family, false, B.trans, B.outer, B.depth) ||
               (M != 0 && readsPanelsOfB(B.family, transA, M, B.trans, B.depth, B.outer));
    return M != 0 && !readsPanelsOfB(B.family, transA, M, B.trans, B.depth, B.outer);
}

bool canUnpackGemmOperand(const PackedGemmOperand& packed) {
    return packed.plain || packed.rowGroups || (!packed.isA && packed.panels &&
                            (packed.family == GemmFamily::Avx512 || packed.family == GemmFamily::Fma));
}

bool unpackGemmOperand(const PackedGemmOperand& packed, float* dst) {
    if (packed.plain) {
        const size_t K = packed.depth, N = packed.outer;
        std::copy(packed.plain.get(), packed.plain.get() + K * N, dst);
        return true;
    }
    if (packed.rowGroups) {
        unpackRowGroups(packed, dst);
        return true;
    }
    if (!canUnpackGemmOperand(packed)) return false;
    unpackPanelsOfB(packed, dst);
    return true;
}

void gemmPackedA(const PackedGemmOperand& A, bool transB, unsigned N, const float* B, float* C, PoolPtr pool,
                 SetPtr taskSet, int taskCount) {
    runPacked(A, A.trans, transB, {A.plain.get(), B, C, A.outer, N, A.depth}, pool, taskSet, taskCount);
}

void gemmPackedB(bool transA, unsigned M, const float* A, const PackedGemmOperand& B, float* C, PoolPtr pool,
                 SetPtr taskSet, int taskCount) {
    runPacked(B, transA, B.trans, {A, B.plain.get(), C, M, B.outer, B.depth}, pool, taskSet, taskCount);
}

// --- NEON: no Arm build yet ---

void neon_gemm_notrans(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                       SetPtr, int) {}
void neon_gemm_nt(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}
void neon_gemm_tn(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}
void neon_gemm_tt(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}
void neon_gemm_N4(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}

}  // namespace blas
}  // namespace tovra
