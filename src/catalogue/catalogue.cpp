// The artifact catalogue: model files, runtime archives and the warm cache
// with their URLs on one hub. Everything is rebuilt from the pinned documents
// on each call (from the manifest's text, or from a manifest parsed once);
// nothing is cached. Pure: safe from any thread.
#include "catalogue/catalogue.h"

#include "core/json_members.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "core/url_escape.h"

namespace loomcore {
namespace {

bool knownHub(std::string_view provider) {
  return provider == "huggingface" || provider == "modelscope";
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A repository file path that names exactly one file below the repository
// root and that the device can store under its flattened name: the path that
// cleanFilePath leaves as it is, minus the ones outside the repository ("..",
// "../x") or naming the model folder itself ("."). That is: segments that are
// neither empty, "." nor "..", and no backslash, CR, LF or NUL. One pass and
// no copy, since every file of the list is checked on every request.
bool acceptablePath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t segment = 0;  // where the current segment starts
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size()) {
      const char c = path[i];
      if (c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
      if (c != '/') continue;
    }
    const std::string_view s = path.substr(segment, i - segment);
    if (s.empty() || s == "." || s == "..") return false;
    segment = i + 1;
  }
  return true;
}

void appendFlattenedName(std::string& out, std::string_view path) {
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/')) {
    out.append(path.data(), at);
    out += "__";
    path.remove_prefix(at + 1);
  }
  out += path;
}

}  // namespace

std::string cleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

std::string flattenedName(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  appendFlattenedName(out, path);
  return out;
}

namespace {

// A hub's model URL around one file's path: the text before the escaped
// path and the text after it. It is the same for every file of one
// repository and revision, so a list makes it once.
struct UrlFrame {
  bool repositoryOK = false;
  bool pathInQuery = false;  // ModelScope: the whole path is one query value
  std::string before;
  std::string after;
};

// `provider` is a known hub.
UrlFrame frameFor(std::string_view provider, std::string_view repository,
                  std::string_view revision) {
  UrlFrame f;
  const std::vector<std::string> repo = split(repository, '/');
  f.repositoryOK = repo.size() == 2 && !repo[0].empty() && !repo[1].empty();
  if (!f.repositoryOK) return f;
  f.before = "https://";
  if (provider == "modelscope") {
    f.pathInQuery = true;
    f.before += settings::kModelScopeHost;
    f.before += "/api/v1/models/" + escapePathSegment(repo[0]) + "/" + escapePathSegment(repo[1]);
    // Query members in name order: FilePath before Revision. Both names are
    // unreserved characters only, so they stand as they are.
    f.before += "/repo?FilePath=";
    f.after = "&Revision=" + escapeQueryComponent(revision);
    return f;
  }
  f.before += settings::kHuggingFaceHost;
  f.before += "/" + escapePathSegment(repo[0]) + "/" + escapePathSegment(repo[1]) + "/resolve/" +
              escapePathSegment(revision) + "/";
  return f;
}

// Writes the URL of `path` into `url` (which it replaces).
Status urlIn(const UrlFrame& f, std::string_view path, std::string& url) {
  if (!f.repositoryOK || !acceptablePath(path)) {
    return Status::Error("invalid model repository or file path");
  }
  url.assign(f.before);
  if (f.pathInQuery) {
    appendQueryComponentEscaped(url, path);
  } else {
    appendPathEscaped(url, path);
  }
  url += f.after;
  return Status::OK();
}

}  // namespace

Result<std::string> modelURL(std::string_view provider, std::string_view repository,
                             std::string_view revision, std::string_view path) {
  if (!knownHub(provider)) return Status::Error("unsupported model source");
  std::string url;
  if (Status s = urlIn(frameFor(provider, repository, revision), path, url); !s.ok()) return s;
  return url;
}

nlohmann::ordered_json toJSON(const artifactFile& f) {
  return nlohmann::ordered_json{
      {"name", f.Name}, {"size", f.Size}, {"sha256", f.SHA256}, {"url", f.URL}};
}

nlohmann::ordered_json toJSON(const runtimeArchive& a) {
  nlohmann::ordered_json j;
  j["name"] = a.Name;
  j["url"] = a.URL;
  if (!a.Sources.empty()) j["sources"] = a.Sources;
  j["size"] = a.Size;
  j["sha256"] = a.SHA256;
  j["image"] = a.Image;
  j["imageId"] = a.ImageID;
  if (a.Base) j["base"] = toJSON(*a.Base);
  return j;
}

void writeJSON(JsonWriter& w, const runtimeCache& c) {
  w.beginObject();
  w.key("name").string(c.Name);
  w.key("url").string(c.URL);
  if (!c.Sources.empty()) w.key("sources").stringMap(c.Sources);
  w.key("size").integer(c.Size);
  w.key("sha256").string(c.SHA256);
  w.key("fingerprint").string(c.Fingerprint);
  w.key("runtimeImageSha256").string(c.RuntimeImageSHA256);
  w.key("layoutVersion").integer(c.LayoutVersion);
  w.endObject();
}

Result<ModelManifest> parseModelManifest(std::string_view document) {
  using nlohmann::json;
  json doc;
  try {
    doc = json::parse(document.begin(), document.end());
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
  ModelManifest m;
  JsonMembers members(doc, JsonWording::kDocument);
  members.text("repository", &m.Repository).text("revision", &m.Revision);
  if (!members.ok()) return members.status();
  if (const json* files = members.find("files")) {
    if (!files->is_array()) return members.wrongType("files", *files, "array").status();
    m.Files.reserve(files->size());
    for (const json& entry : *files) {
      ManifestFile f;
      Status s = JsonMembers(entry, JsonWording::kDocument)
                     .text("path", &f.Path)
                     .integer("size", &f.Size)
                     .text("sha256", &f.SHA256)
                     .status();
      if (!s.ok()) return s;
      m.Files.push_back(std::move(f));
    }
  }
  return m;
}

Result<std::vector<artifactFile>> modelArtifacts(const distribution& dist,
                                                 std::string_view manifestDocument,
                                                 std::string_view provider) {
  if (dist.Sources.find(std::string(provider)) == dist.Sources.end()) {
    return Status::Error("unsupported model provider");
  }
  Result<ModelManifest> manifest = parseModelManifest(manifestDocument);
  if (!manifest.ok()) return manifest.status();
  return modelArtifacts(dist, *manifest, provider);
}

Status forEachModelArtifact(const distribution& dist, const ModelManifest& manifest,
                            std::string_view provider,
                            const std::function<void(const ArtifactFileView&)>& each) {
  auto source = dist.Sources.find(std::string(provider));
  if (source == dist.Sources.end()) return Status::Error("unsupported model provider");

  // Every file's URL is modelURL's; the part around the path is made once,
  // and the name and URL are written into two buffers the files share.
  const bool known = knownHub(provider);
  const UrlFrame frame =
      known ? frameFor(provider, source->second.Repository, source->second.Revision) : UrlFrame{};
  std::string url;
  std::string name;
  for (const ManifestFile& f : manifest.Files) {
    if (!known) return Status::Error("unsupported model source");
    if (Status s = urlIn(frame, f.Path, url); !s.ok()) return s;
    // The device keeps the files in one folder; a "__" already in a path
    // could not be told apart from a folder boundary there.
    if (f.Path.find("__") != std::string::npos) {
      return Status::Error("model path conflicts with flattened artifact layout");
    }
    name.clear();
    appendFlattenedName(name, f.Path);
    each(ArtifactFileView{name, f.Size, f.SHA256, url});
  }
  return Status::OK();
}

Result<std::vector<artifactFile>> modelArtifacts(const distribution& dist,
                                                 const ModelManifest& manifest,
                                                 std::string_view provider) {
  std::vector<artifactFile> files;
  files.reserve(manifest.Files.size());
  Status s = forEachModelArtifact(dist, manifest, provider, [&files](const ArtifactFileView& f) {
    files.push_back(
        artifactFile{std::string(f.Name), f.Size, std::string(f.SHA256), std::string(f.URL)});
  });
  if (!s.ok()) return s;
  return files;
}

Result<RuntimeArtifactSet> runtimeArtifacts(const distribution& dist, std::string_view provider) {
  if (!knownHub(provider)) return Status::Error("unsupported artifact provider");
  const std::string hub(provider);
  auto hubURL = [&hub](const std::map<std::string, std::string>& sources) {
    auto it = sources.find(hub);
    return it == sources.end() ? std::string() : it->second;
  };

  RuntimeArtifactSet set{dist.Runtime.clone(), dist.Cache};
  // A record without per-hub sources keeps its default URL for every hub.
  if (!set.Runtime.Sources.empty()) set.Runtime.URL = hubURL(set.Runtime.Sources);
  if (!set.Cache.Sources.empty()) set.Cache.URL = hubURL(set.Cache.Sources);
  if (set.Runtime.URL.empty() || set.Cache.URL.empty()) {
    return Status::Error("missing runtime archive or cache source");
  }
  if (set.Runtime.Base) {
    // The base is only ever fetched from the hub that was chosen.
    set.Runtime.Base->URL = hubURL(set.Runtime.Base->Sources);
    if (set.Runtime.Base->URL.empty()) return Status::Error("missing base runtime archive source");
  }
  return set;
}

}  // namespace loomcore
