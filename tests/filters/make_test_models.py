#!/usr/bin/python3
"""Writes the tiny ONNX models the ONNX Runtime tests run, into the folder given as argument.

raft_constant.onnx  image1, image2 [1,3,h,w] -> flow [1,2,h,w]: 1.5 in channel 0, -0.75 in channel 1
raft_inputs.onnx    flow channel 0 = image2[:,1] - image1[:,0], channel 1 = 2 * image1[:,2]
affine.onnx         input [1,1,h,w] -> output = 2 * input + 1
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py FOLDER")
    for write in (raft_constant, raft_inputs, affine):
        write(sys.argv[1])


if __name__ == "__main__":
    main()
