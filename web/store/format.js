// How the page writes sizes, speeds, durations and a record's byte figures.
// Pure functions; safe from anywhere.

import { t } from "./texts.js";

export function size(n) {
  if (typeof n !== "number" || !Number.isFinite(n)) return t("none");
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function duration(seconds) {
  if (!seconds || seconds < 0) return t("none");
  const s = Math.round(seconds);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = String(s % 60).padStart(2, "0");
  return hours ? `${hours}:${String(minutes).padStart(2, "0")}:${secs}` : `${minutes}:${secs}`;
}

// The two byte figures for what they are. While a file uploads (stage
// "transferring") both belong to that one file; during a host job the first
// counts the item at hand and the second the whole job, so "X / Y" would
// read as a contradiction beside the percentage.
export function byteFigures(record) {
  const current = record.currentBytes ?? 0;
  const total = record.totalBytes ?? 0;
  if (!total) return t("none");
  if (record.stage === "transferring") return t("fileBytes", size(current), size(total));
  return t("jobBytes", size(current), size(total));
}
