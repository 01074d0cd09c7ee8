#pragma once
// A self-signed certificate made at test time, for https:// and wss:// tests.
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::test {

struct TestCert {
  std::string cert_pem;  // also the PEM a client trusts
  std::string key_pem;
};

// An EC P-256 certificate valid for a day, marked as a CA, with the given
// DNS names and IP addresses as subject alternative names.
core::Result<TestCert> make_self_signed_cert(std::vector<std::string> dns_names = {"localhost"},
                                             std::vector<std::string> ip_addresses = {"127.0.0.1"});

}  // namespace quelby::test
