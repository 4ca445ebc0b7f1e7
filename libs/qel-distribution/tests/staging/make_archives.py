#!/usr/bin/env python3
"""Writes the extractor's table of archives: good ones and hostile ones.

    make_archives.py OUTDIR

For every case NAME it writes OUTDIR/NAME.zip and OUTDIR/NAME.json, the inventory the
archive is extracted against (a JSON array of {path, size, sha256, mode}). Archives are
made with zipfile and, where zipfile will not write the fault, patched byte by byte.
"""
import hashlib
import io
import json
import os
import struct
import sys
import zipfile

FILES = {
    "a.txt": (b"hello\n", 0o644),
    "dir/b.bin": (bytes(range(256)) * 40, 0o755),
    "dir/sub/c.txt": (b"c" * 3000, 0o644),
}
DIRS = ["dir/", "dir/sub/"]


def inventory(files=None, override=None):
    files = FILES if files is None else files
    out = []
    for path, (data, mode) in files.items():
        entry = {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "mode": mode}
        if override and path in override:
            entry.update(override[path])
        out.append(entry)
    return out


def info(name, mode=0o100644, method=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    zi.create_system = 3
    zi.external_attr = mode << 16
    zi.compress_type = method
    return zi


def build(entries, stream=None):
    """entries: (name, data, mode, method) in order."""
    buf = stream if stream is not None else io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, mode, method in entries:
            z.writestr(info(name, mode, method), data)
    return buf.getvalue()


def standard(extra_before=(), extra_after=(), dirs=False, mode_for=None):
    entries = list(extra_before)
    if dirs:
        entries += [(d, b"", 0o040755, zipfile.ZIP_STORED) for d in DIRS]
    for path, (data, mode) in FILES.items():
        m = (mode_for or {}).get(path, 0o100000 | mode)
        entries.append((path, data, m, zipfile.ZIP_DEFLATED))
    entries += list(extra_after)
    return build(entries)


def records(data):
    """Offsets of the central records and local headers, by entry name."""
    out = {}
    end = data.rindex(b"PK\x05\x06")
    cd = struct.unpack_from("<I", data, end + 16)[0]
    at = cd
    while data[at:at + 4] == b"PK\x01\x02":
        n, e, c = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        name = data[at + 46:at + 46 + n]
        out.setdefault(name, []).append((at, local))
        at += 46 + n + e + c
    return out, cd


def patch(data, offset, fmt, *values):
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, *values)
    return bytes(b)


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so it writes data descriptors."""
    def __init__(self):
        self.buf = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.buf.write(b)

    def tell(self):
        return self.buf.tell()

    def seek(self, *a):
        raise OSError("unseekable")

    def flush(self):
        pass

    def getvalue(self):
        return self.buf.getvalue()


def cases():
    c = {}
    c["exact"] = (standard(), inventory())
    c["with-directories"] = (standard(dirs=True), inventory())
    c["stored-and-deflated"] = (build([(p, d, 0o100000 | m, zipfile.ZIP_STORED if p == "a.txt" else zipfile.ZIP_DEFLATED)
                                       for p, (d, m) in FILES.items()]), inventory())
    c["mode-777"] = (standard(mode_for={"a.txt": 0o100777}), inventory())
    c["no-mode"] = (standard(mode_for={p: 0 for p in FILES}), inventory())

    s = Unseekable()
    build([(p, d, 0o100000 | m, zipfile.ZIP_DEFLATED) for p, (d, m) in FILES.items()], s)
    c["data-descriptor"] = (s.getvalue(), inventory())

    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        c["zip64"] = (standard(), inventory())
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved

    c["unimplied-directory"] = (standard(extra_after=[("other/", b"", 0o040755, zipfile.ZIP_STORED)]), inventory())
    c["directory-with-size"] = (build([("dir/", b"x", 0o040755, zipfile.ZIP_STORED)] +
                                      [(p, d, 0o100000 | m, zipfile.ZIP_DEFLATED) for p, (d, m) in FILES.items()]), inventory())
    c["directory-file-type"] = (build([("dir/", b"", 0o100644, zipfile.ZIP_STORED)] +
                                      [(p, d, 0o100000 | m, zipfile.ZIP_DEFLATED) for p, (d, m) in FILES.items()]), inventory())
    # A directory entry that declares no size but stores a byte.
    data = build([("dir/", b"x", 0o040755, zipfile.ZIP_STORED)] +
                 [(p, d, 0o100000 | m, zipfile.ZIP_DEFLATED) for p, (d, m) in FILES.items()])
    recs, _ = records(data)
    (cd_at, local_at), = recs[b"dir/"]
    data = patch(data, cd_at + 24, "<I", 0)
    data = patch(data, local_at + 22, "<I", 0)
    c["directory-with-data"] = (data, inventory())
    c["case-duplicate"] = (standard(extra_after=[("A.TXT", b"hello\n", 0o100644, zipfile.ZIP_DEFLATED)]), inventory())
    c["case-duplicate-excess"] = (standard(dirs=True, extra_after=[("A.TXT", b"hello\n", 0o100644, zipfile.ZIP_DEFLATED)]), inventory())
    c["excess"] = (standard(extra_after=[("x1", b"", 0o100644, zipfile.ZIP_STORED), ("x2", b"", 0o100644, zipfile.ZIP_STORED),
                                         ("x3", b"", 0o100644, zipfile.ZIP_STORED)]), inventory())

    # The same name recorded twice (zipfile warns but writes it).
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c["duplicate-record"] = (standard(extra_after=[("a.txt", b"hello\n", 0o100644, zipfile.ZIP_DEFLATED)]), inventory())

    # Two central records pointing at one local header.
    data = standard()
    recs, _ = records(data)
    (_, first_local), = recs[b"a.txt"]
    (second_cd, _), = recs[b"dir/b.bin"]
    c["overlapping"] = (patch(data, second_cd + 42, "<I", first_local), inventory())

    # An entry whose stored bytes run on into the central directory.
    data = standard()
    recs, cd = records(data)
    (last_cd, last_local), = recs[b"dir/sub/c.txt"]
    csize = struct.unpack_from("<I", data, last_cd + 20)[0]
    c["into-central-directory"] = (patch(data, last_cd + 20, "<I", csize + 40), inventory())

    # An entry that inflates past the size both headers declare.
    big = b"hello\n" + b"more data than declared " * 100
    data = build([("a.txt", big, 0o100644, zipfile.ZIP_DEFLATED)] +
                 [(p, d, 0o100000 | m, zipfile.ZIP_DEFLATED) for p, (d, m) in FILES.items() if p != "a.txt"])
    recs, _ = records(data)
    (cd_at, local_at), = recs[b"a.txt"]
    crc = zipfile.crc32(b"hello\n")
    data = patch(data, cd_at + 16, "<I", crc)
    data = patch(data, cd_at + 24, "<I", 6)
    data = patch(data, local_at + 14, "<I", crc)
    data = patch(data, local_at + 22, "<I", 6)
    c["inflates-past-size"] = (data, inventory())

    # General-purpose bit 0 set in both headers.
    data = standard()
    recs, _ = records(data)
    (cd_at, local_at), = recs[b"a.txt"]
    data = patch(data, cd_at + 8, "<H", 1)
    data = patch(data, local_at + 6, "<H", 1)
    c["encrypted"] = (data, inventory())

    c["bzip2"] = (build([(p, d, 0o100000 | m, zipfile.ZIP_BZIP2 if p == "a.txt" else zipfile.ZIP_DEFLATED)
                         for p, (d, m) in FILES.items()]), inventory())
    c["symlink-mode"] = (standard(mode_for={"a.txt": 0o120777}), inventory())
    c["device-mode"] = (standard(mode_for={"a.txt": 0o060644}), inventory())
    c["backslash-directory"] = (standard(extra_before=[("dir\\", b"", 0o040755, zipfile.ZIP_STORED)]), inventory())
    c["backslash-name"] = (standard(extra_before=[("dir\\x.txt", b"x", 0o100644, zipfile.ZIP_STORED)]), inventory())
    c["traversal"] = (standard(extra_before=[("../evil.txt", b"evil", 0o100644, zipfile.ZIP_STORED)]), inventory())
    c["traversal-inner"] = (standard(extra_before=[("dir/../../evil.txt", b"evil", 0o100644, zipfile.ZIP_STORED)]), inventory())
    c["absolute"] = (standard(extra_before=[("/tmp/evil.txt", b"evil", 0o100644, zipfile.ZIP_STORED)]), inventory())
    c["root-slash"] = (standard(extra_before=[("/", b"", 0o040755, zipfile.ZIP_STORED)]), inventory())
    c["unlisted"] = (standard(extra_after=[("extra.txt", b"x", 0o100644, zipfile.ZIP_STORED)]), inventory())
    c["missing-file"] = (build([(p, d, 0o100000 | m, zipfile.ZIP_DEFLATED) for p, (d, m) in FILES.items() if p != "dir/sub/c.txt"]), inventory())
    c["declared-size"] = (standard(), inventory(override={"a.txt": {"size": 7}}))
    c["digest"] = (standard(), inventory(override={"dir/b.bin": {"sha256": "0" * 64}}))

    # A name that is not UTF-8, the same length in both headers.
    data = standard(extra_before=[("Xnon.txt", b"x", 0o100644, zipfile.ZIP_STORED)])
    recs, _ = records(data)
    (cd_at, local_at), = recs[b"Xnon.txt"]
    data = patch(data, cd_at + 46, "B", 0xFF)
    data = patch(data, local_at + 30, "B", 0xFF)
    c["non-utf8-name"] = (data, inventory())

    # The local header names another file than its central record.
    data = standard()
    recs, _ = records(data)
    (_, local_at), = recs[b"a.txt"]
    c["local-header-mismatch"] = (patch(data, local_at + 30, "B", ord("b")), inventory())

    c["not-a-zip"] = (b"this is not an archive at all, only text" * 10, inventory())
    c["trailing-bytes"] = (standard() + b"trailing", inventory())
    return c


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (data, inv) in cases().items():
        with open(os.path.join(out, name + ".zip"), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(inv, f)


if __name__ == "__main__":
    main()
