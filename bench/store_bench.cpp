// How long one progress update of the running deployment takes (the change
// and the save of the whole store, pretty-printed, written durably through
// the real file system into a temporary directory), with 10, 100 and 1000
// records of 150 log entries each.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/effects.h"
#include "records/store.h"

namespace {

using namespace loomcore;
namespace fs = std::filesystem;

void BM_ProgressUpdate(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string tmpl = (fs::temp_directory_path() / "store_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  RecordStore srv(tmpl, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  for (int i = 0; i < count; ++i) {
    deploymentRecord r;
    r.ID = *newRecordID(srv);
    r.UserID = "user-" + std::to_string(i % 7);
    r.ModelName = "Pellix 3.8 Brisknova Loomcore";
    r.ModelVersion = "0.2.2";
    r.SerialNumber = "SN" + std::to_string(1000000000000 + i);
    r.Status = i == 0 ? "deploying" : "succeeded";
    r.Stage = i == 0 ? "downloading" : "ready";
    for (std::size_t k = 0; k < kMaxRecordLogs; ++k) {
      addRecordLog(srv, r,
                   "正在下载模型文件 " + std::to_string(k) + "/123 (model-000" + std::to_string(k) +
                       "-of-00123.safetensors)");
    }
    if (!srv.put(r).ok()) state.SkipWithError("save failed");
    if (i == 0) srv.beginRun(r.ID, r.StartedAt, [] {});
  }
  std::int64_t phase = 0;
  for (auto _ : state) {
    progress(srv, "downloading", 5, 55, phase % 101, "下载 " + std::to_string(phase));
    ++phase;
  }
  bool notFound = false;
  auto file = srv.fs().readFile(recordsPath(srv), &notFound);
  if (file.ok()) state.counters["file_bytes"] = static_cast<double>(file->size());
  fs::remove_all(tmpl);
}

BENCHMARK(BM_ProgressUpdate)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
