"""The variants of a photo: changes that should move no measurement.

  mirrored     flipped left to right (results mapped back: image-left is image-right)
  scale-0.75   resized to 0.75 of its size, area interpolation
  scale-0.5    resized to 0.5 of its size, area interpolation
  jpeg-70      encoded again as JPEG at quality 70
  pad-10       the canvas widened by 10 % of the width on the image's right, mid grey
"""
import cv2

VARIANTS = ("as-is", "mirrored", "scale-0.75", "scale-0.5", "jpeg-70", "pad-10")
PAD_COLOUR = (128, 128, 128)


def variant_image(img, name):
    """The photo's pixels in one variant (jpeg-70 changes only how it is written)."""
    h, w = img.shape[:2]
    if name in ("as-is", "jpeg-70"):
        return img
    if name == "mirrored":
        return cv2.flip(img, 1)
    if name.startswith("scale-"):
        f = float(name[len("scale-"):])
        return cv2.resize(img, (max(1, int(round(w * f))), max(1, int(round(h * f)))), interpolation=cv2.INTER_AREA)
    if name == "pad-10":
        return cv2.copyMakeBorder(img, 0, 0, 0, max(1, int(round(0.1 * w))), cv2.BORDER_CONSTANT, value=PAD_COLOUR)
    raise ValueError("unknown variant %r" % name)


def write_variant(job):
    """(source photo, variant, path without ending) -> the file written. PNG keeps the
    variant's pixels exact; jpeg-70 is the one lossy variant."""
    src, name, base = job
    cv2.setNumThreads(1)
    img = cv2.imread(src, cv2.IMREAD_COLOR)
    if img is None:
        return None
    if name == "jpeg-70":
        path = base + ".jpg"
        ok = cv2.imwrite(path, img, [cv2.IMWRITE_JPEG_QUALITY, 70])
    else:
        path = base + ".png"
        ok = cv2.imwrite(path, variant_image(img, name), [cv2.IMWRITE_PNG_COMPRESSION, 1])
    return path if ok else None
