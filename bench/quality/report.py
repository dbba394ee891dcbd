"""The suite's outputs: the markdown report, the PSNR-gain plot and the occlusion crops."""

import os
import time

import numpy as np

import metrics
from common import PEAK
from scenes import AS_SHOT_NEUTRAL, make_cases


def level_label(level):
    return "%g / %g" % level


def by_key(results):
    return {(r["case"], r["level"], r["name"]): r for r in results}


def method_order(results):
    names = []
    for r in results:
        if r["name"] not in names:
            names.append(r["name"])
    first = ["noisy input"] + [n for n in names if n.startswith("ours")]
    return [n for n in first if n in names] + sorted(n for n in names if n not in first)


def fmt(value, pattern):
    return "-" if value is None else pattern % value


def max_abs_bias(sums):
    values = [v for v in metrics.bias_values(sums) if v is not None]
    return max((abs(v) for v in values), default=None)


def peers_only(names):
    return [n for n in names if n != "noisy input" and not n.startswith("ours")]


OWN, TRUE = "ours hq", "ours hq, true model"
# A published reference, quoted: VNLB is not run here.
VNLB = {"psnr": 46.0, "hq": 44.5, "noisy": 30.1, "fftdnoiz": 39.5}
GOAL_TRUE_DB, GOAL_PEER_DB, GOAL_LEVEL_PERCENT = 0.5, 1.0, 2.0
MIN_CLIPPED_PERCENT = 0.1  # of the samples: below that a case has no highlight columns


def fmt_level(value):
    """A (level error, standard error) pair in per cent; the standard error shown from 0.5 up."""
    if value is None:
        return "-"
    return "%+.1f" % value[0] if value[1] < 0.5 else "%+.1f±%.1f" % value


def shows_highlights(rows):
    h = rows[0]["highlights"]
    return h is not None and h["share"] >= MIN_CLIPPED_PERCENT


def frame_errors(r, frames):
    return [metrics.shadow_lift(r["level_sums"], f) for f in frames]


def worst_level(r, case):
    """The level error largest in magnitude (per cent, with its standard error) over the shadows,
    the watched frames and the clipped highlights (their standard error taken as 0: thousands of
    samples); None when none is measured."""
    values = [metrics.shadow_lift(r["level_sums"])]
    if case.watch:
        values += frame_errors(r, case.watch(len(r["level_sums"]["frames"])))
    if r["highlights"] is not None and r["highlights"]["share"] >= MIN_CLIPPED_PERCENT:
        values += [(v, 0.0) for v in r["highlights"]["level"].values() if v is not None]
    values = [(abs(v[0]), v[1]) for v in values if v is not None]
    return max(values, default=None)


def level_missed(worst):
    """A level error misses the goal when it is beyond it and beyond twice its standard error."""
    return worst is not None and worst[0] > GOAL_LEVEL_PERCENT and worst[0] > 2 * worst[1]


def case_table(table, names, case, level):
    """One markdown table: every method on one clip."""
    rows = [table[(case.name, level, n)] for n in names if (case.name, level, n) in table]
    regions = sorted(rows[0]["regions"])
    watched = case.watch(len(rows[0]["level_sums"]["frames"])) if case.watch else []
    highlights = shows_highlights(rows)
    header = ["method", "setting", "PSNR dB", "gain dB", "level err %", "shadow lift %", "SSIM", "flicker",
              "abs bias"] + ["%s dB" % r for r in regions]
    if watched:
        header.append("shadow lift % of frames " + "/".join(str(f) for f in watched))
    if highlights:
        header += ["below white %", "deficit R/G/B", "clipped level err % R/G/B"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    base = table[(case.name, level, "noisy input")]
    for r in rows:
        cells = [r["name"], r["setting"], "%.2f" % r["psnr"], "%+.2f" % (r["psnr"] - base["psnr"]),
                 fmt_level(metrics.worst_level_error(r["level_sums"])), fmt_level(metrics.shadow_lift(r["level_sums"])),
                 "%.4f" % r["ssim"], fmt(r["flicker"], "%.0f"), fmt(max_abs_bias(r["bias"]), "%.0f")]
        cells += ["%.2f (%+.2f)" % (r["regions"][g], r["regions"][g] - base["regions"][g]) for g in regions]
        if watched:
            cells.append(" / ".join(fmt_level(v) for v in frame_errors(r, watched)))
        if highlights:
            h = r["highlights"]
            cells += ["%.1f" % h["below"], "/".join(fmt(h["deficit"][c], "%.0f") for c in "RGB"),
                      "/".join(fmt(h["level"][c], "%+.1f") for c in "RGB")]
        lines.append("| " + " | ".join(cells) + " |")
    best = max(peers_only([r["name"] for r in rows]), key=lambda n: table[(case.name, level, n)]["psnr"])
    return lines + ["", "Best peer: %s." % best, ""]


def markdown(cfg, cases, results, speed, elapsed, baseline=None):
    table = by_key(results)
    names = method_order(results)
    d = cfg.default_level
    sweep_cases = [c for c in cases if cfg.case(c).levels is None]
    new_cases = [c for c in cases if cfg.case(c).levels is not None]
    lines = [
        "# Denoising quality on photographic clips",
        "",
        "Run %s by `bench/quality/suite.py%s%s`: %dx%d RGGB mosaic, %d frames per clip, %d cores, %.1f minutes "
        "in all." % (time.strftime("%Y-%m-%d"), " --quick" if cfg.quick else "",
                      "" if len(cases) == len(make_cases(cfg.frames)) else " --cases " + ",".join(cases),
                      cfg.width, cfg.height, cfg.frames, os.cpu_count(), elapsed / 60),
        "Black level %g; noise levels are (gain, read) in 16-bit code values, default %s (noise std %.0f at "
        "%d %% of the range above black)." % (cfg.black, level_label(cfg.levels[d]), cfg.noise_std(cfg.levels[d]),
                                               cfg.midgrey * 100),
        "PSNR at 16-bit peak and SSIM over the four Bayer planes, 16-pixel border excluded, mean over frames; "
        "level err is the mean error of flat patches in the brightness bin where it is largest, in per cent of "
        "the clean level there, and shadow lift the same over the bins under %g %% of the range (±: the "
        "standard error, from the scatter of the patches' errors, where it reaches 0.5); "
        "flicker is the RMS frame-to-frame change of the error in static regions / sqrt(2), in code values; "
        "|bias| the largest mean error of flat patches over the brightness bins, in code values. "
        "`%s` is HQ given the clip's true noise model (`--noise BLACK,GAIN,READ`)." % (
            metrics.BIAS_BINS[metrics.SHADOW_BINS] * 100, TRUE),
        "",
    ]
    if sweep_cases:
        lines += ["## Default noise", ""]
    for case in sweep_cases:
        lines += ["### %s (%s)" % (case, cfg.case(case).title), ""] + case_table(table, names, cfg.case(case), d)

    if new_cases:
        lines += ["## Harder cases, one noise level each", "",
                  "Fade, flash and cut give the shadow lift of single frames around the change; the clipped "
                  "case gives, over the samples clipped at white in the clean clip, the share the method puts "
                  "below white, the mean deficit of those per colour (code values) and the level error of all "
                  "clipped samples per colour, in per cent of the clean level (white - black).", ""]
    for case in new_cases:
        level = cfg.case_levels(case)[0]
        lines += ["### %s (%s; noise %s)" % (case, cfg.case(case).title, level_label(cfg.levels[level])), ""]
        lines += case_table(table, names, cfg.case(case), level)

    if sweep_cases:
        lines += sweep_sections(cfg, table, names, sweep_cases)

    if speed is not None:
        lines += ["## Speed", "",
                  "Frames per second and processor time per frame of the chosen default-noise setting on the %s "
                  "clip, each method alone on the machine: ours through `quenra-cli denoise` (DNG read and write, "
                  "noise measurement and flow included), peers with the four planes side by side and the filter's "
                  "own threads (VST included). One-minute load average when the timing began: %.1f (the suite's "
                  "own last tasks included; other work on a shared machine slows every method's wall clock, much "
                  "less its processor time)." % (speed["case"], speed["load"]), "",
                  "| method | fps | CPU ms per frame |", "|---|---|---|"]
        for name in names[1:]:
            if name in speed:
                lines.append("| %s | %.1f | %.0f |" % ((name,) + speed[name]))
        lines.append("")
    lines += how_peers_run(cfg)
    if OWN in names and TRUE in names:
        lines += goal_table(cfg, table, names, cases, speed, baseline)
    return "\n".join(lines)


def sweep_sections(cfg, table, names, cases):
    d = cfg.default_level
    sweep = cfg.sweep
    lines = ["## Bias in flat patches, default noise, the four sweep scenes pooled", "",
             "Mean error (code values) of %d x %d-sample blocks whose clean std is under a quarter of the noise, "
             "by clean level above black (fraction of the range)." % (metrics.FLAT_BLOCK, metrics.FLAT_BLOCK), ""]
    bins = metrics.BIAS_BINS
    header = ["%g-%g" % (bins[i], bins[i + 1]) for i in range(len(bins) - 1)]
    lines += ["| method | " + " | ".join(header) + " |", "|---|" + "---|" * len(header)]
    for name in names:
        pooled = np.zeros((len(header), 2))
        for case in cases:
            pooled += np.array(table[(case, d, name)]["bias"], float)
        values = metrics.bias_values([(s, int(n)) for s, n in pooled])
        lines.append("| %s | %s |" % (name, " | ".join(fmt(v, "%+.0f") for v in values)))
    counts = " / ".join("%d" % n for _, n in pooled)
    lines += ["", "Blocks per bin: %s." % counts, ""]

    labels = " | ".join(level_label(cfg.levels[lv]) for lv in sweep)
    lines += ["## Noise sweep: PSNR gain over the noisy input, dB (mean of the sweep scenes)", "",
              "| method | " + labels + " |", "|---|" + "---|" * len(sweep)]
    for name in names[1:]:
        cells = []
        for level in sweep:
            gains = [table[(c, level, name)]["psnr"] - table[(c, level, "noisy input")]["psnr"] for c in cases]
            cells.append("%+.2f" % np.mean(gains))
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines.append("| noise std at %d %% level | %s |" % (cfg.midgrey * 100, " | ".join(
        "%.0f" % cfg.noise_std(cfg.levels[lv]) for lv in sweep)))
    lines.append("| noisy input PSNR | %s |" % " | ".join(
        "%.2f" % np.mean([table[(c, lv, "noisy input")]["psnr"] for c in cases]) for lv in sweep))
    lines += ["", "Best peer per scene and level (PSNR gain, dB):", "",
              "| scene | " + labels + " |", "|---|" + "---|" * len(sweep)]
    for case in cases:
        cells = []
        for level in sweep:
            base = table[(case, level, "noisy input")]["psnr"]
            best = max(peers_only(names), key=lambda n: table[(case, level, n)]["psnr"])
            cells.append("%s %+.2f" % (best, table[(case, level, best)]["psnr"] - base))
        lines.append("| %s | %s |" % (case, " | ".join(cells)))
    for ours in [n for n in names if n.startswith("ours")]:
        lines += ["", "%s minus the best peer per scene and level (PSNR, dB):" % ours, "",
                  "| scene | " + labels + " |", "|---|" + "---|" * len(sweep)]
        for case in cases:
            cells = []
            for level in sweep:
                best = max(table[(case, level, n)]["psnr"] for n in peers_only(names))
                cells.append("%+.2f" % (table[(case, level, ours)]["psnr"] - best))
            lines.append("| %s | %s |" % (case, " | ".join(cells)))
    lines += ["", "Peers' chosen settings per scene and level:", ""]
    for name in peers_only(names):
        per_case = []
        for case in cases:
            settings = ", ".join("%s" % table[(case, lv, name)]["setting"].split(",")[0] for lv in sweep)
            per_case.append("%s: %s" % (case, settings))
        lines.append("- %s (levels in the order above) - %s" % (name, "; ".join(per_case)))
    return lines + [""]


def how_peers_run(cfg):
    return ["## How the peers run", "",
            "- Every peer works on the four Bayer planes after a generalised Anscombe transform with the true "
            "noise model and returns through its closed-form unbiased inverse; outputs are rounded to 16 bits "
            "and clipped at the clip's white level.",
            "- Each is tuned per clip over its strength, in powers of two of a factor on a base scaled to the "
            "stabilised noise, by PSNR: at the default level (a harder case's own level) a search on the central "
            "quarter of the frame (steps down to 2^%g) finds the neighbourhood, then the whole clip decides "
            "among steps of 2^0.5; the other levels start on the whole clip from that choice." % cfg.min_step,
            "- FFmpeg fftdnoiz uses one previous and one next frame (its maximum), atadenoise 9 frames, "
            "hqdn3d its default temporal/spatial ratio, bm3d its defaults (one-frame, basic estimate).",
            "- OpenCV's multi-frame NLM accepts 8-bit frames only, so it sees the stabilised planes scaled to "
            "0..255 (window of 5 frames, shorter at the ends).",
            "- scikit-image: denoise_wavelet (BayesShrink, db2) averaged over 4 x 4 cycle shifts, frame by "
            "frame.",
            "- Ours: `quenra-cli denoise --mode bl|nlm|hq` with its other defaults (noise measured from the clip) "
            "and the built-in flow; `%s` adds `--noise` with the clip's black level, gain and read noise." % TRUE,
            ""]


def goal_table(cfg, table, names, cases, speed, baseline):
    """Per clip: HQ with its own noise model and with the true one, the best tuned peer, and the
    largest level error, against the quality goals; with an earlier run's scores, HQ's change
    since."""
    lines = ["## Goal", "",
             "Goals: HQ with its own noise model within %g dB of HQ with the true model, at least %+g dB above the "
             "best tuned peer, and no level error beyond %g %% in the shadows (the bins under %g %% of the range), "
             "in the frames of a fade, flash or cut, or in clipped highlights; a level error misses only when it is "
             "also beyond twice its standard error, and one not measured (no flat patches there) counts as met. "
             "Every clip the run made, sweep levels included." % (GOAL_TRUE_DB, GOAL_PEER_DB, GOAL_LEVEL_PERCENT,
                                   metrics.BIAS_BINS[metrics.SHADOW_BINS] * 100), "",
             "| case | noise | HQ own dB | HQ true dB | own - true | best peer | peer dB | HQ - peer | "
             "max abs level err % | met |" + (" HQ own since baseline |" if baseline else ""),
             "|---|---|---|---|---|---|---|---|---|---|" + ("---|" if baseline else "")]
    met_all = 0
    rows = 0
    for case in cases:
        for level in cfg.case_levels(case):
            own, true = table[(case, level, OWN)], table[(case, level, TRUE)]
            best = max(peers_only(names), key=lambda n: table[(case, level, n)]["psnr"])
            peer = table[(case, level, best)]["psnr"]
            worst = worst_level(own, cfg.case(case))
            met = [own["psnr"] >= true["psnr"] - GOAL_TRUE_DB, own["psnr"] - peer >= GOAL_PEER_DB,
                   not level_missed(worst)]
            verdict = "yes" if all(met) else "no (%s)" % ", ".join(
                what for what, ok in zip(("model", "peer", "level"), met) if not ok)
            met_all += all(met)
            rows += 1
            row = "| %s | %s | %.2f | %.2f | %+.2f | %s | %.2f | %+.2f | %s | %s |" % (
                case, level_label(cfg.levels[level]), own["psnr"], true["psnr"], own["psnr"] - true["psnr"], best,
                peer, own["psnr"] - peer, "-" if worst is None else fmt_level(worst).lstrip("+"), verdict)
            if baseline:
                before = baseline.get((case, tuple(cfg.levels[level]), OWN))
                row += " %s |" % fmt(None if before is None else own["psnr"] - before, "%+.2f")
            lines.append(row)
    lines += ["", "Goals met on %d of %d clips.%s" % (met_all, rows, " The last column compares with the "
              "committed run's scores (bench/quality/results.json, same size and clip length)." if baseline else ""),
              ""]
    hq_speed = ""
    if speed is not None and OWN in speed:
        hq_speed = " Here HQ runs at %.1f fps at %dx%d on %d cores (load %.1f; the speed table above)." % (
            speed[OWN][0], cfg.width, cfg.height, os.cpu_count(), speed["load"])
    lines += ["Reference, quoted and not run here: video non-local Bayes (VNLB) reaches %.1f dB on "
              "a 640x360 panning test clip through the same VST, where HQ reached %.1f (noisy %.1f, fftdnoiz %.1f); "
              "the goal is at least %.1f dB on such a clip at no less than 10 fps at 640x360 on 15 cores.%s" % (
                  VNLB["psnr"], VNLB["hq"], VNLB["noisy"], VNLB["fftdnoiz"], VNLB["psnr"], hq_speed), ""]
    return lines


def plot_gain(cfg, cases, results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    table = by_key(results)
    names = method_order(results)[1:]
    x = [cfg.noise_std(cfg.levels[lv]) for lv in cfg.sweep]
    fig, axes = plt.subplots(2, 2, figsize=(11, 8), sharex=True)
    for ax, case in zip(axes.flat, [c for c in cases if cfg.case(c).levels is None]):
        for name in names:
            gains = [table[(case, lv, name)]["psnr"] - table[(case, lv, "noisy input")]["psnr"] for lv in cfg.sweep]
            ax.plot(x, gains, marker="o", linewidth=2.2 if name.startswith("ours") else 1.2,
                    linestyle="-" if name.startswith("ours") else "--", label=name)
        ax.set_xscale("log")
        ax.set_title(case)
        ax.grid(True, alpha=0.3)
        ax.set_ylabel("PSNR gain, dB")
    for ax in axes[1]:
        ax.set_xlabel("noise std at %d %% level, 16-bit code values" % (cfg.midgrey * 100))
    axes.flat[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=72)
    plt.close(fig)


def preview(mosaic, black):
    """Half-resolution sRGB-ish preview of an RGGB crop: planes as R, mean G, B, white balanced."""
    m = (mosaic.astype(np.float64) - black) / (PEAK - black)
    rgb = np.dstack([m[0::2, 0::2], (m[0::2, 1::2] + m[1::2, 0::2]) / 2, m[1::2, 1::2]]) / AS_SHOT_NEUTRAL
    rgb = np.clip(rgb * 1.6, 0, 1)
    return np.where(rgb <= 0.0031308, 12.92 * rgb, 1.055 * rgb ** (1 / 2.4) - 0.055)


def crops(cfg, results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = ["clean"] + method_order(results)
    table = by_key(results)
    tiles = []
    for name in names:
        f = os.path.join(cfg.work, "crop_%s.npy" % name.replace(" ", "_").replace(",", ""))
        if os.path.exists(f):
            r = table.get(("occlusion", cfg.default_level, name))
            title = name if r is None else "%s  %.2f dB" % (name, r["psnr"])
            tiles.append((title, preview(np.load(f), cfg.black)))
    cols = 4
    rows = (len(tiles) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4 * cols, 3.1 * rows))
    for ax in axes.flat:
        ax.axis("off")
    for ax, (title, image) in zip(axes.flat, tiles):
        ax.imshow(image, interpolation="nearest")
        ax.set_title(title, fontsize=9)
    fig.suptitle("occlusion, default noise, frame %d (half resolution, white balanced)" % (cfg.frames // 2))
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
