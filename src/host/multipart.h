// The parts of a streamed multipart/form-data upload: text fields, then one
// file that is read while it is sent.
//
// Plain values; a MultipartFile's source is read and its onRead called on
// the thread that runs the upload, so neither needs locking of its own
// unless it shares state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/effects.h"

namespace loomcore {

struct MultipartField {
  std::string name;
  std::string value;
};

struct MultipartFile {
  std::string fieldName;
  std::string fileName;
  std::string contentType = "application/octet-stream";
  // The open file, read while it is sent (from its first byte; rewound when
  // the body is sent again). Not owned: it must outlive the upload.
  ReadableFile* source = nullptr;
  // Called on the calling thread after each read from the file with the
  // bytes read so far and whether the file has ended; may be empty. When the
  // transport has to send the body again (a reused connection that turned
  // out closed) the count starts again from 0. An exception thrown from it
  // ends the upload with an error.
  std::function<void(std::int64_t readSoFar, bool atEnd)> onRead;
};

}  // namespace loomcore
