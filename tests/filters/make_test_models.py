#!/usr/bin/python3
"""Writes the tiny ONNX models the ONNX Runtime tests run, into the folder given as argument.

raft_constant.onnx  image1, image2 [1,3,h,w] -> flow [1,2,h,w]: 1.5 in channel 0, -0.75 in channel 1
raft_inputs.onnx    flow channel 0 = image2[:,1] - image1[:,0], channel 1 = 2 * image1[:,2]
affine.onnx         input [1,1,h,w] -> output = 2 * input + 1
raft_convolutional.onnx  image1, image2 -> flow through three 3 x 3 convolutions of 16 features:
                    RAFT's interface with real work per pixel, for runs at a real plane size
raft_nan.onnx, raft_inf.onnx      flow is NaN / +infinity everywhere
dncnn_nan.onnx, dncnn_inf.onnx    input -> residual, NaN / +infinity everywhere
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def tensor(name, channels):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels, "h", "w"])


def constant(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def channel_slice(source, channel, output):
    """source[:, channel:channel+1] through initialisers named after the output."""
    inits = [constant(output + "_start", [channel], np.int64), constant(output + "_end", [channel + 1], np.int64),
             constant(output + "_axis", [1], np.int64)]
    node = helper.make_node("Slice", [source, output + "_start", output + "_end", output + "_axis"], [output])
    return node, inits


def save(graph, folder, file_name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quenra-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, file_name))


def raft_constant(folder):
    # Zeros shaped like two channels of the input, plus a per-channel constant.
    zeros_node, zeros_inits = channel_slice("zeros3", 0, "zeros1")
    nodes = [
        helper.make_node("Add", ["image1", "image2"], ["sum"]),
        helper.make_node("Mul", ["sum", "zero"], ["zeros3"]),
        zeros_node,
        helper.make_node("Concat", ["zeros1", "zeros1"], ["zeros2"], axis=1),
        helper.make_node("Add", ["zeros2", "offset"], ["flow"]),
    ]
    inits = zeros_inits + [constant("zero", [0.0]), constant("offset", [[[[1.5]], [[-0.75]]]])]
    graph = helper.make_graph(nodes, "raft_constant", [tensor("image1", 3), tensor("image2", 3)],
                              [tensor("flow", 2)], inits)
    save(graph, folder, "raft_constant.onnx")


def raft_inputs(folder):
    slices = [channel_slice("image2", 1, "i2c1"), channel_slice("image1", 0, "i1c0"),
              channel_slice("image1", 2, "i1c2")]
    nodes = [node for node, _ in slices] + [
        helper.make_node("Sub", ["i2c1", "i1c0"], ["flow_x"]),
        helper.make_node("Mul", ["i1c2", "two"], ["flow_y"]),
        helper.make_node("Concat", ["flow_x", "flow_y"], ["flow"], axis=1),
    ]
    inits = [init for _, group in slices for init in group] + [constant("two", [2.0])]
    graph = helper.make_graph(nodes, "raft_inputs", [tensor("image1", 3), tensor("image2", 3)],
                              [tensor("flow", 2)], inits)
    save(graph, folder, "raft_inputs.onnx")


def affine(folder):
    nodes = [helper.make_node("Mul", ["input", "two"], ["doubled"]),
             helper.make_node("Add", ["doubled", "one"], ["output"])]
    graph = helper.make_graph(nodes, "affine", [tensor("input", 1)], [tensor("output", 1)],
                              [constant("two", [2.0]), constant("one", [1.0])])
    save(graph, folder, "affine.onnx")


def raft_convolutional(folder):
    rng = np.random.default_rng(7)
    shapes = [(16, 6), (16, 16), (2, 16)]
    nodes = [helper.make_node("Concat", ["image1", "image2"], ["x0"], axis=1)]
    inits = []
    for i, (out_channels, in_channels) in enumerate(shapes):
        weights = rng.normal(0.0, 0.2, (out_channels, in_channels, 3, 3))
        inits += [constant(f"w{i}", weights), constant(f"b{i}", np.zeros(out_channels))]
        output = "flow" if i == len(shapes) - 1 else f"c{i}"
        nodes.append(helper.make_node("Conv", [f"x{i}", f"w{i}", f"b{i}"], [output], pads=[1, 1, 1, 1]))
        if output != "flow":
            nodes.append(helper.make_node("Relu", [output], [f"x{i + 1}"]))
    graph = helper.make_graph(nodes, "raft_convolutional", [tensor("image1", 3), tensor("image2", 3)],
                              [tensor("flow", 2)], inits)
    save(graph, folder, "raft_convolutional.onnx")


def non_finite_nodes(source, output, kind):
    """output = NaN (log of -1) or +infinity (1 / 0), shaped like source."""
    nodes = [helper.make_node("Mul", [source, "nf_zero"], [output + "_zeros"])]
    if kind == "nan":
        nodes += [helper.make_node("Sub", [output + "_zeros", "nf_one"], [output + "_minus_one"]),
                  helper.make_node("Log", [output + "_minus_one"], [output])]
    else:
        nodes.append(helper.make_node("Div", ["nf_one", output + "_zeros"], [output]))
    return nodes, [constant("nf_zero", [0.0]), constant("nf_one", [1.0])]


def non_finite(folder):
    for kind in ("nan", "inf"):
        slice_node, slice_inits = channel_slice("image1", 0, "i1c0")
        pair_node = helper.make_node("Concat", ["i1c0", "i1c0"], ["two_channels"], axis=1)
        nodes, inits = non_finite_nodes("two_channels", "flow", kind)
        graph = helper.make_graph([slice_node, pair_node] + nodes, "raft_" + kind,
                                  [tensor("image1", 3), tensor("image2", 3)], [tensor("flow", 2)],
                                  slice_inits + inits)
        save(graph, folder, f"raft_{kind}.onnx")
        nodes, inits = non_finite_nodes("input", "residual", kind)
        graph = helper.make_graph(nodes, "dncnn_" + kind, [tensor("input", 1)], [tensor("residual", 1)], inits)
        save(graph, folder, f"dncnn_{kind}.onnx")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py FOLDER")
    for write in (raft_constant, raft_inputs, affine, raft_convolutional, non_finite):
        write(sys.argv[1])


if __name__ == "__main__":
    main()
