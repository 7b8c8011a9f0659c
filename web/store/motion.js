// Whether a running record's figures still move, as the page itself sees
// them between polls: the time its figures last changed and, once they have
// stood still for the stall threshold, how many seconds that is. The
// threshold is 10 s; a page opened with ?stallSeconds=N takes N instead (the
// browser test does, so that it need not wait 10 s). The page's one thread
// owns it.

export const STALL_SECONDS = 10;

// The threshold in seconds for a page at `loc`.
export function stallThreshold(loc = window.location) {
  const asked = Number(new URLSearchParams(loc.search).get("stallSeconds"));
  return Number.isFinite(asked) && asked > 0 ? asked : STALL_SECONDS;
}

// The members that change while a run moves; speed and time left are left
// out, since a host may go on reporting them for a job that hangs.
function signature(r) {
  return JSON.stringify([
    r.status,
    r.stage,
    r.progress,
    r.phaseProgress,
    r.currentBytes,
    r.totalBytes,
    r.currentFile,
    r.completedFiles,
    r.message,
  ]);
}

export class Motion {
  constructor(threshold, now = () => Date.now()) {
    this.threshold = threshold;
    this.now = now;
    this.last = "";
    this.since = 0;
  }

  // Seconds without a change of a running record's figures once they reach
  // the threshold, else 0. A record seen for the first time counts from now.
  stalledFor(r, running) {
    const now = this.now();
    const sig = running ? signature(r) : "";
    if (sig !== this.last) {
      this.last = sig;
      this.since = now;
    }
    if (!running) return 0;
    const seconds = Math.floor((now - this.since) / 1000);
    return seconds >= this.threshold ? seconds : 0;
  }
}
