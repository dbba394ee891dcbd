"""Scores of a denoised clip against its clean frames, all in the raw domain on the four packed
Bayer planes, a border left out."""

import numpy as np
from skimage.metrics import structural_similarity

from common import BAYER_PLANES, PEAK

BORDER = 16  # mosaic pixels
FLAT_BLOCK = 8  # plane pixels
# Edges of the brightness bins for the bias, as a fraction of the range above black.
BIAS_BINS = (0.0, 0.005, 0.02, 0.06, 0.2, 1.0)


def interior(a):
    return a[..., BORDER:a.shape[-2] - BORDER, BORDER:a.shape[-1] - BORDER]


def planes(mosaic):
    """(..., h, w) mosaic as (4, ..., h/2, w/2) packed planes."""
    return np.stack([mosaic[..., dy::2, dx::2] for dy, dx in BAYER_PLANES])


def psnr(clean, test, mask=None):
    """Mean over frames of the per-frame PSNR at 16-bit peak, within mask (frames, h, w) if given."""
    d = interior(test.astype(np.float64) - clean)
    if mask is None:
        mse = np.mean(d * d, axis=(1, 2))
    else:
        m = interior(mask)
        mse = np.array([np.mean(d[f][m[f]] ** 2) for f in range(d.shape[0])])
    return float(np.mean(10 * np.log10(PEAK * PEAK / np.maximum(mse, 1e-12))))


def ssim(clean, test, black):
    """Mean SSIM over frames and the four planes, for the signal range above black."""
    c, t = planes(interior(clean.astype(np.float64))), planes(interior(test.astype(np.float64)))
    values = [structural_similarity(c[p, f], t[p, f], data_range=PEAK - black, gaussian_weights=True,
                                    sigma=1.5, use_sample_covariance=False)
              for p in range(4) for f in range(c.shape[1])]
    return float(np.mean(values))


def block_means(mosaic):
    """(plane, frame, by, bx) means of FLAT_BLOCK-square blocks, and their standard deviations."""
    p = planes(interior(mosaic.astype(np.float64)))
    n, f, h, w = p.shape
    h, w = h // FLAT_BLOCK * FLAT_BLOCK, w // FLAT_BLOCK * FLAT_BLOCK
    blocks = p[:, :, :h, :w].reshape(n, f, h // FLAT_BLOCK, FLAT_BLOCK, w // FLAT_BLOCK, FLAT_BLOCK)
    return blocks.mean(axis=(3, 5)), blocks.std(axis=(3, 5))


MIN_BLOCKS = 20
FLATTEST = 0.1  # share of a bin's blocks the level error takes when too few are flat


class FlatPatches:
    """The blocks whose clean standard deviation is under a quarter of the noise at their level,
    binned by that level (fraction of the range above black). For the level error, a bin with
    fewer than MIN_BLOCKS of them (a detailed scene, low noise) takes its flattest tenth instead,
    by clean standard deviation over the noise."""

    def __init__(self, clean, black, noise_std):
        mean, std = block_means(clean)
        ratio = std / noise_std(mean)
        self.mean, self.black = mean, black
        self.flat = ratio < 0.25
        self.bin = np.digitize((mean - black) / (PEAK - black), BIAS_BINS[1:-1])
        self.levelled = self.flat.copy()
        for b in range(len(BIAS_BINS) - 1):
            in_bin = self.bin == b
            if (self.flat & in_bin).sum() < MIN_BLOCKS and in_bin.sum() >= MIN_BLOCKS:
                self.levelled |= in_bin & (ratio <= np.quantile(ratio[in_bin], FLATTEST))
        self.frame = np.broadcast_to(np.arange(mean.shape[1])[None, :, None, None], mean.shape)

    def bias_sums(self, test):
        """Sum of (test - clean) block means and block count per bin, so cases can be pooled."""
        error = block_means(test)[0] - self.mean
        return [(float(error[self.flat & (self.bin == b)].sum()), int((self.flat & (self.bin == b)).sum()))
                for b in range(len(BIAS_BINS) - 1)]

    def level_sums(self, test):
        """(sum of errors, sum of clean levels above black, block count, sum of squared errors)
        per bin, and per frame and bin: the first two give the level error as a fraction of the
        clean level, the others its standard error."""
        error = block_means(test)[0] - self.mean
        level = self.mean - self.black

        def sums(where):
            where = where & self.levelled
            e = error[where]
            return float(e.sum()), float(level[where].sum()), int(where.sum()), float((e * e).sum())

        bins = range(len(BIAS_BINS) - 1)
        return {"bins": [sums(self.bin == b) for b in bins],
                "frames": [[sums((self.bin == b) & (self.frame == f)) for b in bins]
                           for f in range(self.mean.shape[1])]}


def bias_values(sums, min_blocks=MIN_BLOCKS):
    """Mean bias per bin in code values (None for bins with too few flat blocks)."""
    return [s / n if n >= min_blocks else None for s, n in sums]


def level_error(sums, min_blocks=MIN_BLOCKS):
    """(level error, its standard error) in per cent of the clean level, from pooled (error,
    level, count, squared error) sums; None for too few flat blocks. Near black a few hundred
    blocks still scatter by a per cent or more, which the standard error says."""
    error, level, count, squares = (sum(s[i] for s in sums) for i in range(4))
    if count < min_blocks or level <= 0:
        return None
    spread = max(squares / count - (error / count) ** 2, 0.0)
    return 100.0 * error / level, 100.0 * float(np.sqrt(spread * count)) / level


SHADOW_BINS = 2  # bins under 2 % of the range above black


def shadow_lift(level_sums, frame=None):
    """Level error (per cent, with its standard error) of the flat blocks in the darkest bins, of
    the clip or of one frame."""
    bins = level_sums["bins"] if frame is None else level_sums["frames"][frame]
    return level_error(bins[:SHADOW_BINS])


def worst_level_error(level_sums):
    """The per-bin level error (per cent, with its standard error) largest in magnitude."""
    values = [v for v in (level_error([b]) for b in level_sums["bins"]) if v is not None]
    return max(values, key=lambda v: abs(v[0]), default=None)


def highlights(clean, test, black, white):
    """Over the samples clipped at white in the clean clip (their share of all samples, per cent):
    the share the output puts below white, and per colour the mean deficit of those (code values)
    and the level error of all clipped samples in per cent of the clean level (white - black), None
    for a colour that never clips. None when nothing is clipped."""
    c, t = planes(interior(clean.astype(np.float64))), planes(interior(test.astype(np.float64)))
    clipped = c >= white
    if not clipped.any():
        return None
    below = clipped & (t < white)
    deficit, level = {}, {}
    for colour, ps in (("R", [0]), ("G", [1, 2]), ("B", [3])):
        d = (white - t[ps])[below[ps]]
        deficit[colour] = float(d.mean()) if d.size else (0.0 if clipped[ps].any() else None)
        level[colour] = (100.0 * float((t[ps][clipped[ps]] - white).mean()) / (white - black)
                         if clipped[ps].any() else None)
    return {"share": 100.0 * clipped.mean(), "below": 100.0 * below.sum() / clipped.sum(), "deficit": deficit,
            "level": level}


def flicker(clean, test, static):
    """RMS frame-to-frame change of the error over the static pixels, divided by sqrt(2): the
    per-frame noise level for white temporal noise, 0 for an error that stays put."""
    if static is None:
        return None
    e = test.astype(np.float64) - clean
    d = interior(e[1:] - e[:-1])[:, interior(static)]
    return float(np.sqrt(np.mean(d * d) / 2))
