#!/usr/bin/env python3
"""Draws one line per deployment record from the JSON of GET /api/v1/deployments
(read from standard input): a progress bar, the percentage, status and stage,
the byte figures (of the file being uploaded, or of the host job's current
item and of the whole job), speed, time left, the current file and file
counts; a failed record gets a second line with its error. Every line fits
the terminal's width (COLUMNS, default 120), wide characters counted as two
columns, so that a redraw never wraps."""
import json
import os
import sys
import unicodedata


def columns(text):
    """The columns `text` takes on a terminal: East Asian wide and full-width
    characters two, others one."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def fit(text, width):
    """`text` cut to at most `width` columns."""
    out, used = [], 0
    for c in text:
        w = 2 if unicodedata.east_asian_width(c) in "WF" else 1
        if used + w > width:
            break
        out.append(c)
        used += w
    return "".join(out)


def pad(text, width):
    """`text` cut or padded with spaces to exactly `width` columns."""
    text = fit(text, width)
    return text + " " * (width - columns(text))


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


def lines(r, width):
    """The record's line, and for a failed record the line of its error."""
    p = int(r.get("progress", 0))
    bar_width = 30 if width >= 150 else 10
    bar = "#" * (p * bar_width // 100) + "." * (bar_width - p * bar_width // 100)
    name = pad(r.get("deviceName") or r.get("serialNumber", "?"), 16)
    data = byte_figures(r)
    speed = f"{size(r['speedBytesPerSecond'])}/s" if r.get("speedBytesPerSecond") else "-"
    files = f"{r.get('completedFiles', 0)}/{r['totalFiles']}" if r.get("totalFiles") else "-"
    text = (f"{name} [{bar}] {p:3}% {r.get('status', ''):9} {r.get('stage', ''):15} "
            f"{data:>31} {speed:>12} eta {duration(r.get('etaSeconds')):>8}  "
            f"files {files:7} {r.get('currentFile', '')}")
    out = [fit(text.rstrip(), width)]
    if r.get("status") == "failed" and r.get("error"):
        out.append(fit("  error: " + r["error"].replace("\n", " "), width))
    return out


def main():
    try:
        width = max(40, int(os.environ.get("COLUMNS", "120")))
    except ValueError:
        width = 120
    try:
        data = json.load(sys.stdin)
    except ValueError as e:
        print(fit(f"error: {e}", width))
        return
    if isinstance(data, dict):
        print(fit("error: " + str(data.get("error", data)), width))
        return
    if not data:
        print("no deployments")
    for r in data:
        for text in lines(r, width):
            print(text)


if __name__ == "__main__":
    main()
