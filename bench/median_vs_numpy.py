#!/usr/bin/python3
"""NumPy's side of the clean-plate median benchmark (bench_downres, median15).

Reads the stack of frames bench_downres wrote (raw 8-bit RGB, frames x height x width x 3),
takes np.median(stack, axis=0) `repetitions` times and prints, for each on its own line, the
wall-clock and the process CPU seconds. Only the median is timed, not Python's start or the
read, as on our side.

usage: median_vs_numpy.py STACK FRAMES HEIGHT WIDTH [REPETITIONS]
"""
import sys
import time

import numpy as np


def main(argv):
    if len(argv) not in (5, 6):
        sys.exit(__doc__.strip().splitlines()[-1])
    path = argv[1]
    frames, height, width = (int(v) for v in argv[2:5])
    repetitions = int(argv[5]) if len(argv) == 6 else 1
    stack = np.fromfile(path, dtype=np.uint8).reshape(frames, height, width, 3)
    for _ in range(repetitions):
        start, start_cpu = time.perf_counter(), time.process_time()
        median = np.median(stack, axis=0)
        seconds, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        assert median.shape == (height, width, 3)
        print(f"{seconds:.6f} {cpu:.6f}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
