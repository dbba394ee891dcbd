#!/usr/bin/python3
"""FFmpeg fftdnoiz on a make-test-clip clip, scored as hq_eval scores the CPU filters.

Each Bayer plane goes through the generalised Anscombe transform with the clip's noise model,
fftdnoiz (3-D FFT over the previous, current and next frame) and the closed-form unbiased
inverse, at a few strengths; the PSNR gain over the noisy input on the chosen centre frames
(whole frame less a 16-pixel border, and the moving disc) is printed for each, best last.

    /usr/bin/python3 bench/hq_eval/peers.py CLIP [--centres 7,8] [--cli build/cli/quenra-cli]
"""

import argparse
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "quality"))
from common import DEFAULT_CLI, PEAK, Anscombe, ffmpeg_planes, read_clip  # noqa: E402

BORDER = 16
MULTIPLIERS = (1.0, 1.5, 2.0, 3.0, 4.0)  # of the transformed noise, in fftdnoiz's 8-bit units


def read_settings(clip_dir):
    with open(os.path.join(clip_dir, "clip.txt")) as f:
        return {k: float(v) for k, v in (line.split() for line in f)}


def disc(settings, frame):
    w, h = settings["width"], settings["height"]
    angle = 0.6 + 4.0 / (0.32 * w) * frame
    return w * (0.5 + 0.32 * np.cos(angle)), h * (0.5 + 0.22 * np.sin(angle)), 0.07 * h


def psnr(clean, test, mask):
    d = (clean - test)[mask]
    return 10 * np.log10(PEAK * PEAK / np.mean(d * d))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("clip")
    parser.add_argument("--centres", default="7,8")
    parser.add_argument("--cli", default=DEFAULT_CLI)
    args = parser.parse_args()
    settings = read_settings(args.clip)
    frames = int(settings["frames"])
    centres = [int(c) for c in args.centres.split(",")]
    with tempfile.TemporaryDirectory(prefix="hq_peers_") as scratch:
        clean = read_clip(args.cli, os.path.join(args.clip, "clean"), frames, scratch)
        noisy = read_clip(args.cli, os.path.join(args.clip, "noisy"), frames, scratch)
    height, width = clean.shape[1:]
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    inner = np.zeros((height, width), bool)
    inner[BORDER:height - BORDER, BORDER:width - BORDER] = True
    masks = {}
    for f in centres:
        cx, cy, r = disc(settings, f)
        masks[f] = (inner, inner & (np.hypot(xs - cx, ys - cy) <= r))

    def gains(result):
        g = np.mean([[psnr(clean[f], result[f], m) - psnr(clean[f], noisy[f], m) for m in masks[f]] for f in centres],
                    axis=0)
        return g[0], g[1]

    vst = Anscombe(settings["black_level"], settings["shot_gain"], settings["read_noise"])
    scored = []
    for m in MULTIPLIERS:
        vf = "fftdnoiz=sigma=%.3f:prev=1:next=1" % (m * vst.sigma16 / 256.0)
        g_all, g_obj = gains(ffmpeg_planes(noisy, vst, vf, threads=4))
        scored.append((g_all, g_obj, vf))
        print("PEER %-40s gain %+6.2f dB  object %+6.2f dB" % (vf, g_all, g_obj), flush=True)
    best = max(scored)
    print("BEST fftdnoiz %s gain %+6.2f dB  object %+6.2f dB" % (best[2], best[0], best[1]))


if __name__ == "__main__":
    main()
