// parseDistribution and runtimeArchive::clone: the distribution manifest
// document into its records. Parsing checks only JSON types; `valid` checks
// the content. Pure: safe from any thread.
#include "catalogue/distribution.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "core/json_members.h"

namespace loomcore {
namespace {

using nlohmann::json;

// Reads into a local record and moves it to `out` only at the end, so a failed read leaves `out`
// as it was. The function calls itself for "base", so a base is read by the same rules and may
// have a base of its own.
Status readArchive(const json& value, runtimeArchive* out) {
  runtimeArchive a;
  JsonMembers m(value, JsonWording::kDocument);
  m.text("name", &a.Name)
      .text("url", &a.URL)
      .textMap("sources", &a.Sources)
      .integer("size", &a.Size)
      .text("sha256", &a.SHA256)
      .text("image", &a.Image)
      .text("imageId", &a.ImageID);
  if (!m.ok()) return m.status();
  // A "base" that is absent or null gives no pointer here, and Base stays empty.
  if (const json* base = m.find("base")) {
    auto b = std::make_shared<runtimeArchive>();
    if (Status s = readArchive(*base, b.get()); !s.ok()) return s;
    a.Base = std::move(b);
  }
  *out = std::move(a);
  return Status::OK();
}

// Fills the caller's record directly, so after an error it may be partly filled; parseDistribution
// then returns the error and drops the whole distribution.
Status readCache(const json& value, runtimeCache* c) {
  return JsonMembers(value, JsonWording::kDocument)
      .text("name", &c->Name)
      .text("url", &c->URL)
      .textMap("sources", &c->Sources)
      .integer("size", &c->Size)
      .text("sha256", &c->SHA256)
      .text("fingerprint", &c->Fingerprint)
      .text("runtimeImageSha256", &c->RuntimeImageSHA256)
      .integer("layoutVersion", &c->LayoutVersion)
      .status();
}

}  // namespace

runtimeArchive runtimeArchive::clone() const {
  // The member-wise copy still shares Base with the original. The next line replaces it with a
  // clone of its own, and the recursion ends at an archive without a base.
  runtimeArchive copy = *this;
  if (Base) copy.Base = std::make_shared<runtimeArchive>(Base->clone());
  return copy;
}

Result<distribution> parseDistribution(std::string_view document) {
  json doc;
  try {
    doc = json::parse(document.begin(), document.end());
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
  distribution d;
  JsonMembers m(doc, JsonWording::kDocument);
  m.text("namespace", &d.Namespace).text("storagePath", &d.StoragePath);
  if (!m.ok()) return m.status();
  if (const json* sources = m.find("sources")) {
    // Checked before the loop because items() also accepts an array, with the indexes as keys, and
    // "0" would then be taken for a hub name.
    if (!sources->is_object()) return m.wrongType("sources", *sources, "object").status();
    for (const auto& [hub, value] : sources->items()) {
      modelSource src;
      Status s = JsonMembers(value, JsonWording::kDocument)
                     .text("repository", &src.Repository)
                     .text("revision", &src.Revision)
                     .status();
      if (!s.ok()) return s;
      // Hub names are stored as they come; nothing here limits them to the known two.
      d.Sources[hub] = src;
    }
  }
  if (const json* runtime = m.find("runtime")) {
    if (Status s = readArchive(*runtime, &d.Runtime); !s.ok()) return s;
  }
  if (const json* cache = m.find("cache")) {
    if (Status s = readCache(*cache, &d.Cache); !s.ok()) return s;
  }
  return d;
}

}  // namespace loomcore
