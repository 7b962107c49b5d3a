/*
 * Checks that rewriting a serialized ONNX or Caffe model changes how its float weights are stored
 * while the model still reads back as expected. Models come from a fixture or are assembled in
 * memory, pass through the writer as strings, and are parsed again so that values can be compared
 * after decoding. A width of 32 bits means plain floats, and the smaller accepted widths used here
 * mean the compressed stream. The last test needs real files, because there the path picks the
 * format and an output that is also the input has to be noticed.
 */
#include "util/model/proto_text_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model/caffe_net.h"
#include "util/model/data_converter.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_builder.h"
#include "util/model/proto_text_reader.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util;
using namespace tovra::Util::Protobufmodel;
using tovra::Util::Exceptions::TovraInvalidArgment;
using tovra::Util::Exceptions::TovraUnimplemented;
using namespace tovra_test;

namespace {

const std::string kFixtures = TOVRA_MODEL_FIXTURES;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string tempPath(const std::string& name) {
    // The process id keeps test runs that overlap in time from writing to each other's files.
    return ::testing::TempDir() + "/tovra_writer_" + std::to_string(::getpid()) + "_" + name;
}

// Runs the stream overload, which has no path to judge by and so needs the format passed as a
// flag.
std::string rewrite(const std::string& bytes, bool onnx, TOVRACompressParam p) {
    std::istringstream in(bytes);
    std::ostringstream out;
    ProtoTextWriter::compressNetWeight(out, in, p, onnx);
    return out.str();
}

// Members are destroyed in reverse order: the tree first, then the source, then the bytes the
// source was created from. Keep the declaration order when adding to it.
struct Read {
    std::string bytes;
    std::shared_ptr<BlobDataSource> source;
    std::unique_ptr<PTree::IPTree> tree;
    // The cast to a reference throws std::bad_cast if the tree is not an OnnxModel, so a wrong
    // reader result fails the test instead of giving a null pointer.
    const OnnxGraph& graph() const { return *dynamic_cast<const OnnxModel&>(*tree).graph; }
};

std::unique_ptr<Read> readOnnx(std::string bytes) {
    auto r = std::make_unique<Read>();
    // The string must reach its final place before data() is taken, since moving a short string
    // changes the address of its characters. The struct lives on the heap, so returning the
    // pointer moves nothing.
    r->bytes = std::move(bytes);
    r->source = BlobDataSource::create(r->bytes.data(), r->bytes.size(), false);
    std::istringstream in(r->bytes);
    r->tree = ProtoTextReader::readOnnx(in, r->source);
    return r;
}

// The stream's quantisation in double precision (threshold 0).
double quantised(float x, uint32_t bits) {
    const double a = std::fabs(x);
    // Magnitudes below 2^-14 collapse to zero, and the zero keeps the sign of the input.
    if (a < std::ldexp(1.0, -14)) {
        return std::signbit(x) ? -0.0 : 0.0;
    }
    int e;
    // frexp returns a mantissa in [0.5, 1). Doubling brings it to [1, 2), which is why the value
    // is rebuilt with e - 1.
    const double mant = std::frexp(a, &e) * 2.0;
    // Leaves bits - 6 binary digits after the point. For 12 bits the scale is 64, so 1.3 becomes 1
    // + 19/64 = 1.296875.
    const double scale = std::ldexp(1.0, static_cast<int>(bits) - 6);
    // The floor works on the magnitude and the sign is put back afterwards, so negative values are
    // also cut towards zero.
    return std::copysign(std::ldexp(1.0 + std::floor((mant - 1.0) * scale) / scale, e - 1), x);
}

}  // namespace

TEST(WeightWriter, OnnxFloatTensorsAreRewrittenOthersCopied) {
    const std::string original = readFile(kFixtures + "/tensors.onnx");
    auto before = readOnnx(original);
    for (uint32_t bits : {32u, 12u}) {
        SCOPED_TRACE(bits);
        auto after = readOnnx(rewrite(original, true, TOVRACompressParam{bits, 0.0f, 0}));
        // Tensors are paired by position, which relies on the rewrite keeping the number and order
        // of initializers. The name check below exposes a shift.
        auto b = before->graph().initializers.begin();
        for (const auto& t : after->graph().initializers) {
            const OnnxTensor& old = **b++;
            SCOPED_TRACE(t->getName());
            EXPECT_EQ(t->getName(), old.getName());
            EXPECT_EQ(t->getLongs("dims"), old.getLongs("dims"));
            EXPECT_EQ(t->getDataType(), old.getDataType());
            const std::vector<float> want = old.getOnnxTensorData<float>("");
            // Tensors of other types must keep both their storage form and their values.
            if (old.getDataType() != FLOAT) {
                EXPECT_EQ(t->getWeightFormat(), old.getWeightFormat());
                EXPECT_EQ(t->getOnnxTensorData<float>(""), want);
                continue;
            }
            EXPECT_EQ(t->getWeightFormat(), bits == 32 ? PlainValues : CompressedStream);
            const std::vector<float> got = t->getFloats("float_data");
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                // Compared as doubles with no tolerance, so a result one quantisation step away
                // fails. A zero of the wrong sign would pass, because -0.0 equals 0.0.
                EXPECT_EQ(static_cast<double>(got[i]), bits == 32 ? want[i] : quantised(want[i], bits));
            }
        }
    }
}

TEST(WeightWriter, MinSizeKeepsSmallFieldsAndCompressedStreamsConvertBack) {
    // An ONNX tensor built by hand: dims 2, data type 1 (float), name "w" and two packed floats in
    // float_data.
    const std::string tensor = fieldVarint(1, 2) + fieldVarint(2, 1) + fieldBytes(8, "w") +
                               fieldBytes(4, packedFloats({1.5f, -2.0f}));
    // Field 5 of the graph is an initializer and field 7 of the model is the graph.
    const std::string model = fieldBytes(7, fieldBytes(5, tensor));
    // The payload is two floats, 8 bytes. A limit of 8 keeps the model byte for byte, while a
    // limit of 7 compresses it, so a field exactly as large as the limit is kept.
    EXPECT_EQ(rewrite(model, true, TOVRACompressParam{16, 0.0f, 8}), model);
    const std::string compressed = rewrite(model, true, TOVRACompressParam{16, 0.0f, 7});
    auto r = readOnnx(compressed);
    const OnnxTensor& t = *r->graph().initializers.front();
    EXPECT_EQ(t.getWeightFormat(), CompressedStream);
    // Both values need at most one binary digit after the leading one, so 16 bits hold them
    // exactly.
    EXPECT_EQ(t.getFloats("float_data"), (std::vector<float>{1.5f, -2.0f}));
    // Back to plain floats: raw_data of 4 bytes per value.
    auto plain = readOnnx(rewrite(compressed, true, TOVRACompressParam{32, 0.0f, 0}));
    const OnnxTensor& p = *plain->graph().initializers.front();
    EXPECT_EQ(p.getWeightFormat(), PlainValues);
    EXPECT_EQ(p.getWeightLocation().size, 8u);
    EXPECT_EQ(p.getFloats("float_data"), (std::vector<float>{1.5f, -2.0f}));
}

TEST(WeightWriter, CaffeBlobsAreAllReencoded) {
    const std::vector<float> values = {0.5f, -1.0f, 0.0f, 2.0f};
    std::ostringstream stream;
    // This blob goes in already compressed while the second layer's blob holds plain packed
    // floats, so both input forms are rewritten to both output forms.
    encode(stream, values.data(), values.size(), 16, 0.0f);
    // Field 100 holds layers in Caffe's current layout (name 1, blobs 7) and field 2 those in the
    // older V1 layout (name 4, blobs 6). Within a blob, field 5 is the plain float data and field
    // 31 carries the encoded stream.
    const std::string net = fieldBytes(1, "n") +
                            fieldBytes(100, fieldBytes(1, "a") + fieldBytes(7, fieldBytes(31, stream.str()))) +
                            fieldBytes(2, fieldBytes(4, "b") + fieldBytes(6, fieldBytes(5, packedFloats({3.0f}))));
    for (uint32_t bits : {32u, 16u}) {
        // min_size does not keep Caffe data.
        const std::string out = rewrite(net, false, TOVRACompressParam{bits, 0.0f, 1000});
        std::istringstream in(out);
        auto caffe = ProtoTextReader::readCaffeModel(in);
        ASSERT_EQ(caffe->layers.size(), 2u);
        std::vector<std::vector<float>> got;
        for (const auto& layer : caffe->layers) {
            const auto& blob = dynamic_cast<const CaffeBlob&>(*layer->blobs[0]);
            EXPECT_EQ(blob.getWeightFormat(), bits == 32 ? PlainValues : CompressedStream);
            const auto loc = blob.getWeightLocation();
            if (bits == 32) {
                // The location is a byte offset and byte size within the rewritten output. memcpy
                // is used because the offset need not be a multiple of four.
                std::vector<float> v(loc.size / 4);
                std::memcpy(v.data(), out.data() + loc.offset, loc.size);
                got.push_back(v);
            } else {
                // Filled by the converter with the number of decoded values, which sets the end of
                // the range copied below.
                uint64_t n = 0;
                auto d = DataConverter::convertTovraCompressedStream(out.data() + loc.offset, loc.size, n);
                got.emplace_back(d.get(), d.get() + n);
            }
        }
        EXPECT_EQ(got[0], values);
        EXPECT_EQ(got[1], std::vector<float>{3.0f});
    }
}

TEST(WeightWriter, PathsChooseTheFormatAndMayNotAlias) {
    const std::string onnxBytes = readFile(kFixtures + "/tensors.onnx");
    // Twelve bits make the ONNX output differ from its input, so an unchanged file shows that the
    // Caffe rewrite ran.
    const TOVRACompressParam p{12, 0.0f, 0};
    // ".onnx" anywhere in the path means ONNX; in capitals it does not, and
    // the Caffe rewrite leaves an ONNX file as it is.
    const std::string backup = tempPath("model.onnx.bak");
    const std::string capital = tempPath("MODEL.ONNX");
    const std::string out = tempPath("out.bin");
    writeFile(backup, onnxBytes);
    writeFile(capital, onnxBytes);
    ProtoTextWriter::compressNetWeight(out, backup, p);
    EXPECT_EQ(readFile(out), rewrite(onnxBytes, true, p));
    EXPECT_NE(readFile(out), onnxBytes);
    ProtoTextWriter::compressNetWeight(out, capital, p);
    EXPECT_EQ(readFile(out), onnxBytes);

    // The same file under the same or another name is refused before it is touched.
    const std::string link = tempPath("link.onnx");
    ::unlink(link.c_str());
#ifdef _WIN32
    std::filesystem::create_hard_link(backup, link);
#else
    // A hard link gives one file two names, so comparing path strings would not reveal the alias.
    // The unlink above clears a leftover that would make link fail.
    ASSERT_EQ(::link(backup.c_str(), link.c_str()), 0);
#endif
    for (const std::string& target : {backup, link}) {
        EXPECT_THROW(ProtoTextWriter::compressNetWeight(target, backup, p), TovraInvalidArgment);
        // Opening the target for writing would have emptied the source, so its content is checked
        // after each refusal.
        EXPECT_EQ(readFile(backup), onnxBytes);
    }
    EXPECT_THROW(ProtoTextWriter::compressNetWeight(out, backup, TOVRACompressParam{20, 0.0f, 0}),
                 TovraInvalidArgment);
#ifdef _WIN32
    const std::wstring wideBackup = std::filesystem::u8path(backup).wstring();
    EXPECT_THROW(ProtoTextWriter::compressNetWeight(wideBackup, wideBackup, p), TovraInvalidArgment);
    const std::wstring wideOut = std::filesystem::u8path(out).wstring();
    ProtoTextWriter::compressNetWeight(wideOut, wideBackup, p);
    EXPECT_EQ(readFile(out), rewrite(onnxBytes, true, p));
#else
    // Neither file needs to exist: the expected error concerns the wide path type, not a failed
    // open.
    EXPECT_THROW(ProtoTextWriter::compressNetWeight(std::wstring(L"o.onnx"), std::wstring(L"i.onnx"), p),
                 TovraUnimplemented);
#endif
    for (const std::string& f : {backup, capital, out, link}) {
        ::unlink(f.c_str());
    }
}
