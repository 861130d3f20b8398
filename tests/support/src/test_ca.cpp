/*
 * Runs a Node script that makes test certificates in the given directory, and turns the JSON
 * object it prints into a struct of paths.
 */
#include "zx/testing/test_ca.h"

#include <boost/json.hpp>

#include "zx/base/subprocess.h"

namespace zx::testing {

Result<TestPki> MakeTestPki(const std::filesystem::path& dir) {
  auto run = Subprocess({ZX_NODE_EXECUTABLE, ZX_TEST_PKI_SCRIPT, dir.string()})
                 .Timeout(std::chrono::seconds(60))
                 .Run();
  if (!run) return run.error();
  // Death by a signal counts as failure too; the script's stderr becomes the message.
  if (!run->status.exited() || run->status.code != 0)
    return Error("making the test PKI failed: " + run->err);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(run->out, ec);
  if (ec || !v.is_object()) return Error("the test PKI script printed no paths: " + run->out);
  const boost::json::object& o = v.as_object();
  // A key that is missing or not a string gives an empty path, not an error.
  auto get = [&](const char* key) -> std::string {
    const boost::json::value* p = o.if_contains(key);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  return TestPki{get("ca"),  get("caKey"),      get("cert"),
                 get("key"), get("clientCert"), get("clientKey")};
}

}  // namespace zx::testing
