// publicError. The three patterns are compiled once, on first use, and then
// only read; RE2 objects are safe to share between threads for matching.
#include "core/redact.h"

#include <re2/re2.h>

#include "core/package.h"
#include "core/settings.h"
#include "core/texts.h"

namespace loomcore {
namespace {

// Byte-wise (Latin-1) matching: error texts may carry any bytes, and every
// literal here is ASCII, so a multi-byte character simply counts as bytes
// that are not one of the stop characters.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& imagePattern() {
  static const RE2 re = [] {
    std::string hosts;
    for (std::string_view h : settings::kImageRegistryHosts) {
      if (!hosts.empty()) hosts += '|';
      hosts += RE2::QuoteMeta(re2::StringPiece(h.data(), h.size()));
    }
    return RE2("(?:" + hosts + ")/[^ \\t\\n\\f\\r\"']+", byteOptions());
  }();
  return re;
}

const RE2& servicePattern() {
  static const RE2 re(
      RE2::QuoteMeta(re2::StringPiece(package::kServiceID.data(), package::kServiceID.size())) +
          "(?:-[A-Za-z0-9_.-]+)?",
      byteOptions());
  return re;
}

// The alternatives in the order in which they win at one position.
struct PathName {
  std::string_view path;
  std::string_view shown;
};
constexpr PathName kPaths[] = {
    {"/tdwapp/run/mnt/home", kDrivePathText},
    {"/var/lib/tdw-ai-agent", kDeviceCachePathText},
    {"/tdwapp/var", kAppDataPathText},
};

const RE2& pathPattern() {
  static const RE2 re = [] {
    std::string p;
    for (const auto& alt : kPaths) {
      if (!p.empty()) p += '|';
      p += '(' + RE2::QuoteMeta(re2::StringPiece(alt.path.data(), alt.path.size())) + ')';
    }
    return RE2(p, byteOptions());
  }();
  return re;
}

// One pass from left to right; RE2 alternation is leftmost-first, so at one
// position the earlier alternative wins, and replaced text is never scanned
// again.
std::string replacePaths(const std::string& text) {
  const RE2& re = pathPattern();
  constexpr int kGroups = static_cast<int>(std::size(kPaths)) + 1;
  re2::StringPiece input(text);
  re2::StringPiece groups[kGroups];
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, kGroups)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text, pos, start - pos);
    for (int g = 1; g < kGroups; ++g) {
      if (groups[g].data() != nullptr) {
        out += kPaths[g - 1].shown;
        break;
      }
    }
    pos = start + groups[0].size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string publicErrorText(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, imagePattern(), re2::StringPiece(kImageText.data(), kImageText.size()));
  RE2::GlobalReplace(
      &s, servicePattern(),
      re2::StringPiece(package::kModelDisplayName.data(), package::kModelDisplayName.size()));
  return replacePaths(s);
}

std::string publicError(const Status& err) {
  if (err.ok()) return std::string();
  return publicErrorText(err.message());
}

}  // namespace loomcore
