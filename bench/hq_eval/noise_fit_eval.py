#!/usr/bin/python3
"""The HQ noise model as the job measures it against the true one, on synthetic clips that fool a
fit of one frame's texture: for each clip, the model `quenra-cli denoise --mode hq` reports and the
PSNR (16-bit peak, mean over frames, against the clean frames) of its output with its own model
and with `--noise` set to the clip's true model. With --before, a second quenra-cli is scored the
same way (its true-model figure is the same filter, so only its own-model run is repeated).

Usage: noise_fit_eval.py SCRATCH [--cli build/cli/quenra-cli] [--before OTHER_CLI]"""

import argparse
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quality"))
from common import DEFAULT_CLI, PEAK, read_clip, run  # noqa: E402

BLACK = 6032
# name, make-test-clip options, true (gain, read)
CASES = [
    ("landscape pan 1.5,0.5", ["--pan", "1.5,0.5"], (180, 616)),
    ("landscape static, low noise", ["--pan", "0,0"], (54, 53)),
    ("detailed still, low noise", ["--scene", "detailed", "--pan", "0,0"], (54, 53)),
    ("detailed still", ["--scene", "detailed", "--pan", "0,0"], (180, 616)),
    ("detailed pan 30 px", ["--scene", "detailed", "--pan", "30,0"], (180, 616)),
    ("detailed pan 7.3,2.1", ["--scene", "detailed", "--pan", "7.3,2.1"], (180, 616)),
    ("landscape pan 7.3,2.1", ["--pan", "7.3,2.1"], (180, 616)),
    ("landscape fade -7 %/frame", ["--pan", "1.5,0.5", "--fade", "-0.07"], (180, 616)),
]
FRAMES = 12
SUMMARY = re.compile(r"noise model (\w+) \(black ([\d.]+), gain ([\d.]+), read ([\d.]+)\)")


def psnr(clean, test):
    mse = np.mean((test - clean) ** 2, axis=(1, 2))
    return float(np.mean(10 * np.log10(PEAK * PEAK / np.maximum(mse, 1e-12))))


def denoise(cli, noisy, out, scratch, noise=None):
    argv = [cli, "denoise", noisy, out, "--mode", "hq", "-y"]
    if noise:
        argv += ["--noise", "%g,%g,%g" % noise]
    match = SUMMARY.search(run(argv))
    frames = read_clip(cli, out, FRAMES, scratch)
    return (match.group(1), float(match.group(3)), float(match.group(4))), frames


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scratch")
    parser.add_argument("--cli", default=DEFAULT_CLI)
    parser.add_argument("--before", help="another quenra-cli to score with its own model")
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    print("| clip | true gain/read | fitted gain/read (source) | PSNR fitted | PSNR true model | difference |"
          + (" before: fitted | before: PSNR |" if args.before else ""))
    print("|---|---|---|---|---|---|" + ("---|---|" if args.before else ""))
    for index, (name, options, (gain, read)) in enumerate(CASES):
        clip = os.path.join(args.scratch, "clip%d" % index)
        if not os.path.isdir(clip):
            run([args.cli, "make-test-clip", clip, "--frames", str(FRAMES), "--width", "640", "--height", "360",
                 "--gain", str(gain), "--read", str(read)] + options)
        noisy = os.path.join(clip, "noisy")
        clean = read_clip(args.cli, os.path.join(clip, "clean"), FRAMES, args.scratch)
        (source, g, r), fitted = denoise(args.cli, noisy, os.path.join(clip, "out_fitted"), args.scratch)
        _, true = denoise(args.cli, noisy, os.path.join(clip, "out_true"), args.scratch, (BLACK, gain, read))
        p_fit, p_true = psnr(clean, fitted), psnr(clean, true)
        row = "| %s | %g/%g | %.1f/%.0f (%s) | %.2f | %.2f | %+.2f |" % (name, gain, read, g, r, source, p_fit, p_true,
                                                                    p_fit - p_true)
        if args.before:
            (bsource, bg, br), before = denoise(args.before, noisy, os.path.join(clip, "out_before"), args.scratch)
            row += " %.1f/%.0f (%s) | %.2f |" % (bg, br, bsource, psnr(clean, before))
        print(row, flush=True)


if __name__ == "__main__":
    main()
