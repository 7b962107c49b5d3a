/*
 * Defines the deleters, constructor and destructor where the builder and graph classes are
 * complete, as deleting through the header's forward declarations could skip their destructors.
 */
#include "api/tovra_network.h"

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "util/api_logger.h"
#include "util/instance/tovra_instance.h"

namespace tovra {

void GraphBuilderDelete::operator()(core::GraphBuilder* builder) const { delete builder; }

void GraphDelete::operator()(core::Graph* graph) const { delete graph; }

}  // namespace tovra

TOVRANetwork::TOVRANetwork() = default;
TOVRANetwork::~TOVRANetwork() = default;
