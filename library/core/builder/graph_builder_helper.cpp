#include "core/builder/graph_builder_helper.h"

#include <algorithm>

#include "core/builder/pack_weight_optimizer.h"
#include "core/builder/weight_fetch_optimizer.h"
#include "core/graph/blob/buffer.h"
#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/model/onnx_tensor.h"
#include "util/model/weight_blob.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraLayerInitializeFailed;
namespace pm = Util::Protobufmodel;

GraphBuilder::GraphBuilderHelper::GraphBuilderHelper(std::shared_ptr<TovraInstance> instance,
                                                     std::list<std::string>&& outputs,
                                                     std::list<std::string>&& inputs, unsigned modelFormat,
                                                     bool removeInputInitializers)
    : instance(instance),
      blobManager(std::move(outputs), std::move(inputs), instance),
      removeInputInitializers(removeInputInitializers),
      modelFormat(modelFormat) {}

void GraphBuilder::GraphBuilderHelper::addBuilder(const std::shared_ptr<LayerBuilder>& builder) {
    builderManager.add(builder);
    for (const auto& name : builder->inputs) {
        blobManager.create(name);
        blobManager.registerConsumer(name, builder->name);
    }
    for (const auto& name : builder->outputs) {
        if (name.empty()) continue;
        blobManager.create(name);
        blobManager.registerProducer(name, builder->name);
    }
}

void GraphBuilder::GraphBuilderHelper::addDataBuilder(bool inSubgraph, const std::shared_ptr<DataBlobBuilder>&& data) {
    const std::string& name = data->name;
    const bool isInput = data->isInput;
    const bool isInitializer = data->isConstant;
    if (!isInput && !isInitializer)
        throw TovraLayerInitializeFailed(("Invalid DataBlobBuilder has been passed. (blob name: " + name + ")").c_str());
    blobManager.create(name);
    const bool isSequence = data->isSequence;
    const std::vector<float>& values = data->values;
    if (!inSubgraph && data->isUntyped)
        throw Util::Exceptions::TovraUnimplemented("Unknown key \"type\" in onnx file.");
    if (!inSubgraph && isSequence)
        throw TovraLayerInitializeFailed(
            ("Sequences cannot be used for graph input or output except in subgraphs (blob name: " + name + ")")
                .c_str());
    auto& info = blobManager.getBuilderInfo(name);
    if (isInput != info.isInput && !isInitializer)
        throw TovraLayerInitializeFailed(("unexpected input found: " + name).c_str());
    info.isRegistered = true;
    info.isInitializer = isInitializer;
    auto& blob = *blobManager[name];
    if (isSequence)
        blob.setSequence();
    else
        blob.setShape(data->shape);
    blob.setDatatype(static_cast<pm::OnnxTensorDataType>(data->datatype));
    if (isInput && isInitializer) blobManager.setInputInitializer(name);
    if (!values.empty()) {
        blob.setTensor(Tensor(data->shape, values.data(), static_cast<unsigned>(values.size()),
                              std::weak_ptr<TovraInstance>(instance)));
        blob.commit();
        blob.setConstantMode();
    }
}

GraphBuilder::LayerBuilderManager::List::iterator GraphBuilder::GraphBuilderHelper::removeBuilder(
    LayerBuilderManager::List::iterator it) {
    const auto& builder = **it;
    for (const auto& name : builder.inputs) {
        if (blobManager.has(name)) blobManager.removeConsumer(name, builder.name);
    }
    for (const auto& name : builder.outputs) {
        if (blobManager.has(name)) blobManager.removeProducer(name);
    }
    return builderManager.erase(it);
}

GraphBuilder::LayerBuilderManager::List::iterator GraphBuilder::GraphBuilderHelper::removeBuilder(
    const std::shared_ptr<LayerBuilder>& builder) {
    return removeBuilder(std::find(builderManager.begin(), builderManager.end(), builder));
}

void GraphBuilder::GraphBuilderHelper::convert_caffe_inplace_blob_to_inout_blob() {
    // The new blobs are made as the rewired builders are added again, so
    // their indexes follow the order of these steps.
    std::unordered_map<std::string, std::string> renamed;
    LayerBuilderManager::List pending;
    // Blobs without a producer, in creation order.
    for (const auto& name : blobManager.getCreationOrder()) {
        if (!blobManager.has(name) || !builderManager.hasInplace(name)) continue;
        const auto& info = blobManager.getBuilderInfo(name);
        if (!info.isInput && !info.isInitializer) continue;
        std::string current = name;
        for (auto& chained : builderManager.popInplaceBuilder(name)) {
            std::string next = name + "_" + chained->name;
            chained->inplaceToLayer(current, next);
            pending.push_back(chained);
            current = std::move(next);
        }
        renamed[name] = current;
    }

    // Blobs written by an ordinary builder: the producer writes the chain's
    // first blob and the chain's last builder writes the original name, so
    // later readers keep reading it.
    for (auto it = builderManager.begin(); it != builderManager.end();) {
        std::shared_ptr<LayerBuilder> builder = *it;
        bool changed = std::any_of(builder->inputs.begin(), builder->inputs.end(),
                                   [&renamed](const std::string& n) { return renamed.count(n) != 0; }) ||
                       std::any_of(builder->outputs.begin(), builder->outputs.end(),
                                   [this](const std::string& n) { return builderManager.hasInplace(n); });
        if (!changed) {
            ++it;
            continue;
        }
        // Unregister under the old names before they change, so no blob keeps
        // a stale consumer or producer.
        it = removeBuilder(it);
        for (auto& input : builder->inputs) {
            const auto found = renamed.find(input);
            if (found != renamed.end()) input = found->second;
        }
        for (auto& output : builder->outputs) {
            if (!builderManager.hasInplace(output)) continue;
            const std::string original = output;
            auto chain = builderManager.popInplaceBuilder(original);
            std::string current = original;
            for (auto rit = chain.rbegin(); rit != chain.rend(); ++rit) {
                std::string in = original + "_" + (*rit)->name;
                (*rit)->inplaceToLayer(in, current);
                addBuilder(*rit);
                current = std::move(in);
            }
            output = current;
        }
        addBuilder(builder);
    }

    for (const auto& chained : pending) addBuilder(chained);
}

std::shared_ptr<LayerBase> GraphBuilder::GraphBuilderHelper::create_layer(std::shared_ptr<LayerBuilder>& builder) {
    auto layer = builder->create(blobManager.getBlobs(), std::weak_ptr<TovraInstance>(instance));
    if (!layer) throw TovraInternalLogicError("Layer builder made no layer.");
    for (const auto& output : layer->getOutputs()) {
        if (!output || output->getName().empty() || !blobManager.has(output->getName())) continue;
        auto& info = blobManager.getBuilderInfo(output->getName());
        info.isRegistered = true;
        info.isInitializer = false;
    }
    return layer;
}

std::shared_ptr<LayerBuilder> GraphBuilder::GraphBuilderHelper::get_single_consumer(
    std::shared_ptr<LayerBuilder> builder, bool acceptMultiInput) {
    if (builder->outputs.size() != 1 || !blobManager.has(builder->outputs.front())) return nullptr;
    const auto& info = blobManager.getBuilderInfo(builder->outputs.front());
    if (info.isOutput || info.consumers.size() != 1) return nullptr;
    const std::string& consumer = *info.consumers.begin();
    if (!builderManager.has(consumer)) return nullptr;
    auto found = builderManager.at(consumer);
    if (found->inputs.size() != 1 && !acceptMultiInput) return nullptr;
    return found;
}

std::vector<std::shared_ptr<LayerBuilder>> GraphBuilder::GraphBuilderHelper::get_consumer_builders(
    const std::string& blob) {
    std::vector<std::shared_ptr<LayerBuilder>> out;
    for (const auto& name : blobManager.getBuilderInfo(blob).consumers) out.push_back(builderManager.at(name));
    return out;
}

std::shared_ptr<LayerBuilder> GraphBuilder::GraphBuilderHelper::get_producer_builder(const std::string& blob) {
    const auto& producer = blobManager.getBuilderInfo(blob).producer;
    return producer.empty() ? nullptr : builderManager.at(producer);
}

bool GraphBuilder::GraphBuilderHelper::is_force_cpu(const std::shared_ptr<LayerBuilder>& builder,
                                                    const std::string& prefix) {
    return !prefix.empty() && builder->name.compare(0, prefix.size(), prefix) == 0;
}

void GraphBuilder::GraphBuilderHelper::update_blob_map_with_external_blobs(const BlobMap& outer) {
    for (const auto& entry : outer) blobManager.registerExternal(entry.first, entry.second);
}

void GraphBuilder::GraphBuilderHelper::generate_layers(std::string forceCpuPrefix) {
    // Absent optional ONNX inputs are named "": layers must see them as absent.
    if (modelFormat == 1) blobManager.erase("");
    for (auto& builder : builderManager) {
        auto layer = create_layer(builder);
        if (is_force_cpu(builder, forceCpuPrefix)) layer->setAlwaysCpuMode(true);
        layerManagerBuilder.add(layer);
        if (layer->hasSubgraph()) {
            for (const auto& input : layer->getAvailableInputs()) {
                if (blobManager.has(input->getName()))
                    blobManager.registerConsumer(input->getName(), layer->getName());
            }
        }
    }
    builderManager.clear();
    for (const auto& layer : layerManagerBuilder) {
        for (const auto& input : layer->getInputs()) {
            if (!input || input->getName().empty()) continue;
            const bool known = blobManager.has(input->getName());
            if (!known || (!blobManager.getBuilderInfo(input->getName()).isExternal &&
                           !blobManager.getBuilderInfo(input->getName()).isRegistered))
                throw TovraLayerInitializeFailed(("Input is not initialized. layer:" + layer->getName()).c_str());
        }
    }
}

void GraphBuilder::GraphBuilderHelper::remove_unused_blobs() {
    for (auto it = blobManager.begin(); it != blobManager.end();) {
        const auto& info = blobManager.getBuilderInfo(it->first);
        const bool unused = info.consumers.empty() && info.producer.empty() && !info.isInput && !info.isInitializer;
        it = unused ? blobManager.erase(it) : std::next(it);
    }
}

void GraphBuilder::GraphBuilderHelper::connect_layers() {
    std::unordered_map<std::string, std::vector<std::shared_ptr<LayerBase>>> readers;
    for (const auto& layer : layerManagerBuilder) {
        for (const auto& input : layer->getAvailableInputs()) readers[input->getName()].push_back(layer);
        for (const auto& input : layer->getSubInputs()) readers[input->getName()].push_back(layer);
    }
    for (const auto& producer : layerManagerBuilder) {
        auto connect = [&](const std::string& blob) {
            const auto found = readers.find(blob);
            if (found == readers.end()) return;
            const auto& producerInfo = layerManagerBuilder.getLayerInfo(producer);
            for (const auto& consumer : found->second) {
                layerManagerBuilder.getLayerInfo(consumer)->producers.push_back(producer);
                producerInfo->consumers.push_back(consumer);
            }
        };
        for (const auto& output : producer->getOutputs()) connect(output->getName());
        for (const auto& output : producer->getSubOutputs()) connect(output->getName());
    }
}

void GraphBuilder::GraphBuilderHelper::remove_unused_initializers() {
    std::set<std::string> used;
    for (const auto& layer : layerManagerBuilder) {
        for (const auto& input : layer->getAvailableInputs()) used.insert(input->getName());
    }
    blobManager.removeUnusedInitializers(used, removeInputInitializers);
}

void GraphBuilder::GraphBuilderHelper::set_blob_layer_input_info() {
    for (auto& entry : blobManager) {
        const auto& info = blobManager.getBuilderInfo(entry.first);
        if (info.isExternal || !entry.second) continue;
        auto& marks = AttorneyToBlobForGraphBuilder::getLayerInfo(*entry.second);
        marks.isInput = info.isInput;
        marks.isInitializer = info.isInitializer;
    }
}

void GraphBuilder::GraphBuilderHelper::set_blob_consumer_producer_info() {
    for (auto& entry : blobManager) {
        const auto& info = blobManager.getBuilderInfo(entry.first);
        if (info.isExternal || !entry.second) continue;
        auto& marks = AttorneyToBlobForGraphBuilder::getLayerInfo(*entry.second);
        marks.consumers = info.consumers;
        marks.producer = info.producer;
    }
}

// ---------------------------------------------------------------- weights

namespace {

Util::ThreadPool& poolOf(const std::shared_ptr<TovraInstance>& instance) {
    std::shared_ptr<Util::ThreadPool> pool;
    if (instance) pool = instance->getThreadPool().lock();
    if (!pool) {
        if (auto fallback = TovraInstance::getDefault().lock()) pool = fallback->getThreadPool().lock();
    }
    if (!pool) throw TovraInvalidState("No thread pool to read the weights with.");
    // The instance (or the process-wide default) owns the pool for the build.
    return *pool;
}

std::string caffeWeightName(const std::string& layer, size_t k) { return layer + "_w" + std::to_string(k); }

std::shared_ptr<Util::BlobDataSourceView> viewOf(const pm::WeightBlob& weight,
                                                 const std::shared_ptr<Util::BlobDataSource>& source) {
    const auto location = weight.getWeightLocation();
    const auto bytes = location.location.empty() ? source : source->getExternalSource(location.location);
    return bytes->getView(location.offset, location.size);
}

}  // namespace

void GraphBuilder::GraphBuilderHelper::init_caffe_blob(std::list<std::shared_ptr<pm::LayerWeights>>& records) {
    if (modelFormat != 0) return;
    for (const auto& record : records) {
        if (!builderManager.has(record->name)) continue;
        auto& builder = builderManager.at(record->name);
        for (size_t k = 1; k <= record->blobs.size(); ++k) {
            const std::string name = caffeWeightName(record->name, k);
            blobManager.create(name);
            blobManager[name]->setShape(record->blobs[k - 1]->getShape());
            blobManager.registerToGraph(name, true);
            builder->inputs.push_back(name);
            // An in-place builder is entered once the in-place conversion adds
            // it; one that no chain takes makes no layer to read its weights.
            if (builder->inplaceNames.empty()) blobManager.registerConsumer(name, builder->name);
        }
    }
}

void GraphBuilder::GraphBuilderHelper::load_blob(std::list<std::shared_ptr<pm::LayerWeights>>&& records,
                                                 std::shared_ptr<Util::BlobDataSource> source) {
    for (const auto& record : records) {
        if (modelFormat == 0) {
            for (size_t k = 1; k <= record->blobs.size(); ++k) {
                const std::string name = caffeWeightName(record->name, k);
                if (!blobManager.has(name)) continue;
                const auto& weight = *record->blobs[k - 1];
                auto& blob = *blobManager[name];
                blob.setDatatype(weight.getDataType());
                blob.setDataSource(viewOf(weight, source), weight.getWeightFormat());
                blob.commit();
                blob.setConstantMode();
            }
            continue;
        }
        if (!blobManager.has(record->name) || record->blobs.empty()) continue;
        if (!blobManager.getBuilderInfo(record->name).isInitializer)
            throw TovraInternalLogicError("Cannot set data to non initializer blob.");
        auto& blob = *blobManager[record->name];
        if (blob.isConstant()) continue;
        const auto& weight = *record->blobs.front();
        TensorUtil::Shape shape = weight.getShape();
        if (shape.isUnsettled()) shape = TensorUtil::Shape(shape.toVecShape());
        if (shape.isEmpty()) {
            blob.setEmpty(shape);
        } else if (!weight.isSparse()) {
            blob.setDataSource(viewOf(weight, source), weight.getWeightFormat());
        } else {
            const auto& sparse = dynamic_cast<const pm::OnnxSparseTensor&>(weight);
            if (!sparse.values || !sparse.indices)
                throw TovraLayerInitializeFailed(
                    ("Blob(" + record->name + "): Sparse tensor without values or indices.").c_str());
            auto values = Blob::createIndependentBlob("", std::weak_ptr<TovraInstance>(instance));
            values->setShape(sparse.values->getShape());
            values->setDatatype(sparse.values->getDataType());
            values->setDataSource(viewOf(*sparse.values, source), weight.getWeightFormat());
            values->commit();
            const Tensor& valueTensor = static_cast<const Blob&>(*values).toTensor();
            sparse.indices->setDataSource(source);
            const std::vector<uint32_t> indices = sparse.getSparseIndices();
            const TensorUtil::Shape indexShape = sparse.indices->getShape();
            const unsigned count = valueTensor.totalCount();
            // One flat position per value, or one row of coordinates per value.
            const uint64_t width = indexShape.getDim() == 1 ? 1
                                   : indexShape.getDim() == 0 ? shape.getDim()
                                                               : indexShape.get(-1);
            if (indexShape.getDim() > 2 || indices.size() != uint64_t(count) * width)
                throw TovraLayerInitializeFailed(
                    ("Blob(" + record->name + "): Sparse indices do not match the values.").c_str());
            blob.setTensor(Tensor(shape, valueTensor.data.get(), count, indexShape, indices.data(),
                                  std::weak_ptr<TovraInstance>(instance)));
        }
        blob.commit();
        blob.setConstantMode();
    }
}

void GraphBuilder::GraphBuilderHelper::pack_weight(const std::string& path,
                                                   std::shared_ptr<Util::BlobDataSource> source) {
    PackWeightOptimizer optimizer{tovra::filesystem::path(path)};
    for (const auto& entry : blobManager) optimizer.add_blob(entry.second);
    optimizer.convert(poolOf(instance), std::move(source));
}

void GraphBuilder::GraphBuilderHelper::fetch_weight(std::shared_ptr<Util::BlobDataSource> source) {
    WeightFetchOptimizer optimizer;
    for (const auto& entry : blobManager) optimizer.add_blob(entry.second);
    // Weights in external files may still read them lazily, and the files
    // go with the model's source: that one stays.
    const bool detach = source && !source->hasExternalSources();
    optimizer.fetch(poolOf(instance), std::move(source));
    // A fetched weight holds its data now; without its window onto the model
    // the source, and the file pages it mapped, go once the builder does.
    if (!detach) return;
    for (const auto* buffers : {&optimizer.small_weight_buffers(), &optimizer.large_weight_buffers()})
        for (const auto& buffer : *buffers) buffer->detachTemporaryDataSource();
}

}  // namespace core
}  // namespace tovra
