"""Writes the models of the control-flow bench into the folder given as the
only argument: Loops of 1000 iterations over one Add on a carried [1] or
[1, 1024] value, with and without a scan output (the carried value once
more), and each body alone as a graph;
an If whose branches are chains of 50 element-wise layers on [1, 1024], and
the chosen chain alone."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
F32, I64, BOOL = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL


def save(name, graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))


for tag, shape in (("1", [1]), ("1024", [1, 1024])):
    one = numpy_helper.from_array(np.ones(shape, np.float32), "one")
    for scan in (False, True):
        nodes = [helper.make_node("Add", ["acc", "one"], ["acc1"]), helper.make_node("Identity", ["c"], ["c1"])]
        outputs = [helper.make_tensor_value_info("c1", BOOL, []), helper.make_tensor_value_info("acc1", F32, shape)]
        loop_outputs = ["a"]
        if scan:
            nodes.append(helper.make_node("Identity", ["acc1"], ["s"]))
            outputs.append(helper.make_tensor_value_info("s", F32, shape))
            loop_outputs.append("scan")
        body = helper.make_graph(nodes, "body", [helper.make_tensor_value_info("i", I64, []),
                                                 helper.make_tensor_value_info("c", BOOL, []),
                                                 helper.make_tensor_value_info("acc", F32, shape)],
                                 outputs, initializer=[one])
        graph = helper.make_graph([helper.make_node("Loop", ["M", "", "a0"], loop_outputs, body=body)],
                                  "loop", [helper.make_tensor_value_info("a0", F32, shape)],
                                  [helper.make_tensor_value_info(n, F32, None) for n in loop_outputs],
                                  initializer=[numpy_helper.from_array(np.array(1000, np.int64), "M")])
        save("loop_%s%s" % (tag, "_scan" if scan else ""), graph)
        save("body_%s%s" % (tag, "_scan" if scan else ""), body)


def chain(prefix, source, out_name, ops):
    nodes, inits, current = [], [], source
    for k, op in enumerate(ops):
        name = "%s_%d" % (prefix, k)
        inits.append(numpy_helper.from_array(np.full([1, 1024], 1.0 + k / 64, np.float32), name + "_k"))
        target = out_name if k + 1 == len(ops) else name
        nodes.append(helper.make_node(op, [current, name + "_k"], [target]))
        current = target
    return nodes, inits


ops = ["Add", "Mul"] * 25
then_nodes, then_inits = chain("t", "x", "t_out", ops)
else_nodes, else_inits = chain("e", "x", "e_out", ops[::-1])
then_g = helper.make_graph(then_nodes, "then", [], [helper.make_tensor_value_info("t_out", F32, [1, 1024])],
                           initializer=then_inits)
else_g = helper.make_graph(else_nodes, "else", [], [helper.make_tensor_value_info("e_out", F32, [1, 1024])],
                           initializer=else_inits)
save("if_50", helper.make_graph([helper.make_node("If", ["c"], ["y"], then_branch=then_g, else_branch=else_g)], "if",
                                [helper.make_tensor_value_info("c", BOOL, [1]),
                                 helper.make_tensor_value_info("x", F32, [1, 1024])],
                                [helper.make_tensor_value_info("y", F32, None)]))
save("chain_50", helper.make_graph(then_nodes, "chain", [helper.make_tensor_value_info("x", F32, [1, 1024])],
                                   [helper.make_tensor_value_info("t_out", F32, [1, 1024])], initializer=then_inits))
with open(os.path.join(out, "stamp"), "w") as f:
    f.write("ok\n")
