// Fuzz target: the request bodies of the deployment API. The deployment POST,
// retry and start bodies go through decodeDeploymentRequest and then the
// settings check; a rename body through the shared decoder with its one
// field. Decoding never throws, a refused body leaves the request as it was,
// and accepted settings are always within their bounds.
#include <string>

#include "core/body.h"
#include "core/package.h"
#include "fuzz_check.h"
#include "service/deployment_request.h"

using namespace loomcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);

  deploymentRequest req;
  req.SerialNumber = "untouched";
  if (Status s = decodeDeploymentRequest(body, &req); !s.ok()) {
    FUZZ_CHECK(req.SerialNumber == "untouched", "a refused body leaves the request as it was");
    FUZZ_CHECK(!s.message().empty(), "a refusal says why");
  } else {
    FUZZ_CHECK(req.Parameters.is_null() || req.Parameters.is_object(),
               "parameters are an object or absent");
    auto choice = deploymentSettings(req);
    if (choice.ok()) {
      FUZZ_CHECK(choice->hub == "modelscope" || choice->hub == "huggingface",
                 "the download source is one of the two hubs");
      FUZZ_CHECK(choice->contextLength >= package::kMinContextLength &&
                     choice->contextLength <= package::kMaxContextLength,
                 "the context length is within its range");
    } else {
      FUZZ_CHECK(!choice.status().message().empty(), "a refusal says why");
    }
  }

  std::string name;
  if (decodeBody(body, {stringField("deviceName", &name)}).ok()) {
    // The one declared member: a body with any other member is refused, so
    // an accepted one is an object (or null) with at most that member.
    FUZZ_CHECK(body.find_first_not_of(" \t\r\n") != std::string_view::npos,
               "an empty body is refused");
  }
  return 0;
}
