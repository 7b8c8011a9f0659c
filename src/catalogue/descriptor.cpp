// handleDescriptor and descriptorDocument. The objects are built as sorted
// nlohmann::json and turned into ordered_json at the end so that only the
// warm-cache record keeps its own field order. Nothing is cached: the model
// file list is rebuilt from the pinned manifest on every request. Safe from
// any thread.
#include "catalogue/descriptor.h"

#include "catalogue/catalogue.h"
#include "core/package.h"

namespace loomcore {
namespace {

using nlohmann::json;

json archiveFile(const std::string& name, const std::string& sha256, std::int64_t size,
                 const std::map<std::string, std::string>& sources, const std::string& url) {
  return json{
      {"name", name}, {"sha256", sha256}, {"size", size}, {"sources", sources}, {"url", url}};
}

json archiveFile(const runtimeArchive& a) {
  return archiveFile(a.Name, a.SHA256, a.Size, a.Sources, a.URL);
}

json capabilities() {
  return json{
      {"cancelDeployment", true},     {"customContextLength", true},
      {"deleteArtifacts", true},      {"modelSourceSelection", true},
      {"multiMachine", true},         {"networkDriveReuse", true},
      {"ociRuntimePull", false},      {"piAgentConfig", true},
      {"prebuiltImages", true},       {"restartStopped", true},
      {"runtimeCache", true},         {"runtimeModelDownload", true},
      {"selectiveProcessStop", true}, {"stopExistingConfirmation", true},
      {"unifiedProgress", true},
  };
}

json parameters() {
  return json::array({
      json{{"default", package::kConcurrency},
           {"fixed", true},
           {"id", "concurrency"},
           {"label", "并发数"},
           {"max", package::kConcurrency},
           {"min", package::kConcurrency},
           {"step", 1},
           {"type", "integer"}},
      json{{"default", package::kDefaultContextLength},
           {"fixed", false},
           {"id", "contextLength"},
           {"label", "上下文长度"},
           {"max", package::kMaxContextLength},
           {"min", package::kMinContextLength},
           {"step", 1},
           {"type", "integer"},
           {"unit", "tokens"}},
      json{{"default", "modelscope"},
           {"description", "模型、运行环境和缓存统一从所选平台下载"},
           {"id", "modelProvider"},
           {"label", "下载源"},
           {"options", json::array({json{{"label", "ModelScope"}, {"value", "modelscope"}},
                                    json{{"label", "Hugging Face"}, {"value", "huggingface"}}})},
           {"type", "select"}},
  });
}

const modelSource& sourceOf(const distribution& dist, const std::string& hub) {
  static const modelSource kNone;
  auto it = dist.Sources.find(hub);
  return it == dist.Sources.end() ? kNone : it->second;
}

}  // namespace

Result<nlohmann::ordered_json> descriptorDocument(const profile& prof, const distribution& dist,
                                                  std::string_view manifestDocument) {
  Result<std::vector<artifactFile>> models = modelArtifacts(dist, manifestDocument, "modelscope");
  if (!models.ok()) return models.status();

  json target = json::array();
  for (const artifactFile& f : *models) {
    target.push_back(
        json{{"name", f.Name}, {"sha256", f.SHA256}, {"size", f.Size}, {"url", f.URL}});
  }
  const std::size_t fileCount = target.size();

  const runtimeArchive& runtime = dist.Runtime;
  json runtimeFiles = json::array();
  if (runtime.Base) runtimeFiles.push_back(archiveFile(*runtime.Base));
  runtimeFiles.push_back(archiveFile(runtime));

  const runtimeCache& cache = dist.Cache;
  json artifacts{
      {"runtime-cache",
       {{"files", json::array({archiveFile(cache.Name, cache.SHA256, cache.Size, cache.Sources,
                                           cache.URL)})},
        {"name", "Loomcore 运行缓存"},
        {"repository", package::kRuntimeRepository}}},
      {"runtime-image",
       {{"files", std::move(runtimeFiles)},
        {"name", "Loomcore 运行环境（不含模型权重）"},
        {"repository", package::kRuntimeRepository}}},
      {"target",
       {{"files", std::move(target)},
        {"name", "Loomcore 模型文件"},
        {"repository", sourceOf(dist, "modelscope").Repository}}},
  };

  json providers = json::object();
  for (const std::string hub : {"huggingface", "modelscope"}) {
    const modelSource& s = sourceOf(dist, hub);
    providers[hub] = json{{"repository", s.Repository}, {"revision", s.Revision}};
  }

  std::string_view imageSHA256 = runtime.ImageID;
  if (imageSHA256.starts_with("sha256:")) imageSHA256.remove_prefix(7);

  json doc{
      {"artifacts", std::move(artifacts)},
      {"capabilities", capabilities()},
      {"minHostProtocolVersion", "1.0"},
      {"model",
       {{"contextLength", package::kDefaultContextLength},
        {"maxConcurrency", package::kConcurrency},
        {"maxContextLength", package::kMaxContextLength},
        {"minContextLength", package::kMinContextLength},
        {"name", package::kModelDisplayName},
        {"networkDrivePath", "/" + dist.StoragePath + "/"},
        {"reuseAcrossDevices", true}}},
      {"modelSources",
       {{"cache", "device-persistent"},
        {"detection", "installation-ui"},
        {"integrity", "size-and-sha256"},
        {"models", json::array({json{{"destination", "/model"},
                                     {"fileCount", fileCount},
                                     {"name", package::kModelDisplayName},
                                     {"providers", std::move(providers)},
                                     {"role", "target"},
                                     {"size", prof.ModelBytes}}})},
        {"policy", "user-selected"},
        {"totalSize", prof.ModelBytes}}},
      {"modelVersion", "0.2.2"},
      {"modes",
       json::array({json{
           {"id", "loomcore"}, {"maxNumSeqs", package::kConcurrency}, {"title", "Loomcore"}}})},
      {"name", package::kModelDisplayName},
      {"package", prof.Package},
      {"parameters", parameters()},
      {"protocolVersion", "1.1"},
      {"runtimeCache", nullptr},  // placed here, filled in field order below
      {"runtimeImage",
       {{"image", runtime.Image},
        {"imageId", runtime.ImageID},
        {"name", runtime.Name},
        {"runtimeImageSha256", imageSHA256},
        {"sha256", runtime.SHA256},
        {"size", runtime.Size},
        {"source", "archive"},
        {"sources", runtime.Sources},
        {"url", runtime.URL}}},
      {"supportedDevices", json::array({"Thor", "T5000"})},
  };

  nlohmann::ordered_json out = doc;
  out["runtimeCache"] = toJSON(cache);
  return out;
}

}  // namespace loomcore
