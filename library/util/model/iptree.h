// The read-only model tree every model description reaches the graph builder
// through, whatever file it came from, with its two bases: the adapter over
// a property tree (prototxt) and the base of the ONNX message classes.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tovra {
namespace Util {
namespace PTree {

class IPTree {
public:
    virtual ~IPTree();

    virtual void foreach(const std::string& key, const std::function<void(const IPTree&)>& fn) const = 0;
    virtual const std::multiset<std::string>& keys() const = 0;
    virtual const IPTree& getChild(const std::string& key) const = 0;
    virtual int count(const std::string& key) const = 0;
    virtual std::string getString(const std::string& key, std::string def) const = 0;
    virtual bool getBool(const std::string& key, bool def) const = 0;
    virtual float getFloat(const std::string& key, float def) const = 0;
    virtual int getInt(const std::string& key, int def) const = 0;
    virtual unsigned int getUInt(const std::string& key, unsigned int def) const = 0;
    virtual int64_t getInt64(const std::string& key, int64_t def) const = 0;
    virtual uint64_t getUInt64(const std::string& key, uint64_t def) const = 0;
    virtual std::vector<int> getInts(const std::string& key) const = 0;
    virtual std::vector<unsigned int> getUInts(const std::string& key) const = 0;
    virtual std::vector<float> getFloats(const std::string& key) const = 0;
    virtual std::vector<std::string> getStrings(const std::string& key) const = 0;
    virtual std::vector<int64_t> getLongs(const std::string& key) const = 0;
    virtual std::vector<uint64_t> getULongs(const std::string& key) const = 0;
    virtual std::vector<double> getDoubles(const std::string& key) const = 0;

    // Every key of the node must be in allowed; the first that is not
    // (in sorted order) is reported.
    void validate(const std::list<std::string>& allowed) const;
    void subtree(const std::string& key, const std::function<void(const IPTree&)>& fn) const;
    bool has(const std::string& key) const;
    // Each "attribute" child with its "name".
    void onnxAttributeForeach(const std::function<void(const IPTree&, const std::string&)>& fn) const;
    // Every "attribute" child whose "name" equals name.
    void onnxSubtree(const std::string& name, const std::function<void(const IPTree&)>& fn) const;
    // Dims and values of the tensor at key, or of this node when key is empty.
    std::vector<int64_t> getOnnxTensorDims(const std::string& key) const;
    template <class T>
    std::vector<T> getOnnxTensorData(const std::string& key) const;
};

template <>
std::vector<float> IPTree::getOnnxTensorData<float>(const std::string& key) const;

// Appends the values of an ONNX tensor node, converted to float.
void parse_tree(std::vector<float>& values, const IPTree& node);

class BoostPTreeAdapter : public IPTree {
public:
    // Parses prototxt from the stream and owns the resulting tree.
    explicit BoostPTreeAdapter(std::shared_ptr<std::istream> stream);
    // Reads a node of a tree that the caller keeps alive.
    explicit BoostPTreeAdapter(boost::property_tree::ptree& node);
    ~BoostPTreeAdapter() override;

    void foreach(const std::string& key, const std::function<void(const IPTree&)>& fn) const override;
    const std::multiset<std::string>& keys() const override;
    const IPTree& getChild(const std::string& key) const override;
    int count(const std::string& key) const override;
    std::string getString(const std::string& key, std::string def) const override;
    bool getBool(const std::string& key, bool def) const override;
    float getFloat(const std::string& key, float def) const override;
    int getInt(const std::string& key, int def) const override;
    unsigned int getUInt(const std::string& key, unsigned int def) const override;
    int64_t getInt64(const std::string& key, int64_t def) const override;
    uint64_t getUInt64(const std::string& key, uint64_t def) const override;
    std::vector<int> getInts(const std::string& key) const override;
    std::vector<unsigned int> getUInts(const std::string& key) const override;
    std::vector<float> getFloats(const std::string& key) const override;
    std::vector<std::string> getStrings(const std::string& key) const override;
    std::vector<int64_t> getLongs(const std::string& key) const override;
    std::vector<uint64_t> getULongs(const std::string& key) const override;
    std::vector<double> getDoubles(const std::string& key) const override;

private:
    template <class T>
    T getScalar(const std::string& key, T def) const;
    template <class T>
    std::vector<T> getList(const std::string& key) const;

    std::unique_ptr<boost::property_tree::ptree> owned_;
    boost::property_tree::ptree* node_;
    // Filled inside const calls: a tree is read by one thread at a time.
    mutable std::map<std::string, std::shared_ptr<BoostPTreeAdapter>> children_;
    mutable std::multiset<std::string> keys_;
};

// Base of the ONNX message classes: the keys a message has read, and the
// answers to everything a message class does not override, which refuse.
class OnnxPTreeAdapterBase : public IPTree {
public:
    ~OnnxPTreeAdapterBase() override;

    void foreach(const std::string& key, const std::function<void(const IPTree&)>& fn) const override;
    const std::multiset<std::string>& keys() const override;
    const IPTree& getChild(const std::string& key) const override;
    int count(const std::string& key) const override;
    std::string getString(const std::string& key, std::string def) const override;
    bool getBool(const std::string& key, bool def) const override;
    float getFloat(const std::string& key, float def) const override;
    int getInt(const std::string& key, int def) const override;
    unsigned int getUInt(const std::string& key, unsigned int def) const override;
    int64_t getInt64(const std::string& key, int64_t def) const override;
    uint64_t getUInt64(const std::string& key, uint64_t def) const override;
    std::vector<int> getInts(const std::string& key) const override;
    std::vector<unsigned int> getUInts(const std::string& key) const override;
    std::vector<float> getFloats(const std::string& key) const override;
    std::vector<std::string> getStrings(const std::string& key) const override;
    std::vector<int64_t> getLongs(const std::string& key) const override;
    std::vector<uint64_t> getULongs(const std::string& key) const override;
    std::vector<double> getDoubles(const std::string& key) const override;

protected:
    void addKey(const std::string& key) { keys_.insert(key); }
    void removeKeys(const std::string& key) { keys_.erase(key); }
    // The "Unknown key" refusal of getChild.
    [[noreturn]] static void unknownKey(const std::string& key);

private:
    std::multiset<std::string> keys_;
};

}  // namespace PTree
}  // namespace Util
}  // namespace tovra
