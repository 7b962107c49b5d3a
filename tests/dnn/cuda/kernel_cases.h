// The kernel-rule cases that make_kernel_cases.py writes with numpy's
// answers, and their results computed on the host through the functions
// that the kernels call.
#pragma once

#include <string>
#include <vector>

#include "dnn/cuda/CudaEltwiseFunctions.h"
#include "dnn/cuda/CudaIndexFunctions.h"
#include "dnn/cuda/CudaResizeFunctions.h"
#include "dnn/cuda/data_movement_reference.h"

namespace tovra_test {

using KernelCase = DataMovementCase;

inline const std::vector<KernelCase>& kernelCases() {
    static const std::vector<KernelCase> cases = loadDataMovementCases(std::string(TOVRA_KERNEL_CASES) + "/cases.txt");
    return cases;
}

// Returns copies in file order, and an empty list for a kind without cases, for instance when the
// file was not read.
inline std::vector<KernelCase> kernelCasesOf(const std::string& kind) {
    std::vector<KernelCase> out;
    for (const KernelCase& c : kernelCases())
        if (c.kind == kind)
            out.push_back(c);
    return out;
}

// Source index of the broadcast kernel for flag code k (x = bit 0 ... w = bit 3).
inline unsigned broadcastSourceIndexOf(int k, unsigned i, const uint4& shape) {
    using tovra::dnn::cuda::broadcastSourceIndex;
    using Index = unsigned (*)(unsigned, const uint4&);
// The flags are template arguments and need a constant k. In code 5 = 4 + 1 the second and fourth
// arguments are true.
#define TOVRA_INDEX(k) broadcastSourceIndex<(k & 8) != 0, (k & 4) != 0, (k & 2) != 0, (k & 1) != 0>
    // The position in the table is the flag code, so the entries must stay in order; k itself has
    // to lie in 0 to 15.
    static const Index table[16] = {TOVRA_INDEX(0),  TOVRA_INDEX(1),  TOVRA_INDEX(2),  TOVRA_INDEX(3),
                                    TOVRA_INDEX(4),  TOVRA_INDEX(5),  TOVRA_INDEX(6),  TOVRA_INDEX(7),
                                    TOVRA_INDEX(8),  TOVRA_INDEX(9),  TOVRA_INDEX(10), TOVRA_INDEX(11),
                                    TOVRA_INDEX(12), TOVRA_INDEX(13), TOVRA_INDEX(14), TOVRA_INDEX(15)};
#undef TOVRA_INDEX
    return table[k](i, shape);
}

// Resize of one case on the host, value by value as the kernels compute it.
struct ResizeArguments {
    // Stored extents x, y, z, w of the input and of the output.
    uint4 a, b;
    // k is the number of scales, mode 0 is nearest and other values linear, layout 0 is NCHW and
    // other values NHWC. The transform codes are 0 half-pixel, 1 pytorch, 2 align-corners, 3
    // asymmetric and 4 tf half-pixel.
    int k, mode, transform, layout;
    std::vector<float> scales;
    std::vector<float> input;
    // Selects the order in which the linear rule adds its corners.
    bool halfObject;
};

template <int Rank, int Layout, int Transform>
std::vector<float> resizeOnHost(const ResizeArguments& r) {
    using namespace tovra::dnn::cuda;
    // The scales are fetched by index with a bounds check, so asking for more of them than the
    // case has throws.
    const ResizeConstants k = resizeConstants<Rank, Layout>([&](int j) { return r.scales.at(size_t(j)); }, r.a, r.b);
    const size_t n = size_t(r.b.x) * r.b.y * r.b.z * r.b.w;
    std::vector<float> out(n);
    // The check in at() turns an offset outside the input into an exception and not a stray read.
    const auto read = [&](unsigned offset) { return r.input.at(offset); };
    for (unsigned i = 0; i < n; ++i)
        out[i] = r.mode == 0 ? read(resizeNearestOffset<Transform>(i, k, r.a, r.b))
                             : resizeLinearValue<Transform>(i, k, r.a, r.b, r.halfObject, read);
    return out;
}

template <int Rank, int Layout>
std::vector<float> resizeOnHostTransform(const ResizeArguments& r) {
    // Rank, layout and transform are template arguments of the rule, so these switches lead from
    // the values of a case to one instance. Codes outside the listed ones fall to the last
    // instance.
    switch (r.transform) {
    case 0: return resizeOnHost<Rank, Layout, 0>(r);
    case 1: return resizeOnHost<Rank, Layout, 1>(r);
    case 2: return resizeOnHost<Rank, Layout, 2>(r);
    case 3: return resizeOnHost<Rank, Layout, 3>(r);
    default: return resizeOnHost<Rank, Layout, 4>(r);
    }
}

template <int Layout>
std::vector<float> resizeOnHostRank(const ResizeArguments& r) {
    switch (r.k) {
    case 1: return resizeOnHostTransform<1, Layout>(r);
    case 2: return resizeOnHostTransform<2, Layout>(r);
    case 3: return resizeOnHostTransform<3, Layout>(r);
    default: return resizeOnHostTransform<4, Layout>(r);
    }
}

// The entry point for tests. Being no template, it stands beside the overload above, which is
// called with explicit arguments.
inline std::vector<float> resizeOnHost(const ResizeArguments& r) {
    return r.layout == 0 ? resizeOnHostRank<0>(r) : resizeOnHostRank<1>(r);
}

inline ResizeArguments resizeArguments(const KernelCase& c, bool halfObject) {
    ResizeArguments r;
    r.a = c.record("a");
    r.b = c.record("b");
    r.k = c.number("k");
    r.mode = c.number("mode");
    r.transform = c.number("transform");
    r.layout = c.number("layout");
    // The file's doubles are narrowed to float here, the type in which the rule computes.
    r.scales.assign(c.at("scales").begin(), c.at("scales").end());
    r.input.assign(c.at("input").begin(), c.at("input").end());
    r.halfObject = halfObject;
    return r;
}

inline std::vector<int> asInts(const uint4& v) {
    return {int(v.x), int(v.y), int(v.z), int(v.w)};
}

}  // namespace tovra_test
