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

void put(const std::string& dir, const std::string& name, const std::string& bytes) {
    ::mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string stream(const std::vector<float>& v, uint32_t bits) {
    std::ostringstream out;
    tovra::Util::Protobufmodel::encode(out, v.data(), v.size(), bits, 0.0f);
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string root = argv[1];
    for (std::size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        ::mkdir(root.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(root.c_str(), 0755);

    const std::vector<float> mixed = {1.0f, 0.0f, 0.0f, -2.5f, 0.125f, 0.0f, 3.0f, 100.0f};
    const std::vector<float> zeros(130, 0.0f);
    put(root + "/tvrc", "mixed16", stream(mixed, 16));
    put(root + "/tvrc", "mixed8", stream(mixed, 8));
    put(root + "/tvrc", "zeros", stream(zeros, 12));
    put(root + "/tvrc", "empty", stream({}, 16));

    const std::string blob = fieldVarint(1, 1) + fieldVarint(2, 2) + fieldVarint(3, 1) + fieldVarint(4, 2) +
                             fieldBytes(5, packedFloats({1, 2, 3, 4}));
    const std::string shaped = fieldBytes(7, fieldBytes(1, packedVarints({1, 2, 2}))) + fieldBytes(31, stream(mixed, 12));
    put(root + "/caffemodel", "net",
        fieldBytes(1, "net") + fieldBytes(2, fieldBytes(4, "old") + fieldBytes(6, blob)) +
            fieldBytes(100, fieldBytes(1, "new") + fieldBytes(7, shaped) + fieldBytes(106, fieldVarint(1, 3))));

    put(root + "/prototxt", "net",
        "name: \"net\"\ninput: \"data\"\ninput_dim: 1\ninput_dim: 3\n"
        "layer {\n  name: \"conv1\" # comment\n  type: \"Convolution\"\n  bottom: \"data\"\n  top: \"conv1\"\n"
        "  convolution_param { num_output: 8 kernel_size: 3 weight_filler { type: \"xavier\" } }\n}\n"
        "layer { name: \"q\" type: \"Quoted\" param: \"\\101\\t\\\"x\" a.b: 2.5 }\n");

    for (const tovra_test::hostile::HostileCase& c : tovra_test::hostile::cases())
        put(root + "/operators", c.name, tovra_test::operator_record::encode(c.node));

    const std::string fixtures = argv[2];
    if (DIR* dir = ::opendir(fixtures.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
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
