#!/usr/bin/env -S /usr/bin/python3
"""Splits the heap at its peak, as heaptrack recorded it, by who asked for the memory.

    /usr/bin/python3 bench/heap_shares.py HEAPTRACK_FILE [OUT.json]

Reads `heaptrack_print --print-peaks` of the file: every allocation site with its share
at the heap's peak and the call stacks that reached it. Each stack goes to one share:

  runtime          allocated inside the inference runtime (sessions, arenas)
  opencv_images    image buffers OpenCV allocated during a measurement (the levelling's
                   copy of the photo, the letterbox, the crops, the locator's images)
  library_buffers  the library's own float buffers (the two input tensors, the outputs)
  photos           the photos the benchmark made, as a host would decode them
  other            everything else (the C++ runtime, the loader, ...)

Prints and writes a JSON object of MiB per share, and the peak heaptrack reports.
"""
import json
import re
import subprocess
import sys

HEAD = re.compile(r"^([0-9.]+)([KMGT]?)B? peak memory consumed over")
SUB = re.compile(r"^\s*([0-9.]+)([KMGT]?)B? consumed over")
OTHER = re.compile(r"^\s+and ([0-9.]+)([KMGT]?)B? from")
PEAK = re.compile(r"^peak heap memory consumption: ([0-9.]+)([KMGT]?)B?")
UNIT = {"": 1.0, "K": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}
LIBRARY = ("KivoOptisal::", "LensDetector::", "PupilLocator::")


def size(number, unit):
    return float(number) * UNIT[unit] / (1024.0 * 1024.0)


def share(leaf_module, frames):
    text = "\n".join(frames)
    if "libonnxruntime" in leaf_module:
        return "runtime"
    if "bench::" in text:
        return "photos"
    if any(name in text for name in LIBRARY):
        return "opencv_images" if "libopencv" in leaf_module else "library_buffers"
    return "other"


def parse(lines):
    shares = {k: 0.0 for k in ("runtime", "opencv_images", "library_buffers", "photos", "other")}
    peak = None
    leaf_module = ""
    expect_module = False
    current = None  # [MiB, frames] of the stack being read

    def close():
        if current is not None:
            shares[share(leaf_module, current[1])] += current[0]

    for line in lines:
        m = PEAK.match(line)
        if m:
            peak = size(*m.groups())
            continue
        m = HEAD.match(line)
        if m:
            close()
            current = None
            expect_module = True
            leaf_module = ""
            continue
        if expect_module and line.strip().startswith("in "):
            leaf_module = line.strip()[3:]
            expect_module = False
            continue
        m = SUB.match(line) or OTHER.match(line)
        if m:
            close()
            current = [size(*m.groups()), []]
            expect_module = False
            continue
        if current is not None and line.startswith(" "):
            current[1].append(line.strip())
    close()
    return shares, peak


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    text = subprocess.run(["heaptrack_print", "-f", sys.argv[1], "--print-peaks", "1", "--peak-limit", "1000",
                           "--sub-peak-limit", "1000", "-a", "0", "-T", "0", "-l", "0"],
                          capture_output=True, text=True, check=True).stdout
    shares, peak = parse(text.splitlines())
    result = {k: round(v, 1) for k, v in shares.items()}
    result["peak"] = None if peak is None else round(peak, 1)
    print(json.dumps(result))
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
