// The streamed upload check; see upload_check.h. One instance per upload,
// used by one thread at a time.
#include "sim/upload_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "core/hex.h"

namespace loomcore::sim {
namespace {

constexpr std::size_t kTextFieldLimit = 64 * 1024;

bool lowerHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// memcmp against a zero block: far quicker than a byte loop in debug builds.
bool isAllZero(std::string_view bytes) {
  static const char kZero[4096] = {};
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), sizeof kZero);
    if (std::memcmp(bytes.data(), kZero, n) != 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool safeFileName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

struct UploadCheck::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

UploadCheck::UploadCheck() : digest_(std::make_unique<Digest>()) {
  if (digest_->ctx == nullptr || EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr) != 1) {
    digestError_ = Status::Error("sha256 unavailable");
  }
  sink_.begin = [this](const PartHeader& h) { return begin(h); };
  sink_.data = [this](std::string_view b) { return data(b); };
  sink_.end = [this]() { return end(); };
}

UploadCheck::~UploadCheck() = default;

Status UploadCheck::begin(const PartHeader& h) {
  if (h.name == "file") {
    if (++fileParts_ > 1) return Status::Error("more than one file part");
    fileName_ = h.fileName.value_or("");
    inFile_ = true;
    return Status::OK();
  }
  fields_.emplace_back(h.name, std::string());
  textTarget_ = &fields_.back().second;
  return Status::OK();
}

Status UploadCheck::data(std::string_view bytes) {
  if (!inFile_) {
    if (textTarget_->size() + bytes.size() > kTextFieldLimit) {
      return Status::Error("form field too large");
    }
    textTarget_->append(bytes);
    return Status::OK();
  }
  bytes_ += bytes.size();
  if (allZero_) allZero_ = isAllZero(bytes);
  if (digestError_.ok() && EVP_DigestUpdate(digest_->ctx, bytes.data(), bytes.size()) != 1) {
    digestError_ = Status::Error("sha256 update failed");
  }
  return Status::OK();
}

Status UploadCheck::end() {
  inFile_ = false;
  textTarget_ = nullptr;
  return Status::OK();
}

const std::string* UploadCheck::field(const std::string& name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<StoredFile> UploadCheck::finish(const SyntheticLookup& isSynthetic) {
  StoredFile f;
  const std::string* role = field("role");
  const std::string* ns = field("namespace");
  const std::string* name = field("name");
  const std::string* size = field("size");
  const std::string* sha = field("sha256");
  if (role == nullptr || ns == nullptr || name == nullptr || size == nullptr || sha == nullptr) {
    return Status::Error("upload lacks one of the fields role, namespace, name, size, sha256");
  }
  if (*role != "target") return Status::Error("unsupported upload role: " + *role);
  if (ns->empty() || ns->find('/') != std::string::npos || *ns == "..") {
    return Status::Error("invalid namespace");
  }
  if (!safeFileName(*name)) return Status::Error("invalid file name");
  auto [ptr, ec] = std::from_chars(size->data(), size->data() + size->size(), f.size);
  if (ec != std::errc() || ptr != size->data() + size->size() || size->empty()) {
    return Status::Error("size must be a decimal byte count");
  }
  if (!lowerHex64(*sha)) return Status::Error("sha256 must be 64 lower-case hexadecimal digits");
  if (fileParts_ != 1) return Status::Error("upload lacks the file part");
  if (fileName_ != *name) {
    return Status::Error("file part name \"" + fileName_ + "\" differs from name \"" + *name +
                         "\"");
  }
  if (bytes_ != f.size) {
    return Status::Error("size mismatch for " + *name + ": declared " + *size +
                         " bytes, received " + std::to_string(bytes_));
  }
  if (!digestError_.ok()) return digestError_;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(digest_->ctx, md, &mdLen) != 1)
    return Status::Error("sha256 final failed");
  const std::string actual = hexLower(std::span<const unsigned char>(md, mdLen));
  // The download jobs of this simulator cannot produce content matching the
  // real digests they are given, so they write zero-filled (sparse) files
  // and remember the digest they were asked for. An upload of exactly such
  // a file - same digest and size, every byte zero - is accepted as verified:
  // this is where verification is simulated. Any other content must match
  // its declared digest for real.
  bool simulated = allZero_ && isSynthetic && isSynthetic(*sha, f.size);
  if (actual != *sha && !simulated) {
    return Status::Error("sha256 mismatch for " + *name + ": declared " + *sha + ", received " +
                         actual);
  }
  f.nameSpace = *ns;
  f.role = *role;
  f.name = *name;
  f.sha256 = *sha;
  return f;
}

}  // namespace loomcore::sim
