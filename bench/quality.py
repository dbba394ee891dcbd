#!/usr/bin/python3
"""Denoising quality on the synthetic clip: our pipeline against simple and FFmpeg peers.

Makes a clip with ground truth, runs `quenra-cli denoise` in both modes and two windows, once
with the built-in flow and once with the exact pan supplied by a flow server in this script,
runs the peers on the same noisy frames, and prints a markdown table of raw-domain PSNR
(16-bit peak, border excluded, mean over frames), whole frame and by region.

Needs Debian's python3 with numpy; FFmpeg peers run only when `ffmpeg` is on PATH.
"""

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "quality"))
from common import DEFAULT_CLI, PEAK, Anscombe, ffmpeg_planes, read_clip, run  # noqa: E402

BORDER = 16


# ---- clip access ---------------------------------------------------------------------------

def read_settings(clip_dir):
    settings = {}
    with open(os.path.join(clip_dir, "clip.txt")) as f:
        for line in f:
            key, value = line.split()
            settings[key] = float(value)
    return settings


# ---- scoring -------------------------------------------------------------------------------

def object_disc(settings, frame):
    """The independently moving disc of the synthetic scene (mosaic pixels)."""
    w, h = settings["width"], settings["height"]
    angle = 0.6 + 4.0 / (0.32 * w) * frame
    return w * (0.5 + 0.32 * np.cos(angle)), h * (0.5 + 0.22 * np.sin(angle)), 0.07 * h


def region_masks(settings, clean):
    """Per frame: moving object, dark background (signal under 3 % of full scale) and the rest
    of the background; a ring of 8 pixels around the object belongs to none of them. "all" is
    the whole frame less the border."""
    frames, height, width = clean.shape
    inner = np.zeros((height, width), bool)
    inner[BORDER:height - BORDER, BORDER:width - BORDER] = True
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    black = settings["black_level"]
    dark_level = 0.03 * (PEAK - black)
    masks = {"all": [inner] * frames, "object": [], "static": [], "dark": []}
    for f in range(frames):
        cx, cy, r = object_disc(settings, f)
        dist = np.hypot(xs - cx, ys - cy)
        background = inner & (dist > r + 8)
        dark = background & (clean[f] - black < dark_level)
        masks["object"].append(inner & (dist <= r))
        masks["dark"].append(dark)
        masks["static"].append(background & ~dark)
    return {k: np.stack(v) for k, v in masks.items()}


def psnr(clean, test, mask):
    """Mean over frames of the per-frame PSNR within mask."""
    values = []
    for f in range(clean.shape[0]):
        d = (clean[f] - test[f])[mask[f]]
        values.append(10 * np.log10(PEAK * PEAK / np.mean(d * d)))
    return float(np.mean(values))


# ---- the exact-flow server -----------------------------------------------------------------

def shift_bilinear(plane, dx, dy, margin):
    """plane sampled at (u + dx, v + dy) over the interior [margin, size - margin)."""
    h, w = plane.shape
    ix, iy = int(np.floor(dx)), int(np.floor(dy))
    ax, ay = dx - ix, dy - iy
    ys, xs = slice(margin + iy, h - margin + iy), slice(margin + ix, w - margin + ix)
    ys1, xs1 = slice(margin + iy + 1, h - margin + iy + 1), slice(margin + ix + 1, w - margin + ix + 1)
    return ((1 - ay) * ((1 - ax) * plane[ys, xs] + ax * plane[ys, xs1]) +
            ay * ((1 - ax) * plane[ys1, xs] + ax * plane[ys1, xs1]))


def block_mean(a, n=4):
    h, w = (a.shape[0] // n) * n, (a.shape[1] // n) * n
    return a[:h, :w].reshape(h // n, n, w // n, n).mean(axis=(1, 3))


class ExactFlowServer:
    """Answers the pipeline's flow requests with the clip's pan. The command names no frame
    offsets, so each neighbour's offset k is found as the one whose shift by k * pan / 2 plane
    pixels best matches the centre; the whole plane, moving object included, gets that flow."""

    def __init__(self, directory, pan_x, pan_y, max_offset=15):
        self.directory = directory
        self.steps = [(k, k * pan_x / 2, k * pan_y / 2) for k in range(-max_offset, max_offset + 1)]
        self.margin = int(np.ceil(max_offset * max(abs(pan_x), abs(pan_y)) / 2)) + 2
        self.stop = threading.Event()
        self.requests = 0
        self.offsets = {}
        self.error = None
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def path(self, name):
        return os.path.join(self.directory, name)

    def serve(self):
        go = self.path("qn_raft_go")
        while not self.stop.is_set():
            if not os.path.exists(go):
                time.sleep(0.002)
                continue
            os.remove(go)
            try:
                self.answer()
            except Exception as e:  # the pipeline then times out; the report says why
                self.error = repr(e)
            done = self.path("qn_raft_done.tmp")
            with open(done, "w") as f:
                f.write("done")
            os.replace(done, self.path("qn_raft_done"))

    def answer(self):
        with open(self.path("qn_raft_cmd.txt")) as f:
            words = f.read().split()
        centre_path, pw, ph = words[0], int(words[1]), int(words[2])
        centre = np.fromfile(centre_path, "<u2").reshape(ph, pw).astype(np.float64)
        core = centre[self.margin:ph - self.margin, self.margin:pw - self.margin]
        reference = block_mean(core)
        for i in range(3, len(words), 3):
            plane_path, fx_path, fy_path = words[i:i + 3]
            neighbour = np.fromfile(plane_path, "<u2").reshape(ph, pw).astype(np.float64)
            # Block means keep the noise from deciding between neighbouring offsets.
            errors = [np.mean(np.abs(block_mean(shift_bilinear(neighbour, dx, dy, self.margin)) - reference))
                      for _, dx, dy in self.steps]
            k, dx, dy = self.steps[int(np.argmin(errors))]
            self.offsets[k] = self.offsets.get(k, 0) + 1
            np.full((ph, pw), dx, "<f4").tofile(fx_path)
            np.full((ph, pw), dy, "<f4").tofile(fy_path)
        self.requests += 1


# ---- our pipeline --------------------------------------------------------------------------

def run_ours(cli, noisy_clip, frames, scratch, mode, window, settings, exact_flow):
    out = os.path.join(scratch, "out_%s_%d_%s" % (mode, window, "exact" if exact_flow else "builtin"))
    argv = [cli, "denoise", "-v", noisy_clip, out, "--mode", mode, "--window", str(window)]
    if not exact_flow:
        run(argv)
        return read_clip(cli, out, frames, scratch), ""
    server_dir = tempfile.mkdtemp(prefix="flow_", dir=scratch)
    env = dict(os.environ, QUENRA_NO_ONNX_RAFT="1", TEMP=server_dir, TMPDIR=server_dir)
    with ExactFlowServer(server_dir, settings["pan_x"], settings["pan_y"]) as server:
        log = run(argv, env)
    if "timeout" in log or server.error:
        raise RuntimeError("flow server failed: %s\n%s" % (server.error, log))
    offsets = ",".join("%+d:%d" % (k, n) for k, n in sorted(server.offsets.items()))
    note = "%d requests, neighbour offsets found %s" % (server.requests, offsets)
    return read_clip(cli, out, frames, scratch), note


# ---- peers ---------------------------------------------------------------------------------

def temporal_mean(noisy, length):
    half = length // 2
    frames = noisy.shape[0]
    return np.stack([noisy[max(0, f - half):min(frames, f + half + 1)].mean(axis=0) for f in range(frames)])


def ffmpeg_tuned(noisy, clean, vst, masks_all, candidates):
    """Best of the candidate filter strings by whole-frame PSNR."""
    scored = [(psnr(clean, result, masks_all), vf, result)
              for vf, result in ((vf, ffmpeg_planes(noisy, vst, vf)) for vf in candidates)]
    best = max(scored, key=lambda s: s[0])
    tried = ", ".join("%s %.2f" % (vf.split("=", 1)[1], p) for p, vf, _ in scored)
    return best[2], "best of: " + tried


HQDN3D = ["hqdn3d=luma_spatial=%g:luma_tmp=%g" % (s, 1.5 * s) for s in (4, 8, 16, 32, 64)]
ATADENOISE = ["atadenoise=0a=%g:0b=%g:s=%d:p=1" % (a, b, s)
              for s in (9, 15) for a, b in ((0.05, 0.5), (0.1, 1), (0.2, 2), (0.3, 5))]


# ---- main ----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=DEFAULT_CLI, help="quenra-cli to run (default: build/cli/quenra-cli)")
    parser.add_argument("--size", default="640x360", help="mosaic WIDTHxHEIGHT (default 640x360)")
    parser.add_argument("--frames", type=int, default=16, help="clip length (default 16)")
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--keep", help="work in this directory and leave it (default: a temporary one)")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    cli = os.path.abspath(args.cli)

    scratch = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="quenra_quality_")
    os.makedirs(scratch, exist_ok=True)
    try:
        table = benchmark(cli, width, height, args.frames, scratch)
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    print(table)
    if args.out:
        with open(args.out, "w") as f:
            f.write(table + "\n")


def benchmark(cli, width, height, frames, scratch):
    clip = os.path.join(scratch, "clip")
    run([cli, "make-test-clip", clip, "--frames", str(frames), "--width", str(width), "--height", str(height)])
    settings = read_settings(clip)
    noisy_clip, clean_clip = os.path.join(clip, "noisy"), os.path.join(clip, "clean")
    clean = read_clip(cli, clean_clip, frames, scratch)
    noisy = read_clip(cli, noisy_clip, frames, scratch)
    regions = region_masks(settings, clean)

    results, notes = [("noisy input", noisy)], []

    def log(text):
        print(text, file=sys.stderr, flush=True)

    for exact in (False, True):
        for mode in ("bl", "nlm"):
            for window in (5, 15):
                name = "ours %s window %d, %s flow" % (mode, window, "exact" if exact else "built-in")
                log("running " + name)
                try:
                    result, note = run_ours(cli, noisy_clip, frames, scratch, mode, window, settings, exact)
                except RuntimeError as e:
                    notes.append("%s: FAILED: %s" % (name, e))
                    continue
                results.append((name, result))
                if note:
                    notes.append("%s: %s" % (name, note))

    for length in (3, 15):
        results.append(("temporal mean of %d (unaligned)" % length, temporal_mean(noisy, length)))

    if shutil.which("ffmpeg"):
        vst = Anscombe(settings["black_level"], settings["shot_gain"], settings["read_noise"])
        for name, candidates in (("FFmpeg hqdn3d", HQDN3D), ("FFmpeg atadenoise", ATADENOISE)):
            log("running " + name)
            try:
                result, note = ffmpeg_tuned(noisy, clean, vst, regions["all"], candidates)
            except RuntimeError as e:
                notes.append("%s: FAILED: %s" % (name, e))
                continue
            results.append((name + " (VST, best strength)", result))
            notes.append("%s: %s" % (name, note))
    else:
        notes.append("FFmpeg peers skipped: ffmpeg is not on PATH")

    columns = ["all", "object", "static", "dark"]
    base = {c: psnr(clean, noisy, regions[c]) for c in columns}
    cli_check = run([cli, "compare", clean_clip, noisy_clip]).strip().splitlines()[-1]
    lines = [
        "Clip: %dx%d mosaic, %d frames, pan (%g, %g) px/frame, noise black %g gain %g read %g" % (
            width, height, frames, settings["pan_x"], settings["pan_y"], settings["black_level"],
            settings["shot_gain"], settings["read_noise"]),
        "",
        "| method | PSNR dB | gain dB | object dB | static dB | dark dB |",
        "|---|---|---|---|---|---|",
    ]
    for name, result in results:
        p = {c: psnr(clean, result, regions[c]) for c in columns}
        lines.append("| %s | %.2f | %+.2f | %.2f (%+.2f) | %.2f (%+.2f) | %.2f (%+.2f) |" % (
            name, p["all"], p["all"] - base["all"], p["object"], p["object"] - base["object"],
            p["static"], p["static"] - base["static"], p["dark"], p["dark"] - base["dark"]))
    share = {c: 100.0 * regions[c].sum() / regions["all"].sum() for c in columns[1:]}
    lines += ["", "Regions (share of the scored area): object %.1f %%, static %.1f %%, dark %.1f %%." % (
        share["object"], share["static"], share["dark"]),
        "quenra-cli compare on the noisy input (PSNR of the mean MSE): " + cli_check, ""]
    lines += ["- " + n for n in notes]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
