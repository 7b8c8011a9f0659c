#!/usr/bin/env python3
"""Keeps the digests between the pinned documents in step.

The pinned documents name each other by digest: the build profile carries
the model manifest's SHA-256, file count and total size, and the warm cache
of the distribution manifest carries a fingerprint made from the profile's
SHA-256 and the runtime image id. Editing one document (even its white space)
therefore means recomputing the others, in this order: the profile from the
manifest, then the fingerprint from the profile.

This script does that and rewrites only the values of those members, so the
documents keep their exact formatting. With --check it changes nothing and
exits with status 1 when any value is stale (a CTest test runs that).

Usage: pinned_digests.py [--check] [--dir DIR]   (DIR defaults to src/pinned)
"""

import argparse
import hashlib
import json
import pathlib
import re
import sys

COMPUTE_CAPABILITY = "11.0"  # the Thor GPU
LAYOUT_VERSION = 1


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def set_member(text: str, name: str, value, doc: str) -> str:
    """Replaces the value of the one member `name` (a string or an integer)."""
    pattern = re.compile(r'("' + re.escape(name) + r'"\s*:\s*)("(?:[^"\\]|\\.)*"|-?\d+)')
    found = pattern.findall(text)
    if len(found) != 1:
        raise SystemExit(f'{doc}: expected one member "{name}", found {len(found)}')
    encoded = json.dumps(value)
    return pattern.sub(lambda m: m.group(1) + encoded, text)


def fingerprint(profile_digest: str, image_id: str) -> str:
    body = {
        "computeCapability": COMPUTE_CAPABILITY,
        "layoutVersion": LAYOUT_VERSION,
        "profileSha256": profile_digest,
        "runtimeImageSha256": image_id.removeprefix("sha256:"),
    }
    return sha256_hex(json.dumps(body, separators=(",", ":")).encode())


def recompute(texts: dict) -> dict:
    manifest_bytes = texts["model-manifest.json"].encode()
    manifest = json.loads(manifest_bytes)
    files = manifest.get("files") or []

    profile = texts["profile.json"]
    profile = set_member(profile, "modelFileCount", len(files), "profile.json")
    profile = set_member(profile, "modelBytes", sum(f["size"] for f in files), "profile.json")
    profile = set_member(profile, "modelManifestSHA256", sha256_hex(manifest_bytes), "profile.json")

    distribution = texts["distribution.json"]
    image_id = json.loads(distribution)["runtime"]["imageId"]
    distribution = set_member(distribution, "fingerprint",
                              fingerprint(sha256_hex(profile.encode()), image_id),
                              "distribution.json")
    distribution = set_member(distribution, "runtimeImageSha256",
                              image_id.removeprefix("sha256:"), "distribution.json")
    return {"profile.json": profile, "distribution.json": distribution}


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="only report stale values; exit 1 if there are any")
    parser.add_argument("--dir", type=pathlib.Path, default=here.parent / "src" / "pinned")
    args = parser.parse_args()

    names = ("profile.json", "distribution.json", "model-manifest.json")
    # Bytes, not text mode: digests cover every byte, line ends included.
    texts = {n: (args.dir / n).read_bytes().decode("utf-8") for n in names}
    updated = recompute(texts)

    stale = [n for n, t in updated.items() if t != texts[n]]
    if args.check:
        for n in stale:
            print(f"{args.dir / n}: digests are stale; run {pathlib.Path(__file__).name}",
                  file=sys.stderr)
        return 1 if stale else 0
    for n in stale:
        (args.dir / n).write_bytes(updated[n].encode("utf-8"))
        print(f"updated {args.dir / n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
