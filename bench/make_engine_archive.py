#!/usr/bin/env python3
"""Writes an engine-like archive for the extraction benchmark.

    make_engine_archive.py OUT.zip INVENTORY.json BUILD_MANIFEST TOTAL_MIB FILES

About TOTAL_MIB MiB in FILES files of mixed sizes (many small, some medium, a few
large), deflated, their bytes half compressible; plus the runtime's own files
(the build manifest given, a Player, version.txt). Writes the inventory beside it.
"""
import hashlib
import json
import os
import random
import sys
import zipfile

out, inventory_path, manifest_path, total_mib, count = sys.argv[1:]
total = int(total_mib) << 20
count = int(count)
rng = random.Random(7)

# Many small files, some medium, a few large: about 10% / 25% / 65% of the bytes.
small = count * 90 // 100
large = max(1, count // 1000)
medium = count - small - large
sizes = ([max(1, int(rng.expovariate(1 / (total * 0.10 / small)))) for _ in range(small)] +
         [max(1, int(rng.expovariate(1 / (total * 0.25 / medium)))) for _ in range(medium)] +
         [int(total * 0.65 / large)] * large)
rng.shuffle(sizes)

# Half-compressible bytes: random text over a 16-letter alphabet, cut from one pool.
pool = bytes(b"abcdefghijklmnop"[b & 15] for b in os.urandom(8 << 20))

def data(size, seed):
    at = (seed * 7919) % (len(pool) - 1)
    chunks = []
    while size > 0:
        take = min(size, len(pool) - at)
        chunks.append(pool[at:at + take])
        size -= take
        at = 0
    return b"".join(chunks)

entries = [("bin/qelBuildManifest.json", open(manifest_path, "rb").read(), 0o644),
           ("bin/qelPlayer", b"\x7fELF" + b"p" * 4096, 0o755),
           ("version.txt", b"5.4.0\n", 0o644)]
inventory = []
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    def add(name, payload, mode):
        zi = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
        zi.create_system = 3
        zi.external_attr = (0o100000 | mode) << 16
        zi.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(zi, payload, compress_type=zipfile.ZIP_DEFLATED, compresslevel=1)
        inventory.append({"path": name, "size": len(payload),
                          "sha256": hashlib.sha256(payload).hexdigest(), "mode": mode})
    for name, payload, mode in entries:
        add(name, payload, mode)
    for i, size in enumerate(sizes):
        add("Data/Base/pak%02d/dir%03d/file%05d.bin" % (i % 37, i % 211, i), data(size, i), 0o644)
with open(inventory_path, "w") as f:
    json.dump(inventory, f)
