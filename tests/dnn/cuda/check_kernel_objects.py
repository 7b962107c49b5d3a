"""Build checks of the CUDA module's two kernel objects.

images: reads each object's .nv_fatbin section (objcopy; this toolkit has
no cuobjdump). The fat binary is a 16-byte header (magic 0xBA55ED50,
version, header size, payload size) followed by entries, each with a
header giving its kind (1 PTX, 2 ELF cubin), its header and payload sizes
and its architecture. Each object must hold an sm_75 and an sm_86 cubin and
PTX for 75 and 86, and every kernel family's name in both cubins; the
Broadcast and ResizeForward families with all their instances.

stubs: nm finds each kernel's host stub in the float object for float and
in the half object for __half; the instance-norm stubs in the half object
only.

fused: the half kernels round every product and every sum apart, so their
machine code (the .text section of each kernel in the sm_75 and sm_86
cubins) holds no half fused multiply-add. Turing and Ampere code is 128-bit
words whose low 9 bits are the base opcode: 0x31 is HFMA2, 0x35 HFMA2.MMA;
the first source register sits in bits 24-31. A product with RZ (255) is
the compiler's way to move a constant, not arithmetic. The softmax kernels
are left out: their exponential is the half library's own.

Usage: check_kernel_objects.py images|stubs|fused <objcopy or nm> <objects...>
"""
import re
import struct
import subprocess
import sys
import tempfile

COMMON = [
    "LeakyReluForward", "ParameterizedReluForward", "ClipForward", "ErfForward", "SoftplusForward", "SeluForward",
    "HardSigmoidForward", "SoftsignForward", "CeluForward", "HardSwishForward", "ThresholdedReluForward",
    "GeluForward", "SigmoidMulForward", "SoftplusTanhMulForward",
] + [f"Eltwise{op}Forward{variant}" for op in ("Prod", "Sum", "Sub", "Div", "Max", "Min")
     for variant in ("Elementwise", "ScalarVector", "VectorScalar", "BroadCast")] + [
    f"Eltwise{op}Forward" for op in ("Exp", "Log", "Sqrt", "Cos", "Sin")] + [
    "Broadcast", "ResizeForward",
    "BatchNormalizationForward", "BatchNormalizationBiasForward", "ScaleForward", "ScaleBiasForward",
    "Normalize_prepare", "Normalize_body", "LayerNormalizationForward",
    "SoftMax_prepare_for_small_axis_size", "SoftMax_prepare", "SoftMax_body",
    "InnerProductForward", "InnerProductBiasForward",
    "cudaReduceArgForward", "cudaReduceArgInnerSize1Forward",
    "GatherForward", "GatherForwardScalar", "GatherElementsForward", "GatherNDForward",
    "ScatterElementsForward", "ScatterNDForward",
    "SubPixelConvolutionCRDForward", "SubPixelConvolutionDCRForward", "SpaceToDepthForward",
]
HALF_ONLY = ["InstanceNormalizationNHWC_partsum", "InstanceNormalizationNHWC_mod_scale_bias",
             "InstanceNormalizationNHWC_body"]
INSTANCES = {"Broadcast": 16, "ResizeForward": 80, "cudaReduceArgForward": 4, "cudaReduceArgInnerSize1Forward": 4}


def mangled(name):
    """The kernel's name as it opens the template's mangled form."""
    return f"{len(name)}{name}I"


def kernel_objects(paths):
    objects = {}
    for path in paths:
        if path.endswith("CudaKernelsFloat.cu.o"):
            objects["float"] = path
        elif path.endswith("CudaKernelsHalf.cu.o"):
            objects["half"] = path
    if set(objects) != {"float", "half"}:
        sys.exit("the two kernel objects are not among: " + " ".join(paths))
    return objects


def fatbin_entries(data):
    """(kind, arch, payload) of every entry of every fat binary in data."""
    entries = []
    offset = 0
    while offset + 16 <= len(data):
        magic, _, header, size = struct.unpack_from("<IHHQ", data, offset)
        if magic != 0xBA55ED50:
            break
        entry = offset + header
        end = entry + size
        while entry < end:
            kind, _, entry_header, payload = struct.unpack_from("<HHIQ", data, entry)
            arch = struct.unpack_from("<I", data, entry + 28)[0]
            start = entry + entry_header
            entries.append((kind, arch, data[start:start + payload]))
            entry = start + payload
        offset = end
    return entries


def symbols(cubin, name):
    """The distinct mangled kernel names of a family in a cubin's string tables."""
    return set(re.findall(rb"_Z[0-9A-Za-z_]*" + re.escape(mangled(name).encode()) + rb"[0-9A-Za-z_]*", cubin))


def check_images(objcopy, objects):
    failures = []
    for storage, path in objects.items():
        with tempfile.NamedTemporaryFile() as section:
            subprocess.run([objcopy, "-O", "binary", "--only-section=.nv_fatbin", path, section.name], check=True)
            data = open(section.name, "rb").read()
        entries = fatbin_entries(data)
        cubins = {arch: payload for kind, arch, payload in entries if kind == 2}
        ptx = {arch for kind, arch, _ in entries if kind == 1}
        for arch in (75, 86):
            if arch not in cubins:
                failures.append(f"{storage} object: no sm_{arch} cubin")
            elif not cubins[arch].startswith(b"\x7fELF"):
                failures.append(f"{storage} object: the sm_{arch} cubin is not an ELF image")
            if arch not in ptx:
                failures.append(f"{storage} object: no PTX for {arch}")
        names = COMMON + (HALF_ONLY if storage == "half" else [])
        for arch, cubin in cubins.items():
            if arch not in (75, 86):
                continue
            for name in names:
                found = len(symbols(cubin, name))
                want = INSTANCES.get(name, 1)
                if found < want:
                    failures.append(f"{storage} object, sm_{arch}: {name} has {found} of {want} kernels")
            if storage == "float":
                for name in HALF_ONLY:
                    if symbols(cubin, name):
                        failures.append(f"float object, sm_{arch}: holds {name}")
    return failures


FUSED_OPCODES = {0x31: "HFMA2", 0x35: "HFMA2.MMA"}
ROUNDED_APART = ["InnerProductForward", "InnerProductBiasForward", "Normalize_body", "ScaleBiasForward",
                 "BatchNormalizationBiasForward", "HardSigmoidForward", "HardSwishForward"]
OWN_EXPONENTIAL = ["SoftMax_prepare_for_small_axis_size", "SoftMax_prepare", "SoftMax_body"]


def elf_sections(image):
    """{name: bytes} of a 64-bit little-endian ELF image."""
    shoff = struct.unpack_from("<Q", image, 0x28)[0]
    entry_size, count, names = struct.unpack_from("<HHH", image, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", image, shoff + i * entry_size) for i in range(count)]
    table = headers[names][4]

    def name(offset):
        start = table + offset
        return image[start:image.index(b"\0", start)].decode()

    return {name(h[0]): image[h[4]:h[4] + h[5]] for h in headers}


def fused_instructions(code):
    """Names of the half fused multiply-adds with a register operand in code."""
    found = []
    for offset in range(0, len(code) - 15, 16):
        word = struct.unpack_from("<Q", code, offset)[0]
        opcode = FUSED_OPCODES.get(word & 0x1FF)
        if opcode and (word >> 24) & 0xFF != 255:
            found.append(opcode)
    return found


def check_fused(objcopy, objects):
    failures = []
    with tempfile.NamedTemporaryFile() as section:
        subprocess.run([objcopy, "-O", "binary", "--only-section=.nv_fatbin", objects["half"], section.name],
                       check=True)
        data = open(section.name, "rb").read()
    cubins = {arch: payload for kind, arch, payload in fatbin_entries(data) if kind == 2}
    for arch in (75, 86):
        if arch not in cubins or not cubins[arch].startswith(b"\x7fELF"):
            failures.append(f"half object: no sm_{arch} cubin")
            continue
        kernels = {name[len(".text."):]: code for name, code in elf_sections(cubins[arch]).items()
                   if name.startswith(".text.")}
        for name in ROUNDED_APART:
            if not any(mangled(name) in kernel for kernel in kernels):
                failures.append(f"half object, sm_{arch}: no {name}")
        for kernel, code in sorted(kernels.items()):
            if any(mangled(name) in kernel for name in OWN_EXPONENTIAL):
                continue
            fused = fused_instructions(code)
            if fused:
                failures.append(f"half object, sm_{arch}: {kernel} holds {len(fused)} {fused[0]}")
    return failures


def check_stubs(nm, objects):
    failures = []
    # The storage type is the last template argument: f or 6__half.
    for storage, path in objects.items():
        listing = subprocess.run([nm, path], check=True, capture_output=True, text=True).stdout
        stubs = [line.split()[-1] for line in listing.splitlines() if "__device_stub__" in line]
        argument = "f" if storage == "float" else "6__half"
        for name in COMMON:
            pattern = re.compile(re.escape(mangled(name)) + r"(?:L[^E]*E)*" + re.escape(argument) + "E")
            if not any(pattern.search(stub) for stub in stubs):
                failures.append(f"{storage} object: no stub of {name}<..., {storage}>")
        # The instance-norm kernels are templates over the rank alone.
        for name in HALF_ONLY:
            for rank in (3, 4):
                found = any(mangled(name) + f"Li{rank}E" in stub for stub in stubs)
                if found != (storage == "half"):
                    failures.append(f"{storage} object: {'no' if not found else 'a'} stub of {name}<{rank}>")
    return failures


def main():
    # CTest hands the object list over as one ;-separated argument.
    mode, tool = sys.argv[1], sys.argv[2]
    paths = [p for arg in sys.argv[3:] for p in arg.split(";") if p]
    objects = kernel_objects(paths)
    checks = {"images": check_images, "stubs": check_stubs, "fused": check_fused}
    failures = checks[mode](tool, objects)
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print(f"{mode}: both kernel objects hold every kernel family" if mode != "fused"
          else "fused: no half kernel fuses a product and a sum")


if __name__ == "__main__":
    main()
