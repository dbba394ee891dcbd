#!/usr/bin/python3
"""Denoising quality on clips made from real photographs: our modes against tuned peers.

Four scenes (static, sub-pixel pan, rotation plus zoom, a moving object over a static
background) are rendered from photographs as clean 16-bit RGGB clips, given Poisson-Gaussian
noise at the default level and five more; seven harder cases (a detailed still at low noise, a
fast pan over foliage, a fade, a flash, a scene cut, fine fabric and text, clipped highlights)
at one level each. The clips are written as DNG sequences and denoised by `quenra-cli denoise`
and by the peers, each peer tuned per clip over its strength. Scores are in the raw domain.
Writes a markdown report (bench/quality/results.md for a full run) ending in the goal table, a
plot of the PSNR gain against the noise level and before/after crops of the occlusion case.

Run bench/quality/install.sh first (or `make quality`, which does both).
"""

import argparse
import json
import math
import os
import resource
import shutil
import sys
import time
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import DEFAULT_CLI, PEAK, Anscombe, read_clip, run  # noqa: E402
from scenes import DEFAULT_NOISE  # noqa: E402

try:
    import metrics
    import peers
    import report
    import scenes
except ImportError as missing:
    sys.exit("quality: %s; run bench/quality/install.sh and use /usr/bin/python3" % missing)

BLACK = 6032.0
SWEEP = [(54.0, 53.0), (107.0, 95.0), (208.0, 177.0), (410.0, 340.0), (803.0, 659.0)]
QUICK_SWEEP = [(803.0, 659.0)]
OURS = [("ours bl", ["--mode", "bl"]), ("ours nlm", ["--mode", "nlm"]), ("ours hq", ["--mode", "hq"])]
# HQ again, told the clip's true noise model: how much its own measurement costs.
TRUE_MODEL = "ours hq, true model"
MIDGREY = 0.18  # level, as a fraction of the range above black, the noise level is quoted at


class Config:
    def __init__(self, args):
        self.cli = os.path.abspath(args.cli)
        self.width, self.height = (int(v) for v in args.size.lower().split("x"))
        self.frames = args.frames
        self.work = os.path.join(os.path.abspath(args.out), "clips")
        self.out = os.path.abspath(args.out)
        self.quick = args.quick
        all_cases = scenes.make_cases(self.frames)
        # Names only: the cases hold functions, and the configuration goes to worker processes.
        self.case_index = {c.name: i for i, c in enumerate(all_cases)}
        self.cases = [c.name for c in all_cases if args.cases is None or c.name in args.cases]
        # Every level any case uses, whatever the selection: a clip's noise seed follows its
        # level's index here.
        sweep = [DEFAULT_NOISE] + (QUICK_SWEEP if args.quick else SWEEP)
        levels = set(sweep) | {lv for c in all_cases for lv in c.levels or []}
        self.levels = sorted(levels, key=lambda n: noise_at(n, MIDGREY))
        self.sweep = [self.levels.index(lv) for lv in sorted(sweep, key=lambda n: noise_at(n, MIDGREY))]
        self.default_level = self.levels.index(DEFAULT_NOISE)
        # Tuning: steps in log2 of the strength factor; the coarse search on the frame's centre
        # halves them down to min_step.
        self.min_step = 0.5 if args.quick else 0.25
        self.black, self.midgrey = BLACK, MIDGREY

    def noise_std(self, level):
        """Noise standard deviation at the mid-grey level, 16-bit code values."""
        return noise_at(level, self.midgrey)

    def case(self, name):
        return scenes.make_cases(self.frames)[self.case_index[name]]

    def case_levels(self, name):
        """Indices of the levels a case runs at: the sweep, or its own."""
        own = self.case(name).levels
        return self.sweep if own is None else [self.levels.index(lv) for lv in own]

    def tuning_level(self, name):
        """The level where the peers' search starts from scratch: the default one, or the case's
        first."""
        levels = self.case_levels(name)
        return self.default_level if self.default_level in levels else levels[0]


def noise_at(level, fraction):
    gain, read = level
    return math.sqrt(gain * fraction * (PEAK - BLACK) + read * read)


def log(text):
    print("%s %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def clip_path(cfg, case, level_index, what):
    return os.path.join(cfg.work, "%s_L%d_%s" % (case, level_index, what))


# ---- workers (run in the process pool) -----------------------------------------------------

def render_task(cfg, name):
    case = cfg.case(name)
    light, static = scenes.render_case(case, cfg.width, cfg.height, cfg.frames, BLACK)
    np.save(os.path.join(cfg.work, name + "_clean.npy"), np.minimum(light, case.white).astype(np.uint16))
    if light.dtype != np.uint16:  # light beyond white: the noise is added to it, then clipped
        np.save(os.path.join(cfg.work, name + "_light.npy"), light)
    if static is not None:
        np.save(os.path.join(cfg.work, name + "_static.npy"), static)
    return name


def noisy_clip_task(cfg, case, level_index):
    """Adds the level's noise, writes the DNG sequence and checks that the reader returns the
    samples written."""
    gain, read = cfg.levels[level_index]
    white = cfg.case(case).white
    light = os.path.join(cfg.work, case + "_light.npy")
    clean = np.load(light if os.path.exists(light) else os.path.join(cfg.work, case + "_clean.npy"))
    noisy = scenes.add_noise(clean, BLACK, gain, read, seed=1000 * cfg.case_index[case] + level_index,
                             white=white)
    np.save(clip_path(cfg, case, level_index, "noisy.npy"), noisy)
    raw = clip_path(cfg, case, level_index, "noisy.raw")
    noisy.astype("<u2").tofile(raw)
    dng = clip_path(cfg, case, level_index, "dng")
    shutil.rmtree(dng, ignore_errors=True)
    run([cfg.cli, "raw-to-dng", raw, dng, "--width", str(cfg.width), "--height", str(cfg.height),
         "--black", str(int(BLACK))] + (["--white", str(int(white))] if white < PEAK else []))
    os.remove(raw)
    back = read_clip(cfg.cli, dng, 1, cfg.work)
    if not np.array_equal(back[0], noisy[0]):
        raise RuntimeError("%s: the DNG reader does not return the samples written" % dng)


class Scorer:
    """All scores of one clip's outputs against its clean frames."""

    def __init__(self, cfg, case, level_index):
        self.clean = np.load(os.path.join(cfg.work, case + "_clean.npy"))
        static_path = os.path.join(cfg.work, case + "_static.npy")
        self.static = np.load(static_path) if os.path.exists(static_path) else None
        gain, read = cfg.levels[level_index]
        self.flat = metrics.FlatPatches(self.clean, BLACK,
                                        lambda m: np.sqrt(gain * np.maximum(m - BLACK, 0) + read * read))
        regions = cfg.case(case).regions
        self.regions = regions(cfg.width, cfg.height, cfg.frames) if regions else {}
        self.white = cfg.case(case).white

    def score(self, out):
        result = {"psnr": metrics.psnr(self.clean, out), "ssim": metrics.ssim(self.clean, out, BLACK),
                  "flicker": metrics.flicker(self.clean, out, self.static), "bias": self.flat.bias_sums(out),
                  "level_sums": self.flat.level_sums(out),
                  "highlights": metrics.highlights(self.clean, out, BLACK, self.white),
                  "regions": {name: metrics.psnr(self.clean, out, mask) for name, mask in self.regions.items()}}
        return result


def save_crop(cfg, case, level_index, name, out):
    if case == "occlusion" and level_index == cfg.default_level:
        t = cfg.frames // 2
        cx, cy, r = scenes.object_path(t, cfg.width, cfg.height)
        x0 = int(np.clip(cx - 2 * r, 0, cfg.width - 4 * r)) // 2 * 2
        y0 = int(np.clip(cy - 1.5 * r, 0, cfg.height - 3 * r)) // 2 * 2
        crop = out[t, y0:y0 + int(3 * r) // 2 * 2, x0:x0 + int(4 * r) // 2 * 2]
        np.save(os.path.join(cfg.work, "crop_%s.npy" % name.replace(" ", "_").replace(",", "")), crop)


def tune(evaluate, start, step, min_step, max_evaluations=14):
    """Maximises evaluate(factor) -> (psnr, anything) over factor = 2^e: walks from `start` in
    steps of `step` while a neighbour is better, then halves the step down to min_step.
    Returns (best exponent, its psnr, its anything, {exponent: psnr})."""
    tried, best = {}, None

    def at(e):
        nonlocal best
        if e not in tried and len(tried) < max_evaluations and -5 <= e <= 5:
            value, out = evaluate(2.0 ** e)
            tried[e] = value
            if best is None or value > best[1]:
                best = (e, value, out)

    at(start)
    centre = start
    while True:
        at(centre - step)
        at(centre + step)
        if best[0] != centre:
            centre = best[0]
            continue
        if step <= min_step or len(tried) >= max_evaluations:
            return best[0], best[1], best[2], tried
        step /= 2


def centre(a):
    """The central half of each mosaic dimension, on the Bayer grid, where the peers are tuned."""
    h, w = a.shape[-2:]
    y0, x0 = h // 4 // 2 * 2, w // 4 // 2 * 2
    return a[..., y0:y0 + h // 2 // 2 * 2, x0:x0 + w // 2 // 2 * 2]


def peer_task(cfg, case, level_index, peer_index, start):
    """Tunes one peer on one clip and scores its best setting. At the case's tuning level (start
    None) a coarse search on the centre of the frame finds the neighbourhood; the choice is then
    made on the whole clip among steps of 2^0.5, from there or from `start`."""
    peer = peers.PEERS[peer_index]
    gain, read = cfg.levels[level_index]
    vst = Anscombe(BLACK, gain, read)
    noisy = np.load(clip_path(cfg, case, level_index, "noisy.npy"))
    clean = np.load(os.path.join(cfg.work, case + "_clean.npy"))
    began = time.time()

    white = cfg.case(case).white

    def filtered(clip, factor):
        return np.clip(np.rint(peer.run(clip, vst, factor)), 0, white)

    tries = 0
    if start is None:
        clean_centre, noisy_centre = centre(clean), centre(noisy)
        start, _, _, tried = tune(lambda f: (metrics.psnr(clean_centre, filtered(noisy_centre, f)), None),
                                  0.0, 1.0, cfg.min_step)
        tries = len(tried)

    def on_clip(factor):
        out = filtered(noisy, factor)
        return metrics.psnr(clean, out), out

    exponent, _, out, tried = tune(on_clip, start, 0.5, 0.5)
    save_crop(cfg, case, level_index, peer.name, out)
    result = Scorer(cfg, case, level_index).score(out)
    result.update(name=peer.name, case=case, level=level_index, exponent=exponent,
                  setting=peer.describe(vst, 2.0 ** exponent), tries=tries + len(tried),
                  seconds=time.time() - began)
    return result


def ours_task(cfg, case, level_index, name, options):
    out_dir = clip_path(cfg, case, level_index, name.replace(" ", "_").replace(",", ""))
    shutil.rmtree(out_dir, ignore_errors=True)
    run([cfg.cli, "denoise", clip_path(cfg, case, level_index, "dng"), out_dir] + options)
    out = read_clip(cfg.cli, out_dir, cfg.frames, cfg.work)
    shutil.rmtree(out_dir, ignore_errors=True)
    save_crop(cfg, case, level_index, name, out)
    result = Scorer(cfg, case, level_index).score(out)
    result.update(name=name, case=case, level=level_index, setting="defaults")
    return result


def noisy_task(cfg, case, level_index):
    noisy = np.load(clip_path(cfg, case, level_index, "noisy.npy"))
    save_crop(cfg, case, level_index, "noisy input", noisy)
    save_crop(cfg, case, level_index, "clean", np.load(os.path.join(cfg.work, case + "_clean.npy")))
    result = Scorer(cfg, case, level_index).score(noisy)
    result.update(name="noisy input", case=case, level=level_index, setting="")
    return result


# ---- speed: each method alone on the machine ------------------------------------------------

def cpu_seconds():
    """Processor time of this process and its finished children so far."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def measure_speed(cfg, case, chosen):
    """(frames per second, processor milliseconds per frame) of each method's chosen setting on
    the default-noise clip of `case`, one method at a time, each with its own threading on every
    core. The processor time is the figure that other work on a shared machine leaves alone."""
    level = cfg.default_level
    gain, read = cfg.levels[level]
    vst = Anscombe(BLACK, gain, read)
    noisy = np.load(clip_path(cfg, case, level, "noisy.npy"))
    threads = os.cpu_count()
    speed = {"load": os.getloadavg()[0]}
    for name, options in OURS:
        out_dir = clip_path(cfg, case, level, "speed")
        shutil.rmtree(out_dir, ignore_errors=True)
        began, cpu = time.time(), cpu_seconds()
        run([cfg.cli, "denoise", clip_path(cfg, case, level, "dng"), out_dir] + options)
        speed[name] = (cfg.frames / (time.time() - began), 1000 * (cpu_seconds() - cpu) / cfg.frames)
        shutil.rmtree(out_dir, ignore_errors=True)
    for peer in peers.PEERS:
        began, cpu = time.time(), cpu_seconds()
        peer.run(noisy, vst, 2.0 ** chosen[peer.name], threads)
        speed[peer.name] = (cfg.frames / (time.time() - began), 1000 * (cpu_seconds() - cpu) / cfg.frames)
    return speed


# ---- the run ---------------------------------------------------------------------------------

def run_all(cfg, jobs):
    cases = cfg.cases
    results = []
    with ProcessPoolExecutor(jobs) as pool:
        log("rendering %d scenes at %dx%d, %d frames" % (len(cases), cfg.width, cfg.height, cfg.frames))
        for f in [pool.submit(render_task, cfg, case) for case in cases]:
            f.result()
        clips = [(case, level) for case in cases for level in cfg.case_levels(case)]
        log("writing %d noisy DNG clips" % len(clips))
        for f in [pool.submit(noisy_clip_task, cfg, case, level) for case, level in clips]:
            f.result()

        log("denoising and scoring")
        pending = set()

        def submit(fn, *a):
            pending.add(pool.submit(fn, cfg, *a))

        # Peers at the tuning level first: their best factor seeds the search at the other levels.
        for case in cases:
            for p in range(len(peers.PEERS)):
                submit(peer_task, case, cfg.tuning_level(case), p, None)
        for case, level in clips:
            submit(noisy_task, case, level)
            for name, options in OURS:
                submit(ours_task, case, level, name, options)
            gain, read = cfg.levels[level]
            submit(ours_task, case, level, TRUE_MODEL, ["--mode", "hq", "--noise", "%g,%g,%g" % (BLACK, gain, read)])
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for f in done:
                r = f.result()
                results.append(r)
                if "exponent" in r and r["level"] == cfg.tuning_level(r["case"]):
                    p = [q.name for q in peers.PEERS].index(r["name"])
                    for level in cfg.case_levels(r["case"]):
                        if level != r["level"]:
                            submit(peer_task, r["case"], level, p, r["exponent"])
                if "exponent" in r:
                    log("%s / %s / level %d: %s, %.2f dB (%d tries, %.0f s)" % (
                        r["case"], r["name"], r["level"], r["setting"], r["psnr"], r["tries"], r["seconds"]))
    # Timed on the static clip, or on the first case chosen at the default level.
    timed = next((c for c in ["static"] + cases if c in cases and cfg.default_level in cfg.case_levels(c)), None)
    speed = None
    if timed is not None:
        chosen = {r["name"]: r["exponent"] for r in results
                  if "exponent" in r and r["case"] == timed and r["level"] == cfg.default_level}
        log("timing each method alone on the default-noise %s clip" % timed)
        speed = measure_speed(cfg, timed, chosen)
        speed["case"] = timed
    return cases, results, speed


def load_baseline(path, cfg):
    """{(case, (gain, read), method): psnr} of an earlier run at the same size and clip length,
    or None."""
    try:
        with open(path) as f:
            saved = json.load(f)
    except (OSError, ValueError):
        return None
    if saved.get("size") != [cfg.width, cfg.height] or saved.get("frames") != cfg.frames:
        return None
    return {(r["case"], tuple(r["noise"]), r["name"]): r["psnr"] for r in saved["results"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=DEFAULT_CLI, help="quenra-cli to run (default: build/cli/quenra-cli)")
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 384x216, 8 frames, two noise levels, coarser tuning")
    parser.add_argument("--size", help="mosaic WIDTHxHEIGHT (default 640x360; quick 480x270)")
    parser.add_argument("--frames", type=int, help="clip length (default 12; quick 8)")
    parser.add_argument("--out", default=os.path.join(HERE, "..", "..", "build", "quality"),
                        help="results folder (default build/quality)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="worker processes")
    parser.add_argument("--cases", help="comma-separated cases to run (default all): %s" % ",".join(
        c.name for c in scenes.make_cases(12)))
    parser.add_argument("--report", help="markdown report path (default: results.md beside the plot, "
                                         "psnr_gain.png, in bench/quality/ for a full run, OUT for --quick)")
    parser.add_argument("--baseline", default=os.path.join(HERE, "results.json"),
                        help="scores of an earlier run to compare HQ with (default: the committed full run)")
    args = parser.parse_args()
    args.size = args.size or ("384x216" if args.quick else "640x360")
    args.frames = args.frames or (8 if args.quick else 12)
    if args.cases is not None:
        args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
        known = [c.name for c in scenes.make_cases(args.frames)]
        unknown = [c for c in args.cases if c not in known]
        if unknown or not args.cases:
            sys.exit("quality: unknown case %s; cases are %s" % (",".join(unknown) or "''", ",".join(known)))
    if shutil.which("ffmpeg") is None:
        sys.exit("quality: ffmpeg is missing; run bench/quality/install.sh")
    if not os.path.exists(args.cli):
        sys.exit("quality: %s not found; build the quenra-cli target" % args.cli)
    cfg = Config(args)
    baseline = load_baseline(args.baseline, cfg)
    os.makedirs(cfg.work, exist_ok=True)
    began = time.time()
    cases, results, speed = run_all(cfg, args.jobs)
    elapsed = time.time() - began

    # A full run of every case puts its report, plot and crops next to the suite, where they may
    # be committed; a quick run or a subset goes to the results folder.
    report_dir = cfg.out if cfg.quick or args.cases is not None else HERE
    report_path = args.report or os.path.join(report_dir, "results.md")
    text = report.markdown(cfg, cases, results, speed, elapsed, baseline)
    with open(report_path, "w") as f:
        f.write(text)
    scores_path = os.path.join(os.path.dirname(report_path), "results.json")
    with open(scores_path, "w") as f:
        json.dump({"size": [cfg.width, cfg.height], "frames": cfg.frames,
                   "results": [dict(r, noise=cfg.levels[r["level"]]) for r in results]}, f)
        f.write("\n")
    written = [report_path, scores_path]
    if any(cfg.case(c).levels is None for c in cases):
        written.append(os.path.join(report_dir, "psnr_gain.png"))
        report.plot_gain(cfg, cases, results, written[-1])
    if "occlusion" in cases:
        written.append(os.path.join(report_dir, "occlusion_crops.png"))
        report.crops(cfg, results, written[-1])
    shutil.rmtree(cfg.work, ignore_errors=True)
    print(text)
    log("wrote %s; %.0f s in all" % (", ".join(written), elapsed))


if __name__ == "__main__":
    main()
