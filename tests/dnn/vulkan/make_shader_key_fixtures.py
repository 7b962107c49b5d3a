"""Shader texts and their SPIR-V cache keys, computed with hashlib.

Writes text_<n>.glsl files and keys.txt, whose lines read
"<text file> <SPIR-V version in hex> <key>".
"""
import hashlib
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

line = "float v = $UINT_BITS_TO_FLOAT$(0x3f800000u); // pad\n"
texts = [
    b"",
    b"a",
    b"x" * 55,  # one-block padding limit
    b"y" * 56,  # padding spills into a second block
    b"z" * 64,
    ("#version 450\n" + line * 4660).encode()[:4660],
    "// \u00e9\u00e8 shader \u4e2d\n".encode(),  # bytes above 0x7f
]

with open(os.path.join(out, "keys.txt"), "w") as keys:
    for n, text in enumerate(texts):
        name = "text_%d.glsl" % n
        with open(os.path.join(out, name), "wb") as f:
            f.write(text)
        for version in (0x00010000, 0x00010300):
            key = "%08x_%08x_%s" % (version, len(text), hashlib.sha256(text).hexdigest())
            keys.write("%s %x %s\n" % (name, version, key))
