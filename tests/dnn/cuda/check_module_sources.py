"""Build checks of the CUDA module's sources, for rules that a host without
a device cannot see at run time.

allocation: every device block is made and freed through deviceMalloc and
deviceFree (CudaBuffer.h), which the Windows build turns into stream-ordered
allocation on the default stream. No other file calls cudaMalloc or cudaFree.

current device: a handle's preparation that may touch the device (a twin
made or filled by allocateMemory or getMemory, a device block, a cuDNN or
cuBLAS object, or a prepare* helper that does these) makes the module's
device current first, so that nothing lands on another device.

Usage: check_module_sources.py <folder of the module's sources>
"""
import pathlib
import re
import sys

RAW = re.compile(r"\bcuda(?:Malloc|Free)\s*\(")
ALLOCATOR = "CudaBuffer.h"
PREPARATION = re.compile(r"\n(?:HandleRef|std::shared_ptr<\w+>) CudaModule<T>::(create\w+)\(.*?\n}\n", re.S)
DEVICE_WORK = re.compile(r"\b(?:allocateMemory|getMemory|deviceMalloc|prepare\w+|cudnn\w+|cublas\w+)(?:<[^<>()]*>)?\s*\(")


def code_lines(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        yield number, line.split("//", 1)[0]


def check_allocation(folder):
    failures = []
    for path in sorted(folder.glob("*")):
        if path.suffix not in (".cpp", ".h", ".cu", ".cuh") or path.name == ALLOCATOR:
            continue
        for number, code in code_lines(path):
            if RAW.search(code):
                failures.append(f"{path.name}:{number}: {code.strip()} (not through deviceMalloc/deviceFree)")
    return failures


def check_current_device(folder):
    failures = []
    for path in sorted(folder.glob("CudaModule*.cpp")):
        text = "\n".join(code for _, code in code_lines(path))
        for match in PREPARATION.finditer(text):
            body = match.group(0)
            work = DEVICE_WORK.search(body, body.index("{"))
            current = body.find("makeCurrent()")
            if work and (current < 0 or current > work.start()):
                failures.append(f"{path.name}: {match.group(1)} reaches {re.sub(r'[<(].*', '', work.group(0))} "
                                "before making its device current")
    return failures


def main():
    folder = pathlib.Path(sys.argv[1])
    failures = check_allocation(folder) + check_current_device(folder)
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print("module sources: device blocks through deviceMalloc/deviceFree, device current before device work")


if __name__ == "__main__":
    main()
