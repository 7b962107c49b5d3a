"""OpenCV's figures for the pose bench on the same planes: cv2.resize with
INTER_CUBIC of the 57 output planes of four scales to 640 x 480, on 1 and 8
threads, and cv2.blur 25 x 25 (mirrored edges, BORDER_REFLECT_101) of the 19
heat maps. Prints one line per case."""
import time

import cv2
import numpy as np

SCALES = [(31, 23), (62, 46), (92, 69), (123, 92)]
RNG = np.random.default_rng(1)


def best(fn, repeat=5, min_time=0.5):
    fn()
    times = []
    for _ in range(repeat):
        count, start = 0, time.perf_counter()
        while True:
            fn()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time / repeat:
                break
        times.append(elapsed / count)
    return min(times)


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
    print(f"cv2.resize INTER_CUBIC 4 scales x 57 planes, {threads} threads {best(resize_planes) * 1e3:10.3f} ms")
cv2.setNumThreads(1)
print(f"cv2.blur 25x25 19 planes 640x480, 1 thread      {best(blur) * 1e3:10.3f} ms")
