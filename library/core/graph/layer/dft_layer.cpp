#include "core/graph/layer/dft_layer.h"

#include <algorithm>
#include <complex>

#include "audio/lunsek/fft.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string DftLayer::LAYER_TYPE = "DFT";

DftLayer::~DftLayer() = default;

bool DftLayer::_prepare() {
    if (inputs.size() == 2 && inputs[1] && !inputs[1]->hasData())
        return false;
    return true;
}

int DftLayer::calc_dft_length() const {
    if (inputs.size() == 2)
        return static_cast<int>(getTensorAt(inputs, 1)[0]);
    return static_cast<int>(getAt(inputs, 0)->getShape().get(axis));
}

int DftLayer::checkedLength() const {
    const int n = calc_dft_length();
    if (n < 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("dft_length must be 1 or more, but it is ", n, "."));
    return n;
}

std::vector<LayerBase::BlobSpec> DftLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    Shape shape = x->getShape();
    const int n = checkedLength();
    shape.set(-1, 2);
    shape.set(axis, onesided == 1 ? unsigned(n / 2 + 1) : unsigned(n));
    return {BlobSpec(shape, x->getDatatype())};
}

void DftLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.empty() || inputs.size() > 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    const auto& x = getAt(inputs, 0);
    if (!x->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but "
                                                "actual is ",
                                                Util::to_string(x->getDatatype()), " ."));
    if (inputs.size() == 2 && inputs[1]) {
        const auto t = inputs[1]->getDatatype();
        if (t != Util::Protobufmodel::INT32 && t != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 1,
                                                    "] datatype. Expected is int32|int64, but actual is ",
                                                    Util::to_string(t), " ."));
    }
    const Shape& xs = x->getShape();
    const unsigned C = xs.get(-1);
    if (C != 1 && C != 2)
        throw TovraInvalidLayer(name, type, "Last dim must be 1 or 2.");
    if (C == 2 && onesided == 1)
        setWarningLog("If the input or window tensors are complex, then onesided output is not possible.");
    if (int(xs.getDim()) - 2 < axis)
        throw TovraInvalidLayer(name, type, "'axis' must be shape dim -2 or less.");
    checkedLength();
}

void DftLayer::_compute() {
    const Tensor& x = getTensorAt(inputs, 0);
    Tensor& y = getAt(outputs, 0)->toTensor();
    const unsigned B = x.shape.get(0), sBin = x.shape.getStride(0);
    const unsigned C = x.shape.get(-1);
    const unsigned H = x.shape.get(axis), sIn = x.shape.getStride(axis);
    const unsigned sBout = y.shape.getStride(0), sOut = y.shape.getStride(axis);
    const unsigned n = unsigned(checkedLength());
    const unsigned used = std::min(H, n);
    const unsigned L = onesided == 1 ? n / 2 + 1 : n;
    std::vector<float> line(size_t(n) * 2, 0.0f);
    std::vector<std::complex<float>> bins(n);
    // One engine for the length and direction serves every line.
    audio::lunsek::FFT fft(n, inverse == 0);
    std::vector<unsigned> lineShape, inStrides, outStrides;
    const unsigned rank = x.shape.getDim();
    for (unsigned d = 1; d + 1 < rank; ++d) {
        if (int(d) == axis)
            continue;
        lineShape.push_back(x.shape.get(int(d)));
        inStrides.push_back(x.shape.getStride(int(d)));
        outStrides.push_back(y.shape.getStride(int(d)));
    }
    const float* src = x.data.get();
    float* dst = y.data.get();
    // Lines that lie contiguous and whole go to the engine in place of
    // copies; the engine gets the same values either way.
    const bool wholeIn = used == n && sIn == C;
    const bool wholeOut = L == n && sOut == 2;
    for (unsigned b = 0; b < B; ++b)
        TensorUtil::iter_all_elements(lineShape, [&](std::vector<unsigned>& v) {
            const size_t inOff = size_t(TensorUtil::calc_element_index(inStrides, v)) + size_t(b) * sBin;
            const size_t outOff = size_t(TensorUtil::calc_element_index(outStrides, v)) + size_t(b) * sBout;
            std::complex<float>* result =
                wholeOut ? reinterpret_cast<std::complex<float>*>(dst + outOff) : bins.data();
            if (C == 2) {
                if (!wholeIn) {
                    for (unsigned i = 0; i < used; ++i) {
                        line[2 * i] = src[inOff + size_t(i) * sIn];
                        line[2 * i + 1] = src[inOff + size_t(i) * sIn + 1];
                    }
                    std::fill(line.begin() + 2 * used, line.end(), 0.0f);
                }
                fft.exec(reinterpret_cast<const std::complex<float>*>(wholeIn ? src + inOff : line.data()), result);
            } else {
                if (!wholeIn) {
                    for (unsigned i = 0; i < used; ++i)
                        line[i] = src[inOff + size_t(i) * sIn];
                    std::fill(line.begin() + used, line.begin() + n, 0.0f);
                }
                fft.exec(wholeIn ? src + inOff : line.data(), result);
            }
            if (wholeOut)
                return;
            for (unsigned k = 0; k < L; ++k) {
                dst[outOff + size_t(k) * sOut] = bins[k].real();
                dst[outOff + size_t(k) * sOut + 1] = bins[k].imag();
            }
        });
}

DftLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 17 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 17, "-", 19).c_str());
    init(1, node);
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        const int value = readIntAttribute(attribute, attributeName);
        if (attributeName == "axis") {
            if (value <= 0)
                throw TovraLayerInitializeFailed("attribute 'axis' must be greater than 0.");
            axis = value;
        } else if (attributeName == "inverse") {
            if (value != 0 && value != 1)
                throw TovraLayerInitializeFailed("Only 0 or 1 is valid for attribute 'inverse'.");
            inverse = value;
        } else if (attributeName == "onesided") {
            if (value != 0 && value != 1)
                throw TovraLayerInitializeFailed("Only 0 or 1 is valid for attribute 'onesided'.");
            onesided = value;
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

DftLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> DftLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                         const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<DftLayer>(axis, inverse, onesided), blobs, instance);
}

}  // namespace core
}  // namespace tovra
