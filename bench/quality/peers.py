"""The peer denoisers. Each works on the four Bayer planes between the variance-stabilising
transform and its inverse, and has one strength parameter; `base` is the setting that should be
about right for unit noise after the transform, and tuning searches multiples of it."""

from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
from skimage.restoration import cycle_spin, denoise_wavelet

from common import BAYER_PLANES, ffmpeg_planes


def planewise(noisy, vst, filter_plane, threads):
    """filter_plane((frames, h, w) float plane with unit noise) -> same; the planes side by side
    when threads > 1."""
    out = np.empty(noisy.shape, np.float64)
    stacks = [vst.forward_unscaled(noisy[:, dy::2, dx::2].astype(np.float64)) for dy, dx in BAYER_PLANES]
    with ThreadPoolExecutor(4 if threads > 1 else 1) as pool:
        filtered = list(pool.map(filter_plane, stacks))
    for (dy, dx), f in zip(BAYER_PLANES, filtered):
        out[:, dy::2, dx::2] = vst.inverse_unscaled(f)
    return out


class FFmpegPeer:
    """`template` takes the strength in the filter's own units, at most `limit`; `unit(vst)`
    converts unit noise to them (8-bit-scale sigma for filters that scale their strength with
    bit depth)."""

    def __init__(self, name, template, base, unit, label, limit=float("inf")):
        self.name, self.template, self.base, self.unit, self.label = name, template, base, unit, label
        self.limit = limit

    def strength(self, vst, factor):
        return min(self.limit, self.base * factor * self.unit(vst))

    def describe(self, vst, factor):
        return self.label % self.strength(vst, factor)

    def run(self, noisy, vst, factor, threads=1):
        return ffmpeg_planes(noisy, vst, self.template(self.strength(vst, factor)), threads)


def sigma8(vst):
    return 255.0 / vst.top


def relative(vst):
    return 1.0 / vst.top


class OpenCVNlm:
    """OpenCV's multi-frame NLM takes 8-bit frames only: the VST output is scaled to 0..255, so
    the noise is sigma8 = 255 / top levels there (4 to 15 over the sweep)."""
    name = "OpenCV fastNlMeansDenoisingMulti"
    base = 1.0
    window = 5

    def h(self, vst, factor):
        return self.base * factor * sigma8(vst)

    def describe(self, vst, factor):
        return "h %.1f (8-bit VST), 5 frames" % self.h(vst, factor)

    def run(self, noisy, vst, factor, threads=1):
        cv2.setNumThreads(threads)
        h, half = self.h(vst, factor), self.window // 2

        def one_plane(z):
            frames = list(np.clip(np.rint(z * sigma8(vst)), 0, 255).astype(np.uint8))
            out = np.empty(z.shape, np.float64)
            for t in range(len(frames)):
                # Shorter windows at the clip's ends, where fewer neighbours exist on one side.
                window = 2 * min(half, t, len(frames) - 1 - t) + 1
                out[t] = cv2.fastNlMeansDenoisingMulti(frames, t, window, h=h, templateWindowSize=7,
                                                       searchWindowSize=21)
            return out / sigma8(vst)

        return planewise(noisy, vst, one_plane, threads)


class WaveletCycleSpin:
    name = "scikit-image wavelet, cycle-spun"
    base = 1.0

    def describe(self, vst, factor):
        return "sigma %.2f (VST units), BayesShrink db2, 16 shifts" % (self.base * factor)

    def run(self, noisy, vst, factor, threads=1):
        sigma = self.base * factor

        def one_frame(z):
            return cycle_spin(z, denoise_wavelet, max_shifts=3, func_kw={"sigma": sigma, "wavelet": "db2"},
                              num_workers=1)

        return planewise(noisy, vst, lambda stack: np.stack([one_frame(z) for z in stack]), threads)


PEERS = [
    FFmpegPeer("FFmpeg fftdnoiz", lambda s: "fftdnoiz=sigma=%.4g:prev=1:next=1" % s, 1.0, sigma8, "sigma %.2f",
               limit=100),
    # FFmpeg 5.1's bm3d gets worse, not better, with group > 1 on this material: its default of 1.
    FFmpegPeer("FFmpeg bm3d", lambda s: "bm3d=sigma=%.4g" % s, 4.0, sigma8, "sigma %.1f"),
    FFmpegPeer("FFmpeg atadenoise", lambda s: "atadenoise=0a=%.4g:0b=%.4g:s=9:p=1" % (s, min(5.0, 10 * s)), 3.0,
               relative, "0a %.4f, 0b = 10 x 0a, 9 frames", limit=0.3),
    FFmpegPeer("FFmpeg hqdn3d", lambda s: "hqdn3d=luma_spatial=%.4g:luma_tmp=%.4g" % (s, 1.5 * s), 1.0, sigma8,
               "spatial %.2f, temporal 1.5 x"),
    OpenCVNlm(),
    WaveletCycleSpin(),
]
