// JsonWriter: compact JSON text with the reply escapes (core/json_reply.h)
// written straight into one string, member by member, for a large document
// built anew on each request, where building an nlohmann tree and dumping it
// costs many times the text itself. The text is the one encodeJSON gives for
// the same values in the same order. Members go out in the order they are
// written; the caller keeps them in the order the document needs. One
// writer belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace loomcore {

// True when every byte of `text` is printable ASCII that JSON text and the
// reply escapes leave as it is: no control character, DEL, non-ASCII byte,
// quote, backslash, "<", ">" or "&".
constexpr bool plainJsonText(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// A member name written in the program's text, checked when the program is
// compiled, so the writer copies it without looking at it: a document has
// hundreds of them per request.
class JsonName {
 public:
  template <std::size_t N>
  consteval JsonName(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
    if (!plainJsonText(text_)) throw "a member name must be plain printable ASCII";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  // The name of the next member of the open object.
  JsonWriter& key(JsonName name);

  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  // An object of strings, members in byte order of the keys.
  JsonWriter& stringMap(const std::map<std::string, std::string>& members);
  // A value that is already encoded JSON text (encodeJSON's output).
  JsonWriter& encoded(std::string_view text);

  // The text written so far; the writer is left empty.
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  // A comma before every value or key that follows another in its container.
  void separate() {
    if (needComma_) out_ += ',';
  }
  // The colon that ends a member's name.
  void endKey() {
    out_ += ':';
    needComma_ = false;
  }

  std::string out_;
  bool needComma_ = false;
};

}  // namespace loomcore
