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


def markdown(cfg, cases, results, speed, elapsed):
    table = by_key(results)
    names = method_order(results)
    titles = {c.name: c.title for c in make_cases(cfg.frames)}
    d = cfg.default_level
    lines = [
        "# Denoising quality on photographic clips",
        "",
        "Run %s by `bench/quality/suite.py%s`: %dx%d RGGB mosaic, %d frames per clip, %d cores, %.1f minutes "
        "in all." % (time.strftime("%Y-%m-%d"), " --quick" if cfg.quick else "", cfg.width, cfg.height,
                      cfg.frames, os.cpu_count(), elapsed / 60),
        "Black level %g; noise levels are (gain, read) in 16-bit code values, default %s (noise std %.0f at "
        "%d %% of the range above black)." % (cfg.black, level_label(cfg.levels[d]), cfg.noise_std(cfg.levels[d]),
                                               cfg.midgrey * 100),
        "PSNR at 16-bit peak and SSIM over the four Bayer planes, 16-pixel border excluded, mean over frames; "
        "flicker is the RMS frame-to-frame change of the error in static regions / sqrt(2), in code values; "
        "|bias| the largest mean error of flat patches over the brightness bins, in code values.",
        "",
        "## Default noise",
        "",
    ]
    for case in cases:
        occlusion = case == "occlusion"
        lines += ["### %s (%s)" % (case, titles[case]), "",
                  "| method | setting | PSNR dB | gain dB | SSIM | flicker | abs bias |%s" % (
                      " object dB |" if occlusion else ""),
                  "|---|---|---|---|---|---|---|%s" % ("---|" if occlusion else "")]
        base = table[(case, d, "noisy input")]
        for name in names:
            r = table.get((case, d, name))
            if r is None:
                continue
            row = "| %s | %s | %.2f | %+.2f | %.4f | %s | %s |" % (
                name, r["setting"], r["psnr"], r["psnr"] - base["psnr"], r["ssim"], fmt(r["flicker"], "%.0f"),
                fmt(max_abs_bias(r["bias"]), "%.0f"))
            if occlusion:
                row += " %.2f (%+.2f) |" % (r["object"], r["object"] - base["object"])
            lines.append(row)
        best = max(peers_only(names), key=lambda n: table[(case, d, n)]["psnr"])
        lines += ["", "Best peer: %s." % best, ""]

    lines += ["## Bias in flat patches, default noise, all scenes pooled", "",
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

    lines += ["## Noise sweep: PSNR gain over the noisy input, dB (mean of the four scenes)", "",
              "| method | " + " | ".join(level_label(lv) for lv in cfg.levels) + " |",
              "|---|" + "---|" * len(cfg.levels)]
    for name in names[1:]:
        cells = []
        for level in range(len(cfg.levels)):
            gains = [table[(c, level, name)]["psnr"] - table[(c, level, "noisy input")]["psnr"] for c in cases]
            cells.append("%+.2f" % np.mean(gains))
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines.append("| noise std at %d %% level | %s |" % (cfg.midgrey * 100, " | ".join(
        "%.0f" % cfg.noise_std(lv) for lv in cfg.levels)))
    lines.append("| noisy input PSNR | %s |" % " | ".join(
        "%.2f" % np.mean([table[(c, lv, "noisy input")]["psnr"] for c in cases]) for lv in range(len(cfg.levels))))
    lines += ["", "Best peer per scene and level (PSNR gain, dB):", "",
              "| scene | " + " | ".join(level_label(lv) for lv in cfg.levels) + " |",
              "|---|" + "---|" * len(cfg.levels)]
    for case in cases:
        cells = []
        for level in range(len(cfg.levels)):
            base = table[(case, level, "noisy input")]["psnr"]
            best = max(peers_only(names), key=lambda n: table[(case, level, n)]["psnr"])
            cells.append("%s %+.2f" % (best, table[(case, level, best)]["psnr"] - base))
        lines.append("| %s | %s |" % (case, " | ".join(cells)))
    for ours in [n for n in names if n.startswith("ours")]:
        lines += ["", "%s minus the best peer per scene and level (PSNR, dB):" % ours, "",
                  "| scene | " + " | ".join(level_label(lv) for lv in cfg.levels) + " |",
                  "|---|" + "---|" * len(cfg.levels)]
        for case in cases:
            cells = []
            for level in range(len(cfg.levels)):
                best = max(table[(case, level, n)]["psnr"] for n in peers_only(names))
                cells.append("%+.2f" % (table[(case, level, ours)]["psnr"] - best))
            lines.append("| %s | %s |" % (case, " | ".join(cells)))
    lines += ["", "Peers' chosen settings per scene and level:", ""]
    for name in peers_only(names):
        per_case = []
        for case in cases:
            settings = ", ".join("%s" % table[(case, lv, name)]["setting"].split(",")[0]
                                 for lv in range(len(cfg.levels)))
            per_case.append("%s: %s" % (case, settings))
        lines.append("- %s (levels in the order above) - %s" % (name, "; ".join(per_case)))

    lines += ["", "## Speed", "",
              "Frames per second and processor time per frame of the chosen default-noise setting on the static "
              "clip, each method alone on the machine: ours through `quenra-cli denoise` (DNG read and write, noise "
              "measurement and flow included), peers with the four planes side by side and the filter's own threads "
              "(VST included). One-minute load average when the timing began: %.1f (the suite's own last tasks "
              "included; other work on a shared machine slows every method's wall clock, much less its processor "
              "time)." % speed["load"], "",
              "| method | fps | CPU ms per frame |", "|---|---|---|"]
    for name in names[1:]:
        lines.append("| %s | %.1f | %.0f |" % ((name,) + speed[name]))
    lines += ["", "## How the peers run", "",
              "- Every peer works on the four Bayer planes after a generalised Anscombe transform with the true "
              "noise model and returns through its closed-form unbiased inverse; outputs are rounded to 16 bits.",
              "- Each is tuned per clip over its strength, in powers of two of a factor on a base scaled to the "
              "stabilised noise, by PSNR: at the default level a search on the central quarter of the frame "
              "(steps down to 2^%g) finds the neighbourhood, then the whole clip decides among steps of 2^0.5; "
              "the other levels start on the whole clip from the default level's choice." % cfg.min_step,
              "- FFmpeg fftdnoiz uses one previous and one next frame (its maximum), atadenoise 9 frames, "
              "hqdn3d its default temporal/spatial ratio, bm3d its defaults (one-frame, basic estimate).",
              "- OpenCV's multi-frame NLM accepts 8-bit frames only, so it sees the stabilised planes scaled to "
              "0..255 (window of 5 frames, shorter at the ends).",
              "- scikit-image: denoise_wavelet (BayesShrink, db2) averaged over 4 x 4 cycle shifts, frame by "
              "frame.",
              "- Ours: `quenra-cli denoise --mode bl|nlm|hq` with its other defaults (noise measured from the clip) "
              "and the built-in flow.", ""]
    return "\n".join(lines)


def plot_gain(cfg, cases, results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    table = by_key(results)
    names = method_order(results)[1:]
    x = [cfg.noise_std(lv) for lv in cfg.levels]
    fig, axes = plt.subplots(2, 2, figsize=(11, 8), sharex=True)
    for ax, case in zip(axes.flat, cases):
        for name in names:
            gains = [table[(case, lv, name)]["psnr"] - table[(case, lv, "noisy input")]["psnr"]
                     for lv in range(len(cfg.levels))]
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
