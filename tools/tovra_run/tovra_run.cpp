// tovra_run: runs a model through the public C interface of libtovra.
//
//   tovra_run MODEL.onnx [options]
//   tovra_run NET.prototxt WEIGHTS.caffemodel [options]
//
//   --env ID         execution environment (-1: the default one; see --list-envs)
//   --threads N      worker threads, 0 for one per hardware thread (default 0)
//   --input FILE.pb  an input as a float TensorProto file, matched to the input of
//                    its name, else to the next input in order; repeatable.
//                    Inputs without a file get random values in [-1, 1).
//   --seed N         seed of the random inputs (default 1)
//   --repeat N       time N more inferences (inputs set again, then run) and print
//                    the median latency
//   --show N         values printed per output (default 8)
//   --list-envs      print the execution environments and stop
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovra.h"

namespace {

// Runs one model from the command line and prints its outputs. Arguments are parsed into an
// Options value, the network is created and the model opened, inputs are filled from tensor files
// or random numbers, one inference runs and the outputs are printed, and then further runs are
// timed if asked for. Errors after parsing are thrown as Failure and reported by main with exit
// code 1, while bad arguments end the process with code 2 before any network exists. Shapes and
// values come from a small protobuf reader written here, so no protobuf library is needed.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Plain result of the argument parser. The order of files matters: with two entries the first is
// opened as the network description and the second as the weights. A repeat of 0 leaves out the
// timing.
struct Options {
    std::vector<std::string> files;
    int env = -1;
    int threads = 0;
    std::vector<std::string> inputs;
    unsigned seed = 1;
    unsigned repeat = 0;
    unsigned show = 8;
    bool listEnvs = false;
};

// Does not return, which lets callers use it as the last step of a failed check without returning
// a dummy value.
[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "tovra_run: %s\n"
                 "usage: tovra_run MODEL.onnx | NET.prototxt WEIGHTS.caffemodel\n"
                 "       [--env ID] [--threads N] [--input FILE.pb]... [--seed N] [--repeat N] [--show N]\n"
                 "       tovra_run --list-envs\n",
                 problem.c_str());
    std::exit(2);
}

// Parses a whole decimal argument or ends in usage(). The bounds passed by the callers fit the
// type each one casts to, so those casts lose nothing.
long number(const std::string& flag, const char* text, long low, long high) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The first test catches text without digits, the second trailing characters: for "8k" strtol
    // stops at the k, so *end is not zero and the value is refused.
    if (end == text || *end || v < low || v > high) {
        usage(flag + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i onto the option's value, so the loop's own ++i then moves past it. It must be
        // called only in the branch that wants a value. The next argument is taken even if it
        // starts with a dash, which is what makes "--env -1" work.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--env") o.env = static_cast<int>(number(a, value(), -1, 65535));
        else if (a == "--threads") o.threads = static_cast<int>(number(a, value(), 0, 32));
        else if (a == "--input") o.inputs.push_back(value());
        else if (a == "--seed") o.seed = static_cast<unsigned>(number(a, value(), 0, 0x7fffffff));
        else if (a == "--repeat") o.repeat = static_cast<unsigned>(number(a, value(), 0, 1000000));
        else if (a == "--show") o.show = static_cast<unsigned>(number(a, value(), 0, 1000000));
        else if (a == "--list-envs") o.listEnvs = true;
        else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
        else o.files.push_back(a);
    }
    if (!o.listEnvs && (o.files.empty() || o.files.size() > 2)) usage("give one ONNX file, or a prototxt and its weights");
    return o;
}

// Turns a failed call into a message with the status text and the handle's error detail.
void check(int status, const char* call, TOVRANetwork* net) {
    // Zero is success throughout the library calls used here.
    if (status == 0) return;
    std::string message = std::string(call) + " failed: " + std::to_string(status) + " (" +
                          tovraGetStatusString(status) + ")";
    // The detail belongs to the handle, so it is copied into the message before the throw:
    // unwinding destroys the network. Calls made without a handle pass null and get the status
    // text alone.
    const char* detail = net ? tovraGetErrorDetail(net) : nullptr;
    if (detail && *detail) message += "\n" + std::string(detail);
    throw Failure(message);
}

// A float TensorProto: dims (field 1), data_type (2), float_data (4), name (8), raw_data (9).
struct Tensor {
    std::string name;
    std::vector<unsigned> dims;
    std::vector<float> values;
};

// Cursor over protobuf wire data. It keeps pointers into the string it was given, so that string
// must outlive the reader. Every read checks the bytes left and throws through broken() when there
// are too few.
class WireReader {
public:
    WireReader(const std::string& bytes, const std::string& path) : p_(bytes.data()), end_(p_ + bytes.size()), path_(path) {}
    bool done() const { return p_ == end_; }
    // Reads seven bits per byte, lowest group first, until a byte without the top bit. For AC 02:
    // 0x2C is 44, plus 2 << 7 is 256, giving 300. Ten bytes that all have the top bit set are
    // refused.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) broken();
            const uint8_t b = static_cast<uint8_t>(*p_++);
            v |= uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return v;
        }
        broken();
    }
    std::string bytes() {
        const uint64_t n = varint();
        // Compares with the remaining length instead of forming p_ + n first, since a huge n would
        // carry the pointer out of the buffer.
        if (n > static_cast<uint64_t>(end_ - p_)) broken();
        std::string s(p_, p_ + n);
        p_ += n;
        return s;
    }
    // Consumes the value of a field the caller has no use for, so the cursor lands on the next
    // key. Wire types other than these four, such as groups, are refused.
    void skip(unsigned wireType) {
        switch (wireType) {
        case 0: varint(); break;
        case 1: advance(8); break;
        case 2: bytes(); break;
        case 5: advance(4); break;
        default: broken();
        }
    }
    void advance(uint64_t n) {
        if (n > static_cast<uint64_t>(end_ - p_)) broken();
        p_ += n;
    }
    [[noreturn]] void broken() const { throw Failure(path_ + ": not a readable TensorProto file"); }

private:
    // Must stay declared before end_, because members are initialised in declaration order and
    // end_ is computed from p_.
    const char* p_;
    const char* end_;
    std::string path_;
};

// Copies with memcpy because the bytes of a string need not be aligned for float. Up to three
// leftover bytes would be dropped, but readTensor has already matched the size exactly.
std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);  // little-endian, as the format stores them
    return v;
}

Tensor readTensor(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open " + path);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WireReader r(file, path);
    Tensor t;
    uint64_t type = 0;
    std::string floats;
    // Starts at 1 so that a tensor without dims is a scalar holding one value.
    uint64_t elements = 1;
    while (!r.done()) {
        const uint64_t key = r.varint();
        // The low three bits are the wire type and the rest the field number: key 0x4A is 74, so
        // field 9 (74 >> 3) with wire type 2 (74 & 7).
        const unsigned field = static_cast<unsigned>(key >> 3), wire = static_cast<unsigned>(key & 7);
        // Dims may come one varint per key, as here, or packed into one block, as in the next
        // branch. Both update the same list and count.
        if (field == 1 && wire == 0) {
            const uint64_t d = r.varint();
            // Larger values would be cut by the cast below. A negative dim is refused here too, as
            // it is encoded as a huge 64-bit number.
            if (d > 0xffffffffu) r.broken();
            t.dims.push_back(static_cast<unsigned>(d));
            elements *= d;
            // Checking after every factor keeps the product from wrapping: the old count is at
            // most 2^28 and d is below 2^32, so it stays under 2^60.
            if (elements > (1u << 28)) throw Failure(path + ": tensor too large");
        } else if (field == 1 && wire == 2) {
            const std::string packed = r.bytes();
            WireReader dims(packed, path);
            while (!dims.done()) {
                const uint64_t d = dims.varint();
                if (d > 0xffffffffu) r.broken();
                t.dims.push_back(static_cast<unsigned>(d));
                elements *= d;
                if (elements > (1u << 28)) throw Failure(path + ": tensor too large");
            }
        } else if (field == 2 && wire == 0) {
            type = r.varint();
        } else if ((field == 4 || field == 9) && wire == 2) {
            // Packed float_data and raw_data have the same layout, four bytes per float, so both
            // are kept as plain bytes.
            floats = r.bytes();
        } else if (field == 8 && wire == 2) {
            t.name = r.bytes();
        } else {
            r.skip(wire);
        }
    }
    // A file without a data_type field leaves type at 0 and is refused here as well.
    if (type != 1) throw Failure(path + ": only float tensors can be given (element type " + std::to_string(type) + ")");
    // Dims 1,4 need exactly 16 bytes. After this check the values and the dims agree, which run()
    // relies on when it sets shape and data separately.
    if (floats.size() != elements * 4) {
        throw Failure(path + ": " + std::to_string(floats.size()) + " data bytes for " + std::to_string(elements) +
                      " floats");
    }
    t.values = floatsOf(floats);
    return t;
}

// Dims 1 and 4 give "(1,4)"; a scalar gives "()".
std::string shapeText(const std::vector<unsigned>& dims) {
    std::string s = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
    return s + ")";
}

// Falls back to "?" instead of throwing, so it can be used while building an error message. The
// return converts the buffer to a string, up to its first null character.
std::string blobName(TOVRANetwork* net, unsigned index) {
    unsigned length = 0;
    if (tovraGetBlobNameLengthByIndex(net, index, &length) != 0 || length == 0) return "?";  // a protected model
    std::vector<char> name(length);
    if (tovraFindBlobNameByIndex(net, name.data(), length, index) != 0) return "?";
    return name.data();
}

std::vector<unsigned> blobShape(TOVRANetwork* net, unsigned index) {
    unsigned dim = 0;
    check(tovraGetBlobDim(net, &dim, index), "tovraGetBlobDim", net);
    // One spare element keeps data() a usable pointer when the blob has no dimensions; the resize
    // below removes it again.
    std::vector<unsigned> dims(dim + 1);
    check(tovraGetBlobShapeND(net, dims.data(), dim, index), "tovraGetBlobShapeND", net);
    dims.resize(dim);
    return dims;
}

// An empty shape counts as one element, and a zero dimension makes the count zero.
std::size_t elementCount(const std::vector<unsigned>& dims) {
    std::size_t n = 1;
    for (unsigned d : dims) n *= d;
    return n;
}

void listEnvironments() {
    int count = 0;
    check(tovraGetEnvironmentCount(&count), "tovraGetEnvironmentCount", nullptr);
    for (int i = 0; i < count; ++i) {
        _TOVRAEnvironment* env = nullptr;
        check(tovraGetEnvironment(&env, static_cast<unsigned>(i), 2), "tovraGetEnvironment", nullptr);
        std::printf("environment %d: %s (type %d, backend %d)\n", env->id, env->name, env->type, env->backend);
    }
}

// Destroys the network on every way out of run(), including a thrown Failure.
struct NetworkHandle {
    TOVRANetwork* net = nullptr;
    ~NetworkHandle() { tovraDestroy(net); }
};

void run(const Options& o) {
    NetworkHandle handle;
    check(tovraCreate(&handle.net, o.env, o.threads), "tovraCreate", nullptr);
    TOVRANetwork* net = handle.net;
    _TOVRAEnvironment* env = nullptr;
    check(tovraGetSelectedEnvironment(net, &env, 2), "tovraGetSelectedEnvironment", net);
    std::printf("environment %d: %s\n", env->id, env->name);

    if (o.files.size() == 2) {
        check(tovraOpenStreamFileA(net, o.files[0].c_str()), "tovraOpenStreamFileA", net);
        check(tovraOpenWeightFileA(net, o.files[1].c_str()), "tovraOpenWeightFileA", net);
    } else {
        check(tovraOpenWeightFileA(net, o.files[0].c_str()), "tovraOpenWeightFileA", net);
    }

    unsigned inputCount = 0, outputCount = 0;
    check(tovraGetInputBlobCount(net, &inputCount), "tovraGetInputBlobCount", net);
    check(tovraGetOutputBlobCount(net, &outputCount), "tovraGetOutputBlobCount", net);

    // What each input is fed, by blob index: set again before every timed
    // run, as an application feeds every inference.
    std::vector<std::pair<unsigned, std::vector<float>>> feeds;
    // The size is passed in bytes. An empty vector may have a null data(), so the address of a
    // local is passed with size 0 instead.
    auto setInput = [&](unsigned index, const std::vector<float>& values) {
        const float zero = 0;
        check(tovraSetInputBlobData(net, values.empty() ? &zero : values.data(),
                                    static_cast<unsigned>(values.size() * 4), index),
              "tovraSetInputBlobData", net);
    };
    auto feed = [&](unsigned index, std::vector<float> values) {
        // Has to come before the move in the next line, which empties values.
        setInput(index, values);
        feeds.emplace_back(index, std::move(values));
    };

    // Files first: by name, else the next input not yet given.
    std::vector<bool> given(inputCount, false);
    unsigned nextPosition = 0;
    for (const std::string& path : o.inputs) {
        Tensor t = readTensor(path);
        unsigned index = 0;
        // inputCount stands for "no match". A tensor without a name skips the search, and a name
        // that matches no input is placed by order, like an unnamed one.
        unsigned position = inputCount;
        for (unsigned i = 0; i < inputCount && !t.name.empty(); ++i) {
            unsigned blob = 0;
            check(tovraGetBlobIndexByInputIndex(net, &blob, i), "tovraGetBlobIndexByInputIndex", net);
            if (blobName(net, blob) == t.name) position = i;
        }
        if (position == inputCount) {
            while (nextPosition < inputCount && given[nextPosition]) ++nextPosition;
            position = nextPosition;
        }
        // Fails when every input is taken or when a second file names the same input. With inputs
        // a and b, a file named b takes position 1, an unnamed one then takes 0, and a third file
        // ends here.
        if (position >= inputCount || given[position]) throw Failure(path + ": no input left to take it");
        check(tovraGetBlobIndexByInputIndex(net, &index, position), "tovraGetBlobIndexByInputIndex", net);
        unsigned none = 0;
        // The file's shape is set before its data, so the byte count passed by feed() fits the
        // input.
        check(tovraSetInputBlobShapeND(net, t.dims.empty() ? &none : t.dims.data(), static_cast<unsigned>(t.dims.size()),
                                       index),
              "tovraSetInputBlobShapeND", net);
        feed(index, std::move(t.values));
        given[position] = true;
        std::printf("input %u '%s' %s from %s\n", position, blobName(net, index).c_str(), shapeText(t.dims).c_str(),
                    path.c_str());
    }

    // One generator serves all inputs in order, so the values an input gets depend on the seed and
    // on how many values earlier random inputs drew.
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (unsigned i = 0; i < inputCount; ++i) {
        if (given[i]) continue;
        unsigned index = 0;
        check(tovraGetBlobIndexByInputIndex(net, &index, i), "tovraGetBlobIndexByInputIndex", net);
        unsigned dim = 0;
        check(tovraGetBlobDim(net, &dim, index), "tovraGetBlobDim", net);
        std::vector<unsigned> dims(dim + 1);
        // A failure here is reported as a missing shape rather than through check(), since random
        // data can't be sized without one.
        if (tovraGetBlobShapeND(net, dims.data(), dim, index) != 0) {
            throw Failure("input " + std::to_string(i) + " '" + blobName(net, index) +
                          "' has no fixed shape: give it with --input FILE.pb");
        }
        dims.resize(dim);
        std::vector<float> values(elementCount(dims));
        for (float& v : values) v = uniform(random);
        feed(index, std::move(values));
        std::printf("input %u '%s' %s random\n", i, blobName(net, index).c_str(), shapeText(dims).c_str());
    }

    // The first inference comes before the output shapes are read and is not part of the timing.
    check(tovraUpdate(net), "tovraUpdate", net);

    for (unsigned i = 0; i < outputCount; ++i) {
        unsigned index = 0;
        check(tovraGetBlobIndexByOutputIndex(net, &index, i), "tovraGetBlobIndexByOutputIndex", net);
        const std::vector<unsigned> dims = blobShape(net, index);
        std::vector<float> values(elementCount(dims));
        if (!values.empty()) {
            check(tovraGetBlobData(net, values.data(), static_cast<unsigned>(values.size() * 4), index),
                  "tovraGetBlobData", net);
        }
        std::printf("output %u '%s' %s:", i, blobName(net, index).c_str(), shapeText(dims).c_str());
        // With 10 values and a limit of 8, eight are printed followed by " ..."; a limit of 0
        // prints only the dots.
        const std::size_t shown = std::min<std::size_t>(values.size(), o.show);
        for (std::size_t k = 0; k < shown; ++k) std::printf(" %.6g", values[k]);
        std::printf("%s\n", shown < values.size() ? " ..." : "");
    }

    if (o.repeat > 0) {
        std::vector<double> ms;
        ms.reserve(o.repeat);
        for (unsigned r = 0; r < o.repeat; ++r) {
            // The measured span covers setting the inputs and running, but not fetching outputs.
            const auto start = std::chrono::steady_clock::now();
            for (const auto& [index, values] : feeds) setInput(index, values);
            check(tovraUpdate(net), "tovraUpdate", net);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        // Relies on the sort above, as do the minimum and maximum. Five runs take element 2; four
        // runs average elements 1 and 2. The list can't be empty because repeat is above 0.
        const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        std::printf("latency: median %.4f ms over %u runs (min %.4f ms, max %.4f ms)\n", median, o.repeat, ms.front(),
                    ms.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Stays outside the try block, as argument errors leave through usage() and are not thrown.
    const Options o = parse(argc, argv);
    try {
        if (o.listEnvs) {
            listEnvironments();
        } else {
            run(o);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovra_run: %s\n", e.what());
        return 1;
    }
    return 0;
}
