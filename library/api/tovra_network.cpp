#include "api/tovra_network.h"

#include "util/api_logger.h"
#include "util/instance/tovra_instance.h"

// Until the graph runtime and builder are part of the library no entry point
// installs either object, so a handle only ever holds null ones.
#if __has_include("core/graph/graph.h")
#include "core/graph/graph.h"
#define TOVRA_HAVE_GRAPH 1
#endif
#if __has_include("core/builder/graph_builder.h")
#include "core/builder/graph_builder.h"
#define TOVRA_HAVE_GRAPH_BUILDER 1
#endif
#if __has_include("core/graph/graph_parameter.h")
#include "core/graph/graph_parameter.h"
#endif

namespace tovra {

void GraphBuilderDelete::operator()(core::GraphBuilder* builder) const {
#ifdef TOVRA_HAVE_GRAPH_BUILDER
    delete builder;
#else
    (void)builder;
#endif
}

void GraphDelete::operator()(core::Graph* graph) const {
#ifdef TOVRA_HAVE_GRAPH
    delete graph;
#else
    (void)graph;
#endif
}

}  // namespace tovra

TOVRANetwork::TOVRANetwork() = default;
TOVRANetwork::~TOVRANetwork() = default;
