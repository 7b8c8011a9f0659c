// UploadCheck: the device side's check of one streamed model-file upload.
//
// It takes the parts of the multipart body as they arrive (text fields
// "role", "namespace", "name", "size", "sha256" and one file part "file"),
// counts the file's bytes and computes their SHA-256 while they stream, and
// at the end compares both with the declared size and digest. Nothing of the
// file is kept. One instance checks one upload on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "sim/multipart_stream.h"
#include "sim/vocabulary.h"

namespace loomcore::sim {

class UploadCheck {
 public:
  UploadCheck();
  ~UploadCheck();
  UploadCheck(const UploadCheck&) = delete;
  UploadCheck& operator=(const UploadCheck&) = delete;

  // The sink to hand to MultipartStream::feed.
  const PartSink& sink() const { return sink_; }

  // Tells whether `sha256` over `size` bytes is the digest the simulator
  // recorded for a synthetic file it wrote itself.
  using SyntheticLookup = std::function<bool(const std::string& sha256, std::uint64_t size)>;

  // The verdict once the whole body has been parsed: the stored file, or the
  // reason the upload is refused.
  Result<StoredFile> finish(const SyntheticLookup& isSynthetic);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  const std::string& fileName() const { return fileName_; }
  std::uint64_t fileBytes() const { return bytes_; }

 private:
  Status begin(const PartHeader& h);
  Status data(std::string_view bytes);
  Status end();
  const std::string* field(const std::string& name) const;

  struct Digest;
  std::unique_ptr<Digest> digest_;
  PartSink sink_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string fileName_;
  std::uint64_t bytes_ = 0;
  bool allZero_ = true;
  int fileParts_ = 0;
  bool inFile_ = false;
  std::string* textTarget_ = nullptr;  // the text field being read
  Status digestError_;
};

}  // namespace loomcore::sim
