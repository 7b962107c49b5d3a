// Writes the seed files of the reader fuzz targets: <root>/<target>/<file>.
// The ONNX seeds are the test fixtures found in the folder given second.
#include <sys/stat.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/hostile_cases.h"
#include "fuzz/operator_record.h"
#include "util/model/proto_builder.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra_test;

namespace {

// Creates just the last folder of dir, so its parent must exist already. The mkdir result is
// ignored because later files of the same target find the folder there. A file of the same name is
// replaced.
void put(const std::string& dir, const std::string& name, const std::string& bytes) {
    ::mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the encoded bytes as a string, so that they can be a seed file of their own or the
// payload of a field in a larger message.
std::string stream(const std::vector<float>& v, uint32_t bits) {
    std::ostringstream out;
    tovra::Util::Protobufmodel::encode(out, v.data(), v.size(), bits, 0.0f);
    return out.str();
}

// Every integer attribute the ONNX builders read, each at 2^31, 2^32 + 1
// and 65536, on a node whose inputs are fed [1, 4, 2, 2] tensors.
std::vector<tovra_test::onnx_node::Node> integerAttributeSeeds() {
    using namespace tovra_test::onnx_node;
    struct Row {
        const char* op;
        int opset;
        unsigned inputs;
        std::vector<const char*> ints;   // single integers
        std::vector<const char*> lists;  // integer lists
    };
    // An operator may have several rows, as TopK has for opsets 1 and 11. The seed file names
    // built in main leave the opset out, so rows of one operator must not share an attribute name,
    // or the later seed would replace the earlier one.
    const Row rows[] = {
        {"BatchNormalization", 7, 5, {"spatial"}, {}},
        {"BatchNormalization", 14, 5, {"training_mode"}, {}},
        {"ConcatFromSequence", 11, 1, {"axis", "new_axis"}, {}},
        {"Cast", 13, 1, {"to"}, {}},
        {"IsInf", 10, 1, {"detect_negative", "detect_positive"}, {}},
        {"Conv", 11, 2, {"group"}, {"kernel_shape", "strides", "pads", "dilations"}},
        {"ConvTranspose", 11, 2, {"group"}, {"kernel_shape", "strides", "pads", "dilations", "output_padding"}},
        {"CumSum", 14, 2, {"exclusive", "reverse"}, {}},
        {"DepthToSpace", 13, 1, {"blocksize"}, {}},
        {"SpaceToDepth", 13, 1, {"blocksize"}, {}},
        {"DFT", 17, 1, {"axis", "inverse", "onesided"}, {}},
        {"Dropout", 13, 1, {"seed"}, {}},
        {"Mod", 13, 2, {"fmod"}, {}},
        {"EyeLike", 9, 1, {"k"}, {}},
        {"GatherND", 13, 2, {"batch_dims"}, {}},
        {"Gemm", 13, 2, {"transA", "transB"}, {}},
        {"GroupNormalization", 18, 3, {"num_groups"}, {}},
        {"LayerNormalization", 17, 2, {"axis", "stash_type"}, {}},
        {"LRN", 13, 1, {"size"}, {}},
        {"LSTM", 14, 3, {"hidden_size", "input_forget", "layout"}, {}},
        {"NonMaxSuppression", 11, 2, {"center_point_box"}, {}},
        {"LpNormalization", 1, 1, {"axis", "p"}, {}},
        {"OneHot", 11, 3, {"axis"}, {}},
        {"Split", 18, 1, {"axis", "num_outputs"}, {}},
        {"MaxPool", 12, 1, {"ceil_mode", "storage_order"}, {"kernel_shape", "strides", "pads", "dilations"}},
        {"AveragePool", 11, 1, {"ceil_mode", "count_include_pad"}, {"kernel_shape", "strides", "pads"}},
        {"LpPool", 11, 1, {"p"}, {"kernel_shape", "strides", "pads"}},
        {"RandomNormalLike", 1, 1, {"dtype"}, {}},
        {"ReduceSum", 13, 2, {"keepdims", "noop_with_empty_axes"}, {}},
        {"ReduceMax", 13, 1, {"keepdims"}, {"axes"}},
        {"ArgMax", 13, 1, {"axis", "keepdims", "select_last_index"}, {}},
        {"Reshape", 14, 2, {"allowzero"}, {}},
        {"Flatten", 13, 1, {"axis"}, {}},
        {"Resize", 13, 3, {"exclude_outside"}, {}},
        {"ReverseSequence", 10, 2, {"batch_axis", "time_axis"}, {}},
        {"RoiAlign", 10, 3, {"output_height", "output_width", "sampling_ratio"}, {}},
        {"ScatterElements", 13, 3, {"axis"}, {}},
        {"SequenceEmpty", 11, 0, {"dtype"}, {}},
        {"Shape", 15, 1, {"start", "end"}, {}},
        {"SplitToSequence", 11, 1, {"axis", "keepdims"}, {}},
        {"TopK", 1, 1, {"axis", "k"}, {}},
        {"TopK", 11, 2, {"largest", "sorted"}, {}},
        {"Trilu", 14, 1, {"upper"}, {}},
        {"Unique", 11, 1, {"axis", "sorted"}, {}},
        {"Compress", 11, 2, {"axis"}, {}},
        {"Concat", 13, 2, {"axis"}, {}},
        {"Gather", 13, 2, {"axis"}, {}},
        {"GatherElements", 13, 2, {"axis"}, {}},
        {"Hardmax", 13, 1, {"axis"}, {}},
        {"Softmax", 13, 1, {"axis"}, {}},
    };
    // Cut to 32 bits, 2^31 becomes negative and 2^32 + 1 becomes 1, which looks valid; 65536 fits,
    // but its square is 2^32, which wraps to 0. All three are in hostileNumbers(), so the record
    // stores each as a single tag byte.
    const int64_t values[] = {int64_t(1) << 31, (int64_t(1) << 32) + 1, 65536};
    std::vector<Node> nodes;
    for (const Row& r : rows) {
        std::vector<Input> inputs;
        // The record keeps only whether an input has a name, and decode names them x0, x1, ...
        // again, so these names survive the round trip. A row with 0 inputs, such as
        // SequenceEmpty, gets none.
        for (unsigned i = 0; i < r.inputs; ++i)
            inputs.push_back(feed("x" + std::to_string(i), {1, 4, 2, 2}));
        for (int64_t v : values) {
            // Each node carries a single attribute, so a seed tries one value in one place; main
            // relies on this when it names the file.
            for (const char* name : r.ints)
                nodes.push_back({r.op, r.opset, inputs, {attrInt(name, v)}});
            for (const char* name : r.lists)
                nodes.push_back({r.op, r.opset, inputs, {attrInts(name, {v, v})}});
        }
    }
    return nodes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string root = argv[1];
    // mkdir makes one level at a time, so each parent is made first: "out/a/b" gives "out", then
    // "out/a", and the call after the loop makes the whole path. The search starts at 1 so that
    // the leading slash of an absolute path does not yield an empty name.
    for (std::size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        ::mkdir(root.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(root.c_str(), 0755);

    const std::vector<float> mixed = {1.0f, 0.0f, 0.0f, -2.5f, 0.125f, 0.0f, 3.0f, 100.0f};
    // One repeated value, which the stream format can hold in very few bytes, in contrast to the
    // varied values above.
    const std::vector<float> zeros(130, 0.0f);
    put(root + "/tvrc", "mixed16", stream(mixed, 16));
    put(root + "/tvrc", "mixed8", stream(mixed, 8));
    put(root + "/tvrc", "zeros", stream(zeros, 12));
    put(root + "/tvrc", "empty", stream({}, 16));

    // The older Caffe blob form: fields 1 to 4 are the four dimensions, and 1 x 2 x 1 x 2 = 4
    // matches the four floats in field 5.
    const std::string blob = fieldVarint(1, 1) + fieldVarint(2, 2) + fieldVarint(3, 1) + fieldVarint(4, 2) +
                             fieldBytes(5, packedFloats({1, 2, 3, 4}));
    // The newer form nests the dimensions as packed varints in field 7; the values come as a
    // compressed stream in field 31 instead of plain floats.
    const std::string shaped = fieldBytes(7, fieldBytes(1, packedVarints({1, 2, 2}))) + fieldBytes(31, stream(mixed, 12));
    // Field 2 holds a layer of the old Caffe layout, with its name in field 4 and blobs in 6;
    // field 100 holds one of the new layout, with name in 1 and blobs in 7. One seed thus leads
    // mutations to both.
    put(root + "/caffemodel", "net",
        fieldBytes(1, "net") + fieldBytes(2, fieldBytes(4, "old") + fieldBytes(6, blob)) +
            fieldBytes(100, fieldBytes(1, "new") + fieldBytes(7, shaped) + fieldBytes(106, fieldVarint(1, 3))));

    // Covers a repeated key, a comment, messages nested on one line, a dotted key and escapes: in
    // protobuf text, \101 is octal for the letter A.
    put(root + "/prototxt", "net",
        "name: \"net\"\ninput: \"data\"\ninput_dim: 1\ninput_dim: 3\n"
        "layer {\n  name: \"conv1\" # comment\n  type: \"Convolution\"\n  bottom: \"data\"\n  top: \"conv1\"\n"
        "  convolution_param { num_output: 8 kernel_size: 3 weight_filler { type: \"xavier\" } }\n}\n"
        "layer { name: \"q\" type: \"Quoted\" param: \"\\101\\t\\\"x\" a.b: 2.5 }\n");

    for (const tovra_test::hostile::HostileCase& c : tovra_test::hostile::cases())
        put(root + "/operators", c.name, tovra_test::operator_record::encode(c.node));
    for (const tovra_test::onnx_node::Node& node : integerAttributeSeeds()) {
        // front() is valid because integerAttributeSeeds gives each node one attribute and each
        // list two equal entries. A file is called, for example, Conv_group_2147483648.
        const auto& a = node.attributes.front();
        const int64_t v = a.kind == tovra_test::onnx_node::Attribute::INT ? a.i : a.ints.front();
        put(root + "/operators", node.op + "_" + a.name + "_" + std::to_string(v),
            tovra_test::operator_record::encode(node));
    }

    const std::string fixtures = argv[2];
    // A folder that cannot be opened just yields no ONNX seeds; the program still returns 0.
    if (DIR* dir = ::opendir(fixtures.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test must come first: for ".." the subtraction 2 - 5 would wrap around
            // and compare would throw out_of_range. It also skips a file named just ".onnx".
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".onnx") == 0) {
                std::ifstream in(fixtures + "/" + name, std::ios::binary);
                put(root + "/onnx", name,
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
            }
        }
        ::closedir(dir);
    }
    return 0;
}
