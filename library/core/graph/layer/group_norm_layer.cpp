/*
 * Normalises runs of consecutive channels within each batch item, then applies one scale and one
 * bias per run. _validate establishes what _compute depends on: three inputs, one scale and one
 * bias value per group, and a channel count that the groups divide evenly. _compute numbers the
 * (batch item, group) pairs in one sequence and handles each in two passes, first the statistics
 * and then the output. OnnxBuilder reads epsilon and the required num_groups and hands them to the
 * layer.
 */
#include "core/graph/layer/group_norm_layer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/deviation_sums.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string GroupNormLayer::LAYER_TYPE = "GroupNorm";

GroupNormLayer::GroupNormLayer(float epsilon, int num_groups) : epsilon(epsilon), num_groups(num_groups) {}

GroupNormLayer::~GroupNormLayer() = default;

std::vector<LayerBase::BlobSpec> GroupNormLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    std::vector<BlobSpec> specs;
    specs.emplace_back(Shape(x->getShape().toVecShape()), x->getDatatype());
    return specs;
}

void GroupNormLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    const auto& x = getAt(inputs, 0);
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != x->getDatatype())
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(x->getDatatype()), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
    for (unsigned i = 1; i <= 2; ++i)
        if (inputs[i] && !inputs[i]->isFloat())
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i,
                                                    "] datatype. Expected is float32|float64|float16|bfloat16, "
                                                    "but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
    // Counts compare as unsigned: a negative num_groups never matches.
    if (uint64_t(getAt(inputs, 1)->getShape().len()) != uint64_t(num_groups))
        throw TovraInvalidLayer(name, type, "Invalidate weight(scale) shape.");
    if (uint64_t(getAt(inputs, 2)->getShape().len()) != uint64_t(num_groups))
        throw TovraInvalidLayer(name, type, "Invalidate weight(bias) shape.");
    // The output blob must already have the shape of X, because _compute writes it with the same
    // offsets that it reads from.
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    // Every channel must belong to one group, else channels would stay unwritten.
    if (num_groups == 0)
        throw TovraInvalidLayer(name, type, "num_groups must be 1 or more.");
    const Shape& shape = x->getShape();
    // The zero check above has to come first, since num_groups is the divisor here. With 3 groups,
    // 6 channels pass as 2 per group, while 7 leave a remainder of 1 and are refused.
    if (shape.getDim() >= 2 && shape.get(1) % uint64_t(num_groups) != 0)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Channel count ", shape.get(1), " is not a multiple of num_groups ",
                                                num_groups, "."));
}

void GroupNormLayer::_compute() {
    const Tensor& x = getTensorAt(inputs, 0);
    const float* scale = getTensorAt(inputs, 1).data.get();
    const float* bias = getTensorAt(inputs, 2).data.get();
    Tensor& y = getFrontTensor(outputs);
    const uint64_t C = x.shape.get(1);
    const uint64_t groups = uint64_t(num_groups);
    const uint64_t cpg = C / groups;
    const uint64_t S = x.shape.getInnerSize(2);
    const uint32_t D = static_cast<uint32_t>(cpg * S);
    // Covers no channels as well as an empty inner size, and protects the divisions by D below.
    if (D == 0)
        return;
    // The count passes through float, which is exact up to 16777216 and may round above that.
    // Dropping the inner cast could change results for larger groups.
    const double dd = double(float(D));
    const double eps = epsilon;
    const uint64_t N = x.shape.get(0);
    const auto pairs = [&](uint64_t first, uint64_t last) {
        for (uint64_t p = first; p < last; ++p) {
            const uint64_t g = p % groups;
            // As groups * cpg equals C, one multiplication covers batch and group. With C = 6, 3
            // groups and S = 4, pair 4 is group 1 of item 1 and starts at 4 * 2 * 4 = 32, which is
            // 24 for item 0 plus 8 for group 0.
            const size_t start = size_t(p * cpg * S);
            const float* xs = x.data.get() + start;
            float* ys = y.data.get() + start;
            // Sums are taken relative to the first value, which keeps them small when the data
            // sits far from 0. For 4, 6, 8 the deviations are 0, 2, 4 with sum 6 and squares 20,
            // so shift is 2, the mean 4 + 2 = 6 and the variance 20 / 3 - 4, about 2.67.
            const double x0 = xs[0];
            const simd::DeviationSums sums = simd::deviation_sums(xs, D, x0);
            const double shift = sums.sum / dd;
            // Rounding can push the difference slightly below 0 for nearly constant data, and the
            // root would then be NaN if epsilon did not make up for it.
            const double var = std::max(0.0, sums.squares / dd - shift * shift);
            // A group of equal values has variance 0; an epsilon above 0 keeps the division below
            // finite, and the output is then just the bias.
            const double stdev = std::sqrt(eps + var);
            const float a = static_cast<float>(double(scale[g]) / stdev);
            const float m = static_cast<float>(x0 + shift);
            const float b = bias[g];
            for (uint32_t i = 0; i < D; ++i) {
                const float centred = xs[i] - m;
                const float scaled = centred * a;
                ys[i] = scaled + b;
            }
        }
    };
    // Every (batch item, group) pair is independent, so the split does not
    // change a bit. About 32768 values per unit: small inputs stay here.
    const uint64_t total = N * groups;
    // Rounds 32768 / D up, so it is at least 1: D = 1000 gives 33 pairs per unit and D = 100000
    // gives 1. A total beyond INT_MAX stays on this thread because parallelFor is given int
    // counts.
    const uint64_t grain = (uint64_t(32767) + D) / D;
    if (total <= grain || total > uint64_t(INT_MAX))
        pairs(0, total);
    else
        ShapeLayers::parallelFor(instance, int(total), int(grain), [&](int first, int last) { pairs(first, last); });
}

GroupNormLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    init(1, node);
    if (opset != 18 && opset != 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 18, "-", 19).c_str());
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "epsilon")
            epsilon = attribute.getFloat("f", 0.0f);
        else if (attributeName == "num_groups")
            num_groups = static_cast<int>(readIntAttribute(attribute, attributeName));
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
    // A node that states -1 itself is refused in the same way as one without the attribute. A
    // value of 0 gets through here and is refused by _validate.
    if (num_groups == -1)
        throw TovraLayerInitializeFailed("num_groups must require");
}

GroupNormLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> GroupNormLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    // The local copy lets the callback set epsilon without capturing the builder; it is the same
    // value the constructor receives.
    const float e = epsilon;
    return fillLayerWithBlobLists<GroupNormLayer>(std::make_shared<GroupNormLayer>(epsilon, num_groups), blobs,
                                                  instance, [e](GroupNormLayer* layer) { layer->epsilon = e; });
}

}  // namespace core
}  // namespace tovra
