// The descriptor built per request, beside the health reply, and the parts
// of building it: parsing the model manifest (done once, at start-up), the
// model file list with its URLs and the document's text (both on every
// request).
#include <memory>

#include <benchmark/benchmark.h>

#include "catalogue/catalogue.h"
#include "catalogue/descriptor.h"
#include "core/json_reply.h"
#include "pipeline/pipeline_env.h"
#include "service/handlers.h"
#include "service/resources.h"
#include "service/startup.h"

namespace loomcore {
namespace {

PipelineEnv& pinnedServer() {
  static PipelineEnv* srv = [] {
    auto* s = new PipelineEnv();
    s->docs = builtinDocuments();
    if (!checkPinnedDocuments(s->docs, &s->profile, &s->distribution).ok()) std::abort();
    return s;
  }();
  return *srv;
}

Request getRequest(const char* path) {
  Request req;
  req.method = "GET";
  req.target = req.path = path;
  return req;
}

void BM_HealthReply(benchmark::State& state) {
  Handler health = healthHandler(pinnedServer().profile.Package);
  const Request req = getRequest("/api/v1/health");
  for (auto _ : state) {
    Reply reply;
    health(req, reply);
    benchmark::DoNotOptimize(reply.body.data());
  }
}
BENCHMARK(BM_HealthReply);

void BM_DescriptorReply(benchmark::State& state) {
  const Handler handler = handleDescriptor(pinnedServer());
  const Request req = getRequest("/api/v1/descriptor");
  std::size_t bytes = 0;
  for (auto _ : state) {
    Reply reply;
    handler(req, reply);
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.counters["bodyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DescriptorReply);

void BM_ParseModelManifest(benchmark::State& state) {
  PipelineEnv& srv = pinnedServer();
  for (auto _ : state) benchmark::DoNotOptimize(parseModelManifest(srv.docs.modelManifest));
}
BENCHMARK(BM_ParseModelManifest);

void BM_ModelArtifacts(benchmark::State& state) {
  PipelineEnv& srv = pinnedServer();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        modelArtifacts(srv.distribution, srv.docs.modelManifest, "modelscope"));
}
BENCHMARK(BM_ModelArtifacts);

// The list of copies from the manifest parsed at start-up (a request writes
// the files straight into the document instead, as BM_DescriptorText does).
void BM_ModelArtifactsParsed(benchmark::State& state) {
  PipelineEnv& srv = pinnedServer();
  const ModelManifest manifest = *parseModelManifest(srv.docs.modelManifest);
  for (auto _ : state)
    benchmark::DoNotOptimize(modelArtifacts(srv.distribution, manifest, "modelscope"));
}
BENCHMARK(BM_ModelArtifactsParsed);

// The document's text with the model file list made as it is written.
void BM_DescriptorText(benchmark::State& state) {
  PipelineEnv& srv = pinnedServer();
  const ModelManifest manifest = *parseModelManifest(srv.docs.modelManifest);
  for (auto _ : state)
    benchmark::DoNotOptimize(descriptorText(srv.profile, srv.distribution, manifest));
}
BENCHMARK(BM_DescriptorText);

}  // namespace
}  // namespace loomcore

BENCHMARK_MAIN();
