// Making the gateway's self-signed certificate with OpenSSL. Every OpenSSL
// object lives in a unique_ptr with its free function, so each early return
// releases what was made so far.
#include "sim/gateway_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "core/effects.h"

namespace loomcore::sim {
namespace {

// Builds a P-256 key, and a certificate signed with that same key, entirely in memory, then
// returns both as PEM text with a hash of the public key; a separate function puts the three
// strings on disk. The order of the build matters: names and public key are set before the
// extensions, because the key identifier is computed from the public key, and signing comes last,
// because the signature covers all of them. A failing step ends the build with an error Status and
// no partial certificate.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

Status openSSLError(const std::string& what) { return Status::Error("certificate: " + what); }

// The pointer leads into the BIO's own buffer and the text there has no terminating NUL, so the
// string is copied by length, while the BIO is still alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject. The "hash" value of the subject key
  // identifier needs the subject here, since it reads the public key from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still owns its object and frees it on return. The -1
  // appends, which keeps the extensions in the caller's order.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return openSSLError(std::string("extension ") + OBJ_nid2sn(nid));
  }
  return Status::OK();
}

Result<std::string> spkiHash(EVP_PKEY* key) {
  // The first call, with a null output, only measures the encoding. The second writes it and moves
  // the pointer past the end, hence `p` rather than the vector's own data pointer.
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return openSSLError("public key encoding");
  std::vector<unsigned char> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_PUBKEY(key, &p);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(der.data(), der.size(), md, &mdLen, EVP_sha256(), nullptr) != 1) {
    return openSSLError("SHA-256");
  }
  // A SHA-256 digest is 32 bytes, so this is 4 * ((32 + 2) / 3) + 1 = 45: 44 base64 characters and
  // the NUL that EVP_EncodeBlock appends. The resize below drops that NUL.
  std::string b64(4 * ((mdLen + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, mdLen);
  b64.resize(static_cast<std::size_t>(written));
  return b64;
}

}  // namespace

Result<GatewayCertificate> makeGatewayCertificate(const std::string& domain, int days) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return openSSLError("EC key generation");

  Cert cert(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return openSSLError("X509_new");
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return openSSLError("serial number");
  }
  // An hour back, so that a clock a little behind still accepts it.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days) == nullptr) {
    return openSSLError("validity");
  }
  const std::string ai = "ai." + domain;
  // This name still belongs to the certificate, so the entries are added in place and it must not
  // be freed. Setting the same name as issuer is what makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("tidewell-gateway"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(ai.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return openSSLError("names");
  }
  // No key usage extension: with one lacking keyCertSign, OpenSSL would not
  // take the certificate as its own issuer, and a client given it as its
  // only trusted certificate (curl --cacert) could not verify it.
  for (auto [nid, value] : {
           std::pair<int, std::string>{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_ext_key_usage, "serverAuth"},
           {NID_subject_alt_name, "DNS:" + ai + ",DNS:app." + domain + ",DNS:*." + domain},
           {NID_subject_key_identifier, "hash"},
       }) {
    if (Status s = addExtension(cert.get(), nid, value); !s.ok()) return s;
  }
  // X509_sign returns the signature's length, not 1, so only zero means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return openSSLError("signing");

  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return openSSLError("PEM encoding");
  }
  Result<std::string> spki = spkiHash(key.get());
  if (!spki.ok()) return spki.status();
  return GatewayCertificate{bioText(certBio.get()), bioText(keyBio.get()), *spki};
}

// Stops at the first failure, in the order key, certificate, hash; files replaced before that stay
// replaced. The key's PEM is not encrypted, so its protection on disk is the 0600 mode and the
// 0700 asked for the folder.
Status writeGatewayCertificate(const GatewayCertificate& cert, const std::string& dir) {
  auto fs = makeRealFileSystem();
  if (Status s = fs->makeDirs(dir, 0700); !s.ok()) return s;
  if (Status s = fs->writeFileAtomic(dir + "/gateway.key", cert.keyPem, 0600); !s.ok()) return s;
  if (Status s = fs->writeFileAtomic(dir + "/gateway.crt", cert.certPem, 0644); !s.ok()) return s;
  return fs->writeFileAtomic(dir + "/spki.txt", cert.spkiSHA256 + "\n", 0644);
}

}  // namespace loomcore::sim
