// tidewell-gateway: the platform's gateway as a program, for the demo and
// the browser tests. Makes a fresh certificate, writes it and the hash a
// browser trusts it by, serves until SIGINT or SIGTERM. Signals are taken by
// sigwait on the main thread, before any other thread exists.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/effects.h"
#include "core/stop_signals.h"
#include "sim/gateway.h"

using namespace loomcore;

namespace {

// Turns the flags into gateway options, makes and stores a certificate for the chosen domain,
// starts the gateway and then sleeps until a stop signal. The certificate files are written before
// the gateway starts and the port file after it, so whoever waits for the port file finds the
// certificate already in place. The exit status is 2 for a bad command line, 1 when a startup step
// fails, and 0 after a normal stop or a request for help.
const char* kUsage =
    "usage: tidewell-gateway [--domain D] [--listen HOST:PORT] [--port-file F]\n"
    "         [--service URL] [--sim URL] [--site DIR] [--cert-dir DIR] [--log-file F]\n"
    "  --domain D        the box domain: ai.D serves the site, app.D the service\n"
    "                    (default tidewell.test)\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:8443; port 0 picks one)\n"
    "  --port-file F     once listening, the port is written to F\n"
    "  --service URL     the service (default http://127.0.0.1:8080)\n"
    "  --sim URL         the simulator, whose control API ai.D/_sim/ passes on to\n"
    "  --site DIR        the static files of ai.D (default: the source tree's web/store)\n"
    "  --cert-dir DIR    where gateway.crt, gateway.key and spki.txt go\n"
    "                    (default: gateway-cert in the build folder)\n"
    "  --log-file F      one line per request, appended\n";

// Splits at the last colon, so an IPv6 address may contain colons of its own: "[::1]:8443" gives
// host "::1" and port 8443. On false, `host` may already have been overwritten, so the caller must
// not go on to use it.
bool splitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  try {
    std::size_t used = 0;
    unsigned long p = std::stoul(text.substr(colon + 1), &used);
    // stoul stops quietly at the first character that is not a digit, so "80x" is caught by
    // comparing the count used, 2, with the length, 3. Text with no number, or one too large for
    // the type, throws and is refused below.
    if (used != text.size() - colon - 1 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
  } catch (const std::exception&) {
    return false;
  }
  // An empty host, as in ":8443", is refused.
  return !host.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // sigwait needs its signals blocked in every thread, and a new thread inherits the mask of the
  // one that creates it, so this has to come before the gateway starts its threads.
  const loomcore::StopSignals stopSignals;  // before any other thread

  sim::GatewayOptions options;
  options.siteDir = LOOMCORE_GATEWAY_SITE;
  std::string certDir = LOOMCORE_GATEWAY_CERT_DIR;
  std::string portFile, logFile;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Help is handled first because it is the one flag without a value. This test runs before the
    // flag's name is looked at, so an unknown flag in last place is reported as lacking a value.
    if (i + 1 >= args.size()) {
      std::cerr << "tidewell-gateway: " << flag << " needs a value\n" << kUsage;
      return 2;
    }
    // Steps over the value, which is taken as it stands even when it begins with dashes. A flag
    // given twice keeps its last value.
    const std::string& value = args[++i];
    if (flag == "--domain") {
      options.domain = value;
    } else if (flag == "--listen") {
      if (!splitHostPort(value, options.listenAddress, options.listenPort)) {
        std::cerr << "tidewell-gateway: --listen takes HOST:PORT, not " << value << "\n";
        return 2;
      }
    } else if (flag == "--port-file") {
      portFile = value;
    } else if (flag == "--service") {
      options.serviceURL = value;
    } else if (flag == "--sim") {
      options.simURL = value;
    } else if (flag == "--site") {
      options.siteDir = value;
    } else if (flag == "--cert-dir") {
      certDir = value;
    } else if (flag == "--log-file") {
      logFile = value;
    } else {
      std::cerr << "tidewell-gateway: unknown flag " << flag << "\n" << kUsage;
      return 2;
    }
  }

  // Made only once all flags are read, since --domain decides the names in the certificate.
  auto cert = sim::makeGatewayCertificate(options.domain);
  if (!cert.ok()) {
    std::cerr << "tidewell-gateway: " << cert.status().message() << "\n";
    return 1;
  }
  if (Status s = sim::writeGatewayCertificate(*cert, certDir); !s.ok()) {
    std::cerr << "tidewell-gateway: " << s.message() << "\n";
    return 1;
  }
  options.certificate = *cert;

  // The log callback holds references to the stream and the mutex. Both are declared before the
  // gateway, so they are destroyed after it.
  std::ofstream logOut;
  std::mutex logMu;
  if (!logFile.empty()) {
    logOut.open(logFile, std::ios::app);
    if (!logOut) {
      std::cerr << "tidewell-gateway: cannot open " << logFile << "\n";
      return 1;
    }
    options.logLine = [&logOut, &logMu](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu);
      // std::endl flushes each line, so someone following the file sees a request as soon as it is
      // logged.
      logOut << line << std::endl;
    };
  }
  std::error_code ec;
  // Only a warning, since app.D does not depend on the folder. The error_code overload returns
  // false instead of throwing when the path cannot be examined.
  if (!std::filesystem::is_directory(options.siteDir, ec)) {
    std::cerr << "tidewell-gateway: no site folder " << options.siteDir << "; ai." << options.domain
              << " will answer 404\n";
  }

  sim::Gateway gateway(options);
  if (Status s = gateway.start(); !s.ok()) {
    std::cerr << "tidewell-gateway: " << s.message() << "\n";
    return 1;
  }
  // Asked of the running gateway rather than taken from the options, where 0 means that a free
  // port is picked.
  const std::string port = std::to_string(gateway.port());
  if (!portFile.empty()) {
    if (Status s = makeRealFileSystem()->writeFileAtomic(portFile, port + "\n", 0644); !s.ok()) {
      std::cerr << "tidewell-gateway: port file: " << s.message() << "\n";
      return 1;
    }
  }
  std::cout << "tidewell-gateway: https://ai." << options.domain << ":" << port << "/ (site "
            << options.siteDir << (options.simURL.empty() ? "" : ", /_sim/ -> " + options.simURL)
            << "), https://app." << options.domain << ":" << port << "/ -> " << options.serviceURL
            << "; certificate " << certDir << "/gateway.crt, spki " << cert->spkiSHA256
            << std::endl;
  stopSignals.wait();
  std::cerr << "tidewell-gateway: stopping\n";
  gateway.stop();
  return 0;
}
