// valid, validRuntimeArchive, validArchiveSources: the checks of the pinned
// distribution manifest, in their fixed order, each giving one error text.
// URLs are parsed with Boost.URL. Pure: safe from any thread.
#include "catalogue/validate.h"

#include <cstdio>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/settings.h"

namespace loomcore {
namespace {

// The prefix is 7 characters, so with the 64 digits of a SHA-256 an image id has the 71 characters
// that validRuntimeArchive demands. `valid` cuts the same prefix off before it compares the digest
// with the cache's.
constexpr std::string_view kImageIDPrefix = "sha256:";

// Text of a missing map member is the empty text.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A bare file name equals its own last path element.
bool bareFileName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The callers' segment counts and fixed positions rely on this.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Without this, "/api/v1" would split into "", "api", "v1" and shift the positions that
// validHubSource checks. Just one slash goes, so a doubled one still shows up as an empty segment.
std::string trimOneLeadingSlash(std::string path) {
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Status invalidByte(unsigned char c) {
  char buf[64];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", c);
  }
  return Status::Error(buf);
}

// `hub` must be "huggingface" or "modelscope"; another name would be judged by the ModelScope
// rules. A missing source arrives as empty text, which has no scheme, so it fails to parse and
// gives the "invalid" text.
Status validHubSource(std::string_view name, const std::string& hub, const std::string& raw) {
  const Status invalid = Status::Error("invalid " + hub + " archive source");
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return invalid;
  // The view points into `raw`, which has to stay unchanged while `u` is in use.
  const boost::urls::url_view u = *parsed;
  // The fragment is tested for content, not presence, so a URL that ends in a lone "#" passes.
  if (!equalsIgnoreCase(u.scheme(), "https") || u.has_userinfo() || !u.encoded_fragment().empty()) {
    return invalid;
  }
  // path() undoes the percent escapes before the split, so "%20" compares as a space with the
  // plain file name, and an escaped slash would count as a separator.
  const std::vector<std::string> segments = splitSlash(trimOneLeadingSlash(u.path()));

  if (hub == "huggingface") {
    const Status unpinned = Status::Error("Hugging Face archive must pin a commit and filename");
    if (u.encoded_host_and_port() != settings::kHuggingFaceHost) return unpinned;
    // The shape is owner/repository/resolve/commit/file, five segments. The size test must stay
    // first, because it guards the indexing after it. A branch such as "main" fails on the length
    // of 40.
    if (segments.size() != 5 || segments[2] != "resolve" || segments[3].size() != 40 ||
        segments[4] != name) {
      return unpinned;
    }
    // Forty characters are an even number, so just a non-hex byte can fail here; its text is
    // replaced by one that names the commit.
    if (!decodeHex(segments[3]).ok()) return Status::Error("invalid Hugging Face archive commit");
    return Status::OK();
  }

  const Status unpinned = Status::Error("ModelScope archive must pin a revision and filename");
  if (u.encoded_host_and_port() != settings::kModelScopeHost) return unpinned;
  // The shape is api/v1/models/owner/name/repo, six segments. An empty owner keeps the count at
  // six, so it needs its own test.
  if (segments.size() != 6 || segments[0] != "api" || segments[1] != "v1" ||
      segments[2] != "models" || segments[3].empty() || segments[4].empty() ||
      segments[5] != "repo") {
    return unpinned;
  }
  // Query members decode as form values ("+" is a space); the first value of
  // a member counts, and a missing member is the empty text.
  const auto params = u.params(boost::urls::encoding_opts(true, false, false));
  auto first = [&](std::string_view key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : std::string((*it).value);
  };
  const std::string filePath = first("FilePath");
  const std::string revision = first("Revision");
  // These two branch names can move to other content. The comparison is exact, so "Main" is
  // accepted.
  if (filePath != name || revision.empty() || revision == "main" || revision == "master") {
    return unpinned;
  }
  return Status::OK();
}

}  // namespace

// This only checks the text and hands back no bytes. An empty text passes, so callers that need a
// digest test its length first.
Status decodeHex(std::string_view text) {
  const std::size_t pairs = text.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto hi = static_cast<unsigned char>(text[2 * i]);
    const auto lo = static_cast<unsigned char>(text[2 * i + 1]);
    if (!isHexDigit(hi)) return invalidByte(hi);
    if (!isHexDigit(lo)) return invalidByte(lo);
  }
  // The odd length is reported last: "abc" passes the pair "ab", then "c" is a digit, so the
  // length is the error, while "abg" names the "g".
  if (text.size() % 2 == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (!isHexDigit(last)) return invalidByte(last);
    return Status::Error("encoding/hex: odd length hex string");
  }
  return Status::OK();
}

Status validArchiveSources(std::string_view name, std::string_view defaultURL,
                           const std::map<std::string, std::string>& sources) {
  // The test for an empty default is needed because a missing "modelscope" entry also reads as
  // empty, and the two would then count as equal.
  if (defaultURL.empty() || defaultURL != lookup(sources, "modelscope")) {
    return Status::Error("archive default must use the pinned ModelScope source");
  }
  for (const std::string hub : {"huggingface", "modelscope"}) {
    if (Status s = validHubSource(name, hub, lookup(sources, hub)); !s.ok()) return s;
  }
  return Status::OK();
}

Status validRuntimeArchive(const runtimeArchive& a) {
  // `Base` is not looked at here; `valid` checks it with a second call. The digest's length is
  // tested now but its digits last, so a bad source is reported before a bad digit.
  if (!bareFileName(a.Name) || a.Size <= 0 || a.SHA256.size() != 64 || a.Image.empty() ||
      a.ImageID.size() != 71 || !a.ImageID.starts_with(kImageIDPrefix)) {
    return Status::Error("invalid pinned runtime archive");
  }
  if (Status s = validArchiveSources(a.Name, a.URL, a.Sources); !s.ok()) {
    return Status::Wrap("runtime archive", s);
  }
  return decodeHex(a.SHA256);
}

Status valid(const distribution& d) {
  auto pathOK = [](const std::string& p) {
    // ".." is refused anywhere in the text, so a folder named "a..b" fails too. The empty test
    // must come before front().
    return !p.empty() && p.front() != '/' && p.find("..") == std::string::npos;
  };
  if (!pathOK(d.Namespace) || !pathOK(d.StoragePath)) {
    return Status::Error("invalid artifact namespace or storage path");
  }
  for (const std::string hub : {"huggingface", "modelscope"}) {
    auto it = d.Sources.find(hub);
    if (it == d.Sources.end() || it->second.Repository.empty() || it->second.Revision.empty()) {
      return Status::Error("missing " + hub + " source");
    }
  }
  if (Status s = validRuntimeArchive(d.Runtime); !s.ok()) return s;
  if (const auto& base = d.Runtime.Base) {
    // A base may not have a base itself, so the chain ends after one step, and it must differ from
    // the runtime in both name and image id.
    if (base->Base || base->Name == d.Runtime.Name || base->ImageID == d.Runtime.ImageID) {
      return Status::Error("invalid incremental runtime base");
    }
    if (Status s = validRuntimeArchive(*base); !s.ok()) return Status::Wrap("runtime base", s);
  }

  const runtimeCache& c = d.Cache;
  std::string_view runtimeImage = d.Runtime.ImageID;
  // validRuntimeArchive has already made sure of the prefix, so 64 characters remain. The cache
  // must name this same image, or it is refused.
  if (runtimeImage.starts_with(kImageIDPrefix)) runtimeImage.remove_prefix(kImageIDPrefix.size());
  if (!bareFileName(c.Name) || c.Size <= 0 || c.SHA256.size() != 64 || c.Fingerprint.size() != 64 ||
      c.RuntimeImageSHA256 != runtimeImage || c.LayoutVersion != 1) {
    return Status::Error("invalid pinned warm cache");
  }
  if (Status s = validArchiveSources(c.Name, c.URL, c.Sources); !s.ok()) {
    return Status::Wrap("warm cache", s);
  }
  // Both lengths are known to be 64 by now, so these calls can fail only on a byte that is not a
  // hex digit.
  if (Status s = decodeHex(c.SHA256); !s.ok()) return s;
  return decodeHex(c.Fingerprint);
}

}  // namespace loomcore
