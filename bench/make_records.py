#!/usr/bin/env python3
"""Writes a deployments.json of finished records for the benchmarks.

usage: bench/make_records.py PATH USER OWN OTHER [STATUS [OTHER_USERS]]

OWN records of USER and OTHER of OTHER_USERS other users (default 7),
spread evenly, each with the 150 log
entries a long deployment leaves (the store keeps at most that many), in
the file's own form. STATUS (default "succeeded") is every record's status;
"stopped" keeps the watch of ready models off them.
"""
import json
import sys


def main():
    path, user, own, other = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    status = sys.argv[5] if len(sys.argv) > 5 else "succeeded"
    other_users = int(sys.argv[6]) if len(sys.argv) > 6 else 7
    records = []
    for i in range(own + other):
        mine = i < own
        records.append({
            "id": "%032x" % (i + 1),
            "modelName": "Pellix 3.8 Brisknova Loomcore",
            "serialNumber": ("SN-LIST-OWN-%d" if mine else "SN-OTHER-%d") % i,
            "status": status, "stage": "ready", "message": "模型已就绪",
            "startedAt": "2026-12-%02dT08:00:00Z" % (1 + i % 28),
            "finishedAt": "2026-12-%02dT09:00:00Z" % (1 + i % 28),
            "progress": 100, "accessible": status == "succeeded",
            "logs": [{"timestamp": "2026-12-01T08:%02d:%02dZ" % (k // 60, k % 60),
                      "message": "传输模型文件 %d/123：model-%05d-of-00123.safetensors" % (k, k)}
                     for k in range(150)],
            "userId": user if mine else "someone-%d" % (i % other_users),
        })
    with open(path, "w") as f:
        json.dump(records, f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
