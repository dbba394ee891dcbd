"""Pieces both quality scripts use: running quenra-cli, reading its frames, the variance-stabilising
transform and FFmpeg on the four Bayer planes."""

import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

PEAK = 65535.0
BAYER_PLANES = ((0, 0), (0, 1), (1, 0), (1, 1))  # (row, column) phase of R, G1, G2, B in RGGB
DEFAULT_CLI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "cli", "quenra-cli")


def run(argv, env=None):
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s" % (result.returncode, " ".join(argv), result.stdout))
    return result.stdout


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maxval; no comments in our writer's header
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P5" and fields[3] == b"65535", path
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(data, ">u2", width * height, pos + 1).reshape(height, width).astype(np.float64)


def read_clip(cli, clip, frames, scratch):
    """Frames 0..frames-1 of a clip as delivered by the reader, float64 mosaics."""
    path = os.path.join(scratch, "frame_%d.pgm" % os.getpid())
    out = []
    for i in range(frames):
        run([cli, "frame", clip, str(i), path])
        out.append(read_pgm(path))
    os.remove(path)
    return np.stack(out)


class Anscombe:
    """Generalised Anscombe transform for black + gain * Poisson + Normal(0, read), scaled to
    16 bits, with the closed-form approximation of the exact unbiased inverse (Makitalo & Foi).
    After the transform the noise has unit standard deviation, `sigma16` code values at 16 bits."""

    def __init__(self, black, gain, read):
        self.black, self.gain, self.s2 = black, gain, (read / gain) ** 2
        self.top = float(self.forward_unscaled(np.array(PEAK)))
        self.sigma16 = PEAK / self.top

    def forward_unscaled(self, v):
        x = (np.asarray(v, np.float64) - self.black) / self.gain
        return 2 * np.sqrt(np.maximum(x + 0.375 + self.s2, 0))

    def forward(self, v):
        return np.clip(np.rint(self.forward_unscaled(v) / self.top * PEAK), 0, PEAK).astype("<u2")

    def inverse_unscaled(self, d):
        d = np.maximum(d, 1.0)
        r = np.sqrt(1.5)
        x = 0.25 * d * d + 0.25 * r / d - 1.375 / (d * d) + 0.625 * r / d ** 3 - 0.125 - self.s2
        return np.clip(self.black + self.gain * x, 0, PEAK)

    def inverse(self, z16):
        return self.inverse_unscaled(z16.astype(np.float64) / PEAK * self.top)


def ffmpeg_plane(plane16, vf, threads=1):
    """One FFmpeg filter over a (frames, h, w) uint16 plane stack as a gray16 video."""
    frames, height, width = plane16.shape
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-threads", str(threads), "-filter_threads", str(threads),
         "-f", "rawvideo", "-pix_fmt", "gray16le", "-s", "%dx%d" % (width, height), "-r", "25", "-i", "-",
         "-vf", vf, "-f", "rawvideo", "-pix_fmt", "gray16le", "-"],
        input=plane16.tobytes(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("ffmpeg -vf %s failed: %s" % (vf, result.stderr.decode()))
    filtered = np.frombuffer(result.stdout, "<u2")
    if filtered.size != plane16.size:
        raise RuntimeError("ffmpeg -vf %s gave %d samples, expected %d" % (vf, filtered.size, plane16.size))
    return filtered.reshape(plane16.shape)


def ffmpeg_planes(noisy, vst, vf, threads=1):
    """Runs one FFmpeg filter over each Bayer plane between the VST and its inverse. With
    threads > 1 the four planes run side by side, each filter with that many threads."""
    out = np.empty(noisy.shape, np.float64)
    planes = [vst.forward(noisy[:, dy::2, dx::2]) for dy, dx in BAYER_PLANES]
    with ThreadPoolExecutor(4 if threads > 1 else 1) as pool:
        filtered = list(pool.map(lambda p: ffmpeg_plane(p, vf, threads), planes))
    for (dy, dx), f in zip(BAYER_PLANES, filtered):
        out[:, dy::2, dx::2] = vst.inverse(f)
    return out
