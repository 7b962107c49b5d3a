// Compressed weight streams from arbitrary bytes; whatever decodes must
// encode again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "util/exceptions.h"
#include "util/model/data_converter.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        unsigned long n = 0;
        auto values = Protobufmodel::DataConverter::convertTovraCompressedStream(data, size, n);
        std::ostringstream out;
        Protobufmodel::encode(out, values.get(), n, 16, 0.0f);
    } catch (const Exceptions::TovraException&) {
    }
    return 0;
}
