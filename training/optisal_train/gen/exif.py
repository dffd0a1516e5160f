"""The camera of a realistic composite written into its JPEG as a phone or a camera
writes it: an EXIF block (made by Pillow) with FocalLength, FocalLengthIn35mmFilm and
the photo's pixel size, put into the file as its APP1 segment; the pixels stay the
encoder's, byte for byte.

The camera is the pose's (pose.py): its focal length in pixels of the photo. A phone's
(a focal length up to 1.25 times the photo's long side) has a 4:3 sensor of 6.17 x 4.55 mm, the
common 1/2.3-inch size; a portrait camera (a longer lens) a 36 x 24 mm one. The
35 mm-equivalent focal length is that of the sensor's own frame, by the diagonal,
rounded to whole millimetres as cameras write it; a photo of another aspect is a crop
of the sensor (its long side, or its short side for one squarer than the sensor, spans
the sensor's), so its diagonal is not the one that figure was made for.
"""
import math
from fractions import Fraction

from PIL import Image, TiffImagePlugin

FULL_FRAME_DIAGONAL_MM = math.hypot(36.0, 24.0)
PHONE_SENSOR_MM = (6.17, 4.55)
CAMERA_SENSOR_MM = (36.0, 24.0)

TAG_MAKE, TAG_MODEL, TAG_EXIF_IFD = 0x010F, 0x0110, 0x8769
TAG_FOCAL_LENGTH, TAG_FOCAL_35MM = 0x920A, 0xA405
TAG_PIXEL_X, TAG_PIXEL_Y = 0xA002, 0xA003


def sensor_for(focal_px, size):
    """The sensor (long, short side in mm) of the camera whose focal length is focal_px
    for a photo of size (W, H): a phone's up to 1.25 times the long side (the poses give
    phones 0.7-1), else a full-frame one (1.5-4)."""
    return PHONE_SENSOR_MM if focal_px <= 1.25 * max(size) else CAMERA_SENSOR_MM


def camera_tags(focal_px, size):
    """FocalLength (mm), FocalLengthIn35mmFilm (whole mm) and the sensor (mm) of a
    photo of size (W, H) taken with a focal length of focal_px photo pixels."""
    W, H = size
    long_mm, short_mm = sensor_for(focal_px, size)
    long_px, short_px = max(W, H), min(W, H)
    # the photo's pixels on the sensor: the side that spans it fixes their pitch
    pitch = min(long_mm / long_px, short_mm / short_px)
    focal_mm = focal_px * pitch
    focal_35mm = int(round(focal_mm * FULL_FRAME_DIAGONAL_MM / math.hypot(long_mm, short_mm)))
    return dict(focal_mm=round(focal_mm, 2), focal_35mm=focal_35mm, sensor_mm=[long_mm, short_mm])


def exif_block(tags, size):
    """The EXIF block (starting b"Exif\\0\\0") for camera_tags' figures and the photo's size."""
    ex = Image.Exif()
    ex[TAG_MAKE] = "KivoOptisal"
    ex[TAG_MODEL] = "composite camera"
    ex[TAG_EXIF_IFD] = {
        TAG_FOCAL_LENGTH: TiffImagePlugin.IFDRational(Fraction(tags["focal_mm"]).limit_denominator(1000)),
        TAG_FOCAL_35MM: int(tags["focal_35mm"]),
        TAG_PIXEL_X: int(size[0]),
        TAG_PIXEL_Y: int(size[1]),
    }
    return ex.tobytes()


def with_exif(jpeg, block):
    """The JPEG file's bytes with the EXIF block as an APP1 segment after its start marker."""
    jpeg = bytes(jpeg)
    if jpeg[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG file")
    if len(block) + 2 > 0xFFFF:
        raise ValueError("EXIF block too large for one segment")
    n = len(block) + 2
    return jpeg[:2] + b"\xff\xe1" + bytes([n >> 8, n & 0xFF]) + bytes(block) + jpeg[2:]
