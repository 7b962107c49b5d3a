"""The timing of the Python reference benches: best(fn) is the shortest mean
time of one call of fn over repeat rounds of at least min_time / repeat
seconds each, after one call to warm up."""
import time


def best(fn, repeat=5, min_time=0.2):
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
