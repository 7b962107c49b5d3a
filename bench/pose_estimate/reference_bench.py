"""OpenCV's figures for the pose bench on the same planes: cv2.resize with
INTER_CUBIC of the 57 output planes of four scales to 640 x 480, on 1 and 8
threads, and cv2.blur 25 x 25 (mirrored edges, BORDER_REFLECT_101) of the 19
heat maps. Prints one line per case."""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference_timing import best  # noqa: E402

SCALES = [(31, 23), (62, 46), (92, 69), (123, 92)]
RNG = np.random.default_rng(1)

outputs = [RNG.random((h, w, 57), dtype=np.float32) for w, h in SCALES]
planes = [[np.ascontiguousarray(o[:, :, k]) for k in range(57)] for o in outputs]


def resize_planes():
    # One call per plane, as the tovra resize treats planes.
    for scale in planes:
        for p in scale:
            cv2.resize(p, (640, 480), interpolation=cv2.INTER_CUBIC)


heat = [RNG.random((480, 640), dtype=np.float32) for _ in range(19)]


def blur():
    for h in heat:
        cv2.blur(h, (25, 25), borderType=cv2.BORDER_REFLECT_101)


print("opencv", cv2.__version__)
for threads in (1, 8):
    cv2.setNumThreads(threads)
    print(f"cv2.resize INTER_CUBIC 4 scales x 57 planes, {threads} threads {best(resize_planes, min_time=0.5) * 1e3:10.3f} ms")
cv2.setNumThreads(1)
print(f"cv2.blur 25x25 19 planes 640x480, 1 thread      {best(blur, min_time=0.5) * 1e3:10.3f} ms")
