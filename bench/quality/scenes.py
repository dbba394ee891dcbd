"""Clean RGGB clips from photographs: each photo is taken back to linear camera RGB, moved with a
known motion on a 2x supersampled grid, integrated over each sensor pixel and sampled through an
RGGB mosaic at 16 bits; then Poisson-Gaussian noise is added the way the project's synthetic
clip adds it."""

import math
import os

import cv2
import numpy as np

from common import BAYER_PLANES, PEAK

PHOTO_DIR = "/usr/share/backgrounds/mate"  # mate-backgrounds, GPL-2+ (its copyright file)
AS_SHOT_NEUTRAL = np.array([0.5, 1.0, 0.6])  # camera R, G, B for a neutral surface, as in our clips
SUPERSAMPLE = 2
OBJECT_MARGIN = 8  # mosaic pixels around the object that belong to no static region


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def inverse_smoothstep(y):
    """Inverse of the S-shaped tone curve 3x^2 - 2x^3 that cameras' rendering roughly applies."""
    return 0.5 - np.sin(np.arcsin(np.clip(1 - 2 * y, -1, 1)) / 3)


def unprocess(path):
    """Linear camera RGB (float32, H x W x 3, brightest ~1) from an sRGB photo: tone curve and
    gamma undone, white balance undone with the clips' as-shot neutral."""
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    if bgr is None:
        raise RuntimeError("cannot read photo %s (run bench/quality/install.sh)" % path)
    srgb = bgr[:, :, ::-1].astype(np.float32) / 255.0
    camera = srgb_to_linear(inverse_smoothstep(srgb)) * AS_SHOT_NEUTRAL.astype(np.float32)
    return (camera / np.percentile(camera, 99.9)).astype(np.float32)


def fit(image, width, height):
    """Centre crop to the aspect of width x height, resized (area) to it."""
    h, w = image.shape[:2]
    if w * height > h * width:
        cw, ch = h * width // height, h
    else:
        cw, ch = w, w * height // width
    x0, y0 = (w - cw) // 2, (h - ch) // 2
    return cv2.resize(image[y0:y0 + ch, x0:x0 + cw], (width, height), interpolation=cv2.INTER_AREA)


class Motion:
    """Scene position of sensor point u (mosaic pixels, sample centres at i + 0.5) in frame t:
    centre + zoom^-t * R(-t * angle) (u - centre) + shift(t)."""

    def __init__(self, angle_deg=0.0, zoom=1.0, shifts=None):
        self.angle, self.zoom, self.shifts = math.radians(angle_deg), zoom, shifts

    def matrix(self, t, centre):
        a, s = -t * self.angle, self.zoom ** -t
        rot = s * np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
        shift = np.zeros(2) if self.shifts is None else self.shifts[t]
        return rot, np.asarray(centre) - rot @ np.asarray(centre) + shift


def ramp_pan(frames, low=0.5, high=4.0, direction_deg=20.0):
    """Pan whose speed rises from low to high px/frame over the clip, so the sub-pixel phase
    of the displacement differs from frame to frame."""
    speeds = np.linspace(low, high, max(frames - 1, 1))
    distance = np.concatenate([[0.0], np.cumsum(speeds)])[:frames]
    d = math.radians(direction_deg)
    return np.stack([distance * math.cos(d), distance * math.sin(d)], axis=1)


def render_supersampled(source, scale, motion, t, width, height):
    """source (scene pixels, `scale` of them per mosaic pixel, sensor centred on it) seen by the
    sensor in frame t, at SUPERSAMPLE x the mosaic resolution."""
    sh, sw = source.shape[:2]
    centre = (width / 2, height / 2)
    rot, offset = motion.matrix(t, centre)
    # destination index j has sensor coordinate (j + 0.5) / SUPERSAMPLE; source index = coordinate - 0.5
    to_sensor = np.array([[1.0 / SUPERSAMPLE, 0, 0.5 / SUPERSAMPLE], [0, 1.0 / SUPERSAMPLE, 0.5 / SUPERSAMPLE]])
    scene_origin = np.array([sw / 2, sh / 2]) - scale * np.array(centre)
    linear = scale * rot @ to_sensor[:, :2]
    const = scale * (rot @ to_sensor[:, 2] + offset) + scene_origin - 0.5
    m = np.hstack([linear, const[:, None]]).astype(np.float64)
    out = cv2.warpAffine(source, m, (width * SUPERSAMPLE, height * SUPERSAMPLE),
                         flags=cv2.INTER_CUBIC | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REFLECT)
    return np.maximum(out, 0)


def integrate_and_mosaic(rgb_ss, black, exposure):
    """Box-integrates the supersampled image over each sensor pixel and keeps each pixel's colour
    of the RGGB mosaic, as 16-bit code values with the black level."""
    h, w = rgb_ss.shape[0] // SUPERSAMPLE, rgb_ss.shape[1] // SUPERSAMPLE
    rgb = rgb_ss.reshape(h, SUPERSAMPLE, w, SUPERSAMPLE, 3).mean(axis=(1, 3))
    mosaic = np.empty((h, w), np.float64)
    for (dy, dx), c in zip(BAYER_PLANES, (0, 1, 1, 2)):
        mosaic[dy::2, dx::2] = rgb[dy::2, dx::2, c]
    return np.clip(np.rint(black + exposure * (PEAK - black) * mosaic), 0, PEAK).astype(np.uint16)


class Case:
    """One scene: a background photo with its motion, optionally an object photo moving over it."""

    def __init__(self, name, title, photo, motion, obj=None):
        self.name, self.title, self.photo, self.motion, self.obj = name, title, photo, motion, obj


def object_path(t, width, height):
    """Centre and radius (mosaic pixels) of the occluding disc: left to right, slightly down,
    6.5 px/frame."""
    return 0.2 * width + 6.5 * t, 0.45 * height + 1.2 * t, 0.17 * height


def make_cases(frames):
    return [
        Case("static", "static", "nature/LadyBird.jpg", lambda: Motion()),
        Case("pan", "pan 0.5-4 px/frame", "nature/Dune.jpg", lambda: Motion(shifts=ramp_pan(frames))),
        Case("rotzoom", "rotation 0.3 deg + zoom 0.5 %/frame", "nature/RainDrops.jpg",
             lambda: Motion(angle_deg=0.3, zoom=1.005)),
        Case("occlusion", "moving object over static background", "nature/YellowFlower.jpg",
             lambda: Motion(), obj="abstract/Elephants.jpg"),
    ]


def render_case(case, width, height, frames, black, exposure=0.85):
    """Clean mosaics (frames, height, width) uint16 and the static-region mask (or None)."""
    # Scene at 1.5x the sensor's field, so motion and rotation never show the photo's edge.
    scale = SUPERSAMPLE
    field = 1.5
    bg = fit(unprocess(os.path.join(PHOTO_DIR, case.photo)), int(width * scale * field),
             int(height * scale * field))
    motion = case.motion()
    obj = None
    if case.obj:
        r = object_path(0, width, height)[2]
        size = int(2 * r * SUPERSAMPLE) + 4
        obj = fit(unprocess(os.path.join(PHOTO_DIR, case.obj)), size, size)
    ys, xs = (np.mgrid[0:height * SUPERSAMPLE, 0:width * SUPERSAMPLE] + 0.5) / SUPERSAMPLE
    out = np.empty((frames, height, width), np.uint16)
    for t in range(frames):
        img = render_supersampled(bg, scale, motion, t, width, height)
        if obj is not None:
            img = composite_object(img, obj, t, width, height, xs, ys)
        out[t] = integrate_and_mosaic(img, black, exposure)
    return out, static_mask(case, width, height, frames)


def composite_object(img, obj, t, width, height, xs, ys):
    cx, cy, r = object_path(t, width, height)
    # The texture moves with the disc; its edge is soft over one supersampled pixel.
    m = np.array([[1.0, 0, cx * SUPERSAMPLE - obj.shape[1] / 2], [0, 1.0, cy * SUPERSAMPLE - obj.shape[0] / 2]])
    texture = cv2.warpAffine(obj, m, (img.shape[1], img.shape[0]), flags=cv2.INTER_CUBIC,
                             borderMode=cv2.BORDER_REFLECT)
    alpha = np.clip((r - np.hypot(xs - cx, ys - cy)) * SUPERSAMPLE + 0.5, 0, 1)[:, :, None]
    return alpha * np.maximum(texture, 0) + (1 - alpha) * img


def static_mask(case, width, height, frames):
    """Mosaic pixels whose scene never changes: everything for the static case, the background
    the object never comes near in the occlusion case, none for moving cameras."""
    if case.name == "static":
        return np.ones((height, width), bool)
    if not case.obj:
        return None
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    mask = np.ones((height, width), bool)
    for t in range(frames):
        cx, cy, r = object_path(t, width, height)
        mask &= np.hypot(xs - cx, ys - cy) > r + OBJECT_MARGIN
    return mask


def object_mask(width, height, frames):
    """Per frame, the mosaic pixels inside the occluding disc."""
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    return np.stack([np.hypot(xs - cx, ys - cy) <= r
                     for cx, cy, r in (object_path(t, width, height) for t in range(frames))])


def add_noise(clean, black, gain, read, seed):
    """black + gain * Poisson((v - black) / gain) + Normal(0, read), clamped and rounded: the
    model of engine/synthetic_noise.cpp (gain in 16-bit code values per electron)."""
    rng = np.random.default_rng(seed)
    electrons = np.maximum(clean.astype(np.float64) - black, 0) / gain
    value = black + gain * rng.poisson(electrons) + read * rng.standard_normal(clean.shape)
    return np.clip(np.rint(value), 0, PEAK).astype(np.uint16)
