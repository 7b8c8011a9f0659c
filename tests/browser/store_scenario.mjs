// The simulator scenario of the store page's browser tests: Alice's devices
// hold every model file already but a few small ones, so that a whole
// deployment uploads megabytes, not 130 GB, and every speed is instant; one
// device runs another app's model service (the confirmation), one is
// offline, and Bob has a device of his own. Pure data; safe from anywhere.

import { readFileSync } from "node:fs";
import { join } from "node:path";

export const ALICE = "u-alice";
export const BOB = "u-bob";

// Devices and the model files each one lacks, in the manifest's order (the
// order a run uploads them). THOR-3's lack is sized for the cancel: with
// uploads throttled to UPLOAD_CRAWL, config.json and merges.txt (1.6 MB)
// arrive within a second and tokenizer.json (20 MB) takes ten.
export const DEVICES = {
  road: "THOR-T5K-0001",
  busy: "THOR-T5K-0002",
  cancel: "THOR-T5K-0003",
  failing: "THOR-T5K-0004",
  offline: "THOR-T5K-0005",
  bob: "THOR-T5K-0101",
};
export const OTHER_SERVICE = "qwen3-coder-30b";
export const UPLOAD_CRAWL = 2 << 20; // bytes per second
export const CANCEL_MISSING = ["config.json", "merges.txt", "tokenizer.json", "vocab.json"];
const SMALL_MISSING = ["config.json", "generation_config.json"];

// The device stores model files under flat names: the repository path with
// every "/" written as "__" (the artifact catalogue's rule).
function flatName(path) {
  return path.replaceAll("/", "__");
}

function storedFiles(sourceDir, missing) {
  const pinned = join(sourceDir, "src", "pinned");
  const manifest = JSON.parse(readFileSync(join(pinned, "model-manifest.json"), "utf8"));
  const distribution = JSON.parse(readFileSync(join(pinned, "distribution.json"), "utf8"));
  return manifest.files
    .filter((f) => !missing.includes(f.path))
    .map((f) => ({
      namespace: distribution.namespace,
      role: "target",
      name: flatName(f.path),
      size: f.size,
      sha256: f.sha256,
    }));
}

// The scenario document for model-host-sim --scenario.
export function storeScenario(sourceDir) {
  const device = (serialNumber, name, missing, more = {}) => ({
    serialNumber,
    name,
    storedFiles: storedFiles(sourceDir, missing),
    ...more,
  });
  return {
    settings: {
      downloadBytesPerSecond: 0,
      verifyBytesPerSecond: 0,
      imageTransferBytesPerSecond: 0,
      imageLoadMillis: 20,
      serviceStageMillis: 40,
      control: true,
    },
    users: {
      [ALICE]: [
        device(DEVICES.road, "Thor T5000 #1", SMALL_MISSING),
        device(DEVICES.busy, "Thor T5000 #2", SMALL_MISSING, {
          services: { [OTHER_SERVICE]: { status: "running" }, traefik: { status: "running" } },
        }),
        device(DEVICES.cancel, "Thor T5000 #3", CANCEL_MISSING),
        device(DEVICES.failing, "Thor T5000 #4", SMALL_MISSING),
        { serialNumber: DEVICES.offline, name: "Thor T5000 #5", online: false },
      ],
      [BOB]: [device(DEVICES.bob, "Bob Thor", SMALL_MISSING)],
    },
  };
}
