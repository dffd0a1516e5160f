"""Contact sheets: pictures laid out in a grid of tiles, with captions, for looking over a
set or an evaluation's hardest cases by eye."""
import cv2
import numpy as np

FONT = cv2.FONT_HERSHEY_SIMPLEX


def fit(img, size, fill=40):
    """img scaled (never enlarged past the tile) to fit a tile of size (width, height),
    centred on a tile of grey level fill; a blank tile when img is None."""
    tw, th = size
    tile = np.full((th, tw, 3), fill, np.uint8)
    if img is None or img.size == 0:
        return tile
    f = min(tw / img.shape[1], th / img.shape[0])
    w, h = max(1, min(tw, int(img.shape[1] * f))), max(1, min(th, int(img.shape[0] * f)))
    img = cv2.resize(img, (w, h), interpolation=cv2.INTER_AREA)
    y, x = (th - h) // 2, (tw - w) // 2
    tile[y:y + h, x:x + w] = img
    return tile


def write_lines(img, lines, origin=(6, 17), step=18, scale=0.45, colours=((30, 30, 30),), outline=None):
    """Draws lines of text on img in place, one under the other from origin; colours
    cycles per line; outline, a colour, draws each line thicker beneath in it first."""
    x, y = origin
    for i, text in enumerate(lines):
        at = (x, y + step * i)
        if outline is not None:
            cv2.putText(img, text, at, FONT, scale, outline, 2, cv2.LINE_AA)
        cv2.putText(img, text, at, FONT, scale, colours[i % len(colours)], 1, cv2.LINE_AA)
    return img


def captioned(tile, lines, height, fill=255, **text):
    """The tile with a strip of the given height beneath it holding the caption lines
    (write_lines' options)."""
    strip = np.full((height, tile.shape[1], 3), fill, np.uint8)
    write_lines(strip, lines, **text)
    return np.vstack([tile, strip])


def grid(tiles, cols, fill=255, gap=0):
    """The tiles in rows of cols, left to right and top to bottom; None is a blank
    tile. Tiles of other sizes are padded at their right and bottom to the largest,
    and gap pixels of fill stand between neighbours."""
    shown = [t for t in tiles if t is not None]
    if not shown:
        raise ValueError("a contact sheet needs at least one tile")
    h, w = max(t.shape[0] for t in shown), max(t.shape[1] for t in shown)
    cells = []
    for t in list(tiles) + [None] * (-len(tiles) % cols):
        cell = np.full((h, w, 3), fill, np.uint8)
        if t is not None:
            cell[:t.shape[0], :t.shape[1]] = t
        cells.append(cell)
    rows = []
    for r in range(0, len(cells), cols):
        row = cells[r:r + cols]
        if gap:
            row = [c for cell in row for c in (cell, np.full((h, gap, 3), fill, np.uint8))][:-1]
        rows.append(np.hstack(row))
    if gap:
        rows = [r for row in rows for r in (row, np.full((gap, row.shape[1], 3), fill, np.uint8))][:-1]
    return np.vstack(rows)


def save(path, sheet, quality=85):
    """Writes the sheet, as JPEG at the given quality where the name ends in .jpg or
    .jpeg; answers whether it was written."""
    jpeg = path.lower().endswith((".jpg", ".jpeg"))
    return bool(cv2.imwrite(path, sheet, [cv2.IMWRITE_JPEG_QUALITY, quality] if jpeg else []))


def crop_around(img, boxes, tile, side, above, below):
    """The region of img around the lens boxes ([x, y, w, h] in img's pixels), widened
    by side half frame widths on each side and by above and below frame heights, at the
    aspect of a tile (width, height) and clipped to img; img itself when that region is
    empty."""
    tw, th = tile
    b = np.asarray(boxes, float)
    x0, x1 = b[:, 0].min(), (b[:, 0] + b[:, 2]).max()
    y0, y1 = b[:, 1].min(), (b[:, 1] + b[:, 3]).max()
    bw, bh = (x1 - x0) / 2, y1 - y0
    x0, x1, y0, y1 = x0 - side * bw, x1 + side * bw, y0 - above * bh, y1 + below * bh
    cx, cy, w, h = (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0
    if w / max(h, 1) < tw / th:
        w = h * tw / th
    else:
        h = w * th / tw
    x0, y0 = int(max(0, cx - w / 2)), int(max(0, cy - h / 2))
    x1, y1 = int(min(img.shape[1], cx + w / 2)), int(min(img.shape[0], cy + h / 2))
    return img[y0:y1, x0:x1] if x1 > x0 and y1 > y0 else img
