// Models for the graph builder tests: generated ONNX files read with their
// weight source, Caffe descriptions from text, and failure checks by status
// and detail text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model/proto_text_reader.h"

namespace tovra {
namespace test {

inline std::string fixture(const std::string& name) { return std::string(TOVRA_BUILDER_FIXTURES) + "/" + name; }

// An ONNX model file with its tree and the source its weights are read from.
struct OnnxFile {
    std::shared_ptr<std::istringstream> stream;
    std::shared_ptr<Util::BlobDataSource> source;
    std::unique_ptr<Util::PTree::IPTree> tree;

    explicit OnnxFile(const std::string& name) {
        const std::string path = fixture(name);
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in) << path;
        stream = std::make_shared<std::istringstream>(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        source = Util::BlobDataSource::create(*stream, tovra::filesystem::path(path));
        tree = Util::ProtoTextReader::readOnnx(*stream, source);
    }
    std::unique_ptr<core::GraphBuilder> builder() const { return std::make_unique<core::GraphBuilder>(*tree); }
};

inline std::unique_ptr<Util::PTree::IPTree> prototxt(const std::string& text) {
    return Util::ProtoTextReader::readPrototxt(std::make_shared<std::istringstream>(text));
}

// Runs fn and checks the status and the full detail text of its failure.
inline void expectFailure(const std::function<void()>& fn, int status, const std::string& detail,
                          const std::string& what) {
    try {
        fn();
        ADD_FAILURE() << what << ": no failure";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), status) << what << ": " << e.errorDetail();
        EXPECT_EQ(std::string(e.errorDetail()), detail) << what;
    }
}

inline std::vector<double> numbers(const std::string& line) {
    std::istringstream in(line);
    std::vector<double> out;
    for (double v; in >> v;) out.push_back(v);
    return out;
}

// The lines of a fixture text file, each parsed as numbers.
inline std::vector<std::vector<double>> numberLines(const std::string& name) {
    std::ifstream in(fixture(name));
    std::vector<std::vector<double>> out;
    for (std::string line; std::getline(in, line);) out.push_back(numbers(line));
    return out;
}

}  // namespace test
}  // namespace tovra
