/*
 * Implements the queries shared by all model trees, the conversion of tensor nodes to floats, and
 * the two bases of concrete trees. The shared queries are built on the virtual accessors, so they
 * work the same over a property tree and over ONNX messages. parse_tree picks a typed list or the
 * raw bytes by the node's data type, and sends raw bytes through DataConverter. BoostPTreeAdapter
 * wraps property tree nodes and caches children and keys inside const calls. OnnxPTreeAdapterBase
 * answers just from its recorded keys and throws for every value a derived class does not supply.
 */
#include "util/model/iptree.h"

#include <algorithm>
#include <limits>

#include "util/exceptions.h"
#include "util/model/data_converter.h"
#include "util/model/prototxt_parser.h"

namespace tovra {
namespace Util {
namespace PTree {

using Exceptions::TovraBroken;
using Exceptions::TovraUnimplemented;
using Protobufmodel::DataConverter;

IPTree::~IPTree() = default;

// An empty node passes with any list. Repeated keys are checked once per occurrence, which does
// not change the result.
void IPTree::validate(const std::list<std::string>& allowed) const {
    for (const auto& key : keys()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw TovraBroken(("An unsupported keyword is present in the subtree: " + key).c_str());
        }
    }
}

// Calls fn at most once, even when the key is repeated; foreach is the way to visit all children.
// The count check comes first because getChild throws for a missing key in both adapters of this
// file.
void IPTree::subtree(const std::string& key, const std::function<void(const IPTree&)>& fn) const {
    if (count(key) > 0) {
        fn(getChild(key));
    }
}

bool IPTree::has(const std::string& key) const { return count(key) > 0; }

// An attribute without a name is still visited, with an empty string as its name.
void IPTree::onnxAttributeForeach(const std::function<void(const IPTree&, const std::string&)>& fn) const {
    foreach("attribute", [&](const IPTree& attribute) { fn(attribute, attribute.getString("name", "")); });
}

void IPTree::onnxSubtree(const std::string& name, const std::function<void(const IPTree&)>& fn) const {
    foreach("attribute", [&](const IPTree& attribute) {
        if (attribute.getString("name", "") == name) {
            fn(attribute);
        }
    });
}

std::vector<int64_t> IPTree::getOnnxTensorDims(const std::string& key) const {
    // Both branches are lvalues of the same type, so this binds to the existing node without a
    // copy.
    const IPTree& node = key.empty() ? *this : getChild(key);
    return node.getLongs("dims");
}

template <>
std::vector<float> IPTree::getOnnxTensorData<float>(const std::string& key) const {
    const IPTree& node = key.empty() ? *this : getChild(key);
    std::vector<float> values;
    parse_tree(values, node);
    return values;
}

namespace {

// Integers beyond 24 bits may be rounded by the cast: 16777217 becomes 16777216.0f.
template <class T>
void appendAll(std::vector<float>& out, const std::vector<T>& in) {
    out.reserve(out.size() + in.size());
    for (const T& v : in) {
        out.push_back(static_cast<float>(v));
    }
}

using RawConverter = uint64_t (*)(float*, uint64_t, const void*, uint64_t);

// elementSize must equal the stored width that convert reads, since both work out the element
// count from it. Ten bytes at size 4 append two values and leave the last two bytes unused. Values
// already in out stay in front.
void appendRaw(std::vector<float>& out, const IPTree& node, std::size_t elementSize, RawConverter convert) {
    const std::string raw = node.getString("raw_data", "");
    const std::size_t n = raw.size() / elementSize;
    const std::size_t at = out.size();
    out.resize(at + n);
    convert(out.data() + at, n, raw.data(), raw.size());
}

}  // namespace

// Where both forms are present the typed list wins over raw_data, except for type 10. A supported
// type with neither form appends nothing and raises no error.
void parse_tree(std::vector<float>& values, const IPTree& node) {
    const unsigned int type = node.getUInt("data_type", 0);
    // A raw unsigned tensor read from ONNX shows "uint32_data" in place of
    // the typed key its values are fetched under.
    const bool unsignedRaw = node.count("uint32_data") > 0;
    const bool raw = node.count("raw_data") > 0;
    // unsignedToo lets the uint32_data marker stand in for the typed key. The getter is then
    // called with the typed key although count(key) is 0.
    auto typed = [&](const char* key, bool unsignedToo) { return node.count(key) > 0 || (unsignedToo && unsignedRaw); };
    switch (type) {
    case 1:
        if (typed("float_data", false)) {
            appendAll(values, node.getFloats("float_data"));
        } else if (raw) {
            // Passing the address as a RawConverter selects the memory overload among the three of
            // this name.
            appendRaw(values, node, 4, &DataConverter::convertLittleEndianFloat<float, float>);
        }
        return;
    case 2:
    case 3:
    case 4:
    case 5:
    case 9: {
        // These narrow types share one typed list of ints, while their raw form is packed at its
        // own width of one or two bytes. That is why the converter is chosen just for raw data.
        if (typed("int32_data", type == 2 || type == 4)) {
            appendAll(values, node.getInts("int32_data"));
            return;
        }
        if (!raw) {
            return;
        }
        RawConverter convert = nullptr;
        // One byte fits types 2, 3 and 9; the two-byte types override it together with their
        // converter.
        std::size_t size = 1;
        switch (type) {
        case 2: convert = &DataConverter::convertLittleEndianInt<unsigned char, float>; break;
        case 3: convert = &DataConverter::convertLittleEndianInt<signed char, float>; break;
        case 9: convert = &DataConverter::convertLittleEndianInt<bool, float>; break;
        case 4: convert = &DataConverter::convertLittleEndianInt<unsigned short, float>; size = 2; break;
        // Type 5 is the one outer case that gets here.
        default: convert = &DataConverter::convertLittleEndianInt<short, float>; size = 2; break;
        }
        appendRaw(values, node, size, convert);
        return;
    }
    case 6:
        if (typed("int32_data", false)) {
            appendAll(values, node.getInts("int32_data"));
        } else if (raw) {
            appendRaw(values, node, 4, &DataConverter::convertLittleEndianInt<int, float>);
        }
        return;
    case 7:
        if (typed("int64_data", false)) {
            appendAll(values, node.getLongs("int64_data"));
        } else if (raw) {
            appendRaw(values, node, 8, &DataConverter::convertLittleEndianInt<int64_t, float>);
        }
        return;
    case 10:
        // Raw data comes first for this type: each two bytes are a half, so 00 3C gives 1.0f. The
        // typed list is read as ordinary float values.
        if (raw) {
            appendRaw(values, node, 2, &DataConverter::convertLittleEndianFloat<unsigned short, float>);
        } else if (typed("float16_data", false)) {
            appendAll(values, node.getFloats("float16_data"));
        }
        return;
    case 11:
        if (typed("double_data", false)) {
            appendAll(values, node.getDoubles("double_data"));
        } else if (raw) {
            appendRaw(values, node, 8, &DataConverter::convertLittleEndianFloat<double, float>);
        }
        return;
    case 12:
        // The typed values of this 32-bit type sit in the 64-bit list, but raw elements are four
        // bytes wide, unlike the eight of type 13.
        if (typed("uint64_data", true)) {
            appendAll(values, node.getULongs("uint64_data"));
        } else if (raw) {
            appendRaw(values, node, 4, &DataConverter::convertLittleEndianInt<unsigned int, float>);
        }
        return;
    case 13:
        if (typed("uint64_data", false)) {
            appendAll(values, node.getULongs("uint64_data"));
        } else if (raw) {
            appendRaw(values, node, 8, &DataConverter::convertLittleEndianInt<uint64_t, float>);
        }
        return;
    default:
        // A node without data_type also ends here, because the default read above is 0.
        throw TovraBroken(("Unsupported data_type(" + std::to_string(type) + ") found.").c_str());
    }
}

// ---- BoostPTreeAdapter ----

BoostPTreeAdapter::BoostPTreeAdapter(std::shared_ptr<std::istream> stream)
    : owned_(std::make_unique<boost::property_tree::ptree>()), node_(owned_.get()) {
    // node_ already points at the tree, which is filled in place, so the pointer stays right.
    // owned_ must stay declared before node_ in the class, since node_ is initialised from it. The
    // stream is not kept.
    readTree(*stream, *owned_);
}

// owned_ stays null, so destroying this adapter leaves the node alone. foreach and getChild wrap
// children this way.
BoostPTreeAdapter::BoostPTreeAdapter(boost::property_tree::ptree& node) : node_(&node) {}

// Defined here because the header just forward-declares ptree, and unique_ptr needs the complete
// type to delete it.
BoostPTreeAdapter::~BoostPTreeAdapter() = default;

void BoostPTreeAdapter::foreach(const std::string& key, const std::function<void(const IPTree&)>& fn) const {
    for (auto& child : *node_) {
        if (child.first == key) {
            // The adapter and its cache of children die when fn returns, so fn must not keep a
            // reference to the node or to anything getChild gave from it.
            BoostPTreeAdapter adapter(child.second);
            fn(adapter);
        }
    }
}

const std::multiset<std::string>& BoostPTreeAdapter::keys() const {
    // Built on first use and then kept, so keys added to the tree later would not show. A key that
    // occurs three times is held three times.
    if (keys_.empty()) {
        for (const auto& child : *node_) {
            keys_.insert(child.first);
        }
    }
    return keys_;
}

// Accepts a dotted path such as a.b and throws Boost's bad-path exception when it does not exist.
// The cache is keyed by the whole path, and its shared pointers keep returned references valid for
// as long as this adapter lives.
const IPTree& BoostPTreeAdapter::getChild(const std::string& key) const {
    auto found = children_.find(key);
    if (found != children_.end()) {
        return *found->second;
    }
    boost::property_tree::ptree& node = node_->get_child(boost::property_tree::ptree::path_type(key, '.'));
    auto adapter = std::make_shared<BoostPTreeAdapter>(node);
    children_.emplace(key, adapter);
    return *adapter;
}

// Counts direct children with exactly this key. The key is not split at dots, so a path that
// getChild can follow counts as 0 here, and has and subtree follow this count.
int BoostPTreeAdapter::count(const std::string& key) const { return static_cast<int>(node_->count(key)); }

template <class T>
T BoostPTreeAdapter::getScalar(const std::string& key, T def) const {
    auto child = node_->get_child_optional(boost::property_tree::ptree::path_type(key, '.'));
    if (!child) {
        return def;
    }
    // Text that does not convert to T gives def, just like a missing key, so a caller cannot tell
    // the two apart.
    auto value = child->get_value_optional<T>();
    return value ? *value : def;
}

template <class T>
std::vector<T> BoostPTreeAdapter::getList(const std::string& key) const {
    std::vector<T> out;
    for (const auto& child : *node_) {
        if (child.first == key) {
            // Unlike getScalar, a value that does not convert throws here. Elements keep their
            // order in the tree, and no match gives an empty list.
            out.push_back(child.second.get_value<T>());
        }
    }
    return out;
}

std::string BoostPTreeAdapter::getString(const std::string& key, std::string def) const {
    auto child = node_->get_child_optional(boost::property_tree::ptree::path_type(key, '.'));
    // A key that is present with an empty value returns the empty string, not def.
    return child ? child->data() : def;
}
bool BoostPTreeAdapter::getBool(const std::string& key, bool def) const { return getScalar(key, def); }
float BoostPTreeAdapter::getFloat(const std::string& key, float def) const { return getScalar(key, def); }
int BoostPTreeAdapter::getInt(const std::string& key, int def) const { return getScalar(key, def); }
unsigned int BoostPTreeAdapter::getUInt(const std::string& key, unsigned int def) const {
    return getScalar(key, def);
}
int64_t BoostPTreeAdapter::getInt64(const std::string& key, int64_t def) const { return getScalar(key, def); }
uint64_t BoostPTreeAdapter::getUInt64(const std::string& key, uint64_t def) const { return getScalar(key, def); }

// Reads 64-bit values and clamps them, because reading them straight as int would throw for a
// number out of range. 3000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
std::vector<int> BoostPTreeAdapter::getInts(const std::string& key) const {
    std::vector<int> out;
    for (int64_t v : getList<int64_t>(key)) {
        const int64_t lo = std::numeric_limits<int>::min();
        const int64_t hi = std::numeric_limits<int>::max();
        out.push_back(static_cast<int>(std::min(std::max(v, lo), hi)));
    }
    return out;
}

std::vector<unsigned int> BoostPTreeAdapter::getUInts(const std::string& key) const {
    std::vector<unsigned int> out;
    for (uint64_t v : getList<uint64_t>(key)) {
        // An upper bound is enough for unsigned values: 5000000000 becomes 4294967295.
        out.push_back(static_cast<unsigned int>(std::min<uint64_t>(v, std::numeric_limits<unsigned int>::max())));
    }
    return out;
}

std::vector<float> BoostPTreeAdapter::getFloats(const std::string& key) const { return getList<float>(key); }
std::vector<std::string> BoostPTreeAdapter::getStrings(const std::string& key) const {
    return getList<std::string>(key);
}
std::vector<int64_t> BoostPTreeAdapter::getLongs(const std::string& key) const { return getList<int64_t>(key); }
std::vector<uint64_t> BoostPTreeAdapter::getULongs(const std::string& key) const { return getList<uint64_t>(key); }
std::vector<double> BoostPTreeAdapter::getDoubles(const std::string& key) const { return getList<double>(key); }

// ---- OnnxPTreeAdapterBase ----

namespace {
// Being noreturn, it lets the getters below have a body without a return statement.
[[noreturn]] void failedParse() { throw TovraUnimplemented("Failed parse onnx file."); }
}  // namespace

OnnxPTreeAdapterBase::~OnnxPTreeAdapterBase() = default;

void OnnxPTreeAdapterBase::unknownKey(const std::string& key) {
    throw TovraUnimplemented(("Unknown key \"" + key + "\" in onnx file.").c_str());
}

void OnnxPTreeAdapterBase::foreach(const std::string&, const std::function<void(const IPTree&)>&) const {
    failedParse();
}
const std::multiset<std::string>& OnnxPTreeAdapterBase::keys() const { return keys_; }
const IPTree& OnnxPTreeAdapterBase::getChild(const std::string& key) const { unknownKey(key); }
int OnnxPTreeAdapterBase::count(const std::string& key) const {
    // Goes through the virtual keys(), so a class that overrides keys() changes count, has and
    // subtree as well. A key added twice counts as 2 until removeKeys erases all its copies.
    const auto& all = keys();
    return static_cast<int>(std::count(all.begin(), all.end(), key));
}
// The getters throw instead of returning the caller's default, so a value that a message class
// does not supply shows up as an error and not as a plausible number.
std::string OnnxPTreeAdapterBase::getString(const std::string&, std::string) const { failedParse(); }
bool OnnxPTreeAdapterBase::getBool(const std::string&, bool) const { failedParse(); }
float OnnxPTreeAdapterBase::getFloat(const std::string&, float) const { failedParse(); }
int OnnxPTreeAdapterBase::getInt(const std::string&, int) const { failedParse(); }
unsigned int OnnxPTreeAdapterBase::getUInt(const std::string&, unsigned int) const { failedParse(); }
int64_t OnnxPTreeAdapterBase::getInt64(const std::string&, int64_t) const { failedParse(); }
uint64_t OnnxPTreeAdapterBase::getUInt64(const std::string&, uint64_t) const { failedParse(); }
std::vector<int> OnnxPTreeAdapterBase::getInts(const std::string&) const { failedParse(); }
std::vector<unsigned int> OnnxPTreeAdapterBase::getUInts(const std::string&) const { failedParse(); }
std::vector<float> OnnxPTreeAdapterBase::getFloats(const std::string&) const { failedParse(); }
std::vector<std::string> OnnxPTreeAdapterBase::getStrings(const std::string&) const { failedParse(); }
std::vector<int64_t> OnnxPTreeAdapterBase::getLongs(const std::string&) const { failedParse(); }
std::vector<uint64_t> OnnxPTreeAdapterBase::getULongs(const std::string&) const { failedParse(); }
std::vector<double> OnnxPTreeAdapterBase::getDoubles(const std::string&) const { failedParse(); }

}  // namespace PTree
}  // namespace Util
}  // namespace tovra
