// The simulator's upload path: the multipart parser with the streamed
// SHA-256 check on its own (no sockets), and a whole upload over loopback
// from a sparse drive file with libcurl. Prints bytes per second; the
// whole-upload case also prints the process's peak RSS growth.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/multipart_stream.h"
#include "sim/simulator.h"
#include "sim/test_http.h"
#include "sim/upload_check.h"

namespace {

using namespace loomcore::sim;

// The argument is a size in MiB: 256 shifted left by 20 gives 268435456 file bytes, which the
// inner loop feeds as 4096 chunks of 64 KiB.
void BM_MultipartUploadCheck(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  // A complete "role" field, then the headers of the file part. The blank line at the end matters:
  // what is fed next counts as file content until the closing boundary in `tail`.
  const std::string head =
      "--B0UND\r\nContent-Disposition: form-data; name=\"role\"\r\n\r\ntarget\r\n"
      "--B0UND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  const std::string tail = "\r\n--B0UND--\r\n";
  const std::string chunk(64 * 1024, '\0');
  for (auto _ : state) {
    // Parser and check carry state from one feed to the next, so each iteration needs a fresh
    // pair.
    MultipartStream mp("B0UND");
    UploadCheck check;
    (void)mp.feed(head, check.sink());
    for (std::size_t sent = 0; sent < size; sent += chunk.size())
      (void)mp.feed(chunk, check.sink());
    (void)mp.feed(tail, check.sink());
    benchmark::DoNotOptimize(mp.finish().ok());
    benchmark::DoNotOptimize(check.fileBytes());
  }
  // Counts file content only; the few bytes of multipart framing are left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MultipartUploadCheck)->Arg(256)->Unit(benchmark::kMillisecond);

// The key must include its colon. For "VmHWM:   2048 kB", stol skips the blanks, stops at the unit
// and gives 2048; a key that is not found gives -1.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void BM_SimulatorUpload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  Simulator sim;
  sim.addDevice("u", makeDevice("S1", "Thor"));
  if (!sim.start().ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  const std::string sha(64, 'c');
  (void)sim.writeDriveFile("bench", "target", "f.bin", size, sha);
  const std::string path = sim.networkDrive() + "/bench/target/f.bin";
  const std::string url = sim.baseURL() + "/model-host/v1/devices/S1/artifacts/upload";
  // Writing 5 to clear_refs resets the kernel's peak (VmHWM) to the current resident size, so
  // set-up cannot inflate it. The temporary stream closes at the end of its statement, which
  // flushes the write before the first upload.
  long before = statusKiB("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  for (auto _ : state) {
    auto r = testing::httpUpload(url, "u",
                                 {{"role", "target"},
                                  {"namespace", "ns"},
                                  {"name", "f.bin"},
                                  {"size", std::to_string(size)},
                                  {"sha256", sha}},
                                 "f.bin", path);
    if (r.status != 200) state.SkipWithError(("upload answered " + r.body).c_str());
  }
  state.counters["peakRSSGrowthMiB"] = static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Wall time is used because the main thread's CPU time would miss time spent waiting on the
// socket, making the throughput look too high.
BENCHMARK(BM_SimulatorUpload)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
