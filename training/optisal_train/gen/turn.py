"""The frontal face photo turned with the head (realistic composites).

The head is modelled as a vertical cylinder for the yaw and a horizontal one for
the pitch, both through the point between the pupils, in the face's own axes
(along the eye line and across it, so a rolled face turns about its own
vertical). Seen from far, a surface point at angle phi on a cylinder of radius r
lies at r sin(phi); turning the head by a moves it to r sin(phi - a): the side
turning away compresses, the near side stretches. The warp is full over the face
and fades out over the hair, ears and backdrop so that it stays smooth and
one-to-one. Points are mapped forward exactly (`forward`); the photo is
resampled through the inverse, found by fixed-point iteration on a grid about
a millimetre apart and interpolated between.
"""
import math

import cv2
import numpy as np

YAW_RADIUS_MM = 90.0      # the face across, seen from above
PITCH_RADIUS_MM = 110.0   # the face from brow to chin, seen from the side
ACROSS_FULL_MM, ACROSS_FADE_MM = 55.0, 30.0    # |along the eye line| where the turn is full / fades out
DOWN_FULL_MM, DOWN_FADE_MM = 95.0, 60.0        # |across it| likewise
GRID_MM = 1.0                                    # the inverse map's grid step (at least 4 px)


def _fade(x, full, fade):
    t = np.clip((np.abs(x) - full) / fade, 0.0, 1.0)
    return 0.5 * (1.0 + np.cos(math.pi * t))


def _cylinder(x, radius, ang):
    """Where a point x mm from the axis moves when the cylinder turns by ang
    (radians), the axis point itself kept in place."""
    phi = np.arcsin(np.clip(x / radius, -0.999, 0.999))
    return radius * (np.sin(phi - ang) + math.sin(ang))


class FaceTurn:
    """The warp of a frontal face photo for a head turned by yaw (positive: the
    image-right side nearer the camera) and pitch (positive: the top nearer),
    degrees, about centre (px) with the eye line at roll (radians) and ppmm photo
    pixels per millimetre of the face."""

    def __init__(self, yaw, pitch, centre, roll, ppmm):
        self.a, self.b = math.radians(yaw), math.radians(pitch)
        self.c = np.asarray(centre, np.float64)
        self.e1 = np.array([math.cos(roll), math.sin(roll)])
        self.e2 = np.array([-math.sin(roll), math.cos(roll)])
        self.ppmm = float(ppmm)

    def _shift(self, pts):
        """Displacement (px) of photo points under the turn."""
        d = np.asarray(pts, np.float64) - self.c
        u = d @ self.e1 / self.ppmm
        v = d @ self.e2 / self.ppmm
        du = (_cylinder(u, YAW_RADIUS_MM, self.a) - u) * _fade(u, ACROSS_FULL_MM, ACROSS_FADE_MM) * \
            _fade(v, DOWN_FULL_MM, DOWN_FADE_MM)
        dv = (_cylinder(v, PITCH_RADIUS_MM, -self.b) - v) * _fade(v, DOWN_FULL_MM, DOWN_FADE_MM) * \
            _fade(u, ACROSS_FULL_MM, ACROSS_FADE_MM)
        return (du[..., None] * self.e1 + dv[..., None] * self.e2) * self.ppmm

    def forward(self, pts):
        """Where photo points (N x 2) of the frontal face lie in the turned one."""
        pts = np.asarray(pts, np.float64)
        return pts + self._shift(pts)

    def scale_at(self, pts, e=1e-3):
        """The local area scale (square root of the Jacobian's determinant) at points."""
        pts = np.atleast_2d(np.asarray(pts, np.float64))
        p = self.forward(pts)
        jx = (self.forward(pts + [e, 0]) - p) / e
        jy = (self.forward(pts + [0, e]) - p) / e
        return np.sqrt(np.abs(jx[:, 0] * jy[:, 1] - jx[:, 1] * jy[:, 0]))

    def reach_px(self):
        """Half-size of the square about the centre outside which nothing moves."""
        return math.hypot(ACROSS_FULL_MM + ACROSS_FADE_MM, DOWN_FULL_MM + DOWN_FADE_MM) * self.ppmm

    def inverse(self, pts, iterations=10):
        """Frontal points that land on pts (fixed point of q = p - shift(q))."""
        pts = np.asarray(pts, np.float64)
        q = pts.copy()
        for _ in range(iterations):
            q = pts - self._shift(q)
        return q

    def apply(self, img):
        """The photo turned: resampled through the inverse warp inside the square
        where anything moves (the rest is left as it is)."""
        H, W = img.shape[:2]
        r = self.reach_px()
        x0, y0 = int(max(0, math.floor(self.c[0] - r))), int(max(0, math.floor(self.c[1] - r)))
        x1, y1 = int(min(W, math.ceil(self.c[0] + r) + 1)), int(min(H, math.ceil(self.c[1] + r) + 1))
        if x1 - x0 < 2 or y1 - y0 < 2:
            return img
        # the inverse on a grid about a millimetre apart (the warp varies over
        # centimetres), its nodes at pixel centres j * step + (step - 1) / 2, which is
        # where cv2.resize puts the samples it enlarges by step
        step = max(4, int(round(GRID_MM * self.ppmm)))
        w, h = x1 - x0, y1 - y0
        nx, ny = -(-w // step) + 1, -(-h // step) + 1
        off = (step - 1) / 2.0
        gx = x0 + off + step * np.arange(nx, dtype=np.float64)
        gy = y0 + off + step * np.arange(ny, dtype=np.float64)
        P = np.stack(np.meshgrid(gx, gy), -1).reshape(-1, 2)
        Q = self.inverse(P).reshape(ny, nx, 2).astype(np.float32)
        Q = cv2.resize(Q, (nx * step, ny * step), interpolation=cv2.INTER_LINEAR)[:h, :w]
        out = img.copy()
        out[y0:y1, x0:x1] = cv2.remap(img, np.ascontiguousarray(Q), None, cv2.INTER_LINEAR,
                                      borderMode=cv2.BORDER_REPLICATE)
        return out

