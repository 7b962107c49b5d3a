// caffemodel files from arbitrary bytes: parse, then ask every blob for its
// shape and window and decode compressed ones.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/exceptions.h"
#include "util/model/caffe_net.h"
#include "util/model/data_converter.h"
#include "util/model/proto_text_reader.h"

using namespace tovra::Util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        std::istringstream stream(bytes);
        auto net = ProtoTextReader::readCaffeModel(stream);
        for (const auto& layer : net->layers) {
            for (const auto& blob : layer->blobs) {
                try {
                    // Decoded as the weight buffer does, against the blob's
                    // element count; shapes of millions of elements are real
                    // but slow to decode, so they are left out.
                    const unsigned long elements = blob->getLength();
                    const auto loc = blob->getWeightLocation();
                    if (blob->getWeightFormat() == Protobufmodel::CompressedStream && elements <= (1u << 20) &&
                        loc.offset <= size && loc.size <= size - loc.offset) {
                        unsigned long n = 0;
                        Protobufmodel::DataConverter::convertTovraCompressedStream(bytes.data() + loc.offset,
                                                                                  loc.size, n, elements);
                    }
                } catch (const Exceptions::TovraException&) {
                }
            }
        }
    } catch (const Exceptions::TovraException&) {
    } catch (const std::runtime_error&) {  // "varint overflow."
    }
    return 0;
}
