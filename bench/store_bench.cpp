// How long one progress update of the running deployment takes (the change
// and the save of the whole store, pretty-printed, written durably through
// the real file system into a temporary directory), with 1 to 10,000
// records of 150 log entries each, beside the floor of writing the same
// bytes; what renames at once cost beside one alone; and how long a list of one user's
// records takes while another thread saves progress updates back to back,
// beside the same list with no save going, in alternating rounds of one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/effects.h"
#include "core/json_reply.h"
#include "pipeline/progress.h"
#include "records/record_json.h"
#include "records/store.h"

namespace {

using namespace loomcore;
namespace fs = std::filesystem;

// Fills `srv` with `count` records of 150 log entries, seven users taking
// turns; the first record is the running one. The records are written as
// one file and loaded, then the first one made the running one (one save):
// saving the store once per record while filling it costs the square of
// the count, and gave no figure for 1000 records in three minutes.
void fillStore(benchmark::State& state, RecordStore& srv, int count) {
  std::vector<deploymentRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    deploymentRecord r;
    r.ID = *newRecordID(srv);
    r.UserID = "user-" + std::to_string(i % 7);
    r.ModelName = "Pellix 3.8 Brisknova Loomcore";
    r.ModelVersion = "0.2.2";
    r.SerialNumber = "SN" + std::to_string(1000000000000 + i);
    r.Status = "succeeded";
    r.Stage = "ready";
    for (std::size_t k = 0; k < kMaxRecordLogs; ++k) {
      addRecordLog(srv, r,
                   "正在下载模型文件 " + std::to_string(k) + "/123 (model-000" + std::to_string(k) +
                       "-of-00123.safetensors)");
    }
    records.push_back(std::move(r));
  }
  std::vector<const deploymentRecord*> list;
  for (const deploymentRecord& r : records) list.push_back(&r);
  if (!srv.fs().makeDirs(srv.dataDir(), 0700).ok() ||
      !srv.fs().writeFileAtomic(recordsPath(srv), encodeSavedRecords(list), 0600).ok() ||
      !srv.load().ok()) {
    state.SkipWithError("fill failed");
    return;
  }
  const deploymentRecord& first = records.front();
  srv.change(first.ID, RecordPremise::any(), [](deploymentRecord& r) {
    r.Status = "deploying";
    r.Stage = "downloading";
  });
  srv.beginRun(first.ID, first.StartedAt, [] {});
}

std::string makeTempDir(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "store_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return {};
  }
  return tmpl;
}

void BM_ProgressUpdate(benchmark::State& state) {
  const std::string tmpl = makeTempDir(state);
  if (tmpl.empty()) return;
  RecordStore srv(tmpl, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  fillStore(state, srv, static_cast<int>(state.range(0)));
  std::int64_t phase = 0;
  for (auto _ : state) {
    progress(srv, stages::kDownloading, phase % 101, "下载 " + std::to_string(phase));
    ++phase;
  }
  auto file = srv.fs().readFile(recordsPath(srv));
  if (file.ok()) state.counters["file_bytes"] = static_cast<double>(file->size());
  fs::remove_all(tmpl);
}

// The floor of a save: the same file's bytes written whole, synced and
// renamed into place through the same file system, with nothing encoded.
void BM_WriteFloor(benchmark::State& state) {
  const std::string tmpl = makeTempDir(state);
  if (tmpl.empty()) return;
  RecordStore srv(tmpl, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  fillStore(state, srv, static_cast<int>(state.range(0)));
  auto file = srv.fs().readFile(recordsPath(srv));
  if (!file.ok()) {
    state.SkipWithError("no file");
    return;
  }
  for (auto _ : state) {
    if (!srv.fs().writeFileAtomic(recordsPath(srv), *file, 0600).ok()) {
      state.SkipWithError("write failed");
    }
  }
  state.counters["file_bytes"] = static_cast<double>(file->size());
  fs::remove_all(tmpl);
}

BENCHMARK(BM_WriteFloor)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ProgressUpdate)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `range(0)` renames of as many records at once (as several people's
// clicks, or one page's several cards, may come), each returning once its
// change is on disk, in a store of 100 records: the renames that arrive
// while a write is going share the next one, so four at once cost about two
// writes, not four in a row. Compare each with one rename alone.
void BM_RenamesAtOnce(benchmark::State& state) {
  const std::string tmpl = makeTempDir(state);
  if (tmpl.empty()) return;
  RecordStore srv(tmpl, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  fillStore(state, srv, 100);
  std::vector<std::string> ids;
  for (const deploymentRecord& r : srv.all()) ids.push_back(r.ID);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::thread> renames;
    for (std::size_t i = 0; i < count; ++i) {
      renames.emplace_back([&, i] {
        srv.changeSaved(ids[1 + i], RecordPremise::any(), [&](deploymentRecord& r) {
          r.DeviceName = "书房 " + std::to_string(round);
        });
      });
    }
    for (auto& t : renames) t.join();
  }
  fs::remove_all(tmpl);
}

BENCHMARK(BM_RenamesAtOnce)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The deployment list's answer for one of seven users, with `range(0)`
// records in the store of 150 log entries each: built from the store's kept
// texts (as the handler does now), beside the same answer built by copying
// the user's records and encoding each anew (as it did before). Both in one
// run; the counter `bytes` is the answer's size.
void BM_ListAnswer(benchmark::State& state) {
  const std::string tmpl = makeTempDir(state);
  if (tmpl.empty()) return;
  RecordStore srv(tmpl, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  fillStore(state, srv, static_cast<int>(state.range(0)));
  const bool kept = state.range(1) == 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = "[";
    if (kept) {
      auto mine = srv.apiTextsOf("user-1");
      std::stable_sort(mine.begin(), mine.end(),
                       [](const auto& a, const auto& b) { return b.first < a.first; });
      for (std::size_t i = 0; i < mine.size(); ++i) {
        if (i > 0) body += ',';
        body += *mine[i].second;
      }
      body += ']';
    } else {
      auto mine = srv.listOf("user-1");
      std::sort(mine.begin(), mine.end(), [](const deploymentRecord& a, const deploymentRecord& b) {
        return b.StartedAt < a.StartedAt;
      });
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const deploymentRecord& r : mine) list.push_back(recordJSON(r));
      body = encodeJSON(list);
    }
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  fs::remove_all(tmpl);
}

BENCHMARK(BM_ListAnswer)
    ->ArgNames({"records", "kept"})
    ->ArgsProduct({{7, 56, 700, 7000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each iteration is one round: lists of user-0's records for 100 ms with no
// save going, then for 100 ms while a writer thread saves progress updates
// back to back, as a run's reports do (once a second each, but a list that
// meets one waits the same). Lists are a millisecond apart, like requests.
// Counters: p99 and max of a list in each phase (microseconds), the mean
// save, and the ratio p99(saving) / p99(idle).
void BM_ListWhileSaving(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string tmpl = makeTempDir(state);
  if (tmpl.empty()) return;
  RecordStore srv(tmpl, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  fillStore(state, srv, static_cast<int>(state.range(0)));

  std::atomic<bool> saving{false}, done{false};
  std::atomic<std::int64_t> saves{0}, saveNanos{0};
  std::thread writer([&] {
    std::int64_t phase = 0;
    while (!done) {
      if (!saving) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const auto t0 = Clock::now();
      ++phase;
      progress(srv, stages::kDownloading, phase % 101, "下载 " + std::to_string(phase));
      saveNanos += std::chrono::nanoseconds(Clock::now() - t0).count();
      ++saves;
    }
  });
  std::vector<double> idle, busy;
  const auto listFor = [&](std::vector<double>& into) {
    const auto end = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      auto list = srv.listOf("user-0");
      benchmark::DoNotOptimize(list);
      into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (auto _ : state) {
    listFor(idle);
    saving = true;
    listFor(busy);
    saving = false;
  }
  done = true;
  writer.join();
  const double idle99 = percentile(idle, 0.99), busy99 = percentile(busy, 0.99);
  state.counters["idle_p99_us"] = idle99;
  state.counters["idle_max_us"] = percentile(idle, 1);
  state.counters["saving_p99_us"] = busy99;
  state.counters["saving_max_us"] = percentile(busy, 1);
  state.counters["save_mean_us"] =
      saves > 0 ? static_cast<double>(saveNanos) / static_cast<double>(saves) / 1000 : 0;
  state.counters["p99_ratio"] = idle99 > 0 ? busy99 / idle99 : 0;
  fs::remove_all(tmpl);
}

BENCHMARK(BM_ListWhileSaving)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
