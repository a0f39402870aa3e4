#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Converts Silero VAD v5 (ONNX) into the ggml file whisper.cpp 1.9.1 loads as its voice-activity model.

The ONNX graph holds two models, chosen by sample rate; whisper.cpp runs the 16 kHz one, whose weights are the
constants of the outer If node's then-branch. Layout (whisper.cpp's VAD loader): magic, model type, version,
window and context sizes, layer sizes, then tensors as (n_dims, name length, type, dims fastest first, name,
data). Convolution weights and the STFT basis are f16, the rest f32; the loader checks every shape and type.

usage: convert_silero_vad.py INPUT.onnx OUTPUT.bin
"""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GGML_MAGIC = 0x67676D6C
MODEL_TYPE = b"silero-16k"
VERSION = (5, 0, 0)  # the package names the file v5 only; whisper.cpp only logs this
WINDOW, CONTEXT = 512, 64
ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]  # in, out, kernel
LSTM_IN, LSTM_HIDDEN, FINAL_IN, FINAL_OUT = 128, 128, 128, 1
TYPE_F32, TYPE_F16 = 0, 1

# (name in the ggml file, ONNX constant, ggml dims fastest first, type)
TENSORS = [
    (f"_model.encoder.{i}.reparam_conv.{part}", f"encoder.{i}.reparam_conv.{part}",
     [k, cin, cout] if part == "weight" else [cout], TYPE_F16 if part == "weight" else TYPE_F32)
    for i, (cin, cout, k) in enumerate(ENCODER)
    for part in ("weight", "bias")
] + [
    ("_model.decoder.rnn.weight_ih", "decoder.rnn.weight_ih", [LSTM_IN, 4 * LSTM_HIDDEN], TYPE_F32),
    ("_model.decoder.rnn.weight_hh", "decoder.rnn.weight_hh", [LSTM_HIDDEN, 4 * LSTM_HIDDEN], TYPE_F32),
    ("_model.decoder.rnn.bias_ih", "decoder.rnn.bias_ih", [4 * LSTM_HIDDEN], TYPE_F32),
    ("_model.decoder.rnn.bias_hh", "decoder.rnn.bias_hh", [4 * LSTM_HIDDEN], TYPE_F32),
    ("_model.decoder.decoder.2.weight", "decoder.decoder.2.weight", [FINAL_IN, FINAL_OUT], TYPE_F16),
    ("_model.decoder.decoder.2.bias", "decoder.decoder.2.bias", [FINAL_OUT], TYPE_F32),
    ("_model.stft.forward_basis_buffer", "stft.forward_basis_buffer", [256, 1, 258], TYPE_F16),
]


def fail(message):
    raise SystemExit("convert_silero_vad: " + message)


def constants_16k(model):
    """The 16 kHz branch's weight constants, by their name without the inliner's prefix."""
    switches = [n for n in model.graph.node if n.op_type == "If"]
    if len(switches) != 1:
        fail("expected one sample-rate switch in the graph, found %d" % len(switches))
    branches = {a.name: a.g for a in switches[0].attribute}
    found = {}
    for node in branches["then_branch"].node:
        if node.op_type != "Constant":
            continue
        name = node.output[0].split("__Inline_0__", 1)[-1]
        for attr in node.attribute:
            if attr.name == "value":
                found[name] = numpy_helper.to_array(attr.t)
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    consts = constants_16k(onnx.load(argv[1]))
    # The 16 kHz branch is the one whose STFT spans 256 samples (the 8 kHz one spans 128).
    basis = consts.get("stft.forward_basis_buffer")
    if basis is None or list(basis.shape) != [258, 1, 256]:
        fail("the switch's first branch is not the 16 kHz model")
    out = bytearray()
    out += struct.pack("<I", GGML_MAGIC)
    out += struct.pack("<i", len(MODEL_TYPE)) + MODEL_TYPE
    out += struct.pack("<3i", *VERSION)
    out += struct.pack("<2i", WINDOW, CONTEXT)
    out += struct.pack("<i", len(ENCODER))
    for cin, cout, k in ENCODER:
        out += struct.pack("<3i", cin, cout, k)
    out += struct.pack("<4i", LSTM_IN, LSTM_HIDDEN, FINAL_IN, FINAL_OUT)
    for name, onnx_name, dims, ttype in TENSORS:
        data = consts.get(onnx_name)
        if data is None:
            fail(f"{onnx_name} is not in {argv[1]}")
        if data.dtype != np.float32:
            fail(f"{onnx_name} is {data.dtype}, expected float32")
        if data.size != int(np.prod(dims)):
            fail(f"{onnx_name} has shape {list(data.shape)}, expected {dims[::-1]}")
        # Row-major with the slowest dimension first: the same bytes as ggml's dims read fastest first.
        data = np.ascontiguousarray(data).astype("<f2" if ttype == TYPE_F16 else "<f4")
        encoded = name.encode()
        out += struct.pack("<3i", len(dims), len(encoded), ttype)
        out += struct.pack(f"<{len(dims)}i", *dims)
        out += encoded
        out += data.tobytes()
    with open(argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
