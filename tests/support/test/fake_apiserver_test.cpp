// The C++ handle of the fake API server, judged by the real kubectl.
#include "zx/testing/fake_apiserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace zx::testing {
namespace {

namespace fs = std::filesystem;

// The code stays -1 when kubectl could not be started or was ended by a signal; the output holds
// stdout and stderr together.
struct Run {
  int code = -1;
  std::string out;
};

// Runs kubectl with stdin closed, a private HOME and cache, and the given kubeconfig.
Run Kubectl(const FakeApiServer& fake, const fs::path& kubeconfig, std::vector<std::string> args) {
  fs::path home = fake.dir() / "home";
  fs::create_directories(home);
  fs::path out_file = fake.dir() / "kubectl.out";
  std::vector<std::string> argv = {"kubectl", "--kubeconfig=" + kubeconfig.string(),
                                   "--cache-dir=" + (fake.dir() / "cache").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets just these two variables, so a KUBECONFIG or proxy setting of the machine
  // cannot change the result.
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  // posix_spawn wants arrays of char pointers that end in null. They point into argv and env, so
  // neither vector may change until the child is started.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A kubectl that prompts reads end of file here and fails, where a terminal would leave the test
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to a file, so no pipe can fill up while waitpid blocks; each run truncates what
  // the previous one left.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The order matters: descriptor 1 must already be the file when 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  Run run;
  if (posix_spawnp(&pid, "kubectl", &actions, nullptr, a.data(), e.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out_file);
  run.out.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// Tells whether something listens on the loopback port, by opening a connection and dropping it at
// once.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

constexpr const char* kPod = R"(apiVersion: v1
kind: Pod
metadata: {name: web-1, namespace: shop, labels: {app: web}}
spec:
  containers: [{name: main, image: nginx:1.25}]
)";

// Follows one server through its life: seeded at start and again while running, read both directly
// and through kubectl, then destroyed.
TEST(FakeApiServer, StartsSeedsAndStopsOnDestruction) {
  FakeApiServerOptions options;
  options.seed_yaml = kPod;
  auto fake = FakeApiServer::Start(options);
  ASSERT_TRUE(fake.ok()) << fake.error().what();
  uint16_t port = (*fake)->port();
  EXPECT_NE(port, 0);
  EXPECT_EQ((*fake)->url(), "http://127.0.0.1:" + std::to_string(port));
  auto pod = (*fake)->GetObject("/api/v1/namespaces/shop/pods/web-1");
  ASSERT_TRUE(pod.ok()) << pod.error().what();
  // Finding the label shows that the seeded manifest itself is served, not just an object of that
  // name.
  EXPECT_NE(pod->find("\"app\":\"web\""), std::string::npos);
  auto missing = (*fake)->GetObject("/api/v1/namespaces/shop/pods/nope");
  ASSERT_FALSE(missing.ok());
  // The code sets an absent object apart from a failed call to the server.
  EXPECT_EQ(missing.error().code(), zx::ErrorCode::kNotFound);
  ASSERT_TRUE((*fake)
                  ->Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cfg, namespace: "
                         "shop}\ndata: {a: b}\n")
                  .ok());
  auto kubeconfig = (*fake)->WriteKubeconfig();
  ASSERT_TRUE(kubeconfig.ok());
  // The file can carry credentials, so only its owner may read or write it: mode 0600.
  EXPECT_EQ(fs::status(*kubeconfig).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto run = Kubectl(**fake, *kubeconfig,
                     {"get", "configmap", "cfg", "-n", "shop", "-o", "jsonpath={.data.a}"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "b");
  auto requests = (*fake)->Requests();
  ASSERT_TRUE(requests.ok());
  // Control calls are not recorded; kubectl's are.
  for (auto& r : *requests) EXPECT_EQ(r.path.rfind("/__fake", 0), std::string::npos);
  // The status is matched along with the path, so a refused attempt would not satisfy this.
  EXPECT_TRUE(std::any_of(requests->begin(), requests->end(), [](auto& r) {
    return r.path == "/api/v1/namespaces/shop/configmaps/cfg" && r.status == 200;
  }));
  // Copied first, because the handle is gone after the next line.
  fs::path dir = (*fake)->dir();
  // Assigning an error to the result destroys the handle it held, which must stop the server and
  // remove its directory.
  fake = Error("released");
  EXPECT_FALSE(Accepts(port));
  EXPECT_FALSE(fs::exists(dir));
}

// One pairing of transport and kubeconfig credentials, with the outcome kubectl should get from
// it.
struct CredentialCase {
  const char* name;
  FakeTransport transport;
  KubeconfigCredentials credentials;
  bool ok;
  // Empty for plain HTTP, where the server records no user.
  std::string user;  // recorded user on success
};

TEST(FakeApiServer, KubeconfigVariantsAgainstKubectl) {
  const CredentialCase cases[] = {
      {"plain http", FakeTransport::kHttp, KubeconfigCredentials::kNone, true, ""},
      {"mutual TLS", FakeTransport::kMutualTls, KubeconfigCredentials::kClientCert, true, "tester"},
      {"token over TLS", FakeTransport::kHttps, KubeconfigCredentials::kToken, true, "token-user"},
      {"basic over TLS", FakeTransport::kHttps, KubeconfigCredentials::kBasic, true, "admin"},
      {"no credentials", FakeTransport::kHttps, KubeconfigCredentials::kNone, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiServerOptions options;
    options.transport = c.transport;
    // Only the HTTPS cases accept a token or a password; the mutual TLS case relies on the client
    // certificate alone.
    if (c.transport == FakeTransport::kHttps) {
      options.token = "t0ken";
      options.basic_user = "admin";
      // The colon in the password checks that basic credentials are split at the first colon only:
      // "admin:pa:ss" has to give the user "admin".
      options.basic_password = "pa:ss";
    }
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    KubeconfigOptions k;
    k.credentials = c.credentials;
    k.ns = "kube-system";
    auto kubeconfig = (*fake)->WriteKubeconfig({}, k);
    ASSERT_TRUE(kubeconfig.ok()) << kubeconfig.error().what();
    auto run = Kubectl(**fake, *kubeconfig, {"get", "namespaces", "-o", "name"});
    // The refused case ends here, since it has no successful listing or recorded user to compare.
    if (!c.ok) {
      EXPECT_NE(run.code, 0);
      // With no credentials at all kubectl asks for a user name on the closed stdin.
      EXPECT_TRUE(run.out.find("You must be logged in") != std::string::npos ||
                  run.out.find("EOF") != std::string::npos)
          << run.out;
      continue;
    }
    EXPECT_EQ(run.code, 0) << run.out << (*fake)->Log();
    EXPECT_NE(run.out.find("namespace/default"), std::string::npos);
    auto requests = (*fake)->Requests();
    ASSERT_TRUE(requests.ok());
    // Without this an empty log would pass the loop below unchecked.
    ASSERT_FALSE(requests->empty());
    // Holds for the discovery calls kubectl makes on its own as well as for the listing.
    for (auto& r : *requests) EXPECT_EQ(r.user, c.user) << r.path;
  }
}

// The server expects one token and the kubeconfig carries another, so every recorded request must
// end in 401.
TEST(FakeApiServer, WrongTokenIsRefused) {
  FakeApiServerOptions options;
  options.transport = FakeTransport::kHttps;
  options.token = "right";
  auto fake = FakeApiServer::Start(options);
  ASSERT_TRUE(fake.ok()) << fake.error().what();
  KubeconfigOptions k;
  k.credentials = KubeconfigCredentials::kToken;
  k.token = "wrong";
  auto kubeconfig = (*fake)->WriteKubeconfig({}, k);
  ASSERT_TRUE(kubeconfig.ok());
  auto run = Kubectl(**fake, *kubeconfig, {"get", "pods"});
  EXPECT_NE(run.code, 0);
  auto requests = (*fake)->Requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_FALSE(requests->empty());
  for (auto& r : *requests) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["authorization"], "Bearer ***");  // recorded, never in clear
  }
}

// Goes through the controls that change a running server: injected faults, switches, the request
// log and watch events. The steps share one server, so each undoes or accounts for what the one
// before it left.
TEST(FakeApiServer, FaultsAndSwitches) {
  auto fake = FakeApiServer::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().what();
  auto kubeconfig = (*fake)->WriteKubeconfig();
  ASSERT_TRUE(kubeconfig.ok());
  FakeFault fault;
  fault.method = "GET";
  fault.path = "^/api/v1/namespaces/default/configmaps";
  fault.status = 503;
  // One matching request uses the fault up; --raw makes kubectl ask for exactly this path, so
  // discovery calls do not get in the way.
  fault.times = 1;
  ASSERT_TRUE((*fake)->InjectFault(fault).ok());
  auto run =
      Kubectl(**fake, *kubeconfig, {"get", "--raw", "/api/v1/namespaces/default/configmaps"});
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.out.find("ServiceUnavailable"), std::string::npos) << run.out;
  run = Kubectl(**fake, *kubeconfig, {"get", "--raw", "/api/v1/namespaces/default/configmaps"});
  EXPECT_EQ(run.code, 0) << run.out;  // the fault was for one request

  ASSERT_TRUE((*fake)->Set("discovery", "off").ok());
  // With discovery off kubectl cannot map "pods" to a resource, so it fails before it lists
  // anything.
  run = Kubectl(**fake, *kubeconfig, {"get", "pods"});
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.out.find("the server could not find the requested resource"), std::string::npos)
      << run.out;
  // Switched back on, because the later kubectl runs need discovery again.
  ASSERT_TRUE((*fake)->Set("discovery", "on").ok());
  // An unknown switch has to be refused, so that a misspelt name in a test shows up.
  EXPECT_FALSE((*fake)->Set("no-such-switch", "on").ok());
  run = Kubectl(**fake, *kubeconfig, {"get", "pods"});
  EXPECT_EQ(run.code, 0) << run.out;

  ASSERT_TRUE((*fake)->Set("minor", "30").ok());
  // Earlier runs are dropped from the log, so a matching user agent can only come from the run
  // that follows.
  ASSERT_TRUE((*fake)->ClearRequests().ok());
  run = Kubectl(**fake, *kubeconfig, {"get", "pods"});
  auto requests = (*fake)->Requests();
  ASSERT_TRUE(requests.ok());
  bool v130 = false;
  // rfind with position 0 is a prefix test: "kubectl/v1.30.2" matches, while "kubectl/v1.31.0"
  // does not. One matching request is enough.
  for (auto& r : *requests) v130 |= r.headers["user-agent"].rfind("kubectl/v1.30", 0) == 0;
  EXPECT_TRUE(v130) << "the dispatcher should pick kubectl 1.30";

  EXPECT_TRUE((*fake)->Compact().ok());
  EXPECT_TRUE((*fake)->CloseWatches().ok());
  EXPECT_TRUE(
      (*fake)
          ->PushEvent(
              "/api/v1/namespaces/default/pods",
              R"({"type":"BOOKMARK","object":{"kind":"Pod","apiVersion":"v1","metadata":{"resourceVersion":"1"}}})")
          .ok());
  // The same call with a path that names no resource must report an error, not drop the event
  // silently.
  EXPECT_FALSE((*fake)->PushEvent("/api/v1/nothing", "{}").ok());
}

}  // namespace
}  // namespace zx::testing
