"""Build check of the CUDA module's sources: every device block is made and
freed through deviceMalloc and deviceFree (CudaBuffer.h), which the Windows
build turns into stream-ordered allocation on the default stream. No other
file may call cudaMalloc or cudaFree itself.

Usage: check_device_allocation.py <folder of the module's sources>
"""
import pathlib
import re
import sys

RAW = re.compile(r"\bcuda(?:Malloc|Free)\s*\(")
ALLOCATOR = "CudaBuffer.h"


def main():
    folder = pathlib.Path(sys.argv[1])
    failures = []
    for path in sorted(folder.glob("*")):
        if path.suffix not in (".cpp", ".h", ".cu", ".cuh") or path.name == ALLOCATOR:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            if RAW.search(code):
                failures.append(f"{path.name}:{number}: {line.strip()}")
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print("device allocation: every block goes through deviceMalloc and deviceFree")


if __name__ == "__main__":
    main()
