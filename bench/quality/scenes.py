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


def integrate_and_mosaic(rgb_ss, black, exposure, ceiling=PEAK):
    """Box-integrates the supersampled image over each sensor pixel and keeps each pixel's colour
    of the RGGB mosaic, as code values with the black level: 16-bit, or up to `ceiling` above
    16 bits for light beyond the sensor's white level."""
    h, w = rgb_ss.shape[0] // SUPERSAMPLE, rgb_ss.shape[1] // SUPERSAMPLE
    rgb = rgb_ss.reshape(h, SUPERSAMPLE, w, SUPERSAMPLE, 3).mean(axis=(1, 3))
    mosaic = np.empty((h, w), np.float64)
    for (dy, dx), c in zip(BAYER_PLANES, (0, 1, 1, 2)):
        mosaic[dy::2, dx::2] = rgb[dy::2, dx::2, c]
    value = np.clip(np.rint(black + exposure * (PEAK - black) * mosaic), 0, ceiling)
    return value.astype(np.uint16 if ceiling <= PEAK else np.uint32)


class Case:
    """One scene: a background photo (or a synthesised image) with its motion, optionally an
    object photo moving over it. The new cases carry their own noise levels, exposure per frame,
    a second photo after a cut, a white level below 16 bits and regions scored on their own;
    the defaults are those of the four sweep scenes."""

    def __init__(self, name, title, photo, motion, obj=None, levels=None, exposure=0.85, light=None,
                 cut_photo=None, white=PEAK, still=False, regions=None, synthesise=None, watch=None):
        self.name, self.title, self.photo, self.motion, self.obj = name, title, photo, motion, obj
        self.levels = levels  # None: every level of the sweep
        self.exposure = exposure
        self.light = light  # light(t, frames) -> exposure factor of frame t
        self.cut_photo = cut_photo  # the scene from frame frames // 2 on
        self.white = white
        self.still = still  # every pixel is static (flicker over the whole frame)
        self.regions = regions  # regions(width, height, frames) -> {name: (frames, h, w) mask}
        self.synthesise = synthesise  # synthesise(width, height) -> linear camera RGB, instead of photo
        self.watch = watch  # watch(frames) -> frames whose own level error the report gives


def object_path(t, width, height):
    """Centre and radius (mosaic pixels) of the occluding disc: left to right, slightly down,
    6.5 px/frame."""
    return 0.2 * width + 6.5 * t, 0.45 * height + 1.2 * t, 0.17 * height


LOW_NOISE = (54.0, 53.0)
DEFAULT_NOISE = (180.0, 616.0)  # (gain in code values per electron, read noise std), 16-bit scale
HIGHLIGHT_WHITE = 60000  # white level of the clipped-highlights clip, below the 16-bit peak
FLASH_STOPS = 1.5
FOLIAGE_PAN = 30.0  # mosaic pixels per frame


def fade_frames(frames):
    return min(5, frames // 2)


def fade_light(t, frames):
    """Full exposure, then a linear fade towards black over the last frames (the last one at
    1/(n+1) of the light, so its level error stays a defined fraction)."""
    n = fade_frames(frames)
    k = t - (frames - n)
    return 1.0 if k < 0 else 1.0 - (k + 1) / (n + 1)


def flash_light(t, frames):
    return 2.0 ** FLASH_STOPS if t == frames // 2 else 1.0


def constant_pan(frames, speed, direction_deg):
    """Pan at `speed` px/frame centred on the clip's middle frame, so the scene needed on either
    side is half the travel."""
    d = math.radians(direction_deg)
    distance = (np.arange(frames) - (frames - 1) / 2) * speed
    return np.stack([distance * math.cos(d), distance * math.sin(d)], axis=1)


def halves(width, height, frames, margin=16):
    """The fabric (left) and text (right) halves of the synthesised crop, a margin from the seam."""
    xs = np.arange(width)[None, :] + 0.5
    left = np.broadcast_to(xs < width / 2 - margin, (height, width))
    right = np.broadcast_to(xs > width / 2 + margin, (height, width))
    return {"fabric": np.broadcast_to(left, (frames, height, width)),
            "text": np.broadcast_to(right, (frames, height, width))}


def make_cases(frames):
    # New cases go at the end: a case's index seeds its noise, so the first four keep their clips.
    return [
        Case("static", "static", "nature/LadyBird.jpg", lambda: Motion(), still=True),
        Case("pan", "pan 0.5-4 px/frame", "nature/Dune.jpg", lambda: Motion(shifts=ramp_pan(frames))),
        Case("rotzoom", "rotation 0.3 deg + zoom 0.5 %/frame", "nature/RainDrops.jpg",
             lambda: Motion(angle_deg=0.3, zoom=1.005)),
        Case("occlusion", "moving object over static background", "nature/YellowFlower.jpg",
             lambda: Motion(), obj="abstract/Elephants.jpg",
             regions=lambda w, h, f: {"object": object_mask(w, h, f)}),
        Case("detail-low", "detailed still at low noise", "abstract/Elephants_3840x2160.jpg", lambda: Motion(),
             levels=[LOW_NOISE], still=True),
        Case("foliage-pan", "fast pan over foliage, %g px/frame" % FOLIAGE_PAN, "nature/GreenMeadow.jpg",
             lambda: Motion(shifts=constant_pan(frames, FOLIAGE_PAN, 5.0)), levels=[DEFAULT_NOISE]),
        Case("fade", "fade to black over the last %d frames" % fade_frames(frames), "nature/Garden.jpg",
             lambda: Motion(), levels=[DEFAULT_NOISE], light=fade_light, watch=lambda f: [f - 3, f - 2, f - 1]),
        Case("flash", "flash: frame %d at +%g stops" % (frames // 2, FLASH_STOPS), "nature/TwoWings.jpg",
             lambda: Motion(), levels=[DEFAULT_NOISE], exposure=0.85 / 2.0 ** FLASH_STOPS, light=flash_light,
             watch=lambda f: [f // 2 - 1, f // 2, f // 2 + 1]),
        Case("cut", "scene cut at frame %d" % (frames // 2), "nature/FreshFlower.jpg", lambda: Motion(),
             levels=[DEFAULT_NOISE], cut_photo="nature/Storm.jpg", watch=lambda f: [f // 2 - 1, f // 2, f // 2 + 1]),
        Case("fabric-text", "fine fabric and small text, pan 0.7 px/frame", None,
             lambda: Motion(shifts=constant_pan(frames, 0.7, 30.0)), levels=[DEFAULT_NOISE], regions=halves,
             synthesise=fabric_and_text),
        Case("highlights", "clipped highlights, white level %d" % HIGHLIGHT_WHITE, "nature/Aqua.jpg",
             lambda: Motion(), levels=[DEFAULT_NOISE], exposure=1.6, white=HIGHLIGHT_WHITE, still=True),
    ]


def fabric_and_text(width, height):
    """Linear camera RGB of a woven fabric (left) and small printed text (right), detail near the
    Bayer planes' Nyquist limit: no photo of the set has either. width x height scene pixels,
    SUPERSAMPLE of them per sensor pixel."""
    rng = np.random.default_rng(7)
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    out = np.empty((height, width, 3), np.float64)
    # Plain weave: warp and weft threads alternating over and under, each with a rounded profile;
    # the upper band's threads repeat every 6 sensor pixels, the lower band's every 4.5 (just
    # above the 4 of a colour plane's Nyquist limit). A slow waviness keeps it from being periodic.
    upper = ys < height / 2
    period = np.where(upper, 6.0, 4.5) * SUPERSAMPLE
    u = xs + 3.0 * SUPERSAMPLE * np.sin(ys / (40.0 * SUPERSAMPLE))
    v = ys + 2.0 * SUPERSAMPLE * np.sin(xs / (55.0 * SUPERSAMPLE))
    i, j = np.floor(u / period), np.floor(v / period)
    across_warp = np.sin(np.pi * (u / period - i)) ** 0.7
    across_weft = np.sin(np.pi * (v / period - j)) ** 0.7
    warp_on_top = (i + j) % 2 == 0
    warp, weft = np.array([0.55, 0.18, 0.12]), np.array([0.20, 0.30, 0.55])
    shade = np.where(warp_on_top, across_warp, across_weft)[..., None]
    out[:] = np.where(warp_on_top[..., None], warp, weft) * (0.25 + 0.75 * shade)
    # Small text on paper: rows of random words, about 7 sensor pixels to the capitals' top.
    paper = np.full((height, width - width // 2, 3), 0.8)
    ink = (0.04, 0.04, 0.05)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    scale = 0.3 * SUPERSAMPLE
    line = int(11 * SUPERSAMPLE)
    for y in range(line, height, line):
        words = " ".join("".join(rng.choice(list(letters), rng.integers(2, 9))) for _ in range(40))
        cv2.putText(paper, words, (int(4 * SUPERSAMPLE), y), cv2.FONT_HERSHEY_SIMPLEX, scale, ink,
                    max(1, SUPERSAMPLE // 2), cv2.LINE_AA)
    out[:, width // 2:] = paper
    return (out * AS_SHOT_NEUTRAL).astype(np.float32)


def render_case(case, width, height, frames, black):
    """Mosaics (frames, height, width) of the light reaching the sensor (uint16, or uint32 where
    it goes beyond a white level under 16 bits) and the static-region mask (or None)."""
    # Scene at 1.5x the sensor's field, or more for a long pan, so motion and rotation never show
    # the photo's edge.
    scale = SUPERSAMPLE
    motion = case.motion()
    field = 1.5
    if motion.shifts is not None:
        reach = np.abs(motion.shifts).max(axis=0)
        field = max(field, 1.1 + 2 * reach[0] / width, 1.1 + 2 * reach[1] / height)
    size = (int(width * scale * field), int(height * scale * field))

    def scene(photo):
        if photo is None:
            return case.synthesise(*size)
        return fit(unprocess(os.path.join(PHOTO_DIR, photo)), *size)

    bg = scene(case.photo)
    after_cut = scene(case.cut_photo) if case.cut_photo else bg
    obj = None
    if case.obj:
        r = object_path(0, width, height)[2]
        side = int(2 * r * SUPERSAMPLE) + 4
        obj = fit(unprocess(os.path.join(PHOTO_DIR, case.obj)), side, side)
    ys, xs = (np.mgrid[0:height * SUPERSAMPLE, 0:width * SUPERSAMPLE] + 0.5) / SUPERSAMPLE
    ceiling = PEAK if case.white >= PEAK else 4 * PEAK
    out = np.empty((frames, height, width), np.uint16 if ceiling <= PEAK else np.uint32)
    for t in range(frames):
        img = render_supersampled(after_cut if t >= frames // 2 else bg, scale, motion, t, width, height)
        if obj is not None:
            img = composite_object(img, obj, t, width, height, xs, ys)
        light = case.light(t, frames) if case.light else 1.0
        out[t] = integrate_and_mosaic(img, black, case.exposure * light, ceiling)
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
    """Mosaic pixels whose scene never changes: everything for the still cases, the background
    the object never comes near in the occlusion case, none for moving cameras."""
    if case.still:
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


def add_noise(clean, black, gain, read, seed, white=PEAK):
    """black + gain * Poisson((v - black) / gain) + Normal(0, read), clamped to 0..white and
    rounded: the model of engine/synthetic_noise.cpp (gain in 16-bit code values per electron).
    `clean` is the light reaching the sensor, which may lie above white."""
    rng = np.random.default_rng(seed)
    electrons = np.maximum(clean.astype(np.float64) - black, 0) / gain
    value = black + gain * rng.poisson(electrons) + read * rng.standard_normal(clean.shape)
    return np.clip(np.rint(value), 0, white).astype(np.uint16)
