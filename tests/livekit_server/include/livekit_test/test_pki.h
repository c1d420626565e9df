#pragma once
// A certificate authority and a server certificate made at test time, so TLS tests trust
// exactly what they created.
#include <string>
#include <vector>

namespace livekit_test {

struct TestPki {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;  // signed by the CA
  std::string server_key_pem;

  // A fresh CA and a server certificate for `dns_names` and `ip_addresses` (P-256 keys,
  // valid from an hour ago for a day).
  static TestPki generate(const std::vector<std::string>& dns_names = {"localhost"},
                          const std::vector<std::string>& ip_addresses = {"127.0.0.1"});
};

}  // namespace livekit_test
