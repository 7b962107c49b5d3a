/*
 * Renders a graph as text: one string of tab-separated tables, and two file dumps. summary()
 * brings the shapes up to date, then walks the layer manager for the layer and log tables and the
 * blob manager for the blob and memory tables; timing columns and sections are added only while a
 * profiler is set. dumpAsDot() writes one edge for each pair of a produced blob and a layer that
 * reads it, and dumpAsText() writes each layer's own description. Both dumps return without a
 * message when the file cannot be opened.
 */
#include <fstream>
#include <iomanip>
#include <sstream>
#include <typeinfo>

#include "core/builder/graph_api.h"
#include "core/graph/graph.h"
#include "core/graph/summary_printer.h"

namespace tovra {
namespace core {

using blob::summaryIndex;

std::string Graph::summary() {
    updateShape(false);
    std::ostringstream out;
    out << "====LayerInfo====" << std::endl;
    out << "Index\tLayerName\tLayerType";
    if (profiler)
        out << "\tInferTime(Average)[us]\tVariance[us]";
    out << "\t[InputBlobIndexes]\t[OutputBlobIndexes]" << std::endl;
    auto writeIndexes = [&](const auto& list) {
        bool first = true;
        for (const auto& b : list) {
            out << (first ? "" : " ");
            first = false;
            // An unnamed output (ONNX "") is outside the registry, like an empty slot.
            if (b && (!b->getName().empty() || blobManager.has(b->getName())))
                out << blobManager.findBlobIndexByName(b->getName());
            else
                out << "<empty>";
        }
    };
    size_t index = 0;
    bool anyLog = false;
    for (const auto& layer : layerManager) {
        out << summaryIndex(index++) << "\t" << layer->getName() << "\t" << layer->getLayerType();
        if (profiler) {
            // A mean of -1 stands for a layer without a measurement, so both timing columns show
            // N/A and the row keeps its column count.
            auto mv = profiler->getLayerTimeMeanVar(layer->getName());
            if (mv.first == -1)
                out << "\tN/A\tN/A";
            else
                out << "\t" << mv.first << "\t" << mv.second;
        }
        out << "\t[";
        writeIndexes(layer->getInputs());
        out << "]\t[";
        writeIndexes(layer->getOutputs());
        out << "]" << std::endl;
        // Gathered during the first walk, so that the log section and its heading are left out
        // when every log is empty.
        anyLog = anyLog || !layer->getLog().empty();
    }
    if (anyLog) {
        out << "====LayerLog====" << std::endl << "Index\tName\tLog" << std::endl;
        index = 0;
        for (const auto& layer : layerManager) {
            if (!layer->getLog().empty())
                out << summaryIndex(index) << "\t" << layer->getName() << "\t" << layer->getLog() << std::endl;
            // Layers without a log are counted too, which keeps these numbers equal to those of
            // the layer table: if only the third layer has a log, its row carries summaryIndex(2).
            ++index;
        }
    }
    blob::SummaryPrinter::BlobList blobs;
    // A key that the manager lists but has() denies still goes to the printer, with a null blob.
    for (const std::string& name : blobManager.keys())
        blobs.emplace_back(name, blobManager.has(name) ? blobManager.get(name) : nullptr);
    blob::SummaryPrinter printer(blobs);
    printer.writeBlobSummary(out);
    out << std::endl;
    if (parameter->printMemoryUsage) {
        printer.writeMemoryUsage(out);
        out << std::endl;
    }
    if (profiler) {
        out << "====Profile(Grouped by LayerType)====" << std::endl
            << "LayerType\tTotalInferTime(Average)[us]\tTimeRatio[%]" << std::endl;
        const auto total = profiler->getTotalTimeMeanVar();
        for (const auto& type : profiler->getTotalTimePerOperatorMean()) {
            // The share of the total in percent: a type mean of 25 in a total of 200 gives 12.50.
            // A zero total gives 0 instead of a division by zero.
            float ratio = total.first == 0 ? 0.0f : float(type.second) * 100.0f / float(total.first);
            out << type.first << "\t" << type.second << "\t" << std::fixed << std::setprecision(2) << ratio;
            out.unsetf(std::ios_base::fixed);
            out << std::endl;
        }
        out << "====Profile(Summary)====" << std::endl
            << "Predict Average Time[us]:" << total.first << "\tVariance:" << total.second
            << "\tN:" << profiler->getTotalTimeCount() << std::endl;
    }
    return out.str();
}

namespace {
std::string nodeName(const LayerBase& layer) {
    // typeid on a reference to a polymorphic object names its dynamic type, so the label starts
    // with the concrete layer class.
    std::string type = typeid(layer).name();
    if (!type.empty() && type[0] == '*')
        type.erase(0, 1);
    std::string name = layer.getName();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return type + name + "@" + (layer.isDnnMode() ? "GPU" : "CPU");
}
}  // namespace

void Graph::dumpAsDot(const std::string& path) {
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        return;
    out << "digraph tovraGraph {" << std::endl;
    const GraphAPI api(*this);
    for (const auto& layer : layerManager)
        for (const auto& output : layer->getOutputs()) {
            // An output slot may be null; it has no name to look readers up by.
            if (!output)
                continue;
            for (const auto& reader : api.find_layer_with_input_blob(output->getName()))
                if (reader)
                    out << "  " << nodeName(*layer) << " -> " << nodeName(*reader) << " [label = \""
                        << output->getName() << "\"];" << std::endl;
        }
    out << "}";
}

void Graph::dumpAsText(const std::string& path) {
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        return;
    out << "Layer List: size = " << layerManager.size() << std::endl;
    for (const auto& layer : layerManager)
        out << layer->toString() << std::endl;
}

}  // namespace core
}  // namespace tovra
