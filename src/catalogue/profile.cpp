// parseProfile: the build profile document into the `profile` record.
// Members the record does not declare are ignored; a member that is absent or
// null leaves its field at its zero value; a member of the wrong type is an
// error. Pure: safe from any thread.
#include "catalogue/profile.h"

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace loomcore {
namespace {

using nlohmann::json;

void readString(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  out = it->get<std::string>();
}

void readInt(const json& obj, const char* name, std::int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  const json& v = *it;
  if (!v.is_number_integer()) {
    // Booleans and fractions would convert silently; neither is a count.
    const std::string want = v.is_number() ? "integer" : "number";
    throw json::type_error::create(302, "type must be " + want + ", but is " + v.type_name(), &v);
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw json::out_of_range::create(406, "number overflow: " + v.dump(), &v);
  }
  out = v.get<std::int64_t>();
}

}  // namespace

Result<profile> parseProfile(std::string_view document) {
  try {
    json doc = json::parse(document.begin(), document.end());
    profile p;
    if (doc.is_null()) return p;
    if (!doc.is_object()) {
      throw json::type_error::create(302, std::string("type must be object, but is ") + doc.type_name(), &doc);
    }
    readString(doc, "package", p.Package);
    readString(doc, "serviceId", p.ServiceID);
    readString(doc, "targetSerial", p.TargetSerial);
    readString(doc, "targetIP", p.TargetIP);
    readInt(doc, "apiPort", p.APIPort);
    readInt(doc, "context", p.Context);
    readString(doc, "image", p.Image);
    readString(doc, "imageId", p.ImageID);
    readString(doc, "model", p.Model);
    readString(doc, "servedName", p.ServedName);
    readInt(doc, "modelFileCount", p.ModelFileCount);
    readInt(doc, "modelBytes", p.ModelBytes);
    readString(doc, "modelManifestSHA256", p.ModelManifestSHA256);
    return p;
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace loomcore
