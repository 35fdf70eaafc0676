#!/usr/bin/env python3
"""Remembers which sources a checker found clean, so that an unchanged source
is not checked again.

    lint_cache.py pending BUILD_DIR TOOL_ID FILE...   prints the files to check
    lint_cache.py record  BUILD_DIR TOOL_ID FILE...   records them as clean

A file's key is the hash of: TOOL_ID (the checker, its version and its
options), the file's compile command, and the path and text of the file and of
every project file the compiler read for it, as the build's dependency file
(-MD) lists them; system headers count by path, size and time. Paths inside
the clone are taken relative to it, so that another clone of the same text, at
another place, finds the same keys. A file with no
dependency file, or one older than the file or any of the files it lists, has
no key and is always checked. Only clean files are recorded, so a finding is
reported again on every run until it is mended.

The cache lives outside the clone: $VDR_LINT_CACHE, by default
~/.cache/veldran-lint (one empty file per key).
"""
import hashlib
import json
import os
import shlex
import sys


def cache_dir():
    root = os.environ.get("VDR_LINT_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "veldran-lint")
    os.makedirs(root, exist_ok=True)
    return root


def load_commands(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as fh:
        entries = json.load(fh)
    commands = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        commands[path] = entry
    return commands


def object_of(entry):
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return os.path.join(entry["directory"], args[i + 1])
    return None


def read_depfile(path):
    with open(path, encoding="utf-8") as fh:
        text = fh.read().replace("\\\n", " ")
    _, _, deps = text.partition(": ")
    # Make writes a space in a name as "\ "; none of ours has one.
    return [d for d in deps.split() if d != "\\"]


class Hasher:
    def __init__(self, repo):
        self.repo = repo + os.sep
        self.memo = {}

    def file_digest(self, path):
        """Text hash for the project's files, path/size/time for the system's."""
        if path in self.memo:
            return self.memo[path]
        st = os.stat(path)
        if path.startswith(self.repo):
            with open(path, "rb") as fh:
                digest = hashlib.sha256(fh.read()).hexdigest()
        else:
            digest = f"{st.st_size}:{st.st_mtime_ns}"
        self.memo[path] = (digest, st.st_mtime_ns)
        return self.memo[path]


def key_of(tool_id, entry, hasher, repo):
    obj = object_of(entry)
    if obj is None:
        return None
    depfile = obj + ".d"
    try:
        dep_time = os.stat(depfile).st_mtime_ns
        deps = read_depfile(depfile)
    except OSError:
        return None
    h = hashlib.sha256()
    h.update(tool_id.encode())
    h.update(b"\0")
    command = entry.get("command", " ".join(entry.get("arguments", [])))
    h.update(command.replace(repo, "@").encode())
    source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    listed = False
    for dep in deps:
        path = os.path.realpath(os.path.join(entry["directory"], dep))
        try:
            digest, mtime = hasher.file_digest(path)
        except OSError:
            return None
        if mtime > dep_time:
            return None  # changed since it was last compiled
        listed |= path == source
        h.update(f"\0{path.replace(repo, '@')}\0{digest}".encode())
    return h.hexdigest() if listed else None


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("pending", "record"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, build_dir, tool_id, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    repo = os.path.realpath(os.getcwd())
    commands = load_commands(build_dir)
    hasher = Hasher(repo)
    store = cache_dir()
    for name in files:
        entry = commands.get(os.path.realpath(name))
        key = key_of(tool_id, entry, hasher, repo) if entry else None
        marker = os.path.join(store, key) if key else None
        if mode == "pending":
            if marker is None or not os.path.exists(marker):
                print(name)
        elif marker is not None:
            with open(marker, "w", encoding="utf-8"):
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
