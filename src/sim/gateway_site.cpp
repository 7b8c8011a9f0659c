// The static site's path rules and types. Boost.URL decodes the target, so
// encoded dots and slashes are judged after decoding.
#include "sim/gateway_site.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace loomcore::sim {

std::optional<std::string> siteFile(const std::string& root, std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  std::string file = root;
  bool folder = true;  // the path so far names a folder: "/" or ending in "/"
  for (const std::string& segment : parsed->segments()) {
    if (segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    folder = segment.empty();
    if (!folder) file += "/" + segment;
  }
  if (folder) file += "/index.html";
  return file;
}

std::string siteContentType(std::string_view file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".webp", "image/webp"},
      {".map", "application/json; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (file.size() > ext.size() && file.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace loomcore::sim
