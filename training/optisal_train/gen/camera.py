"""A camera's processing chain for the realistic composites, one named step at a time:
defocus or motion blur, exposure and white balance in linear light (with clipped
highlights), sensor noise that grows with the signal, the tone curve, sharpening
with its halos, and JPEG (sometimes a web photo's second resize and encode).

The face size is chosen by the layout (faces from about 150 px wide, webcams and small
web photos, to 2000 px, phones); the blur and noise amounts here are in units of the
face's size where it matters, so small faces get the soft, blocky look they have.
"""
import math

import cv2
import numpy as np


_LEVELS = 4096
_X = np.arange(256, dtype=np.float64) / 255.0
TO_LINEAR = np.where(_X <= 0.04045, _X / 12.92, ((_X + 0.055) / 1.055) ** 2.4).astype(np.float32)
_L = np.linspace(0.0, 1.0, _LEVELS)
_SRGB = np.where(_L <= 0.0031308, _L * 12.92, 1.055 * _L ** (1 / 2.4) - 0.055)


def blur_step(rng, img, face_px):
    """Slight defocus (most photos), motion blur (a few), or none."""
    u = rng.random()
    if u < 0.45:
        sigma = rng.uniform(0.3, 1.2) * max(face_px / 500.0, 0.6)
        return cv2.GaussianBlur(img, (0, 0), sigma)
    if u < 0.55:
        L = int(max(3, rng.uniform(0.004, 0.012) * face_px)) | 1
        k = np.zeros((L, L), np.float32)
        ang = rng.uniform(0, 180)
        c = L // 2
        dx, dy = math.cos(math.radians(ang)) * c, math.sin(math.radians(ang)) * c
        cv2.line(k, (int(round(c - dx)), int(round(c - dy))), (int(round(c + dx)), int(round(c + dy))), 1.0, 1,
                 cv2.LINE_AA)
        return cv2.filter2D(img, -1, k / k.sum())
    return img


def exposure_step(rng, lin):
    """Exposure (over- and under-exposed photos too) and white balance on linear
    light; what goes over full scale clips, as a sensor does."""
    ev = rng.normal(0, 0.35)
    if rng.random() < 0.12:
        ev += rng.choice([-1, 1]) * rng.uniform(0.6, 1.2)
    wb = np.clip(1 + rng.normal(0, 0.07, 3), 0.75, 1.3) * 2 ** ev
    lin = cv2.multiply(lin, tuple(float(v) for v in wb) + (0.0,))
    return np.clip(lin, 0, 1, out=lin)


def noise_step(rng, lin):
    """Shot noise (grows with the light) and read noise, sometimes coloured and
    smeared by demosaicing."""
    if rng.random() < 0.15:
        return lin
    shot = rng.uniform(0.0, 0.012) ** 2
    read = rng.uniform(0.0015, 0.012)
    H, W = lin.shape[:2]
    cv2.setRNGSeed(int(rng.integers(1 << 31)))
    sd = cv2.sqrt(lin * np.float32(shot) + np.float32(read * read))
    n = np.empty((H, W), np.float32)
    cv2.randn(n, 0.0, 1.0)
    n3 = cv2.merge([n, n, n])
    if rng.random() < 0.5:
        c = np.empty((H, W, 3), np.float32)
        cv2.randn(c, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
        c = cv2.GaussianBlur(c, (0, 0), rng.uniform(0.6, 1.5))
        n3 = cv2.addWeighted(n3, 0.7, c, 0.8, 0.0)
    lin = lin + sd * n3
    return np.clip(lin, 0, 1, out=lin)


def tone_step(rng, lin):
    """sRGB encoding with a mild S-shaped tone curve (contrast varies by camera), as
    a table over 4096 levels of linear light; returns uint8."""
    k = rng.uniform(-0.15, 0.35)
    x = _SRGB
    lut = np.clip(x + k * x * (1 - x) * (2 * x - 1), 0, 1) * 255 + 0.5
    idx = (lin * (_LEVELS - 1) + 0.5).astype(np.uint16)
    return np.take(lut.astype(np.uint8), idx)


def sharpen_step(rng, u8):
    """Unsharp masking as phones and web pipelines do, with the bright and dark
    halos it leaves along edges."""
    if rng.random() < 0.45:
        return u8
    bl = cv2.GaussianBlur(u8, (0, 0), rng.uniform(0.7, 2.2))
    amt = rng.uniform(0.25, 1.4)
    return cv2.addWeighted(u8, 1 + amt, bl, -amt, 0)


def jpeg_step(rng, u8):
    """JPEG at the camera's quality; a third of the photos are then resized and
    encoded again, as web photos are."""
    q = int(rng.integers(45, 96))
    u8 = cv2.imdecode(cv2.imencode(".jpg", u8, [cv2.IMWRITE_JPEG_QUALITY, q])[1], cv2.IMREAD_COLOR)
    if rng.random() < 0.33:
        H, W = u8.shape[:2]
        f = rng.uniform(0.55, 0.95)
        small = cv2.resize(u8, (max(int(W * f), 16), max(int(H * f), 16)), interpolation=cv2.INTER_AREA)
        u8 = cv2.resize(small, (W, H), interpolation=cv2.INTER_LINEAR)
        q2 = int(rng.integers(40, 90))
        u8 = cv2.imdecode(cv2.imencode(".jpg", u8, [cv2.IMWRITE_JPEG_QUALITY, q2])[1], cv2.IMREAD_COLOR)
    return u8


def photo_pipeline(rng, img, face_px):
    """uint8 BGR scene -> uint8 BGR photo as a camera delivers it."""
    u8 = blur_step(rng, img, face_px)
    lin = np.take(TO_LINEAR, u8)
    lin = exposure_step(rng, lin)
    lin = noise_step(rng, lin)
    u8 = tone_step(rng, lin)
    u8 = sharpen_step(rng, u8)
    return jpeg_step(rng, u8)


def sample_face_width(rng):
    """Face width in photo pixels: log-uniform 150-2000, more of them 250-700
    (web photos and portraits)."""
    if rng.random() < 0.5:
        return float(math.exp(rng.uniform(math.log(250), math.log(700))))
    return float(math.exp(rng.uniform(math.log(150), math.log(2000))))


def sample_canvas(rng, face_px):
    """Photo size (W, H) around a face of face_px: the face fills 25-65 % of the
    short side; 4:3, 3:2, 16:9, 1:1 or 4:5, landscape or portrait."""
    short = face_px / rng.uniform(0.25, 0.65)
    aspect = rng.choice([4 / 3, 3 / 2, 16 / 9, 1.0, 5 / 4], p=[0.4, 0.15, 0.15, 0.15, 0.15])
    short = float(np.clip(short, 240, 3000))
    long_side = float(np.clip(short * aspect, short, 4000))
    if rng.random() < 0.5:
        return int(round(long_side)), int(round(short))
    return int(round(short)), int(round(long_side))
