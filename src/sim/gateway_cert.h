// The gateway's TLS certificate: a fresh self-signed certificate for the
// box domain, made with OpenSSL at every start, and the files a browser or a
// test client needs to trust exactly that certificate.
//
// Pure functions of their arguments (the key is new each call); safe to call
// from any thread.
#pragma once

#include <string>

#include "core/status.h"

namespace loomcore::sim {

struct GatewayCertificate {
  std::string certPem;  // the certificate, PEM
  std::string keyPem;   // its EC P-256 private key, PEM (PKCS#8)
  // base64(SHA-256(SubjectPublicKeyInfo DER)): what Chromium's
  // --ignore-certificate-errors-spki-list takes.
  std::string spkiSHA256;
};

// A certificate for ai.<domain>, app.<domain> and *.<domain>, valid from an
// hour ago for `days` days, for server authentication only.
Result<GatewayCertificate> makeGatewayCertificate(const std::string& domain, int days = 3);

// Writes <dir>/gateway.crt, <dir>/gateway.key (mode 0600) and <dir>/spki.txt
// (the hash and a line feed), creating `dir` when missing. Each file is
// replaced whole, so a reader never sees half of one.
Status writeGatewayCertificate(const GatewayCertificate& cert, const std::string& dir);

}  // namespace loomcore::sim
