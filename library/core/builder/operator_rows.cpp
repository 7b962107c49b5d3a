/*
 * Collects the operator rows of the layer families in one place, by handing the same OperatorTable
 * to each family's registration function in turn.
 */
#include "core/builder/operator_table.h"
#include "core/graph/layer/activation_registry.h"
#include "core/graph/layer/convolution_registry.h"
#include "core/graph/layer/concat_layer_registry.h"
#include "core/graph/layer/control_flow_registry.h"
#include "core/graph/layer/data_layer.h"
#include "core/graph/layer/shape_layer_registry.h"
#include "core/graph/layer/elementwise_registry.h"
#include "core/graph/layer/linalg_registry.h"
#include "core/graph/layer/index_layer_registry.h"
#include "core/graph/layer/normalization_registry.h"
#include "core/graph/layer/pooling_registry.h"

namespace tovra {
namespace core {

// Each layer family adds its rows here as its classes are built.
void fillOperatorTable(OperatorTable& table) {
    // OperatorTable::get() runs these calls while its static table is still being initialised, so
    // a family must add to the table passed in and not call get(). A name added twice for the same
    // model format throws, whichever family comes first.
    Activation::addOperatorRows(table);
    ConvolutionLayers::addOperatorRows(table);
    addDataBlobOperatorRows(table);
    addShapeLayerOperatorRows(table);
    Elementwise::addOperatorRows(table);
    Normalization::addOperatorRows(table);
    addConcatFamilyOperatorRows(table);
    PoolingLayers::addOperatorRows(table);
    LinearAlgebra::addOperatorRows(table);
    IndexLayers::addOperatorRows(table);
    ControlFlow::addOperatorRows(table);
}

}  // namespace core
}  // namespace tovra
