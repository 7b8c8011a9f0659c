// The parts of a streamed multipart/form-data upload: text fields, then one
// file that is read from disk while it is sent.
//
// Plain values; a MultipartFile's onRead is called on the thread that runs
// the upload, so it needs no locking of its own unless it shares state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace loomcore {

struct MultipartField {
  std::string name;
  std::string value;
};

struct MultipartFile {
  std::string fieldName;
  std::string fileName;
  std::string contentType = "application/octet-stream";
  std::string path;  // read from disk while it is sent
  // Called on the calling thread after each read from the file with the
  // bytes read so far and whether the file has ended; may be empty. When the
  // transport has to send the body again (a reused connection that turned
  // out closed) the count starts again from 0. An exception thrown from it
  // ends the upload with an error.
  std::function<void(std::int64_t readSoFar, bool atEnd)> onRead;
};

}  // namespace loomcore
