// parseDistribution and runtimeArchive::clone: the distribution manifest
// document into its records. Parsing checks only JSON types; `valid` checks
// the content. Pure: safe from any thread.
#include "catalogue/distribution.h"

#include <memory>

#include "catalogue/json_fields.h"

namespace loomcore {
namespace {

using namespace jsonfields;

runtimeArchive readArchive(const json& obj) {
  requireObject(obj);
  runtimeArchive a;
  readString(obj, "name", a.Name);
  readString(obj, "url", a.URL);
  readStringMap(obj, "sources", a.Sources);
  readInt(obj, "size", a.Size);
  readString(obj, "sha256", a.SHA256);
  readString(obj, "image", a.Image);
  readString(obj, "imageId", a.ImageID);
  if (const json* base = member(obj, "base")) {
    a.Base = std::make_shared<runtimeArchive>(readArchive(*base));
  }
  return a;
}

runtimeCache readCache(const json& obj) {
  requireObject(obj);
  runtimeCache c;
  readString(obj, "name", c.Name);
  readString(obj, "url", c.URL);
  readStringMap(obj, "sources", c.Sources);
  readInt(obj, "size", c.Size);
  readString(obj, "sha256", c.SHA256);
  readString(obj, "fingerprint", c.Fingerprint);
  readString(obj, "runtimeImageSha256", c.RuntimeImageSHA256);
  readInt(obj, "layoutVersion", c.LayoutVersion);
  return c;
}

}  // namespace

runtimeArchive runtimeArchive::clone() const {
  runtimeArchive copy = *this;
  if (Base) copy.Base = std::make_shared<runtimeArchive>(Base->clone());
  return copy;
}

Result<distribution> parseDistribution(std::string_view document) {
  try {
    json doc = parseObject(document);
    distribution d;
    readString(doc, "namespace", d.Namespace);
    readString(doc, "storagePath", d.StoragePath);
    if (const json* sources = member(doc, "sources")) {
      requireObject(*sources);
      for (const auto& [hub, value] : sources->items()) {
        modelSource s;
        if (!value.is_null()) {
          requireObject(value);
          readString(value, "repository", s.Repository);
          readString(value, "revision", s.Revision);
        }
        d.Sources[hub] = s;
      }
    }
    if (const json* runtime = member(doc, "runtime")) d.Runtime = readArchive(*runtime);
    if (const json* cache = member(doc, "cache")) d.Cache = readCache(*cache);
    return d;
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace loomcore
