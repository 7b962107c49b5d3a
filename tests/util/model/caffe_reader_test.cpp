/*
 * Builds a small serialized Caffe network by hand, reads it back through
 * ProtoTextReader::readCaffeModel, and checks what comes out: layer names, blob shapes and where
 * the weights lie in the file. Model keeps the file bytes next to the float values written into
 * them, so a test can follow a blob's offset and size back into the bytes and compare. The second
 * test feeds the reader empty, unpacked and cut-off input and checks the errors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model/caffe_net.h"
#include "util/model/data_converter.h"
#include "util/model/proto_builder.h"
#include "util/model/proto_text_reader.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util;
using namespace tovra::Util::Protobufmodel;
using tovra::Util::Exceptions::TovraBroken;
using tovra::Util::Exceptions::TovraException;
using tovra::Util::Exceptions::TovraUnsettledShape;
using namespace tovra_test;

namespace {

std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Starts at -1 and climbs by scale, so ramp(60, 0.5f) gives -1, -0.5, 0, 0.5 and so on. No
        // two values repeat, so a weight window that is off by one element fails a plain equality
        // check.
        v[i] = scale * static_cast<float>(i) - 1.0f;
    }
    return v;
}

std::string legacyBlob(std::vector<uint64_t> nchw, const std::vector<float>& data) {
    std::string b;
    // The position in nchw decides the field number, 1 to 4. Field 5 is left out altogether when
    // there is no data, which gives a blob with a shape but no weight bytes.
    for (uint32_t k = 0; k < nchw.size(); ++k) {
        b += fieldVarint(k + 1, nchw[k]);
    }
    if (!data.empty()) {
        b += fieldBytes(5, packedFloats(data));
    }
    return b;
}

// The network description and its weights, as a Caffe user would have them.
const char* kPrototxt = R"(name: "tiny"
layers { name: "conv_old" type: CONVOLUTION bottom: "data" top: "c1" }
layer { name: "conv3d" type: "Convolution" bottom: "c1" top: "c2" convolution_param { num_output: 2 } }
layer { name: "shapes" type: "Dummy" top: "s" }
)";

struct Model {
    std::string bytes;
    // The counts are the products of the shapes written in the constructor: 3*4*5 = 60 and
    // 2*3*3*3*3 = 162. Change a shape and its count together.
    std::vector<float> oldWeights = ramp(60, 0.5f);
    std::vector<float> weights3d = ramp(162, 0.25f);
    std::vector<float> compressed = {1.0f, 0.0f, 0.0f, -0.5f};

    Model() {
        std::ostringstream stream;
        encode(stream, compressed.data(), compressed.size(), 16, 0.0f);
        const std::string v1 = fieldBytes(4, "conv_old") + fieldVarint(5, 4) + fieldBytes(6, legacyBlob({1, 3, 4, 5}, oldWeights));
        const std::string shape5 = fieldBytes(7, fieldBytes(1, packedVarints({2, 3, 3, 3, 3})));
        // Here each dimension is a varint field of its own, while shape5 packs its dimensions into
        // one field. The reader has to accept both forms.
        const std::string shapeUnpacked = fieldBytes(7, fieldVarint(1, 2) + fieldVarint(1, 2));
        const std::string conv3d = fieldBytes(1, "conv3d") + fieldBytes(2, "Convolution") +
                                   fieldBytes(106, fieldVarint(1, 2)) +
                                   fieldBytes(7, shape5 + fieldBytes(5, packedFloats(weights3d))) +
                                   fieldBytes(7, shapeUnpacked + fieldBytes(31, stream.str()));
        const std::string shapes = fieldBytes(1, "shapes") + fieldBytes(7, legacyBlob({1, 3, 224, 224}, {})) +
                                   fieldBytes(7, legacyBlob({64, 3, 7, 7}, {})) +
                                   fieldBytes(7, legacyBlob({1, 1, 1, 10}, {})) + fieldBytes(7, "") +
                                   fieldBytes(7, legacyBlob({2, 0, 3, 3}, {}));
        // The test walks net->layers with a single iterator and compares names with kPrototxt, so
        // the order of these layers matters.
        bytes = fieldBytes(1, "tiny") + fieldBytes(2, v1) + fieldBytes(100, conv3d) + fieldBytes(100, shapes);
    }
};

std::vector<float> floatsAt(const std::string& bytes, const WeightLocation& loc) {
    std::vector<float> v(loc.size / 4);
    // The offset counts from the start of the whole file, not from the enclosing layer or blob,
    // and size is in bytes: 60 floats take 240.
    std::memcpy(v.data(), bytes.data() + loc.offset, loc.size);
    return v;
}

}  // namespace

TEST(CaffeReader, LayersBlobsAndWindows) {
    const Model m;
    std::istringstream in(m.bytes);
    auto net = ProtoTextReader::readCaffeModel(in);
    EXPECT_EQ(in.tellg(), 0);
    EXPECT_EQ(net->name, "tiny");

    // The weights carry the layer names of the description, in file order.
    auto description = ProtoTextReader::readPrototxt(std::make_shared<std::istringstream>(kPrototxt));
    std::vector<std::string> described;
    for (const char* key : {"layers", "layer"}) {
        description->foreach(key, [&](const tovra::Util::PTree::IPTree& l) { described.push_back(l.getString("name", "")); });
    }
    std::vector<std::string> names;
    for (const auto& layer : net->layers) {
        names.push_back(layer->name);
        EXPECT_EQ(layer->modelFormat, 0);
    }
    EXPECT_EQ(names, described);

    auto it = net->layers.begin();
    const auto& v1 = **it++;
    ASSERT_EQ(v1.blobs.size(), 1u);
    const auto& legacy = dynamic_cast<const CaffeBlob&>(*v1.blobs[0]);
    EXPECT_EQ(legacy.getSizes(), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(legacy.getWeightFormat(), PlainValues);
    EXPECT_EQ(legacy.getDataType(), FLOAT);
    EXPECT_EQ(floatsAt(m.bytes, legacy.getWeightLocation()), m.oldWeights);

    const auto& conv3d = **it++;
    ASSERT_EQ(conv3d.blobs.size(), 2u);
    const auto& w = dynamic_cast<const CaffeBlob&>(*conv3d.blobs[0]);
    EXPECT_EQ(w.getSizes(), (std::vector<int64_t>{2, 3, 3, 3, 3}));
    EXPECT_EQ(w.getLength(), 162u);
    EXPECT_EQ(floatsAt(m.bytes, w.getWeightLocation()), m.weights3d);
    const auto& c = dynamic_cast<const CaffeBlob&>(*conv3d.blobs[1]);
    EXPECT_EQ(c.getSizes(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(c.getWeightFormat(), CompressedStream);
    EXPECT_TRUE(c.getWeightLocation().location.empty());
    const auto loc = c.getWeightLocation();
    uint64_t count = 0;
    auto decoded = DataConverter::convertTovraCompressedStream(m.bytes.data() + loc.offset, loc.size, count);
    EXPECT_EQ(std::vector<float>(decoded.get(), decoded.get() + count), m.compressed);

    const auto& shapes = **it++;
    ASSERT_EQ(shapes.blobs.size(), 5u);
    const auto blob = [&](int k) -> const CaffeBlob& { return dynamic_cast<const CaffeBlob&>(*shapes.blobs[k]); };
    // Leading ones of a legacy shape are dropped: {1, 3, 224, 224} keeps three dimensions and {1,
    // 1, 1, 10} only the 10. A blob without any shape counts as a scalar of length 1, and a zero
    // dimension makes getLength throw.
    EXPECT_EQ(blob(0).getSizes(), (std::vector<int64_t>{3, 224, 224}));
    EXPECT_EQ(blob(0).getLength(), 150528u);
    EXPECT_EQ(blob(0).getShape().toVecShape(), (std::vector<unsigned>{3, 224, 224}));
    EXPECT_EQ(w.getShape().toVecShape(), (std::vector<unsigned>{2, 3, 3, 3, 3}));
    EXPECT_TRUE(blob(3).getShape().isScalar());
    EXPECT_EQ(blob(0).getWeightLocation().offset, 0u);
    EXPECT_EQ(blob(0).getWeightLocation().size, 0u);
    EXPECT_EQ(blob(1).getSizes(), (std::vector<int64_t>{64, 3, 7, 7}));
    EXPECT_EQ(blob(2).getSizes(), (std::vector<int64_t>{10}));
    EXPECT_TRUE(blob(3).getSizes().empty());
    EXPECT_EQ(blob(3).getLength(), 1u);
    EXPECT_THROW(blob(4).getLength(), TovraUnsettledShape);
}

TEST(CaffeReader, RefusesEmptyTruncatedAndUnpackedData) {
    std::istringstream empty("");
    try {
        ProtoTextReader::readCaffeModel(empty);
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Weight file is empty.");
    }
    // Field 5 with wire type 5 and four raw bytes is one unpacked float; the reader takes weight
    // data in packed form and refuses this.
    const std::string unpacked = fieldBytes(100, fieldBytes(7, key(5, 5) + "abcd"));
    std::istringstream in(unpacked);
    EXPECT_THROW(ProtoTextReader::readCaffeModel(in), TovraBroken);

    const Model m;
    // A cut that falls between two fields can leave a valid shorter message, so reading without an
    // exception is accepted. A TovraException must carry code -4, and an exception of another type
    // passes the handler and fails the test.
    for (size_t cut = 1; cut < m.bytes.size(); ++cut) {
        std::istringstream part(m.bytes.substr(0, cut));
        try {
            ProtoTextReader::readCaffeModel(part);
        } catch (const TovraException& e) {
            ASSERT_EQ(e.errorCode(), -4) << cut;
        }
    }
}
