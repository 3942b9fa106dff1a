#pragma once
// The certificates the devserver presents: a per-run test CA and a leaf for the
// names it serves, plus deliberately bad leaves for testing clients' trust checks.

#include <string>
#include <vector>

namespace devserver {

enum class CertificateMode {
    Trusted,    // leaf for the served names, signed by the test CA
    SelfSigned, // leaf for the served names, signed by itself: no client trusting the CA accepts it
    WrongHost,  // leaf signed by the test CA, but for an unrelated name
};

struct Certificates {
    std::string caPem;   // the test CA certificate, the trust anchor handed to clients
    std::string leafPem; // the certificate the server presents
    std::string keyPem;  // the leaf's private key (PKCS#8)
};

// How long the certificates stay valid. A client whose clock is moved on (the console's `wait` skips up to a
// year at a time) checks them against that clock, so they outlive many such skips.
inline constexpr int kCertificateLifetimeDays = 10 * 366;
// How long before they are made the certificates are valid from: a client whose clock was set back (the soak
// sets it back by days, now and then by more than a year) still trusts them, as it would a server's
// certificate issued months before.
inline constexpr int kCertificateBackdateDays = 2 * 366;

// Generates a fresh CA and leaf (EC P-256, valid from kCertificateBackdateDays ago for
// kCertificateLifetimeDays). `names` become subjectAltName entries: IP addresses as IP entries, anything else
// as DNS names. In WrongHost mode the leaf names only `wrongHostName`.
// Throws std::runtime_error when OpenSSL fails.
Certificates makeCertificates(CertificateMode mode, const std::vector<std::string>& names,
                              const std::string& wrongHostName);

} // namespace devserver
