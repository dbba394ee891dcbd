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


class FlatPatches:
    """The blocks whose clean standard deviation is under a quarter of the noise at their level,
    binned by that level (fraction of the range above black)."""

    def __init__(self, clean, black, noise_std):
        mean, std = block_means(clean)
        self.flat = std < 0.25 * noise_std(mean)
        self.clean = mean[self.flat]
        self.bins = np.digitize((self.clean - black) / (PEAK - black), BIAS_BINS[1:-1])

    def bias_sums(self, test):
        """Sum of (test - clean) block means and block count per bin, so cases can be pooled."""
        error = block_means(test)[0][self.flat] - self.clean
        return [(float(error[self.bins == b].sum()), int((self.bins == b).sum()))
                for b in range(len(BIAS_BINS) - 1)]


def bias_values(sums, min_blocks=20):
    """Mean bias per bin in code values (None for bins with too few flat blocks)."""
    return [s / n if n >= min_blocks else None for s, n in sums]


def flicker(clean, test, static):
    """RMS frame-to-frame change of the error over the static pixels, divided by sqrt(2): the
    per-frame noise level for white temporal noise, 0 for an error that stays put."""
    if static is None:
        return None
    e = test.astype(np.float64) - clean
    d = interior(e[1:] - e[:-1])[:, interior(static)]
    return float(np.sqrt(np.mean(d * d) / 2))
