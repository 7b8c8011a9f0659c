#!/usr/bin/env python3
"""Draws one line per deployment record from the JSON of GET /api/v1/deployments
(read from standard input): a progress bar, the percentage, status and stage,
the byte figures (of the file being uploaded, or of the host job's current
item and of the whole job), speed, time left, the current file and file
counts."""
import json
import sys


def size(n):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n} B" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return "-"


def duration(s):
    if not s:
        return "-"
    hours, rest = divmod(int(s), 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{seconds:02}" if hours else f"{minutes}:{seconds:02}"


def byte_figures(r):
    """The two byte figures for what they are. While a file uploads, both
    belong to that one file; during a host job the current figure counts the
    item at hand and the total the whole job, so one fraction of the other
    would read as a contradiction beside the percentage."""
    current, total = r.get("currentBytes", 0), r.get("totalBytes", 0)
    if not total:
        return "-"
    if r.get("stage") == "transferring":
        return f"file {size(current)} / {size(total)}"
    return f"item {size(current)}, job {size(total)}"


def line(r):
    p = int(r.get("progress", 0))
    bar = "#" * (p * 30 // 100) + "." * (30 - p * 30 // 100)
    name = r.get("deviceName") or r.get("serialNumber", "?")
    data = byte_figures(r)
    speed = f"{size(r['speedBytesPerSecond'])}/s" if r.get("speedBytesPerSecond") else "-"
    files = f"{r.get('completedFiles', 0)}/{r['totalFiles']}" if r.get("totalFiles") else "-"
    return (f"{name[:16]:16} [{bar}] {p:3}% {r.get('status', ''):9} {r.get('stage', ''):15} "
            f"{data:>31} {speed:>12} eta {duration(r.get('etaSeconds')):>8}  "
            f"files {files:7} {r.get('currentFile', '')[:40]}")


def main():
    try:
        data = json.load(sys.stdin)
    except ValueError as e:
        print(f"error: {e}")
        return
    if isinstance(data, dict):
        print("error: " + str(data.get("error", data)))
        return
    if not data:
        print("no deployments")
    for r in data:
        print(line(r))


if __name__ == "__main__":
    main()
