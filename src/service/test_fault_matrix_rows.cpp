// The rows of the fault matrix; see test_fault_matrix_rows.h.
#include "service/test_fault_matrix_rows.h"

namespace loomcore::faultmatrix {

using sim::Endpoint;
using sim::Fault;

// Supplies the last part of the name built by rowName, so the strings hold only letters and
// digits, with no spaces. They must also differ from each other: two kinds with the same text
// would give two rows of one place the same name, for example two rows called "Devices_500".
const char* kindName(Kind k) {
  // There is no default case, so a compiler that checks switches over enums can point here when
  // Kind gains an enumerator. kindLabel and faultOf are built the same way and need the new case
  // too.
  switch (k) {
    case Kind::k500:
      return "500";
    case Kind::k404:
      return "404";
    case Kind::kHang:
      return "Hang";
    case Kind::kCutBefore:
      return "CutBefore";
    case Kind::kCutAfter:
      return "CutAfter";
    case Kind::kGarbage:
      return "Garbage";
    case Kind::kWrongImageID:
      return "WrongImageID";
    case Kind::kWrongJobID:
      return "WrongJobID";
  }
  // Reached only when k matches no case above. rowName would then end in a bare underscore, as in
  // "Devices_".
  return "";
}

// Same mapping as kindName but worded as phrases. Several contain spaces, such as "cut before", so
// these strings cannot take the place of kindName inside a row name.
const char* kindLabel(Kind k) {
  switch (k) {
    case Kind::k500:
      return "500";
    case Kind::k404:
      return "404";
    case Kind::kHang:
      return "hang";
    case Kind::kCutBefore:
      return "cut before";
    case Kind::kCutAfter:
      return "cut after";
    // The label states the status as well, because the garbage arrives as a 200: this kind is
    // about a body that cannot be read, not about an error status.
    case Kind::kGarbage:
      return "garbage 200";
    case Kind::kWrongImageID:
      return "wrong image id";
    case Kind::kWrongJobID:
      return "wrong job id";
  }
  return "";
}

// Turns a kind into the fault to inject, with no regard to where it strikes. Which call or image
// it is meant for is added afterwards by the Place's own function, such as second or runtimeFirst,
// so one kind can serve every place.
Fault faultOf(Kind k) {
  switch (k) {
    case Kind::k500:
      // The body is repeated word for word in the expected messages: a 500 on kDevices must read
      // "Host 500 Internal Server Error: " followed by this JSON. Changing the text here means
      // changing each row that quotes "host broke".
      return Fault::Status(500, R"({"error":"host broke"})", 1);
    case Kind::k404:
      // As with the 500, the rows quote this body. Its text "not here" also keeps an injected 404
      // apart from the "job not found" 404 that the kWrongJobID rows expect.
      return Fault::Status(404, R"({"error":"not here"})", 1);
    case Kind::kHang:
      // Most rows for this kind expect a message with "Operation timed out after...", and the
      // kCancelInHang rows use the same fault to have a call still open when the cancel comes.
      return Fault::Hang(1);
    case Kind::kCutBefore:
      // The counterpart of CutAfter: here the host has not acted on the request when the
      // connection ends. Compare the kStopRun rows, where kCutBefore expects "failed" with "Empty
      // reply from server" and kCutAfter expects "succeeded".
      return Fault::Cut(1);
    case Kind::kCutAfter:
      // The host carries out the request and only the answer is lost. Whether that matters depends
      // on the place: stop, deploy and delete rows expect the same end as an answered call, while
      // prepare, upload and image load rows expect "failed".
      return Fault::CutAfter(1);
    case Kind::kGarbage:
      return Fault::Status(200, "<html>oops</html>", 1);
    case Kind::kWrongImageID:
      // Used only with places that ask for the status of an image or load one. Before the load a
      // wrong ID leads to "succeeded"; during or after the load it leads to "failed" with the
      // message about the pinned image.
      return Fault::WrongImageID(1);
    case Kind::kWrongJobID:
      // Used with the calls that start or poll a job. The rows expect the host's own 404 naming
      // job-ffffffffffffffff, so the wrong ID is taken from the answer and sent back to the host,
      // which does not know it.
      return Fault::WrongJobID(1);
  }
  // Falls through to here only for a value that matches no case, and keeps the function defined
  // for it.
  return Fault::Pass();
}

namespace {

// Returns the fault just as faultOf built it. It exists because each Place holds a function from
// Fault to Fault, and places that strike the first call to their endpoint have nothing to add.
Fault first(Fault f) { return f; }
// For an endpoint that one run calls at two points. With kProcessStatus, first gives the preflight
// check and second the check made in the "checking" stage. An extra call to the endpoint before
// the intended one would move the fault to the wrong place.
Fault second(Fault f) { return f.startingAt(2); }
// Limits the fault to the runtime image. The images/status and images/load endpoints serve both
// images, so the endpoint alone does not tell the runtime call from the base call.
Fault runtimeFirst(Fault f) { return f.forImage(kRuntime); }
// Needs both limits. The runtime image's status is asked once before its load and once after, and
// this picks the later one. With second alone the fault would not be tied to the runtime image,
// and the second images/status call of a run may concern the base image.
Fault runtimeSecond(Fault f) { return f.forImage(kRuntime).startingAt(2); }
// The base counterpart of runtimeFirst, shared by the status check before the load and by the load
// itself. Those two differ in their endpoint, so the same function fits both.
Fault baseFirst(Fault f) { return f.forImage(kBase); }
// Picks the base image's status check after its load; baseFirst on the same endpoint picks the one
// before.
Fault baseSecond(Fault f) { return f.forImage(kBase).startingAt(2); }

// The first field becomes the start of the row name, so it must be unique among the places and
// hold no spaces. The rows expect "502" here rather than "failed": a fault in preflight is
// answered directly, before there is a run that could fail.
const Place kDevices{"Devices", "GET devices", "preflight", Endpoint::kDevices, first, false};
// Same endpoint as kStatusRun, told apart by first and second. The outcome differs too: a 500 here
// expects "502" and a message that starts with a Chinese prefix, while the same 500 in kStatusRun
// expects "failed" and the bare host message.
const Place kStatusPre{"ProcessStatusPreflight",
                       "GET process/status",
                       "preflight",
                       Endpoint::kProcessStatus,
                       first,
                       false};
// The second process/status call of a deployment. The kCutBefore row expects "succeeded" for this
// place and for kStatusPre, so one dropped connection on this GET does not end the run. This place
// and kStopRun are the two whose last field is true.
const Place kStatusRun{"ProcessStatusChecking",
                       "GET process/status",
                       "checking",
                       Endpoint::kProcessStatus,
                       second,
                       true};
// Stops what is already running, as a step of a deployment. kStopAction uses the same endpoint and
// the same function; the rows keep the two apart by their act, kDeploy here and kStop there. A
// garbage 200 still expects "succeeded", so the outcome does not hang on a readable body.
const Place kStopRun{
    "ProcessStopChecking", "POST process/stop", "checking", Endpoint::kProcessStop, first, true};
// The first of two artifacts/status calls, made before files are transferred. Both kCutBefore and
// kCutAfter expect "failed" with the same message, since an empty reply looks alike to the caller
// whether or not the host acted.
const Place kArtifactsBefore{"ArtifactsStatusBefore",
                             "POST artifacts/status",
                             "checking",
                             Endpoint::kArtifactsStatus,
                             first,
                             false};
// One of four places on the images/status endpoint, separated by image and by first or second
// call. Before the load, a 404 or a wrong image ID expects "succeeded": the image counts as not
// present and the run goes on to load it. A 500 or an unreadable body still expects "failed".
const Place kRuntimeBefore{"ImagesStatusRuntimeBefore",
                           "POST images/status (runtime)",
                           "checking",
                           Endpoint::kImagesStatus,
                           runtimeFirst,
                           false};
// Follows the same rules as kRuntimeBefore for the other image. Compare kBaseAfter, where the 404
// and the wrong ID that are tolerated here must end the run.
const Place kBaseBefore{"ImagesStatusBaseBefore",
                        "POST images/status (base)",
                        "checking",
                        Endpoint::kImagesStatus,
                        baseFirst,
                        false};
// Starts a job whose ID is then used by kPreparePoll. That is why a wrong job ID here expects a
// 404 for an unknown job, although this call itself was answered. The expected URL has no device
// part, unlike those of the status, upload and load calls.
const Place kPrepare{
    "Prepare", "POST artifacts/prepare", "downloading", Endpoint::kPrepareStart, first, false};
// The expected hang message stops at "job-..." because the rest of the URL holds the job's ID. A
// cut connection expects "succeeded", a hang expects "failed", and a cancel during the hang must
// also reach artifacts/prepare/{jobId}/cancel on the host.
const Place kPreparePoll{"PreparePoll", "GET artifacts/prepare/{jobId}",
                         "downloading", Endpoint::kPreparePoll,
                         first,         false};
// The fault strikes the upload of config.json, so the 500 and 404 messages start with "model
// upload config.json: ". A garbage 200 gives no parse error here: the run fails later, when the
// device is found to lack target/config.json. The cancel row lists no host call, as no call is
// named to undo an upload.
const Place kUpload{"Upload",       "POST artifacts/upload (first file)",
                    "transferring", Endpoint::kUpload,
                    first,          false};
// The second artifacts/status call, made after the upload. Its faults and messages match those of
// kArtifactsBefore, so only the stage and the choice of second tell the two places apart.
const Place kArtifactsAfter{"ArtifactsStatusAfter",
                            "POST artifacts/status",
                            "transferring",
                            Endpoint::kArtifactsStatus,
                            second,
                            false};
// Starts the load of the base image. The wrong image ID is expected to be caught by comparison
// with the pinned image, the wrong job ID only through the host's 404 on a later call that uses
// it.
const Place kLoadBase{"ImageLoadBase", "POST images/load (base)",
                      "loading",       Endpoint::kImageLoadStart,
                      baseFirst,       false};
// The label says base, but the function is plain first and names no image. It therefore relies on
// the base image being loaded before the runtime image, so that the first poll belongs to the base
// load. If the load order changed, this place would strike the runtime load instead.
const Place kLoadPoll{"ImageLoadPoll", "GET images/load/{jobId} (base)",
                      "loading",       Endpoint::kImageLoadPoll,
                      first,           false};
// Checks that the load really left the right image. A 404 or a wrong ID expects "failed" here:
// after the load there is no further step that could supply the image.
const Place kBaseAfter{"ImagesStatusBaseAfter",
                       "POST images/status (base)",
                       "loading",
                       Endpoint::kImagesStatus,
                       baseSecond,
                       false};
// Shares its endpoint with kLoadBase and differs only in the image that the function selects.
// Plain first would strike the base load, which the places list earlier.
const Place kLoadRuntime{"ImageLoadRuntime", "POST images/load (runtime)",
                         "loading",          Endpoint::kImageLoadStart,
                         runtimeFirst,       false};
// The second status check for the runtime image, after its load. A wrong image ID gives the same
// message as in kBaseAfter, so the message does not tell which of the two images was at fault.
const Place kRuntimeAfter{"ImagesStatusRuntimeAfter",
                          "POST images/status (runtime)",
                          "loading",
                          Endpoint::kImagesStatus,
                          runtimeSecond,
                          false};
// Its six rows all expect "failed", even for kCutAfter, where the host has done the work but the
// run does not go on without an answer.
const Place kCache{
    "CacheRestore", "POST cache/restore", "restoring_cache", Endpoint::kCacheRestore, first, false};
// A lost answer and a garbage answer part ways here. After kCutAfter the service is starting and
// its progress shows it, so "succeeded" is expected; after a garbage 200 the row expects "context
// deadline exceeded" instead of a parse error. A cancel during the hang must send process/stop,
// since the host may already have begun the start.
const Place kDeploy{"Deploy", "POST services/deploy", "starting", Endpoint::kServicesDeploy, first,
                    false};
// Each row of this place expects "succeeded": one bad progress answer must not end a start that is
// otherwise working. The message is empty in all of them.
const Place kProgress{
    "Progress", "GET services/progress", "starting", Endpoint::kServicesProgress, first, false};
// Calls the model's own API rather than the host's. A single bad answer of any listed kind expects
// "succeeded", so the health check has to outlast it. By this stage the model is running, which is
// why the cancel row expects a process/stop.
const Place kModels{
    "ModelList", "GET /v1/models (model API)", "health_check", Endpoint::kModelList, first, false};
// The second half of the health check, with the same tolerance as kModels: an error status, a
// hang, a cut or a garbage body on one chat request still expects "succeeded".
const Place kChat{"Chat",         "POST /v1/chat/completions (model API)",
                  "health_check", Endpoint::kModelChat,
                  first,          false};
// The user's stop instead of a deployment, so the outcomes are HTTP statuses. kCutBefore expects
// "502" and kCutAfter "200", and each row lists process/stop as the host call that must be seen.
const Place kStopAction{
    "StopAction", "POST process/stop", "stop action", Endpoint::kProcessStop, first, false};
// Mirrors kStopAction, except that success is "204". The URL in the expected messages holds the
// service ID with its spaces as they are, not percent-encoded.
const Place kDeleteAction{"DeleteAction",  "DELETE services/{serviceId}",
                          "delete action", Endpoint::kServicesDelete,
                          first,           false};
// Strikes the host's cancel call itself. All three rows expect "200" and the usual message for a
// canceled deployment, so a failing cancel on the host does not keep the user's cancel from
// succeeding. The row still requires that the call was sent.
const Place kJobCancel{"JobCancel",     "POST images/load/{jobId}/cancel",
                       "cancel action", Endpoint::kImageLoadCancel,
                       first,           false};

}  // namespace

// Joins place, kind and, for one act, a suffix into a name of letters, digits and underscores, a
// form GoogleTest accepts for a parameterized test. The place pointer is followed unchecked, so it
// must not be null.
std::string rowName(const Row& row) {
  // The std::string around the id is needed, because two C strings cannot be joined with +. A
  // kDevices row with k500 gives "Devices_500".
  std::string name = std::string(row.place->id) + "_" + kindName(row.kind);
  // Without the suffix five places would have two rows of one name, because they list kHang once
  // with kDeploy and once with kCancelInHang. For kUpload the names become "Upload_Hang" and
  // "Upload_Hang_Canceled". The other acts need no suffix, as no place repeats a kind for them.
  if (row.act == Act::kCancelInHang) name += "_Canceled";
  return name;
}
// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Row. With it a failing test shows the row's name instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << rowName(row); }

// Builds a new vector on each call. The rows only point to their places, which stays valid after
// the return because the places are constants at namespace scope and not locals.
std::vector<Row> rows() {
  // Each row gives place, kind, act, expected outcome, expected message and, where it matters, the
  // host calls that must be seen. Preflight faults and user actions expect an HTTP status, other
  // deployments "succeeded", "failed" or "canceled". Not every pair of place and kind is listed:
  // no GET place has a kCutAfter row. The texts {host} and "..." are literal parts of the
  // messages, so a comparison with real output has to allow for them.
  return {
      Row{&kDevices, Kind::k500, Act::kDeploy, "502",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kDevices, Kind::k404, Act::kDeploy, "502",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kDevices, Kind::kHang, Act::kDeploy, "502",
          "GET \"{host}/model-host/v1/devices\": Operation timed out after..."},
      Row{&kDevices, Kind::kCutBefore, Act::kDeploy, "502",
          "GET \"{host}/model-host/v1/devices\": Empty reply from server"},
      Row{&kDevices, Kind::kGarbage, Act::kDeploy, "502",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kStatusPre, Kind::k500, Act::kDeploy, "502",
          "检查现有模型服务失败: Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kStatusPre, Kind::k404, Act::kDeploy, "502",
          "检查现有模型服务失败: Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kStatusPre, Kind::kHang, Act::kDeploy, "502",
          "检查现有模型服务失败: GET \"{host}/model-host/v1/devices/T5K-1/process/status\": "
          "Operation timed out after..."},
      Row{&kStatusPre, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kStatusPre, Kind::kGarbage, Act::kDeploy, "502",
          "检查现有模型服务失败: decode host answer: [json.exception.parse_error.101] parse "
          "error at line 1, column 1: syntax error while parsing value - invalid literal; last "
          "read: '<'"},
      Row{&kStatusRun, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kStatusRun, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kStatusRun, Kind::kHang, Act::kDeploy, "failed",
          "GET \"{host}/model-host/v1/devices/T5K-1/process/status\": Operation timed out "
          "after..."},
      Row{&kStatusRun, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kStatusRun, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kStopRun, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kStopRun, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kStopRun, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Operation timed out "
          "after..."},
      Row{&kStopRun, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Empty reply from server"},
      // The answer is lost after the host stopped them: the process status
      // shows them gone, and the run goes on.
      Row{&kStopRun, Kind::kCutAfter, Act::kDeploy, "succeeded", ""},
      Row{&kStopRun, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
      Row{&kArtifactsBefore, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kArtifactsBefore, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kArtifactsBefore, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Operation timed out "
          "after..."},
      Row{&kArtifactsBefore, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
          "server"},
      Row{&kArtifactsBefore, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
          "server"},
      Row{&kArtifactsBefore, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kRuntimeBefore, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kRuntimeBefore, Kind::k404, Act::kDeploy, "succeeded", ""},
      Row{&kRuntimeBefore, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
          "after..."},
      Row{&kRuntimeBefore, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kRuntimeBefore, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kRuntimeBefore, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kRuntimeBefore, Kind::kWrongImageID, Act::kDeploy, "succeeded", ""},
      Row{&kBaseBefore, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kBaseBefore, Kind::k404, Act::kDeploy, "succeeded", ""},
      Row{&kBaseBefore, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
          "after..."},
      Row{&kBaseBefore, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kBaseBefore, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kBaseBefore, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kBaseBefore, Kind::kWrongImageID, Act::kDeploy, "succeeded", ""},
      Row{&kPrepare, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kPrepare, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kPrepare, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/artifacts/prepare\": Operation timed out after..."},
      Row{&kPrepare, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/artifacts/prepare\": Empty reply from server"},
      Row{&kPrepare, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/artifacts/prepare\": Empty reply from server"},
      Row{&kPrepare, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kPrepare, Kind::kWrongJobID, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
      Row{&kPreparePoll, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kPreparePoll, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kPreparePoll, Kind::kHang, Act::kDeploy, "failed",
          "GET \"{host}/model-host/v1/artifacts/prepare/job-..."},
      Row{&kPreparePoll, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kPreparePoll, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kPreparePoll, Kind::kWrongJobID, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
      Row{&kPreparePoll,
          Kind::kHang,
          Act::kCancelInHang,
          "canceled",
          "部署已中止，已下载文件保留供重试",
          {"artifacts/prepare/{jobId}/cancel"}},
      Row{&kUpload, Kind::k500, Act::kDeploy, "failed",
          "model upload config.json: Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kUpload, Kind::k404, Act::kDeploy, "failed",
          "model upload config.json: Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kUpload, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/upload\": Operation timed out "
          "after..."},
      Row{&kUpload, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/upload\": ..."},
      Row{&kUpload, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/upload\": Empty reply from "
          "server"},
      Row{&kUpload, Kind::kGarbage, Act::kDeploy, "failed",
          "device model files are incomplete: [target/config.json]"},
      Row{&kUpload, Kind::kHang, Act::kCancelInHang, "canceled",
          "部署已中止，已下载文件保留供重试"},
      Row{&kArtifactsAfter, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kArtifactsAfter, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kArtifactsAfter, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Operation timed out "
          "after..."},
      Row{&kArtifactsAfter, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
          "server"},
      Row{&kArtifactsAfter, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
          "server"},
      Row{&kArtifactsAfter, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kLoadBase, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kLoadBase, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kLoadBase, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Operation timed out "
          "after..."},
      Row{&kLoadBase, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
      Row{&kLoadBase, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
      Row{&kLoadBase, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kLoadBase, Kind::kWrongImageID, Act::kDeploy, "failed",
          "imported runtime image ID does not match the pinned image"},
      Row{&kLoadBase, Kind::kWrongJobID, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
      Row{&kLoadPoll, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kLoadPoll, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kLoadPoll, Kind::kHang, Act::kDeploy, "failed",
          "GET \"{host}/model-host/v1/devices/T5K-1/images/load/job-..."},
      Row{&kLoadPoll, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kLoadPoll, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kLoadPoll, Kind::kWrongJobID, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
      Row{&kLoadPoll,
          Kind::kHang,
          Act::kCancelInHang,
          "canceled",
          "部署已中止，已下载文件保留供重试",
          {"images/load/{jobId}/cancel"}},
      Row{&kBaseAfter, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kBaseAfter, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kBaseAfter, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
          "after..."},
      Row{&kBaseAfter, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kBaseAfter, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kBaseAfter, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kBaseAfter, Kind::kWrongImageID, Act::kDeploy, "failed",
          "imported runtime image ID does not match the pinned image"},
      Row{&kLoadRuntime, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kLoadRuntime, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kLoadRuntime, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Operation timed out "
          "after..."},
      Row{&kLoadRuntime, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
      Row{&kLoadRuntime, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
      Row{&kLoadRuntime, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kLoadRuntime, Kind::kWrongImageID, Act::kDeploy, "failed",
          "imported runtime image ID does not match the pinned image"},
      Row{&kLoadRuntime, Kind::kWrongJobID, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
      Row{&kRuntimeAfter, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kRuntimeAfter, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kRuntimeAfter, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
          "after..."},
      Row{&kRuntimeAfter, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kRuntimeAfter, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
      Row{&kRuntimeAfter, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kRuntimeAfter, Kind::kWrongImageID, Act::kDeploy, "failed",
          "imported runtime image ID does not match the pinned image"},
      Row{&kCache, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kCache, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kCache, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/cache/restore\": Operation timed out "
          "after..."},
      Row{&kCache, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/cache/restore\": Empty reply from server"},
      Row{&kCache, Kind::kCutAfter, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/cache/restore\": Empty reply from server"},
      Row{&kCache, Kind::kGarbage, Act::kDeploy, "failed",
          "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
          "syntax error while parsing value - invalid literal; last read: '<'"},
      Row{&kDeploy, Kind::k500, Act::kDeploy, "failed",
          "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
      Row{&kDeploy, Kind::k404, Act::kDeploy, "failed",
          "Host 404 Not Found: {\"error\":\"not here\"}"},
      Row{&kDeploy, Kind::kHang, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/services/deploy\": Operation timed out "
          "after..."},
      Row{&kDeploy, Kind::kCutBefore, Act::kDeploy, "failed",
          "POST \"{host}/model-host/v1/devices/T5K-1/services/deploy\": Empty reply from server"},
      // The host deployed, the answer is lost: the start is followed
      // through its progress like an answered one.
      Row{&kDeploy, Kind::kCutAfter, Act::kDeploy, "succeeded", ""},
      Row{&kDeploy, Kind::kGarbage, Act::kDeploy, "failed", "context deadline exceeded"},
      Row{&kDeploy,
          Kind::kHang,
          Act::kCancelInHang,
          "canceled",
          "部署已中止，已下载文件保留供重试",
          {"process/stop"}},
      Row{&kProgress, Kind::k500, Act::kDeploy, "succeeded", ""},
      Row{&kProgress, Kind::k404, Act::kDeploy, "succeeded", ""},
      Row{&kProgress, Kind::kHang, Act::kDeploy, "succeeded", ""},
      Row{&kProgress, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kProgress, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
      Row{&kModels, Kind::k500, Act::kDeploy, "succeeded", ""},
      Row{&kModels, Kind::k404, Act::kDeploy, "succeeded", ""},
      Row{&kModels, Kind::kHang, Act::kDeploy, "succeeded", ""},
      Row{&kModels, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kModels, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
      Row{&kModels,
          Kind::kHang,
          Act::kCancelInHang,
          "canceled",
          "部署已中止，已下载文件保留供重试",
          {"process/stop"}},
      Row{&kChat, Kind::k500, Act::kDeploy, "succeeded", ""},
      Row{&kChat, Kind::k404, Act::kDeploy, "succeeded", ""},
      Row{&kChat, Kind::kHang, Act::kDeploy, "succeeded", ""},
      Row{&kChat, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
      Row{&kChat, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
      Row{&kStopAction,
          Kind::k500,
          Act::kStop,
          "502",
          "停止模型失败: Host 500 Internal Server Error: {\"error\":\"host broke\"}",
          {"process/stop"}},
      Row{&kStopAction,
          Kind::kHang,
          Act::kStop,
          "502",
          "停止模型失败: POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Operation "
          "timed out after...",
          {"process/stop"}},
      Row{&kStopAction,
          Kind::kCutBefore,
          Act::kStop,
          "502",
          "停止模型失败: POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Empty reply "
          "from server",
          {"process/stop"}},
      // The host stopped the model, the answer is lost: the device is read
      // and the stop ends as if answered.
      Row{&kStopAction, Kind::kCutAfter, Act::kStop, "200", "", {"process/stop"}},
      Row{&kDeleteAction,
          Kind::k500,
          Act::kDelete,
          "502",
          "删除模型服务失败: Host 500 Internal Server Error: {\"error\":\"host broke\"}",
          {"services/{serviceId}"}},
      Row{&kDeleteAction,
          Kind::kHang,
          Act::kDelete,
          "502",
          "删除模型服务失败: DELETE \"{host}/model-host/v1/devices/T5K-1/services/Pellix 3.8 "
          "Brisknova Loomcore\": Operation timed out after...",
          {"services/{serviceId}"}},
      Row{&kDeleteAction,
          Kind::kCutBefore,
          Act::kDelete,
          "502",
          "删除模型服务失败: DELETE \"{host}/model-host/v1/devices/T5K-1/services/Pellix 3.8 "
          "Brisknova Loomcore\": Empty reply from server",
          {"services/{serviceId}"}},
      Row{&kDeleteAction, Kind::kCutAfter, Act::kDelete, "204", "", {"services/{serviceId}"}},
      Row{&kJobCancel,
          Kind::k500,
          Act::kCancel,
          "200",
          "部署已中止，已下载文件保留供重试",
          {"images/load/{jobId}/cancel"}},
      Row{&kJobCancel,
          Kind::kHang,
          Act::kCancel,
          "200",
          "部署已中止，已下载文件保留供重试",
          {"images/load/{jobId}/cancel"}},
      Row{&kJobCancel,
          Kind::kCutAfter,
          Act::kCancel,
          "200",
          "部署已中止，已下载文件保留供重试",
          {"images/load/{jobId}/cancel"}}};
}

}  // namespace loomcore::faultmatrix
