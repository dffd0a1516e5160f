"""The frame seen by a camera: head pose, perspective and the temples.

Frame coordinates are millimetres with the origin at the bridge centre on the
frame's front plane, x towards the image right, y down and z away from the
camera (into the head). The camera is a pinhole at distance D in front of the
frame; the head is turned by yaw (about the vertical axis) and pitch (about
the horizontal one). The front plane z = 0 maps to the photo by a homography,
so every lens outline drawn on it maps point by point and its box in the
photo is the box of the mapped polygon; points off the plane (the pupils
behind the lenses, the temples running back to the ears) go through the full
projection. A final similarity puts the two projected pupils exactly on the
photo's pupils, as the frontal fit does.
"""
import math

import cv2
import numpy as np

EYE_DEPTH_MM = (12.0, 16.0)      # lens plane to the entrance pupil
TEMPLE_LENGTH_MM = (92.0, 110.0)  # hinge to the top of the ear


def rotation(yaw_deg, pitch_deg):
    """Head rotation: yaw about y (positive brings the image-right side nearer the
    camera), then pitch about x (positive brings the top nearer)."""
    a, b = math.radians(yaw_deg), math.radians(pitch_deg)
    ry = np.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])
    rx = np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
    return rx @ ry


def similarity3(P, Q):
    """3x3 similarity mapping the points P[0], P[1] onto Q[0], Q[1]."""
    p0, p1 = complex(*P[0]), complex(*P[1])
    q0, q1 = complex(*Q[0]), complex(*Q[1])
    a = (q1 - q0) / (p1 - p0)
    c = q0 - a * p0
    return np.array([[a.real, -a.imag, c.real], [a.imag, a.real, c.imag], [0, 0, 1.0]])


class Pose:
    """A camera looking at the frame: project(X) for 3D frame points and H, the
    homography of the front plane, both ending on the photo's pixels."""

    def __init__(self, yaw, pitch, distance, focal, principal, frame_at, pupils3d, pupils_px):
        self.yaw, self.pitch = float(yaw), float(pitch)
        self.distance, self.focal = float(distance), float(focal)
        self.R = rotation(yaw, pitch)
        cx, cy = principal
        self.K = np.array([[focal, 0, cx], [0, focal, cy], [0, 0, 1.0]])
        # the frame centre lands on frame_at (photo px) before the final fit
        self.T = np.array([(frame_at[0] - cx) * distance / focal, (frame_at[1] - cy) * distance / focal, distance])
        self.S = np.eye(3)
        self.S = similarity3(self.project(pupils3d), pupils_px)

    @property
    def photo_focal(self):
        """The focal length in photo pixels of the camera that took the photo: the
        pinhole's, times the scale of the final fit."""
        return self.focal * float(np.hypot(self.S[0, 0], self.S[1, 0]))

    def _camera(self, X):
        X = np.atleast_2d(np.asarray(X, np.float64))
        if X.shape[1] == 2:
            X = np.hstack([X, np.zeros((len(X), 1))])
        return X @ self.R.T + self.T

    def project(self, X):
        """Photo pixels of 3D frame points (N x 3, or N x 2 on the front plane)."""
        P = self._camera(X) @ self.K.T
        P = P @ self.S.T
        return P[:, :2] / P[:, 2:3]

    def depth(self, X):
        return self._camera(X)[:, 2]

    @property
    def H(self):
        """Homography frame mm (x, y) on the front plane -> photo px."""
        M = np.column_stack([self.R[:, 0], self.R[:, 1], self.T])
        return self.S @ self.K @ M

    def scale_at(self, X):
        """Photo pixels per millimetre (geometric mean of the local Jacobian) at
        front-plane points X (N x 2)."""
        X = np.atleast_2d(np.asarray(X, np.float64))
        e = 1e-3
        p = self.project(X)
        px = self.project(X + [e, 0])
        py = self.project(X + [0, e])
        J = np.stack([(px - p) / e, (py - p) / e], 2)
        return np.sqrt(np.abs(np.linalg.det(J)))


def sample_pose(rng):
    """Yaw, pitch (degrees), the camera's focal length in units of the photo's
    long side, and the eye depth behind the lenses (mm). A third of the photos
    are straight on; phones sit close (a short focal length), portrait cameras
    far (a long one)."""
    if rng.random() < 0.3:
        yaw, pitch = rng.normal(0, 1.0), rng.normal(0, 1.0)
    else:
        yaw = float(np.clip(rng.normal(0, 6.0), -15, 15))
        pitch = float(np.clip(rng.normal(0, 4.0), -10, 10))
    focal = rng.uniform(0.7, 1.0) if rng.random() < 0.6 else rng.uniform(1.5, 4.0)
    return float(yaw), float(pitch), float(focal), float(rng.uniform(*EYE_DEPTH_MM))


def make_pose(rng, pupils_mm, pupils_px, size, mid_px, pd_mm, yaw=None, pitch=None, focal=None, depth=None):
    """A Pose whose pupils (pupils_mm on the frame plane, pushed back by the eye
    depth) land exactly on pupils_px. The camera distance follows from the
    focal length and the face's size in the photo, clipped to 25-300 cm. yaw,
    pitch, focal (in units of the photo's long side) and depth fix what they name."""
    W, H = size
    given = (yaw, pitch, focal, depth)
    drawn = given if None not in given else sample_pose(rng)
    yaw, pitch, focal_rel, depth = [d if v is None else float(v) for v, d in zip((yaw, pitch, focal, depth), drawn)]
    focal = focal_rel * max(W, H)
    ipd_px = float(np.hypot(*(np.asarray(pupils_px[1]) - pupils_px[0])))
    distance = float(np.clip(focal * pd_mm / max(ipd_px, 1.0), 250.0, 3000.0))
    p3 = np.hstack([np.asarray(pupils_mm, np.float64), np.full((2, 1), depth)])
    return Pose(yaw, pitch, distance, focal, (W / 2.0, H / 2.0), mid_px, p3, pupils_px)


def temple_path(rng, hinge_mm, side, n=24):
    """3D centre line of one temple from its hinge (x, y on the front plane)
    back to the ear: it spreads outwards a little and drops towards the ear."""
    L = rng.uniform(*TEMPLE_LENGTH_MM)
    spread = rng.uniform(0.0, 9.0)
    drop = rng.uniform(-1.0, 9.0)
    t = np.linspace(0.0, 1.0, n)
    x = hinge_mm[0] + side * spread * t ** 1.5
    y = hinge_mm[1] + drop * t ** 1.3
    z = 2.0 + L * t
    return np.stack([x, y, z], 1)


def temple_layer(shape, origin, pose, path3d, height_mm, width_mm, colour, visible_to=1.0):
    """Premultiplied colour and alpha (roi-sized) of one temple seen by the camera:
    each segment of the centre line swept by the temple's cross-section (width x
    height, in the x-y plane since the temple runs along z), drawn anti-aliased.
    visible_to: the share of its length, from the hinge, that is not hidden by the
    head or the hair; beyond it the temple fades out over a tenth of its length."""
    h, w = shape
    x0, y0 = origin
    n = len(path3d)
    t = np.linspace(0.0, 1.0, n)
    hw, hh = width_mm / 2.0, height_mm / 2.0
    offs = np.array([[-hw, -hh, 0], [hw, -hh, 0], [hw, hh, 0], [-hw, hh, 0]])
    corners = np.stack([pose.project(path3d + o) for o in offs], 1) - [x0, y0]     # n x 4 x 2
    a = np.zeros((h, w), np.float32)
    for i in range(n - 1):
        vis = float(np.clip((visible_to - t[i]) / 0.1, 0.0, 1.0))
        if vis <= 0:
            break
        pts = np.concatenate([corners[i], corners[i + 1]], 0)
        lo = np.floor(pts.min(0)).astype(int) - 2
        hi = np.ceil(pts.max(0)).astype(int) + 2
        lo = np.maximum(lo, 0)
        hi = np.minimum(hi, [w, h])
        if np.any(hi <= lo):
            continue
        hull = cv2.convexHull(np.round((pts - lo) * 16).astype(np.int32))
        seg = np.zeros((hi[1] - lo[1], hi[0] - lo[0]), np.float32)
        cv2.fillConvexPoly(seg, hull, 1.0, cv2.LINE_AA, 4)
        sub = a[lo[1]:hi[1], lo[0]:hi[0]]
        np.maximum(sub, seg * vis, out=sub)
    # lit from above: the top of the temple brighter than its lower side
    yy = np.arange(h, dtype=np.float32)[:, None]
    mid = np.interp(np.arange(w), np.sort(corners[:, :, 0].mean(1)),
                    corners[np.argsort(corners[:, :, 0].mean(1)), :, 1].mean(1))
    shade = np.clip(1.15 - 0.5 * np.clip((yy - mid[None, :]) / max(hh * pose.scale_at([[0, 0]])[0], 1.0) + 0.5,
                                          0, 1), 0.55, 1.15)
    rgb = np.asarray(colour, np.float32)[None, None, :] * shade[..., None] * a[..., None]
    return np.clip(rgb, 0, 1), a
