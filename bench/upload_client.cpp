// upload_client: uploads one file to the model-host upload endpoint through
// HostClient::uploadMultipart (the service's streaming path) and prints the
// throughput and this process's peak resident memory. Used by
// upload_bench.sh; single-threaded.
//
//   upload_client BASE_URL SERIAL USER FILE NAMESPACE NAME SHA256

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "host/host_client.h"

namespace {

// Reads the kernel's high-water mark, so a call after the upload still sees the highest point
// reached during it. The number starts after the six characters of "VmHWM:"; -1 means no such line
// was found.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: upload_client BASE_URL SERIAL USER FILE NAMESPACE NAME SHA256\n";
    return 2;
  }
  const std::string base = argv[1], serial = argv[2], user = argv[3], path = argv[4];
  auto opened = loomcore::makeRealFileSystem()->openRead(path);
  if (!opened.ok()) {
    std::cerr << opened.status().message() << "\n";
    return 1;
  }
  // The size is needed before sending: it goes into the form as a field and is later the numerator
  // of the throughput.
  auto size = (*opened)->size();
  if (!size.ok()) {
    std::cerr << size.status().message() << "\n";
    return 1;
  }
  loomcore::HostClient client(base, std::chrono::hours(2));
  loomcore::MultipartFile file;
  file.fieldName = "file";
  file.fileName = argv[6];
  // A borrowed pointer: `opened` keeps ownership and has to stay alive until uploadMultipart
  // returns.
  file.source = opened->get();
  std::vector<loomcore::MultipartField> fields = {{"role", "target"},
                                                  {"namespace", argv[5]},
                                                  {"name", argv[6]},
                                                  {"size", std::to_string(*size)},
                                                  {"sha256", argv[7]}};
  // The clock starts after the file is opened and measured, so the figure covers the exchange
  // alone, including the wait for the host's answer.
  auto start = std::chrono::steady_clock::now();
  auto answer = client.uploadMultipart(loomcore::Context::Background(),
                                       loomcore::hostpath::artifactsUpload(serial), user, fields,
                                       file, 32768);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // No usable answer came back, as opposed to the check below, where the host did answer but with
  // a status outside 2xx (404 / 100 is 4).
  if (!answer.ok()) {
    std::cerr << "upload failed: " << answer.status().message() << "\n";
    return 1;
  }
  if (answer->status / 100 != 2) {
    std::cerr << "upload refused: " << answer->statusLine << ": " << answer->body << "\n";
    return 1;
  }
  // 1048576 bytes make one MiB: 1073741824 bytes in 4 seconds print as 256.0 MiBps.
  std::printf("bytes=%lld seconds=%.3f MiBps=%.1f vmhwm_kib=%ld\n", static_cast<long long>(*size),
              seconds, static_cast<double>(*size) / seconds / 1048576.0, peakResidentKiB());
  return 0;
}
