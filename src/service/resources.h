// The small read-only resources of the HTTP front: health, the three pinned
// documents and the landing page (with the plain 404 for every other path
// that falls through to it).
//
// Each function builds a Handler from the data it serves, so the handlers are
// tested with plain Request/Reply values and the start-up code passes in the
// built-in documents. The handlers keep only immutable copies of their data:
// safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "core/router.h"

namespace loomcore {

// `/api/v1/health`, any method: 200 {"package": <package>,
// "protocolVersion": "1.1", "status": "ok"}.
Handler healthHandler(std::string package);

// `/api/v1/profile`, `/api/v1/model-manifest`, `/api/v1/distribution`, any
// method: 200 and `doc` written as JSON text (compacted, content unchanged,
// with the reply escapes). The text is compacted once, here; `doc` need not
// outlive the call. A document that is not JSON answers 200 with an empty
// body and logs "write response: ...", as a failed JSON write does.
Handler pinnedDocumentHandler(std::string_view doc);

// `handleIndex`: the landing page (200, text/html) at exactly "/", whatever
// the method; the plain-text 404 for every other path. The page is copied.
Handler indexHandler(std::string_view landingPage);

}  // namespace loomcore
