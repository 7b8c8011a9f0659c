// Route matching, path cleaning and the cross-origin rules. A Router is
// read-only after construction, and the cross-origin functions keep no
// state, so all of them may serve many requests on many threads at once.
#include "core/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace loomcore {
namespace {

bool isPrefixPattern(const std::string& pattern) {
  return !pattern.empty() && pattern.back() == '/';
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return lowerASCII(a) == lowerASCII(b);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The host of a Host header without its port ("[v6]:port", "name:port").
std::string_view dropPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// An app served at app.D accepts the store page at https://ai.D (any port).
bool originAccepted(std::string_view origin, std::string_view requestHost) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || !equalFoldASCII(parsed->scheme(), "https")) return false;
  std::string host = lowerASCII(dropPort(requestHost));
  std::size_t dot = host.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  return equalFoldASCII(parsed->host_address(), "ai." + host.substr(dot + 1));
}

// The query is kept exactly as sent; the path is escaped again where a
// character may not stand in a URL path (so "\\" and spaces are escaped).
std::string redirectTarget(const std::string& cleaned, const std::string& rawQuery) {
  static constexpr auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
  std::string target = boost::urls::encode(cleaned, kPathChars);
  if (!rawQuery.empty()) target += "?" + rawQuery;
  return target;
}

// Whether cleanPath would leave `path` as it is, without building the
// clean form: it starts with "/" and has no empty, "." or ".." segment
// (a trailing "/" is kept by cleaning, so it is clean).
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && slash < path.size()) return false;  // "//"
    pos = slash + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

void writeNotFound(Reply& reply) {
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  reply.headers.set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(404);
  reply.write("404 page not found\n");
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

const Route* Router::find(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!isPrefixPattern(r.pattern)) {
      if (path == r.pattern) return &r;  // an exact pattern beats any prefix
      continue;
    }
    if (path.starts_with(r.pattern) &&
        (best == nullptr || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

std::string Router::match(const std::string& path) const {
  const Route* r = find(path);
  return r ? r->pattern : std::string();
}

void Router::route(const Request& req, Reply& reply) const {
  if (!isClean(req.path)) {
    reply.headers.set("Location", redirectTarget(cleanPath(req.path), req.rawQuery));
    reply.writeHeader(301);
    return;
  }
  if (const Route* r = find(req.path)) {
    r->handler(req, reply);
    return;
  }
  writeNotFound(reply);
}

bool Router::neverBlocks(const Request& req) const {
  if (!isClean(req.path)) return true;
  const Route* r = find(req.path);
  return r == nullptr || r->neverBlocks;
}

Lane Router::lane(const Request& req) const {
  if (!isClean(req.path)) return Lane::kInline;
  const Route* r = find(req.path);
  if (r == nullptr || r->neverBlocks) return Lane::kInline;
  return r->lane ? r->lane(req) : Lane::kHost;
}

bool applyModelAPICORS(const Request& req, Reply& reply) {
  reply.headers.set("Cache-Control", "no-store");
  const std::string* originHeader = req.headers.find("Origin");
  std::string_view origin = originHeader ? trimSpace(*originHeader) : std::string_view();
  if (!origin.empty() && originAccepted(origin, req.headers.get("Host"))) {
    reply.headers.set("Access-Control-Allow-Origin", std::string(origin));
    reply.headers.set("Access-Control-Allow-Credentials", "true");
    reply.headers.set("Vary", "Origin");
  }
  reply.headers.set("Access-Control-Allow-Headers", "Content-Type, X-TW-User-ID, Accept-Language");
  reply.headers.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
  if (req.method != "OPTIONS") return false;
  // A preflight needs no route: it is answered here whatever its path, and
  // whatever reply was already under way.
  reply.status = 204;
  reply.statusWritten = true;
  reply.headers.erase("Content-Type");
  reply.body.clear();
  return true;
}

Handler modelAPICORS(Handler next) {
  return [next = std::move(next)](const Request& req, Reply& reply) {
    if (applyModelAPICORS(req, reply)) return;
    next(req, reply);
  };
}

std::function<bool(const Request&)> modelAPIAnswersInline(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](const Request& req) {
    return req.method == "OPTIONS" || router->neverBlocks(req);
  };
}

std::function<Lane(const Request&)> modelAPILane(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](const Request& req) {
    return req.method == "OPTIONS" ? Lane::kInline : router->lane(req);
  };
}

void modelAPIRefusal(const Request& read, Reply& refusal) { applyModelAPICORS(read, refusal); }

}  // namespace loomcore
