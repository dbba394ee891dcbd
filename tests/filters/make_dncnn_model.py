#!/usr/bin/python3
"""Writes the ONNX form of a DCNN weights file: make_dncnn_model.py WEIGHTS.bin OUT.onnx

input [1,1,h,w] -> per layer: edge-replicating Pad by one pixel, 3x3 Conv, Relu (not after the
last layer) -> residual [1,1,h,w]. The same network the program runs from the weights file.
"""
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def read_layers(path):
    data = open(path, "rb").read()
    magic, version, in_channels, features, count = struct.unpack_from("<4s4i", data, 0)
    if magic != b"DCNN" or version != 1:
        sys.exit("not a DCNN version 1 file")
    offset, layers, channels = 20, [], in_channels
    for j in range(count):
        (weight_count,) = struct.unpack_from("<i", data, offset)
        weights = np.frombuffer(data, "<f4", weight_count, offset + 4)
        offset += 4 + 4 * weight_count
        (bias_count,) = struct.unpack_from("<i", data, offset)
        bias = np.frombuffer(data, "<f4", bias_count, offset + 4)
        offset += 4 + 4 * bias_count
        layers.append((weights.reshape(bias_count, channels, 3, 3).astype(np.float32), bias.astype(np.float32)))
        channels = bias_count
    return layers


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_dncnn_model.py WEIGHTS.bin OUT.onnx")
    layers = read_layers(sys.argv[1])
    nodes = []
    inits = [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "pads")]
    source = "input"
    for j, (weights, bias) in enumerate(layers):
        last = j == len(layers) - 1
        inits += [numpy_helper.from_array(weights, f"w{j}"), numpy_helper.from_array(bias, f"b{j}")]
        nodes.append(helper.make_node("Pad", [source, "pads"], [f"padded{j}"], mode="edge"))
        conv = "residual" if last else f"conv{j}"
        nodes.append(helper.make_node("Conv", [f"padded{j}", f"w{j}", f"b{j}"], [conv], kernel_shape=[3, 3]))
        if not last:
            nodes.append(helper.make_node("Relu", [conv], [f"relu{j}"]))
            source = f"relu{j}"
    shape = [1, 1, "h", "w"]
    graph = helper.make_graph(nodes, "dncnn", [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("residual", TensorProto.FLOAT, shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quenra-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[2])


if __name__ == "__main__":
    main()
