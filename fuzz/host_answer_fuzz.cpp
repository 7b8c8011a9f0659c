// Fuzz target: the decoding of the model-host service's answers. The
// input's first byte picks the answer (device list, artifact status, job,
// process status); the rest is the answer body. Decoding never throws; a
// failed merge leaves the value as it was; what is accepted holds: a job id
// that addresses no other resource, conflicting ids that are distinct,
// sorted, trimmed and never the service's own, and a device list whose API
// form is valid JSON and whose address check agrees with inet_pton.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "core/json_reply.h"
#include "core/package.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "host/conflicts.h"
#include "host/devices.h"
#include "host/host_json.h"
#include "host/host_rules.h"

using namespace loomcore;

namespace {

bool inetAddress(const std::string& ip) {
  if (ip.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

void devices(const nlohmann::json& answer) {
  auto list = decodeDeviceList(answer);
  if (!list.ok()) return;
  const std::string text = encodeJSON(devicesJSON(*list));
  FUZZ_CHECK(nlohmann::json::accept(text), "the device list's API form is JSON");
  for (const hostDevice& d : *list) {
    FUZZ_CHECK(isAddressLiteral(d.IP) == inetAddress(d.IP),
               "the address check agrees with inet_pton");
  }
}

void artifactStatusAnswer(const nlohmann::json& answer) {
  artifactStatus st;
  st.Root = "/before";
  st.Missing = {"before"};
  if (!mergeArtifactStatus(answer, &st).ok()) {
    FUZZ_CHECK(st.Root == "/before" && st.Missing.size() == 1 && !st.Ready,
               "a failed merge leaves the status as it was");
  }
}

void job(const nlohmann::json& answer) {
  artifactJob j;
  j.JobID = "before";
  j.Progress = 7;
  if (!mergeArtifactJob(answer, &j).ok()) {
    FUZZ_CHECK(j.JobID == "before" && j.Progress == 7, "a failed merge leaves the job as it was");
    return;
  }
  FUZZ_CHECK(j.JobID != "." && j.JobID != "..", "a job id addresses no other resource");
}

void processStatus(const nlohmann::json& answer) {
  auto ids = conflictingIDsOf(answer, package::kServiceID);
  if (!ids.ok()) return;
  FUZZ_CHECK(std::is_sorted(ids->begin(), ids->end()) &&
                 std::adjacent_find(ids->begin(), ids->end()) == ids->end(),
             "conflicting ids are distinct and sorted");
  for (const std::string& id : *ids) {
    FUZZ_CHECK(!id.empty() && trimSpace(id) == id, "a conflicting id is trimmed");
    FUZZ_CHECK(id != package::kServiceID && !id.starts_with(std::string(package::kServiceID) + "-"),
               "the service's own id never conflicts");
    FUZZ_CHECK(id.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "a conflicting id holds no line break or NUL");
    FUZZ_CHECK(asciiLower(id).find("traefik") == std::string::npos,
               "infrastructure never conflicts");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto answer = decodeHostAnswer(std::string(fuzz::asText(data + 1, size - 1)));
  if (!answer.ok()) return 0;
  switch (data[0] % 4) {
    case 0:
      devices(*answer);
      break;
    case 1:
      artifactStatusAnswer(*answer);
      break;
    case 2:
      job(*answer);
      break;
    default:
      processStatus(*answer);
      break;
  }
  return 0;
}
