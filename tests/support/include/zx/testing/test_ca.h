#pragma once

// The one test PKI of every TLS stand-in (tests/support/pki.mjs, which the Node stand-ins import
// directly): a CA, a server certificate for 127.0.0.1 and localhost, and a client certificate
// (CN "tester", O "system:masters"). The files are made once per folder and kept.

#include <filesystem>
#include <string>

#include "zx/base/result.h"

namespace zx::testing {

struct TestPki {
  std::string ca;  // PEM, the roots a client trusts
  std::string ca_key;
  std::string cert;  // the server's certificate and key
  std::string key;
  std::string client_cert;
  std::string client_key;
};

// Makes the PKI in `dir` (created 0700) unless it is there, and gives its file paths.
Result<TestPki> MakeTestPki(const std::filesystem::path& dir);

}  // namespace zx::testing
