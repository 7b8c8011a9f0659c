// Heap in use per deployment run: runs that fail at their first host call
// (the host's port refuses connections), one after another on one record, as
// a client retrying a device that is down would cause them. After a warm-up
// (the record's log fills to its cap), the heap the allocator reports in use
// is read before and after each block of runs; a run that leaves anything
// behind shows as bytes per run. Prints one line per block.
//
//   build/normal/bench/run_memory [runs per block, default 1000] [blocks, default 4]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/host_client.h"
#include "host/host_device.h"
#include "pipeline/runner.h"
#include "pipeline/test_env.h"

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  using namespace loomcore;
  const int perBlock = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 4;
  testing::TestEnv t;
  // Real effects, so that no fake keeps a history: the client (port 1
  // refuses its requests) and a store in a fresh temporary folder.
  t.env->client = std::make_shared<HostClient>("http://127.0.0.1:1", std::chrono::seconds(5));
  char dir[] = "/tmp/run_memory.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  t.env->store =
      std::make_unique<RecordStore>(dir, makeRealFileSystem(), makeRealClock(), makeRealRandom());
  hostDevice device;
  device.SerialNumber = "T5K-1";
  device.Name = "Thor A";
  device.Model = "NVIDIA Thor T5000";
  device.IP = "127.0.0.9";
  device.Online = true;

  auto runOnce = [&] {
    auto queued = queueRecord(*t, "u", "modelscope", 262144, device, {});
    if (!queued.ok()) {
      std::fprintf(stderr, "queue: %s\n", queued.status().message().c_str());
      std::exit(1);
    }
    t.tasks->waitIdle();
  };
  // The record's log reaches its 150 entries, every pool and cache its size.
  for (int i = 0; i < 300; ++i) runOnce();
  std::printf("runs per block: %d\n", perBlock);
  for (int b = 0; b < blocks; ++b) {
    malloc_trim(0);
    const std::size_t before = heapInUse();
    for (int i = 0; i < perBlock; ++i) runOnce();
    malloc_trim(0);
    const std::size_t after = heapInUse();
    const double perRun =
        (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(perBlock);
    std::printf("block %d: heap in use %zu -> %zu bytes, %.1f bytes per run\n", b + 1, before,
                after, perRun);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
