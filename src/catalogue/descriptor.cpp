// descriptorText. The document is written member by member straight into
// its text (JsonWriter), each object's members in byte order of their names
// as written below, because a JSON tree of some 700 values built and dumped
// for every request cost about 1 ms. The model files go into the text as the
// catalogue makes them, with no list of copies in between. Safe from any
// thread.
#include "catalogue/descriptor.h"

#include "core/json_writer.h"
#include "catalogue/texts.h"
#include "core/package.h"

namespace loomcore {
namespace {

// Takes the fields one by one because runtimeArchive and runtimeCache are unrelated types that
// merely share these members. "sources" is written without a check for an empty map, unlike in the
// record forms of the catalogue. The map itself iterates in byte order of its keys, so it needs no
// sorting.
void archiveFile(JsonWriter& w, const std::string& name, const std::string& sha256,
                 std::int64_t size, const std::map<std::string, std::string>& sources,
                 const std::string& url) {
  w.beginObject();
  w.key("name").string(name);
  w.key("sha256").string(sha256);
  w.key("size").integer(size);
  w.key("sources").stringMap(sources);
  w.key("url").string(url);
  w.endObject();
}

// Leaves out the image fields and the base: runtimeImage writes the former, and artifacts gives
// the base an entry of its own.
void archiveFile(JsonWriter& w, const runtimeArchive& a) {
  archiveFile(w, a.Name, a.SHA256, a.Size, a.Sources, a.URL);
}

// Writes the artifacts object with the model file list made as it goes,
// one entry per manifest file. The catalogue's error stops it.
Status artifacts(JsonWriter& w, const distribution& dist, const ModelManifest& manifest) {
  const runtimeCache& cache = dist.Cache;
  const runtimeArchive& runtime = dist.Runtime;
  // Looked up for the "target" repository at the end; it has to name the same hub as the file list
  // made below.
  auto source = dist.Sources.find("modelscope");
  w.beginObject();
  w.key("runtime-cache").beginObject();
  w.key("files").beginArray();
  archiveFile(w, cache.Name, cache.SHA256, cache.Size, cache.Sources, cache.URL);
  w.endArray();
  w.key("name").string(kRuntimeCacheName);
  w.key("repository").string(package::kRuntimeRepository);
  w.endObject();

  w.key("runtime-image").beginObject();
  w.key("files").beginArray();
  // With a base the array has two entries, the base first and then the archive; without one it has
  // a single entry.
  if (runtime.Base) archiveFile(w, *runtime.Base);
  archiveFile(w, runtime);
  w.endArray();
  w.key("name").string(kRuntimeName);
  w.key("repository").string(package::kRuntimeRepository);
  w.endObject();

  w.key("target").beginObject();
  w.key("files").beginArray();
  // Each file is written out inside the callback because its views hold just until the next file.
  // Capturing `w` by reference is fine, as the callback is used during this call alone.
  Status list = forEachModelArtifact(dist, manifest, "modelscope", [&w](const ArtifactFileView& f) {
    w.beginObject();
    w.key("name").string(f.Name);
    w.key("sha256").string(f.SHA256);
    w.key("size").integer(f.Size);
    w.key("url").string(f.URL);
    w.endObject();
  });
  // Returns with the array and its enclosing objects still open, so the caller must drop the text
  // rather than finish it.
  if (!list.ok()) return list;
  w.endArray();
  w.key("name").string(kModelFilesName);
  // A distribution without this hub gives an empty repository, not a missing member.
  w.key("repository").string(source == dist.Sources.end() ? "" : source->second.Repository);
  w.endObject();
  w.endObject();
  return Status::OK();
}

void capabilities(JsonWriter& w) {
  struct Flag {
    JsonName name;
    bool on;
  };
  // The loop writes the flags in table order, so a new one has to go in at its sorted place,
  // reading each row left to right: "piAgentConfig" comes before "prebuiltImages" because "i"
  // sorts before "r". A feature that is off is listed as false, not left out.
  static constexpr Flag kFlags[] = {
      {"cancelDeployment", true},     {"customContextLength", true},
      {"deleteArtifacts", true},      {"modelSourceSelection", true},
      {"multiMachine", true},         {"networkDriveReuse", true},
      {"ociRuntimePull", false},      {"piAgentConfig", true},
      {"prebuiltImages", true},       {"restartStopped", true},
      {"runtimeCache", true},         {"runtimeModelDownload", true},
      {"selectiveProcessStop", true}, {"stopExistingConfirmation", true},
      {"unifiedProgress", true},
  };
  w.beginObject();
  for (const Flag& f : kFlags) w.key(f.name).boolean(f.on);
  w.endObject();
}

void model(JsonWriter& w, const distribution& dist) {
  w.beginObject();
  w.key("contextLength").integer(package::kDefaultContextLength);
  w.key("maxConcurrency").integer(package::kConcurrency);
  w.key("maxContextLength").integer(package::kMaxContextLength);
  w.key("minContextLength").integer(package::kMinContextLength);
  w.key("name").string(package::kModelDisplayName);
  // Adds the outer slashes, so StoragePath is expected without them: "a/b" becomes "/a/b/".
  w.key("networkDrivePath").string("/" + dist.StoragePath + "/");
  w.key("reuseAcrossDevices").boolean(true);
  w.endObject();
}

// `fileCount` is passed in because the profile and distribution do not hold it. There is a single
// model, so its "size" and the "totalSize" are the same ModelBytes; a second model would need a
// real sum.
void modelSources(JsonWriter& w, const profile& prof, const distribution& dist,
                  std::size_t fileCount) {
  w.beginObject();
  w.key("cache").string("device-persistent");
  w.key("detection").string("installation-ui");
  w.key("integrity").string("size-and-sha256");
  w.key("models").beginArray().beginObject();
  w.key("destination").string("/model");
  w.key("fileCount").integer(static_cast<std::int64_t>(fileCount));
  w.key("name").string(package::kModelDisplayName);
  w.key("providers").beginObject();
  // A fixed list in byte order instead of a walk over dist.Sources: both hubs appear in the
  // document even when the distribution lacks one, and an extra one there does not show up.
  for (const JsonName hub : {JsonName("huggingface"), JsonName("modelscope")}) {
    auto it = dist.Sources.find(std::string(hub.text()));
    // A missing hub becomes an empty record, so its repository and revision are written as empty
    // strings.
    const modelSource s = it == dist.Sources.end() ? modelSource{} : it->second;
    w.key(hub).beginObject();
    w.key("repository").string(s.Repository);
    w.key("revision").string(s.Revision);
    w.endObject();
  }
  w.endObject();
  w.key("role").string("target");
  w.key("size").integer(prof.ModelBytes);
  w.endObject().endArray();
  w.key("policy").string("user-selected");
  w.key("totalSize").integer(prof.ModelBytes);
  w.endObject();
}

void parameters(JsonWriter& w) {
  w.beginArray();
  w.beginObject();
  // Default, maximum and minimum are the same constant, which fits "fixed": the value is shown but
  // leaves no choice.
  w.key("default").integer(package::kConcurrency);
  w.key("fixed").boolean(true);
  w.key("id").string("concurrency");
  w.key("label").string(kConcurrencyLabel);
  w.key("max").integer(package::kConcurrency);
  w.key("min").integer(package::kConcurrency);
  w.key("step").integer(1);
  w.key("type").string("integer");
  w.endObject();

  w.beginObject();
  // The same constants as in model(), so the limits shown there and the range accepted here cannot
  // drift apart.
  w.key("default").integer(package::kDefaultContextLength);
  w.key("fixed").boolean(false);
  w.key("id").string("contextLength");
  w.key("label").string(kContextLengthLabel);
  w.key("max").integer(package::kMaxContextLength);
  w.key("min").integer(package::kMinContextLength);
  w.key("step").integer(1);
  w.key("type").string("integer");
  w.key("unit").string("tokens");
  w.endObject();

  w.beginObject();
  // Has to equal the "value" of one of the options below. Those values are the hub names the
  // catalogue matches exactly, case included; the labels are free text.
  w.key("default").string("modelscope");
  w.key("description").string(kModelProviderDescription);
  w.key("id").string("modelProvider");
  w.key("label").string(kModelProviderLabel);
  w.key("options").beginArray();
  w.beginObject().key("label").string("ModelScope").key("value").string("modelscope").endObject();
  w.beginObject()
      .key("label")
      .string("Hugging Face")
      .key("value")
      .string("huggingface")
      .endObject();
  w.endArray();
  w.key("type").string("select");
  w.endObject();
  w.endArray();
}

void runtimeImage(JsonWriter& w, const runtimeArchive& runtime) {
  std::string_view imageSHA256 = runtime.ImageID;
  // Removes the 7 characters of the prefix: "sha256:ab12" gives "ab12", and an ID without it is
  // used whole. "imageId" keeps the full form. The view points into `runtime`, so nothing is
  // copied.
  if (imageSHA256.starts_with("sha256:")) imageSHA256.remove_prefix(7);
  w.beginObject();
  w.key("image").string(runtime.Image);
  w.key("imageId").string(runtime.ImageID);
  w.key("name").string(runtime.Name);
  w.key("runtimeImageSha256").string(imageSHA256);
  w.key("sha256").string(runtime.SHA256);
  w.key("size").integer(runtime.Size);
  w.key("source").string("archive");
  w.key("sources").stringMap(runtime.Sources);
  w.key("url").string(runtime.URL);
  w.endObject();
}

}  // namespace

// Each helper writes exactly one value and relies on its key having been written just before the
// call, so the two have to stay together. A new member goes in at its sorted place: "modelVersion"
// comes before "modes" because "l" sorts before "s".
Result<std::string> descriptorText(const profile& prof, const distribution& dist,
                                   const ModelManifest& manifest) {
  JsonWriter w(48 * 1024);
  w.beginObject();
  w.key("artifacts");
  // On an error the half-written text is discarded with `w`; take() is reached only by a complete
  // document.
  if (Status s = artifacts(w, dist, manifest); !s.ok()) return s;
  w.key("capabilities");
  capabilities(w);
  w.key("minHostProtocolVersion").string("1.0");
  w.key("model");
  model(w, dist);
  w.key("modelSources");
  // A list that was written whole has one entry per manifest file.
  modelSources(w, prof, dist, manifest.Files.size());
  w.key("modelVersion").string("0.2.2");
  w.key("modes").beginArray().beginObject();
  w.key("id").string("loomcore");
  w.key("maxNumSeqs").integer(package::kConcurrency);
  w.key("title").string("Loomcore");
  w.endObject().endArray();
  w.key("name").string(package::kModelDisplayName);
  w.key("package").string(prof.Package);
  w.key("parameters");
  parameters(w);
  w.key("protocolVersion").string("1.1");
  // The one object that keeps its record's field order, as the catalogue
  // writes the record.
  w.key("runtimeCache");
  // The cache record goes in as the distribution holds it, with its default URL and not one chosen
  // for a hub.
  writeJSON(w, dist.Cache);
  w.key("runtimeImage");
  runtimeImage(w, dist.Runtime);
  w.key("supportedDevices").beginArray().string("Thor").string("T5000").endArray();
  w.endObject();
  return w.take();
}

}  // namespace loomcore
