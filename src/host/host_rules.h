// How the service reads the model-host service's answers: which statuses
// succeed, the error text of an answer that did not, the decoding of a
// success body and the rule that makes a DELETE of something already gone a
// success; and the one text form of a JSON request body. HostClient applies these to what the
// transport received; fakes of the host apply them to scripted answers, so that both fail alike.
//
// Each rule looks at no more of a body than the limit named here, whatever
// it is given, so a caller may hand in a longer body unchanged. Pure
// functions over their arguments: safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/status.h"

namespace loomcore {

// A success answer is decoded from at most this many bytes.
inline constexpr std::size_t kHostDecodeLimit = 1048576;
// Bytes of an error answer quoted in the error text.
inline constexpr std::size_t kHostErrorBodyLimit = 32768;
// A read of the host (a device list, a status, a poll) ends when not one
// byte has arrived for this long. A working host answers a read within
// seconds, even when busy with a 130 GB job; two minutes of silence is a
// host that hangs, and without this a read would wait the whole exchange
// limit of two hours, holding its worker and the page behind it. Requests
// that change the host's state keep the exchange limit: a deploy answers
// once the service is up.
inline constexpr std::chrono::seconds kHostReadStallLimit{120};
// Bytes of a DELETE's error answer searched for the not-found phrases (and
// so quoted when it fails).
inline constexpr std::size_t kHostDeleteBodyLimit = 4096;

bool isSuccessStatus(int status);

// "502 Bad Gateway": the code and the reason phrase the host sent, or the
// standard phrase when it sent none, or the bare code when there is none.
std::string statusLineText(int status, std::string_view reason);

// "Host <status line>: <first 32 KiB of the body, white space trimmed>",
// keeping `status` (Status::HttpError: a 404 is of the not-found kind).
// White space is ASCII's and the Unicode space characters'.
Status hostError(int status, std::string_view reason, std::string_view body);

// The first JSON value in the first 1 MiB of `body`; what follows the value
// is not looked at. Otherwise "decode host answer: <the decoder's text>".
Result<nlohmann::json> decodeHostAnswer(std::string body);

// The answer of a GET or POST: on 2xx the decoded body (or null when
// !decode), otherwise hostError.
Result<nlohmann::json> jsonAnswer(int status, std::string_view reason, std::string body,
                                  bool decode);

// The answer of a DELETE: OK on 2xx and 404, and on 400 and 502 when the
// first 4 KiB of the body say "service directory not found" in any case
// (or with the host's own misspelling "direcory"); otherwise hostError of
// those 4 KiB.
Status deleteAnswer(int status, std::string_view reason, std::string_view body);

// The text of a JSON request body as it is sent: compact, members in the
// order they were added, invalid UTF-8 in a text replaced by U+FFFD rather
// than failing the call. Otherwise "encode host request: <the encoder's text>".
Result<std::string> encodeHostRequest(const nlohmann::ordered_json& body);

// The user id travels as a header value, so CR, LF and NUL are refused.
Status checkUserID(std::string_view userID);

// A job id of the host's goes into the job's poll and cancel paths as one
// segment. "." and ".." stay as they are when escaped, and in a path they
// address another resource (the server resolves them), so they are refused:
// "host answer: invalid job id \"..\"". Any other id, the empty one
// included, passes.
Status checkJobID(std::string_view jobID);

}  // namespace loomcore
