#!/usr/bin/env python3
"""watch_render.py at 80 and 120 columns: no line is wider than the terminal
(wide characters counted as two columns), a failed record's error gets a line
of its own, and an answer that is not a list is one line."""
import json
import os
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def render(value, cols):
    out = subprocess.run([sys.executable, os.path.join(HERE, "watch_render.py")],
                         input=json.dumps(value), capture_output=True, text=True,
                         env=dict(os.environ, COLUMNS=str(cols)), check=True).stdout
    return out.splitlines()


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


records = [
    {"deviceName": "书房里的 Thor T5000 算力舱", "progress": 64, "status": "deploying",
     "stage": "transferring", "currentBytes": 738197504, "totalBytes": 1288490188,
     "speedBytesPerSecond": 738197504, "etaSeconds": 78, "completedFiles": 11,
     "totalFiles": 123, "currentFile": "model-00011-of-00123.safetensors"},
    {"serialNumber": "THOR-T5K-0002", "progress": 72, "status": "failed", "stage": "failed",
     "error": "model upload .gitattributes: Host 500 Internal Server Error: {\"error\":\"disk full\"}"},
]
failures = []
for cols in (80, 120):
    got = render(records, cols)
    if len(got) != 3:
        failures.append(f"{cols} columns: {len(got)} lines, want 3: {got}")
    for text in got:
        if columns(text) > cols:
            failures.append(f"{cols} columns: a line of {columns(text)}: {text}")
    if len(got) == 3 and not got[2].startswith("  error: model upload .gitattributes"):
        failures.append(f"{cols} columns: no error line: {got[2]}")
if render({"error": "x" * 500}, 80) != ["error: " + "x" * 73]:
    failures.append("an error answer is not one line of 80 columns")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
