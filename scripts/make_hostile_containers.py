#!/usr/bin/env python3
"""Writes crafted containers that once made a restore or a header read blow up.

    scripts/make_hostile_containers.py OUT_DIR

Every container is a valid stream container (password "hostile-password-1",
1000 iterations), so that timing `veldran-cli list|verify|restore` on them
measures the reader, not the key derivation:

  deep_links.orxh      a folder 1000 deep and 40 chained links whose targets climb
                       600 levels down it and up again, then files through the last link
  deep_tree.orxh       a folder 1000 deep, one file on each level (no link)
  repeated_dirs.orxh   10,000 copies of one folder member 2,000 levels deep
  many_keys.orxh       a header with 160,000 members (2.1 MB)
  empty_objects.orxh   a header of 48 MB made of empty objects
  deep_header.orxh     a header value nested 60,000 deep
  backups.json         a history nested 100,000 deep (run a command in OUT_DIR)

Needs Python 3 with the `cryptography` package.
"""
import io
import json
import os
import struct
import sys
import tarfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

PASSWORD = b"hostile-password-1"
ITERATIONS = 1000
CHUNK = 4 * 1024 * 1024


def header_text(extra=""):
    salt = b"\x01" * 16
    prefix = b"\x02" * 8
    import base64

    head = {
        "version": 2,
        "format": "stream_v2",
        "iterations": ITERATIONS,
        "salt_b64": base64.b64encode(salt).decode(),
        "nonce_prefix_b64": base64.b64encode(prefix).decode(),
    }
    text = json.dumps(head, separators=(", ", ": "))
    if extra:
        text = text[:-1] + ", " + extra + "}"
    return text.encode(), salt, prefix


def write_container(path, plaintext, extra=""):
    header, salt, prefix = header_text(extra)
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS).derive(PASSWORD)
    aead = AESGCM(key)
    with open(path, "wb") as out:
        out.write(b"ORXBK2S1" + struct.pack(">HI", 2, len(header)) + header)
        for index, start in enumerate(range(0, len(plaintext), CHUNK)):
            nonce = prefix + struct.pack(">I", index)
            frame = aead.encrypt(nonce, plaintext[start : start + CHUNK], header + struct.pack(">Q", index))
            out.write(struct.pack(">I", len(frame)) + frame)


def tar_of(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for kind, name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def deep_links():
    depth, climb, links = 1000, 600, 40  # a link's text stays below 4096 bytes
    chain = lambda n: "/".join(["d"] * n)
    members = [("dir", chain(i), None) for i in range(1, depth + 1)]
    down_up = chain(climb) + "/" + "../" * climb
    members.append(("dir", "t", None))
    members.append(("link", "l0", down_up + "t"))
    for i in range(1, links):
        members.append(("link", "l%d" % i, "l%d/../%st" % (i - 1, down_up)))
    for f in range(100):
        members.append(("file", "l%d/f%d" % (links - 1, f), b"x"))
    return tar_of(members)


def deep_tree():
    members = []
    for i in range(1, 1001):
        name = "/".join(["d"] * i)
        members.append(("dir", name, None))
        members.append(("file", name + "/f", b"x"))
    return tar_of(members)


def repeated_dirs():
    deep = "/".join(["d"] * 2000)
    return tar_of([("dir", deep, None)] * 10000)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    small = tar_of([("file", "a.txt", b"a")])
    write_container(os.path.join(out, "deep_links.orxh"), deep_links())
    write_container(os.path.join(out, "deep_tree.orxh"), deep_tree())
    write_container(os.path.join(out, "repeated_dirs.orxh"), repeated_dirs())
    write_container(os.path.join(out, "many_keys.orxh"), small,
                    ", ".join('"k%d": 0' % i for i in range(160000)))
    write_container(os.path.join(out, "empty_objects.orxh"), small,
                    '"x": [' + ", ".join(["{}"] * (48_000_000 // 4)) + "]")
    write_container(os.path.join(out, "deep_header.orxh"), small, '"x": ' + "[" * 60000 + "]" * 60000)
    with open(os.path.join(out, "backups.json"), "w") as f:
        f.write('{"b": ' + "[" * 100000 + "]" * 100000 + "}")


if __name__ == "__main__":
    main()
