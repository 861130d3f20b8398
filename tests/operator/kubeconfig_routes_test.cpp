// The context upload, check, delete and rename routes: the service's router in process on a free
// port with its own HOME, restarted in the middle of a story; and the reload at the binary's start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "operator_process.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/kubeconfig/upload.h"
#include "test_files.h"
#include "zx/base/subprocess.h"
#include "zx/kube/kubeconfig.h"
#include "zx/testing/service_fixture.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
using zephranox::testing::ReadAll;
using zephranox::testing::WriteAll;
namespace json = boost::json;

std::string Kubeconfig(const std::vector<std::string>& contexts, const std::string& host = "h") {
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (const auto& c : contexts)
    y += "- name: " + c + "-cl\n  cluster: {server: \"https://" + c + "." + host + ":6443\"}\n";
  y += "users:\n";
  for (const auto& c : contexts) y += "- name: " + c + "-u\n  user: {token: tok-" + c + "}\n";
  y += "contexts:\n";
  for (const auto& c : contexts)
    y += "- name: " + c + "\n  context: {cluster: " + c + "-cl, user: " + c + "-u}\n";
  return y;
}

std::string Json(const json::value& v) { return json::serialize(v); }

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class KubeconfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.Start(); }

  // The service stopped and started again on the same files.
  void Restart() { service_.Restart(); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& type = "application/json") {
    return service_.Call(method, "/api/v1/kubeconfig" + path, body, {{"Content-Type", type}});
  }
  void Walk(const std::vector<zx::testing::ServiceFixture::Step>& steps) {
    service_.Walk(steps, "/api/v1/kubeconfig");
  }

  // Sends raw request bytes and gives the status of the reply (0 when none).
  int RawStatus(const std::string& request) {
    auto r = RawHttpRequest(service_.port(), request);
    return r ? r->status : 0;
  }

  std::set<std::string> Keys() {
    std::set<std::string> out;
    auto all = service_.store()->GetContexts();
    EXPECT_TRUE(all.ok());
    if (all.ok())
      for (const auto& s : *all) out.insert(s.key);
    return out;
  }

  // Uploads text and gives the saved file's path.
  std::string Upload(const std::string& content, const std::string& source) {
    HttpReply r = Call("POST", "/upload-content",
                       Json(json::object{{"content", content}, {"sourceName", source}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("\"errors\""), std::string::npos) << r.body;
    auto v = json::parse(r.body);
    return std::string(v.as_object()["filePath"].as_string());
  }

  static std::string Multipart(const std::string& filename, const std::string& content,
                               const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::string& file_field = "file") {
    std::string b;
    for (const auto& [k, v] : fields)
      b += "--XB\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    b += "--XB\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    b += "--XB--\r\n";
    return b;
  }

  // What every listed uploaded context reaches: its key -> "<server> <token>".
  std::map<std::string, std::string> Reached() {
    std::map<std::string, std::string> out;
    auto all = service_.store()->GetContexts();
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (const auto& s : *all) {
      const auto& c = *s.context;
      out[s.key] =
          (c.Cluster ? c.Cluster->server : "-") + " " + (c.AuthInfo ? c.AuthInfo->token : "-");
    }
    return out;
  }

  // The same read by kubectl from a file we wrote: context -> "<server> <token>".
  std::map<std::string, std::string> ReachedByKubectl(const fs::path& file) {
    auto out = zx::Subprocess({"kubectl", "--kubeconfig", file.string(), "config", "view", "--raw",
                               "-o", "json"})
                   .ReplaceEnvironment({"HOME=" + service_.home().string(), "PATH=/usr/bin:/bin"})
                   .Timeout(std::chrono::seconds(30))
                   .Run();
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return {};
    EXPECT_EQ(out->status.code, 0) << out->err;
    boost::system::error_code ec;
    json::value view = json::parse(out->out, ec);
    EXPECT_FALSE(ec) << out->out;
    if (ec) return {};
    auto named = [&](const char* list, const json::value& name, const char* member) {
      const json::value* found = nullptr;
      if (const auto* a = view.as_object().if_contains(list); a && a->is_array())
        for (const auto& e : a->as_array())
          if (e.at("name") == name) found = e.as_object().if_contains(member);
      return found;
    };
    std::map<std::string, std::string> reached;
    if (const auto* contexts = view.as_object().if_contains("contexts");
        contexts && contexts->is_array())
      for (const auto& c : contexts->as_array()) {
        const auto& ctx = c.at("context");
        const auto* cluster = named("clusters", ctx.at("cluster"), "cluster");
        const auto* user = named("users", ctx.at("user"), "user");
        auto text = [](const json::value* o, const char* k) {
          const json::value* v = o && o->is_object() ? o->as_object().if_contains(k) : nullptr;
          return v && v->is_string() ? std::string(v->as_string()) : std::string("-");
        };
        reached[std::string(c.at("name").as_string())] =
            text(cluster, "server") + " " + text(user, "token");
      }
    return reached;
  }

  // Every listed context as kubectl reads the files the service keeps: the persistence file's
  // entries, and each upload's own file through the context's custom name.
  fs::path Persistence() const { return uploads_ / "config"; }

  // The store of each start: ~/.kube/config when it exists, then the uploads, as the service
  // loads them, with no file watched and settings.json not read.
  zx::testing::ServiceFixture service_{
      {.start_features = false, .load = [this](kubeconfig::ContextStore& store) {
         ASSERT_TRUE(kubeconfig::LoadUploadedKubeconfigs(service_.paths(), store).ok());
       }}};
  fs::path system_ = service_.home() / ".kube" / "config";
  fs::path uploads_ = service_.home() / ".zephranox" / "kubeconfig";
  fs::path settings_ = service_.home() / ".zephranox" / "settings.json";
};

TEST_F(KubeconfigRoutesTest, UploadContent) {
  Walk({
      {"POST", "/upload-content", R"({"sourceName":"s"})", 400,
       R"({"success":false,"message":"Kubeconfig content is required"})"},
      {"POST", "/upload-content", "{not json", 400,
       R"({"success":false,"message":"Invalid request format"})"},
      {"POST", "/upload-content", "content=x&ttl=abc", 400,
       R"({"success":false,"message":"Invalid request format"})",
       "application/x-www-form-urlencoded"},
  });
  HttpReply ok = Call("POST", "/upload-content",
                      Json(json::object{{"content", Kubeconfig({"a"})}, {"sourceName", "s1"}}));
  ASSERT_EQ(ok.status, 200);
  const std::string path = std::string(json::parse(ok.body).as_object()["filePath"].as_string());
  EXPECT_EQ(ok.body, R"({"success":true,"message":"Added 1 context(s), saved to )" + path +
                         R"(","contextsAdded":["s1-a"],"filePath":")" + path + R"("})");

  // Form fields, and an empty source name that becomes uploaded-<seconds>.
  HttpReply form = Call("POST", "/upload-content",
                        "sourceName=f&ttl=1&content=" + std::string("contexts%3A+%5B%5D%0A"),
                        "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 400);
  EXPECT_NE(form.body.find("Added 0 context(s)"), std::string::npos) << form.body;
  ASSERT_EQ(
      Call("POST", "/upload-content", Json(json::object{{"content", Kubeconfig({"b"})}})).status,
      200);
  bool found = false;
  for (const auto& k : Keys()) found = found || (k.rfind("uploaded-", 0) == 0 && k.size() > 11);
  EXPECT_TRUE(found);

  // A body beyond 16 MiB is refused before it is read.
  EXPECT_EQ(RawStatus("POST /api/v1/kubeconfig/upload-content HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 16777300\r\n\r\n{"),
            413);
}

TEST_F(KubeconfigRoutesTest, UploadFile) {
  const std::string invalid =
      R"({"success":false,"message":"Invalid file format. Please upload kubeconfig files (.yaml, .yml, .json) or files without extensions"})";
  const std::string type = "multipart/form-data; boundary=XB";
  Walk({
      {"POST", "/upload-file", Multipart("prod.txt", Kubeconfig({"a"}), {}), 400, invalid, type},
      {"POST", "/upload-file", Multipart("x.yaml", Kubeconfig({"a"}), {}, "other"), 400,
       R"({"success":false,"message":"No file uploaded or invalid file: http: no such file"})",
       type},
      {"POST", "/upload-file", "{}", 400,
       R"({"success":false,"message":"No file uploaded or invalid file: request Content-Type isn't multipart/form-data"})"},
  });
  struct Case {
    std::string filename;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{"my-kubeconfig.txt", {}, "my-kubeconfig-a"},
                                         {"prod.YAML", {}, "prod.YAML-a"},
                                         {"dev.yaml", {{"ttl", " 5"}}, "dev-a"},
                                         {"config", {{"sourceName", ""}}, "config-a"},
                                         {"named.json", {{"sourceName", "team"}}, "team-a"}}) {
    HttpReply r =
        Call("POST", "/upload-file", Multipart(c.filename, Kubeconfig({"a"}), c.fields), type);
    EXPECT_EQ(r.status, 200) << c.filename << " " << r.body;
    EXPECT_NE(r.body.find("\"contextsAdded\":[\"" + c.key + "\"]"), std::string::npos)
        << c.filename << " " << r.body;
  }
}

// Two kubeconfigs as kubeadm writes them share every name; uploaded as "prod" and "staging"
// they stay two clusters, each with its own server, after the service starts again.
TEST_F(KubeconfigRoutesTest, UploadsOfTheSameNamesStayApartAcrossARestart) {
  auto kubeadm = [](const std::string& server) {
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: kubernetes\n  cluster: {server: \"" +
           server +
           "\"}\nusers:\n- name: kubernetes-admin\n  user: {token: t}\ncontexts:\n- name: "
           "kubernetes-admin@kubernetes\n  context: {cluster: kubernetes, user: "
           "kubernetes-admin}\ncurrent-context: kubernetes-admin@kubernetes\n";
  };
  Upload(kubeadm("https://10.0.0.1:6443"), "prod");
  Upload(kubeadm("https://10.0.0.2:6443"), "staging");
  auto servers = [&] {
    std::map<std::string, std::string> out;
    for (const auto& key : Keys()) {
      auto c = service_.store()->GetContext(key);
      out[key] = c.ok() && (*c)->Cluster ? (*c)->Cluster->server : "";
    }
    return out;
  };
  const std::map<std::string, std::string> expected{
      {"prod-kubernetes-admin@kubernetes", "https://10.0.0.1:6443"},
      {"staging-kubernetes-admin@kubernetes", "https://10.0.0.2:6443"}};
  EXPECT_EQ(servers(), expected);
  for (int start = 0; start < 2; ++start) {
    Restart();
    EXPECT_EQ(servers(), expected) << "after restart " << start + 1;
  }
  // An entry of the persistence file that no upload folder holds (a folder removed by hand) is
  // listed under the name it had, with its own cluster.
  for (const auto& e : fs::directory_iterator(uploads_))
    if (e.is_directory() && e.path().filename().string().rfind("config_prod_", 0) == 0)
      fs::remove_all(e.path());
  for (int start = 0; start < 2; ++start) {
    Restart();
    EXPECT_EQ(servers(), expected);
  }
}

// An upload whose folder name another upload of the source took within the same second gets a
// folder of its own: nothing is merged, and its own cluster is the one used, then and after a
// restart.
TEST_F(KubeconfigRoutesTest, TwoUploadsOfOneSourceWithinASecondKeepTheirOwnFolders) {
  auto kubeadm = [](const std::string& server) {
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: kubernetes\n  cluster: {server: \"" +
           server +
           "\"}\nusers:\n- name: admin\n  user: {token: t}\ncontexts:\n- name: admin@kubernetes\n"
           "  context: {cluster: kubernetes, user: admin}\n";
  };
  // The folders that an upload of "config" takes in the next seconds, held by an earlier one.
  fs::create_directories(uploads_);
  std::vector<fs::path> taken;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 5; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    taken.push_back(uploads_ / ("config_config_" + std::string(stamp)));
    WriteAll(taken.back() / "source", "config");
    WriteAll(taken.back() / "config", kubeadm("https://10.0.0.1:6443"));
  }
  const std::string second = Upload(kubeadm("https://10.0.0.2:6443"), "config");
  const fs::path folder = fs::path(second).parent_path();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), folder), 0) << second;
  EXPECT_EQ(folder.filename().string().rfind("config_config_", 0), 0u) << second;
  auto own = zx::kube::LoadKubeconfigFile(second);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->clusters.at("kubernetes").server, "https://10.0.0.2:6443");
  for (const auto& t : taken)
    EXPECT_EQ(
        zx::kube::LoadKubeconfigFile((t / "config").string())->clusters.at("kubernetes").server,
        "https://10.0.0.1:6443");
  auto server = [&] {
    auto c = service_.store()->GetContext("config-admin@kubernetes");
    return c.ok() ? (*c)->Cluster->server : c.error().what();
  };
  EXPECT_EQ(server(), "https://10.0.0.2:6443");
  // Folders load in name order, so the upload made second is loaded after the one it met.
  for (const auto& t : taken)
    if (folder.filename().string().rfind(t.filename().string() + "_", 0) != 0) fs::remove_all(t);
  Restart();
  EXPECT_EQ(server(), "https://10.0.0.2:6443");
}

// Sources whose names hold what a folder name cannot keep come back as given after a restart,
// and two that differ only there stay two; a folder of an older version, named by the cleaned
// source alone, still loads under that name.
TEST_F(KubeconfigRoutesTest, SourceNamesStayAsGivenAcrossARestart) {
  const std::vector<std::pair<std::string, std::string>> sources = {{"team x", "team__x"},
                                                                    {"team_x", "team_x"},
                                                                    {"team/x", "team--x"},
                                                                    {"a:b*c?", "a:b*c?"},
                                                                    {"été 東京", "été__東京"}};
  std::map<std::string, std::string> want;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string host = "h" + std::to_string(i);
    const fs::path saved = Upload(Kubeconfig({"dev"}, host), sources[i].first);
    EXPECT_EQ(ReadAll(saved.parent_path() / "source"), sources[i].first);
    want[sources[i].second + "-dev"] = "https://dev." + host + ":6443";
  }
  WriteAll(uploads_ / "config_old_x_20240101_101010" / "config", Kubeconfig({"dev"}, "old"));
  want["old_x-dev"] = "https://dev.old:6443";
  auto servers = [&] {
    std::map<std::string, std::string> out;
    for (const auto& key : Keys()) {
      auto c = service_.store()->GetContext(key);
      out[key] = c.ok() && (*c)->Cluster ? (*c)->Cluster->server : "";
    }
    return out;
  };
  for (int start = 0; start < 2; ++start) {
    Restart();
    EXPECT_EQ(servers(), want) << "after restart " << start + 1;
  }
}

// One limit per kind of name, checked where the name enters: a source beyond 128 characters,
// from either route, or a context name "<source>-<context>" beyond the 256 that the rename and
// workspace routes take, is refused with a 400 that names it, and leaves nothing behind.
TEST_F(KubeconfigRoutesTest, NamesBeyondTheirLimitsAreRefusedWhereTheyEnter) {
  const std::string source_limit =
      R"({"success":false,"message":"Invalid source name: sourceName is longer than 128 characters"})";
  auto content = [&](const std::string& source, const std::vector<std::string>& contexts) {
    return Json(json::object{{"content", Kubeconfig(contexts)}, {"sourceName", source}});
  };
  const std::string at_limit = std::string(127, 's');
  const std::string context = std::string(127, 'c');
  const std::string type = "multipart/form-data; boundary=XB";
  Walk({
      {"POST", "/upload-content", content(std::string(129, 's'), {"a"}), 400, source_limit},
      {"POST", "/upload-content", content(std::string(300, 's'), {"a"}), 400, source_limit},
      {"POST", "/upload-file", Multipart(std::string(129, 'f') + ".yaml", Kubeconfig({"a"}), {}),
       400, source_limit, type},
      {"POST", "/upload-content", content(at_limit + "x", {"ok", context + "x"}), 400,
       R"({"success":false,"message":"Invalid context name: context name \")" + at_limit + "x-" +
           context +
           R"x(x\" is longer than 256 characters (the source name, \"-\" and the context's name)"})x"},
  });
  EXPECT_FALSE(fs::exists(uploads_) && !fs::is_empty(uploads_)) << Names(uploads_).size();
  EXPECT_TRUE(Keys().empty());

  // At the limits, of characters of four bytes: saved, and kept across a restart.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\U0001F600";
  const std::string longest = wide + "-" + context;  // 255 characters
  Upload(Kubeconfig({context}), wide);
  Upload(Kubeconfig({std::string(128, 'c')}), at_limit);
  Restart();
  const std::string full = at_limit + "-" + std::string(128, 'c');  // 256 characters
  EXPECT_EQ(Keys(), (std::set<std::string>{longest, full}));
  // The name an upload makes is one the workspace and rename routes take.
  WriteAll(service_.home() / ".zephranox" / "workspace.json", R"({"workspaces": []})");
  ASSERT_EQ(service_
                .Call("POST", "/api/v1/workspaces", R"({"name":"w"})",
                      {{"Content-Type", "application/json"}})
                .status,
            201);
  auto added = service_.Call(
      "POST", "/api/v1/workspaces/w/clusters",
      Json(json::object{{"name", full}, {"context", full}, {"server", "https://c.h:6443"}}),
      {{"Content-Type", "application/json"}});
  EXPECT_EQ(added.status, 200) << added.body;
  auto renamed = Call(
      "PATCH",
      "/contexts/" +
          [&] {
            std::string q;
            for (unsigned char c : longest) {
              char buf[4];
              std::snprintf(buf, sizeof buf, "%%%02X", c);
              q += buf;
            }
            return q;
          }(),
      Json(json::object{{"name", full + "x"}}));
  EXPECT_EQ(renamed.status, 400) << renamed.body;
  EXPECT_NE(renamed.body.find("longer than 256 characters"), std::string::npos) << renamed.body;
}

TEST_F(KubeconfigRoutesTest, UploadedContextsShowNoSecret) {
  Walk({{"GET", "/uploaded-contexts", "", 200, R"({"contexts":null,"count":0})"}});
  WriteAll(system_, Kubeconfig({"sys"}));
  Restart();
  const std::string secrets = R"(
clusters:
- name: c
  cluster:
    server: "https://admin:srvpass@api.example:6443"
    proxy-url: "http://puser:proxypass@proxy:3128"
users:
- name: u
  user:
    token: TOPSECRET
    client-key-data: S0VZREFUQQ==
    client-certificate-data: Q0VSVA==
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: ["--secret", "ARGSECRET"]
      env: [{name: API_KEY, value: ENVSECRET}]
- name: w
  user: {username: alice, password: PASSW0RD}
- name: v
  user:
    auth-provider: {name: oidc, config: {id-token: IDTOKEN, refresh-token: REFRESH}}
contexts:
- name: full
  context: {cluster: c, user: u, namespace: ns}
- name: prov
  context: {cluster: c, user: v}
- name: basic
  context: {cluster: c, user: w}
)";
  Upload(secrets, "sec");
  HttpReply r = Call("GET", "/uploaded-contexts");
  ASSERT_EQ(r.status, 200);
  for (const char* s : {"TOPSECRET", "PASSW0RD", "S0VZREFUQQ", "ARGSECRET", "ENVSECRET", "IDTOKEN",
                        "REFRESH", "srvpass", "proxypass", "puser", "admin:"})
    EXPECT_EQ(r.body.find(s), std::string::npos) << s << " in " << r.body;
  auto v = json::parse(r.body).as_object();
  EXPECT_EQ(v["count"].as_int64(), 3);  // the system context is not listed
  const auto& basic = v["contexts"].as_array()[0].as_object();
  EXPECT_EQ(basic.at("name").as_string(), "sec-basic");
  EXPECT_EQ(basic.at("authInfo").as_object().at("username").as_string(), "alice");
  const auto& first = v["contexts"].as_array()[1].as_object();
  EXPECT_EQ(first.at("name").as_string(), "sec-full");
  EXPECT_EQ(first.at("source").as_int64(), 2);
  EXPECT_EQ(first.at("cluster").as_object().at("server").as_string(), "https://api.example:6443");
  const auto& user = first.at("authInfo").as_object();
  EXPECT_EQ(user.at("client-certificate-data").as_string(), "Q0VSVA==");
  EXPECT_EQ(user.at("exec").as_object().at("command").as_string(), "get-token");
}

TEST_F(KubeconfigRoutesTest, ValidatePathAndFolder) {
  const fs::path good = service_.home() / "kc" / "good.yaml";
  WriteAll(good, Kubeconfig({"a", "b"}));
  WriteAll(service_.home() / "kc" / "empty.yaml", "contexts: []\n");
  WriteAll(service_.home() / "kc" / "broken.yaml",
           "clusters: []\nusers: []\ncontexts:\n- name: x\n  context: {cluster: no, user: no}\n");
  fs::create_directories(service_.home() / "subs" / "one");
  const std::string kc = (service_.home() / "kc").string();
  Walk({
      {"POST", "/validate-path", R"({"path":""})", 400, R"({"error":"Path is required"})"},
      {"POST", "/validate-path", "[1]", 400, R"({"error":"Invalid request format"})"},
      {"POST", "/validate-path", R"({"path":"/no/such/file"})", 400,
       R"({"error":"Path does not exist"})"},
      {"POST", "/validate-path", Json(json::object{{"path", kc + "/broken.yaml"}}), 400,
       R"({"error":"No valid contexts found in kubeconfig"})"},
      {"POST", "/validate-path", Json(json::object{{"path", kc + "/empty.yaml"}}), 200,
       R"({"contextCount":0,"message":"Valid kubeconfig path","path":")" + kc +
           R"(/empty.yaml","success":true})"},
      {"POST", "/validate-path", "path=" + good.string(), 200,
       R"({"contextCount":2,"message":"Valid kubeconfig path","path":")" + good.string() +
           R"(","success":true})",
       "application/x-www-form-urlencoded"},
      {"POST", "/validate-folder", R"({"folderPath":""})", 400,
       R"({"error":"Folder path is required"})"},
      {"POST", "/validate-folder", R"({"folderPath":"/no/such"})", 400,
       R"({"error":"Folder does not exist"})"},
      {"POST", "/validate-folder", Json(json::object{{"folderPath", good.string()}}), 400,
       R"({"error":"Path is not a directory"})"},
      {"POST", "/validate-folder",
       Json(json::object{{"folderPath", (service_.home() / "subs").string()}}), 400,
       R"({"details":null,"error":"No valid kubeconfig files found in folder"})"},
      {"POST", "/validate-folder", Json(json::object{{"folderPath", kc}}), 200,
       R"({"contextCount":2,"errors":null,"message":"Found 1 valid kubeconfig files","success":true,"validFiles":[")" +
           good.string() + R"("]})"},
  });
  EXPECT_TRUE(Keys().empty());  // nothing added
}

TEST_F(KubeconfigRoutesTest, ValidateRefusesWhatIsNoRegularFile) {
  const fs::path dir = service_.home() / "odd";
  fs::create_directories(dir / "sub");
  WriteAll(dir / "good.yaml", Kubeconfig({"a", "b"}));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // Sparse: one byte past the limit, and no disk used.
  WriteAll(dir / "huge.yaml", "");
  fs::resize_file(dir / "huge.yaml", 16 * 1024 * 1024 + 1);
  const std::string not_regular = R"({"error":"Path is not a regular file"})";
  auto path = [](const fs::path& p) { return Json(json::object{{"path", p.string()}}); };
  Walk({
      {"POST", "/validate-path", path("/dev/zero"), 400, not_regular},
      {"POST", "/validate-path", path(dir / "zero"), 400, not_regular},
      {"POST", "/validate-path", path(dir / "fifo"), 400, not_regular},
      {"POST", "/validate-path", path(dir / "sub"), 400, not_regular},
      {"POST", "/validate-path", path(dir / "huge.yaml"), 400,
       R"({"error":"Kubeconfig file is larger than 16 MiB"})"},
      {"POST", "/validate-path", path(dir / "good.yaml"), 200,
       R"({"contextCount":2,"message":"Valid kubeconfig path","path":")" +
           (dir / "good.yaml").string() + R"(","success":true})"},
      // The folder's odd entries are skipped unread.
      {"POST", "/validate-folder", Json(json::object{{"folderPath", dir.string()}}), 200,
       R"({"contextCount":2,"errors":null,"message":"Found 1 valid kubeconfig files","success":true,"validFiles":[")" +
           (dir / "good.yaml").string() + R"("]})"},
  });
}

TEST_F(KubeconfigRoutesTest, UploadReportsAPersistenceFileItCannotLock) {
  fs::create_directories(uploads_);
  const fs::path lock = uploads_ / "config.lock";
  // kubectl's lock (no pid) is waited for, and then the upload fails whole.
  WriteAll(lock, "");
  HttpReply blocked = Call("POST", "/upload-content",
                           Json(json::object{{"content", Kubeconfig({"a"})}, {"sourceName", "s"}}));
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(
      blocked.body,
      R"({"success":false,"message":"Failed to save to main persistence file: failed to lock kubeconfig file: open )" +
          lock.string() + R"(: File exists"})");
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(Names(uploads_), (std::set<std::string>{"config.lock"}));

  // A lock whose owner has gone is removed, and the upload is persisted.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  WriteAll(lock, std::to_string(gone) + "\n");
  Upload(Kubeconfig({"a"}), "s");
  EXPECT_EQ(Keys(), (std::set<std::string>{"s-a"}));
  EXPECT_FALSE(fs::exists(lock));
  auto persisted = zx::kube::LoadKubeconfigFile((uploads_ / "config").string());
  ASSERT_TRUE(persisted.ok());
  EXPECT_EQ(persisted->contexts.count("s-a"), 1u);
}

TEST_F(KubeconfigRoutesTest, SystemContextDeleteAndRename) {
  const std::string three = R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: shared
  cluster: {server: "https://shared:6443"}
- name: solo
  cluster: {server: "https://solo:6443"}
users:
- name: u1
  user: {token: t1}
- name: u2
  user: {token: t2}
contexts:
- name: a
  context: {cluster: shared, user: u1}
- name: b
  context: {cluster: shared, user: u1}
- name: c
  context: {cluster: solo, user: u2}
- name: d
  context: {cluster: shared, user: u1}
)";
  WriteAll(system_, three);
  Restart();
  auto expected = *zx::kube::ParseKubeconfig(three);

  const std::string warning =
      "Context removed from Zephranox. It still exists in ~/.kube/config \xE2\x80\x94 remove "
      "manually if you want it gone system-wide.";
  Walk({
      {"DELETE", "/contexts/b", "", 200,
       R"({"success":true,"message":"Context 'b' deleted successfully from Zephranox","contextName":"b","source":"system","warning":")" +
           warning + R"("})"},
      {"DELETE", "/contexts/zzz", "", 404,
       R"({"success":false,"message":"Context not found","contextName":"zzz","source":""})"},
      {"DELETE", "/contexts/a", "{bad", 400,
       R"({"success":false,"message":"Invalid request body: invalid JSON: syntax error","contextName":"","source":""})"},
  });
  EXPECT_EQ(ReadAll(system_), three);  // without the flag the file is not touched
  EXPECT_EQ(Keys(), (std::set<std::string>{"a", "c", "d"}));

  Walk(
      {{"DELETE", "/contexts/c", R"({"allowSystemKubeconfigDeletion":true})", 200,
        R"({"success":true,"message":"Context 'c' deleted completely from system and Zephranox","contextName":"c","source":"system"})"}});
  expected.contexts.erase("c");
  expected.clusters.erase("solo");
  expected.users.erase("u2");
  EXPECT_EQ(ReadAll(system_), zx::kube::KubeconfigToYaml(expected));

  Walk({
      {"PATCH", "/contexts/a", R"({"name":"x y"})", 400,
       R"J({"success":false,"message":"Invalid new name: context name contains invalid characters (spaces, slashes not allowed)","oldName":"a","newName":"","source":""})J"},
      {"PATCH", "/contexts/a", R"({"name":"a"})", 400,
       R"({"success":false,"message":"Invalid new name: context name already exists","oldName":"a","newName":"","source":""})"},
      {"PATCH", "/contexts/a", R"({"name":"  "})", 400,
       R"({"success":false,"message":"Invalid new name: new context name cannot be empty","oldName":"a","newName":"","source":""})"},
      {"PATCH", "/contexts/a", R"({"name":""})", 400,
       R"({"success":false,"message":"Invalid request body: missing required field \"name\"","oldName":"","newName":"","source":""})"},
      {"PATCH", "/contexts/nope", R"({"name":"n2"})", 404,
       R"({"success":false,"message":"Context not found","oldName":"nope","newName":"","source":""})"},
      {"PATCH", "/contexts/a", R"({"name":"alpha"})", 200,
       R"({"success":true,"message":"Context renamed from 'a' to 'alpha' in all locations including ~/.kube/config","oldName":"a","newName":"alpha","source":"system"})"},
  });
  auto entry = expected.contexts.extract("a");
  entry.key() = "alpha";
  expected.contexts.insert(std::move(entry));
  expected.current_context = "alpha";
  EXPECT_EQ(ReadAll(system_), zx::kube::KubeconfigToYaml(expected));
  EXPECT_EQ(Keys(), (std::set<std::string>{"alpha", "d"}));

  // The file lost "d" behind our back: the rename fails and the store keeps the old name.
  auto without_d = expected;
  without_d.contexts.erase("d");
  WriteAll(system_, zx::kube::KubeconfigToYaml(without_d));
  Walk(
      {{"PATCH", "/contexts/d", R"({"name":"delta"})", 500,
        R"({"success":false,"message":"Failed to rename system context: failed to rename context in system kubeconfig: context not found in kubeconfig","oldName":"d","newName":"","source":"system"})"}});
  EXPECT_EQ(Keys(), (std::set<std::string>{"alpha", "d"}));

  // After a restart the store follows the file: "b" was removed from the store only.
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"alpha", "b"}));
}

// kubectl reads the rewritten file with YAML 1.1 rules, where "2024_01", "0b101", "1_000", "on"
// and "1:20" are numbers or booleans unless quoted: after a rename it still reads each as text.
TEST_F(KubeconfigRoutesTest, RenameKeepsNamesKubectlReadsAsText) {
  WriteAll(system_, R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: "2024_01"
  cluster: {server: "https://h:6443", tls-server-name: "-_0x1F"}
users:
- name: "0b101"
  user: {username: "1_000", password: "on", as: "+_1"}
contexts:
- name: a
  context: {cluster: "2024_01", user: "0b101", namespace: "1:20"}
- name: "2024-01-01T00:00:00Z"
  context: {cluster: "2024_01", user: "0b101"}
)");
  Restart();
  Walk(
      {{"PATCH", "/contexts/a", R"({"name":"alpha"})", 200,
        R"({"success":true,"message":"Context renamed from 'a' to 'alpha' in all locations including ~/.kube/config","oldName":"a","newName":"alpha","source":"system"})"}});
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"alpha", "2024-01-01T00:00:00Z"}));

  auto kubectl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"kubectl", "--kubeconfig", system_.string()});
    auto out = zx::Subprocess(args)
                   .ReplaceEnvironment({"HOME=" + service_.home().string(), "PATH=/usr/bin:/bin"})
                   .Timeout(std::chrono::seconds(30))
                   .Run();
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return std::string();
    EXPECT_EQ(out->status.code, 0) << out->err;
    return out->out;
  };
  boost::system::error_code ec;
  const json::value view = json::parse(kubectl({"config", "view", "--raw", "-o", "json"}), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(Json(view.at("clusters").at(0).at("name")), R"("2024_01")");
  EXPECT_EQ(Json(view.at("clusters").at(0).at("cluster").at("tls-server-name")), R"("-_0x1F")");
  EXPECT_EQ(Json(view.at("users").at(0)),
            R"({"name":"0b101","user":{"as":"+_1","username":"1_000","password":"on"}})");
  EXPECT_EQ(
      Json(view.at("contexts")),
      R"([{"name":"2024-01-01T00:00:00Z","context":{"cluster":"2024_01","user":"0b101"}},)"
      R"({"name":"alpha","context":{"cluster":"2024_01","user":"0b101","namespace":"1:20"}}])");
  EXPECT_EQ(kubectl({"config", "get-contexts", "-o", "name"}), "2024-01-01T00:00:00Z\nalpha\n");
  EXPECT_EQ(kubectl({"config", "current-context"}), "alpha\n");
}

TEST_F(KubeconfigRoutesTest, TwoUploadsWithOneNameDeletedInTurn) {
  const std::string x = Upload(Kubeconfig({"dev"}, "x"), "x");
  const std::string y = Upload(Kubeconfig({"dev"}, "y"), "y");
  const std::string m = Upload(Kubeconfig({"p", "q"}, "m"), "m");
  ASSERT_NE(x, y);
  WriteAll(settings_, R"({"z": "<&>", "kubeconfig": {"other": true, "externalPaths": [")" + x +
                          R"(", "/other/path", ")" + y +
                          R"(", 7]}, "big": 18446744073709551615, "n": 9007199254740993,
 "f": 1.5, "imageScans": {"enable": false, "exclusions": {"namespaces": [], "labels": {}}}})");
  auto settings_with = [](const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& p : paths)
      list += (list.empty() ? "" : ",") + std::string("\n      \"") + p + "\"";
    return "{\n  \"big\": 18446744073709551615,\n  \"f\": 1.5,\n  \"imageScans\": {\n    "
           "\"enable\": false,\n    \"exclusions\": {\n      \"labels\": {},\n      "
           "\"namespaces\": []\n    }\n  },\n  \"kubeconfig\": {\n    \"externalPaths\": [" +
           list +
           "\n    ],\n    \"other\": true\n  },\n  \"n\": 9007199254740993,\n  \"z\": "
           "\"\\u003c\\u0026\\u003e\"\n}";
  };

  Walk(
      {{"DELETE", "/contexts/y-dev", "", 200,
        R"({"success":true,"message":"Context 'y-dev' deleted successfully","contextName":"y-dev","source":"imported"})"}});
  EXPECT_FALSE(fs::exists(fs::path(y).parent_path()));
  EXPECT_TRUE(fs::exists(x));
  EXPECT_EQ(ReadAll(settings_), settings_with({x, "/other/path"}));
  EXPECT_EQ(Keys(), (std::set<std::string>{"x-dev", "m-p", "m-q"}));

  // One of two contexts of an upload: only that context leaves its file.
  Walk(
      {{"DELETE", "/contexts/m-p", "", 200,
        R"({"success":true,"message":"Context 'm-p' deleted successfully","contextName":"m-p","source":"imported"})"}});
  auto left = zx::kube::LoadKubeconfigFile(m);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->contexts.size(), 1u);
  EXPECT_EQ(left->contexts.count("q"), 1u);

  // A restart in the middle: the uploads come back under the names they were filed under.
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"x-dev", "m-q"}));
  EXPECT_EQ((*service_.store()->GetContext("x-dev"))->Cluster->server, "https://dev.x:6443");

  Walk(
      {{"DELETE", "/contexts/x-dev", "", 200,
        R"({"success":true,"message":"Context 'x-dev' deleted successfully","contextName":"x-dev","source":"imported"})"}});
  EXPECT_FALSE(fs::exists(fs::path(x).parent_path()));
  EXPECT_EQ(ReadAll(settings_), settings_with({"/other/path"}));
  auto persisted = zx::kube::LoadKubeconfigFile((uploads_ / "config").string());
  ASSERT_TRUE(persisted.ok());
  EXPECT_EQ(persisted->contexts.count("dev"), 0u);
  EXPECT_EQ(persisted->contexts.count("p"), 0u);

  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"m-q"}));
}

// A kubeadm-style kubeconfig: one cluster, one user, one context, names as given.
std::string KubeadmFile(const std::string& server, const std::string& token,
                        const std::string& context, const std::string& cluster = "kubernetes",
                        const std::string& user = "admin") {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: \"" + cluster +
         "\"\n  cluster: {server: \"" + server + "\"}\nusers:\n- name: \"" + user +
         "\"\n  user: {token: \"" + token + "\"}\ncontexts:\n- name: \"" + context +
         "\"\n  context: {cluster: \"" + cluster + "\", user: \"" + user +
         "\"}\ncurrent-context: \"" + context + "\"\n";
}

// Uploads whose cluster and user names repeat never share an entry: after every restart each
// listed context reaches its own upload's server with its own upload's token, in the store and
// for kubectl reading the persistence file; deleting an upload takes its credentials out of every
// file the service keeps, and nothing of it comes back.
TEST_F(KubeconfigRoutesTest, UploadsWhoseNamesRepeatNeverCrossClusters) {
  Upload(KubeadmFile("https://127.5.0.1:6443", "ONE", "ctx-a"), "one");
  Upload(KubeadmFile("https://127.5.0.2:6443", "TWO", "ctx-b"), "two");
  Upload(KubeadmFile("https://127.5.0.3:6443", "THREE", "ctx-c", "2024_01", "+_1"), "three");
  const std::map<std::string, std::string> want{{"one-ctx-a", "https://127.5.0.1:6443 ONE"},
                                                {"two-ctx-b", "https://127.5.0.2:6443 TWO"},
                                                {"three-ctx-c", "https://127.5.0.3:6443 THREE"}};
  EXPECT_EQ(Reached(), want);
  for (int start = 1; start <= 2; ++start) {
    Restart();
    EXPECT_EQ(Reached(), want) << "after restart " << start;
    EXPECT_EQ(ReachedByKubectl(Persistence()), want) << "after restart " << start;
  }

  Walk(
      {{"DELETE", "/contexts/one-ctx-a", "", 200,
        R"({"success":true,"message":"Context 'one-ctx-a' deleted successfully","contextName":"one-ctx-a","source":"imported"})"}});
  auto rest = want;
  rest.erase("one-ctx-a");
  EXPECT_EQ(Reached(), rest);
  Restart();
  EXPECT_EQ(Reached(), rest);
  EXPECT_EQ(ReachedByKubectl(Persistence()), rest);
  for (const auto& e : fs::recursive_directory_iterator(uploads_))
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadAll(e.path()).find("ONE"), std::string::npos) << e.path();
    }
}

// A name the main kubeconfig takes from an upload between two starts moves the upload's context to
// a free name; the old name's entry goes from the persistence file with it. Deleting the main
// kubeconfig's context of that name then leaves it deleted: nothing under its name, with the
// upload's credentials, comes back from the persistence file at the next start.
TEST_F(KubeconfigRoutesTest, ANameTheMainKubeconfigTookStaysWithItAfterADelete) {
  Upload(KubeadmFile("https://127.5.0.1:6443", "ONE", "a"), "one");
  WriteAll(system_, KubeadmFile("https://127.9.0.9:6443", "MAIN", "one-a"));
  Restart();
  const std::map<std::string, std::string> moved{{"one-a", "https://127.9.0.9:6443 MAIN"},
                                                 {"one-a-2", "https://127.5.0.1:6443 ONE"}};
  EXPECT_EQ(Reached(), moved);
  EXPECT_EQ(ReachedByKubectl(Persistence()),
            (std::map<std::string, std::string>{{"one-a-2", "https://127.5.0.1:6443 ONE"}}));

  HttpReply r = Call("DELETE", "/contexts/one-a", R"({"allowSystemKubeconfigDeletion":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::map<std::string, std::string> rest{{"one-a-2", "https://127.5.0.1:6443 ONE"}};
  EXPECT_EQ(Reached(), rest);
  Restart();
  EXPECT_EQ(Reached(), rest);
  EXPECT_EQ(ReachedByKubectl(Persistence()), rest);
}

// A rename and a delete of one uploaded context sent at once: one of them acts and the other finds
// no such context, and what stays is what the one that acted says, also after a restart. Neither
// answers success for a context that then lives on under the other's name.
TEST_F(KubeconfigRoutesTest, ARenameAndADeleteAtOnceNeverBothSucceed) {
  std::map<std::string, std::string> want;
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i);
    const std::string reached = "https://127.6.0." + n + ":6443 T" + n;
    Upload(KubeadmFile("https://127.6.0." + n + ":6443", "T" + n, "a"), "r" + n);
    HttpReply renamed, deleted;
    std::thread rename(
        [&] { renamed = Call("PATCH", "/contexts/r" + n + "-a", R"({"name":"n)" + n + R"("})"); });
    std::thread remove([&] { deleted = Call("DELETE", "/contexts/r" + n + "-a"); });
    rename.join();
    remove.join();
    const bool rename_acted = renamed.status == 200, delete_acted = deleted.status == 200;
    EXPECT_NE(rename_acted, delete_acted) << renamed.body << " / " << deleted.body;
    if (rename_acted) want["n" + n] = reached;
  }
  EXPECT_EQ(Reached(), want);
  Restart();
  EXPECT_EQ(Reached(), want);
  EXPECT_EQ(ReachedByKubectl(Persistence()), want);
}

// Ten kubeadm files uploaded under one source, one at a time and then ten at once: each upload
// is listed as contexts of its own under a distinct name that its reply gives, and keeps that name
// and its own cluster across restarts and the deletion of others.
TEST_F(KubeconfigRoutesTest, SameNamedUploadsAreEachListedUnderTheNameTheirReplyGave) {
  std::map<std::string, std::string> want;
  auto upload = [&](int i) {
    const std::string server = "https://127.6.0." + std::to_string(i) + ":6443";
    HttpReply r = Call("POST", "/upload-content",
                       Json(json::object{{"content", KubeadmFile(server, "t" + std::to_string(i),
                                                                 "kubernetes-admin@kubernetes",
                                                                 "kubernetes", "kubernetes-admin")},
                                         {"sourceName", "config"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("contextsAdded").as_array().size(), 1u) << r.body;
    return std::make_pair(std::string(v.at("contextsAdded").at(0).as_string()),
                          server + " t" + std::to_string(i));
  };
  for (int i = 1; i <= 10; ++i) {
    auto [key, reached] = upload(i);
    EXPECT_TRUE(want.emplace(key, reached).second) << key << " given twice";
  }
  EXPECT_EQ(want.count("config-kubernetes-admin@kubernetes"), 1u);
  EXPECT_EQ(want.count("config-kubernetes-admin@kubernetes-10"), 1u);
  {
    std::vector<std::thread> at_once;
    std::mutex mu;
    for (int i = 11; i <= 20; ++i)
      at_once.emplace_back([&, i] {
        auto added = upload(i);
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(want.insert(added).second) << added.first << " given twice";
      });
    for (auto& t : at_once) t.join();
  }
  ASSERT_EQ(want.size(), 20u);
  EXPECT_EQ(Reached(), want);
  Restart();
  EXPECT_EQ(Reached(), want);
  EXPECT_EQ(ReachedByKubectl(Persistence()), want);

  // The first and the third deleted: the others keep their names, nothing deleted comes back.
  for (const std::string& key : {std::string("config-kubernetes-admin@kubernetes"),
                                 std::string("config-kubernetes-admin@kubernetes-3")}) {
    EXPECT_EQ(Call("DELETE", "/contexts/" + key).status, 200);
    want.erase(key);
  }
  for (int start = 1; start <= 2; ++start) {
    Restart();
    EXPECT_EQ(Reached(), want) << "after restart " << start;
  }
  // A new upload takes a free name, never one a kept upload has.
  auto [key, reached] = upload(30);
  EXPECT_EQ(want.count(key), 0u) << key;
}

// One source uploaded twice, first with an old cluster and token, then with a new one: both are
// listed, and what the user deletes stays deleted across restarts.
TEST_F(KubeconfigRoutesTest, ASourceUploadedTwiceKeepsBothAndDeletedStaysDeleted) {
  Upload(KubeadmFile("https://127.7.0.1:6443", "old", "prod"), "prod");
  HttpReply second =
      Call("POST", "/upload-content",
           Json(json::object{{"content", KubeadmFile("https://127.7.0.2:6443", "new", "prod")},
                             {"sourceName", "prod"}}));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find(R"(\"prod-prod\" as \"prod-prod-2\")"), std::string::npos)
      << second.body;
  const std::map<std::string, std::string> both{{"prod-prod", "https://127.7.0.1:6443 old"},
                                                {"prod-prod-2", "https://127.7.0.2:6443 new"}};
  EXPECT_EQ(Reached(), both);
  EXPECT_EQ(Call("DELETE", "/contexts/prod-prod").status, 200);
  Restart();
  EXPECT_EQ(Reached(),
            (std::map<std::string, std::string>{{"prod-prod-2", both.at("prod-prod-2")}}));
  EXPECT_EQ(Call("DELETE", "/contexts/prod-prod-2").status, 200);
  Restart();
  EXPECT_TRUE(Reached().empty());
  EXPECT_TRUE(ReachedByKubectl(Persistence()).empty());
  EXPECT_EQ(Names(uploads_), (std::set<std::string>{"config"}));
}

// A rename is kept in the files: after restarts the context is found under the name the user
// gave, with its own cluster, and a later rename and delete hold as well.
TEST_F(KubeconfigRoutesTest, RenamedUploadKeepsItsNameAcrossRestarts) {
  Upload(Kubeconfig({"ctx0", "ctx1"}, "t"), "team");
  Upload(Kubeconfig({"ctx1"}, "x"), "team x");
  EXPECT_EQ(Keys(), (std::set<std::string>{"team-ctx0", "team-ctx1", "team__x-ctx1"}));
  Walk(
      {{"PATCH", "/contexts/team-ctx0", R"({"name":"prod"})", 200,
        R"({"success":true,"message":"Context renamed from 'team-ctx0' to 'prod' in all locations","oldName":"team-ctx0","newName":"prod","source":"imported"})"},
       {"PATCH", "/contexts/team__x-ctx1", R"({"name":"lab"})", 200,
        R"({"success":true,"message":"Context renamed from 'team__x-ctx1' to 'lab' in all locations","oldName":"team__x-ctx1","newName":"lab","source":"imported"})"}});
  const std::map<std::string, std::string> want{{"prod", "https://ctx0.t:6443 tok-ctx0"},
                                                {"team-ctx1", "https://ctx1.t:6443 tok-ctx1"},
                                                {"lab", "https://ctx1.x:6443 tok-ctx1"}};
  EXPECT_EQ(ReachedByKubectl(Persistence()), want);
  for (int start = 1; start <= 2; ++start) {
    Restart();
    EXPECT_EQ(Reached(), want) << "after restart " << start;
    EXPECT_EQ(ReachedByKubectl(Persistence()), want) << "after restart " << start;
  }
  EXPECT_EQ(Call("PATCH", "/contexts/prod", R"({"name":"prod2"})").status, 200);
  EXPECT_EQ(Call("PATCH", "/contexts/lab", R"({"name":"prod2"})").status, 400);
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"prod2", "team-ctx1", "lab"}));
  EXPECT_EQ(Call("DELETE", "/contexts/prod2").status, 200);
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"team-ctx1", "lab"}));
}

// Context names of one file that the key form makes equal get distinct names, each its own
// cluster, then and after a restart.
TEST_F(KubeconfigRoutesTest, NamesTheKeyFormMakesEqualStayApart) {
  HttpReply r =
      Call("POST", "/upload-content",
           Json(json::object{
               {"content", Kubeconfig({"team/prod", "team--prod", "my cluster", "my__cluster"})},
               {"sourceName", "s"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::map<std::string, std::string> want{
      {"s-team--prod", "https://team--prod.h:6443 tok-team--prod"},
      {"s-team--prod-2", "https://team/prod.h:6443 tok-team/prod"},
      {"s-my__cluster", "https://my cluster.h:6443 tok-my cluster"},
      {"s-my__cluster-2", "https://my__cluster.h:6443 tok-my__cluster"}};
  EXPECT_EQ(Reached(), want);
  Restart();
  EXPECT_EQ(Reached(), want);
}

// The source names an upload gives: one with a control character is refused; an empty one of a
// file upload is the file's name; a numbered folder of an older version that lost its "source"
// file still comes back under its source.
TEST_F(KubeconfigRoutesTest, SourceNamesAreCheckedAndKept) {
  for (const std::string& bad :
       {std::string("a\nb"), std::string("a\tb"), std::string("a\0b", 3)}) {
    HttpReply r = Call("POST", "/upload-content",
                       Json(json::object{{"content", Kubeconfig({"x"})}, {"sourceName", bad}}));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"success":false,"message":"Invalid source name: sourceName holds a control character"})");
  }
  EXPECT_FALSE(fs::exists(uploads_) && !fs::is_empty(uploads_));
  HttpReply r =
      Call("POST", "/upload-file", Multipart("lab.yaml", Kubeconfig({"dev"}), {{"sourceName", ""}}),
           "multipart/form-data; boundary=XB");
  EXPECT_EQ(r.status, 200) << r.body;
  WriteAll(uploads_ / "config_old_20240101_101010_002" / "config", Kubeconfig({"dev"}, "old"));
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"lab-dev", "old-dev"}));
  Restart();
  EXPECT_EQ(Keys(), (std::set<std::string>{"lab-dev", "old-dev"}));
}

// Folders and a persistence file as an older version left them: two uploads sharing the cluster
// and user names, merged into one entry. After the start no context reaches another upload's
// cluster, the legacy names stay, and the persistence file holds each upload apart.
TEST_F(KubeconfigRoutesTest, AnOlderVersionsMergeLeavesNoPhantom) {
  WriteAll(uploads_ / "config_one_20240101_101010" / "source", "one");
  WriteAll(uploads_ / "config_one_20240101_101010" / "config",
           KubeadmFile("https://127.5.0.1:6443", "ONE", "prod"));
  WriteAll(uploads_ / "config_two_20240101_101011" / "source", "two");
  WriteAll(uploads_ / "config_two_20240101_101011" / "config",
           KubeadmFile("https://127.5.0.2:6443", "TWO", "staging"));
  WriteAll(Persistence(), R"(apiVersion: v1
kind: Config
clusters:
- name: kubernetes
  cluster: {server: "https://127.5.0.1:6443"}
users:
- name: admin
  user: {token: ONE}
contexts:
- name: prod
  context: {cluster: kubernetes, user: admin}
- name: staging
  context: {cluster: kubernetes, user: admin}
- name: deleted-long-ago
  context: {cluster: kubernetes, user: admin}
)");
  const std::map<std::string, std::string> want{{"one-prod", "https://127.5.0.1:6443 ONE"},
                                                {"two-staging", "https://127.5.0.2:6443 TWO"}};
  for (int start = 1; start <= 2; ++start) {
    Restart();
    EXPECT_EQ(Reached(), want) << "after restart " << start;
    EXPECT_EQ(ReachedByKubectl(Persistence()), want) << "after restart " << start;
  }
}

TEST_F(KubeconfigRoutesTest, CorruptSettingsFileIsLeftAlone) {
  const std::string x = Upload(Kubeconfig({"dev"}), "x");
  const std::string corrupt = R"({"kubeconfig": {"externalPaths": [")" + x + R"(")";
  WriteAll(settings_, corrupt);
  Walk(
      {{"DELETE", "/contexts/x-dev", "", 200,
        R"({"success":true,"message":"Context 'x-dev' deleted successfully","contextName":"x-dev","source":"imported"})"}});
  EXPECT_FALSE(fs::exists(fs::path(x).parent_path()));
  EXPECT_EQ(ReadAll(settings_), corrupt);
}

// The service binary on ~/.kube/config of its own HOME, with its file watcher; restartable.
class KubeconfigProcessTest : public ::testing::Test {
 protected:
  void Start() {
    proc_.reset();
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), std::vector<std::string>{"-port", "0", "-kubeconfig", system_.string()});
    auto port = proc_->WaitForPort();
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }
  void Restart() {
    proc_->Signal(SIGTERM);
    Start();
  }
  HttpReply Call(const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    auto r = HttpRequest(port_, method, target, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpReply{});
  }
  // The names GET /contexts lists, each as often as it is listed.
  std::multiset<std::string> Listed() {
    HttpReply r = Call("GET", "/api/v1/contexts");
    EXPECT_EQ(r.status, 200) << r.body;
    std::multiset<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& c : v.as_array()) out.insert(std::string(c.at("name").as_string()));
    return out;
  }
  // How many times the file watcher has reloaded the file so far.
  size_t Reloads() {
    size_t n = 0;
    for (const auto& l : proc_->StderrLines())
      n += l.find("watcher: contexts after sync") != std::string::npos ||
           l.find("watcher: re-adding missing files") != std::string::npos;
    return n;
  }
  // Polls until `done` holds, for at most 30 s.
  template <typename F>
  bool PollFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  TempDir home_;
  fs::path system_ = home_.path() / ".kube" / "config";
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

TEST_F(KubeconfigProcessTest, RenamedCustomNameKeepsOneRecordAcrossARestart) {
  WriteAll(system_, Kubeconfig({"plain"}) +
                        "- name: in-file\n  context:\n    cluster: plain-cl\n    user: plain-u\n"
                        "    extensions:\n    - name: zephranox_info\n"
                        "      extension: {customName: my-key}\n");
  Start();
  ASSERT_EQ(Listed(), (std::multiset<std::string>{"my-key", "plain"}));
  const size_t before = Reloads();
  HttpReply r = Call("PATCH", "/api/v1/kubeconfig/contexts/my-key", R"({"name":"new-key"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The rename rewrote the file, and the watcher has loaded it again since.
  ASSERT_TRUE(PollFor([&] { return Reloads() > before; }));
  EXPECT_EQ(Listed(), (std::multiset<std::string>{"new-key", "plain"}));
  Restart();
  EXPECT_EQ(Listed(), (std::multiset<std::string>{"new-key", "plain"}));
}

TEST_F(KubeconfigProcessTest, ContextDeletedFromMemoryStaysGoneUntilTheNextStart) {
  WriteAll(system_, Kubeconfig({"a", "b"}));
  Start();
  ASSERT_EQ(Call("PATCH", "/api/v1/kubeconfig/contexts/a", R"({"name":"alpha"})").status, 200);
  ASSERT_EQ(Call("DELETE", "/api/v1/kubeconfig/contexts/b").status, 200);
  // Another program adds "c": the watcher reloads the file, which still holds "b". (The rename
  // replaced the file, so this reload is the watcher's tick, which watches it again.)
  auto file = zx::kube::LoadKubeconfigFile(system_.string());
  ASSERT_TRUE(file.ok());
  auto c = *zx::kube::ParseKubeconfig(Kubeconfig({"c"}));
  file->clusters.insert(c.clusters.begin(), c.clusters.end());
  file->users.insert(c.users.begin(), c.users.end());
  file->contexts.insert(c.contexts.begin(), c.contexts.end());
  WriteAll(system_, zx::kube::KubeconfigToYaml(*file));
  ASSERT_TRUE(PollFor([&] { return Listed().count("c") == 1; }));
  EXPECT_EQ(Listed(), (std::multiset<std::string>{"alpha", "c"}));
  Restart();
  EXPECT_EQ(Listed(), (std::multiset<std::string>{"alpha", "b", "c"}));
}

TEST_F(KubeconfigProcessTest, StartRemovesWhatUnfinishedWritesLeft) {
  WriteAll(home_.path() / "dotfiles" / "kc", Kubeconfig({"a"}));
  fs::create_directories(system_.parent_path());
  fs::create_symlink(home_.path() / "dotfiles" / "kc", system_);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string tmp = "kc.zx-tmp-" + std::to_string(gone) + "-0-0badf00d";
  const fs::path upload = home_.path() / ".zephranox" / "kubeconfig" / "config_s_20260101_000000";
  WriteAll(home_.path() / "dotfiles" / tmp, "partial");
  WriteAll(upload / "config", Kubeconfig({"u"}));
  WriteAll(upload / ("config.zx-tmp-" + std::to_string(gone) + "-1-0badf00d"), "partial");
  WriteAll(home_.path() / "dotfiles" / "notes.txt", "mine");
  // The lock of a writer that is gone would keep kubectl waiting.
  WriteAll(home_.path() / ".kube" / "config.lock", std::to_string(gone) + "\n");
  // Uploads cut short before their first file: a folder holding only our lock and temporaries,
  // an empty one, and one holding kubectl's lock (which names no owner), not ours to remove.
  const fs::path uploads = home_.path() / ".zephranox" / "kubeconfig";
  const std::string dead = std::to_string(gone);
  WriteAll(uploads / "config_h_20260101_000001" / "config.lock", dead + "\n");
  WriteAll(uploads / "config_h_20260101_000001" / ("config.zx-tmp-" + dead + "-2-0badf00d"), "x");
  WriteAll(uploads / "config_h_20260101_000001" / ("config.lock.zx-tmp-" + dead + "-3-0badf00d"),
           dead);
  fs::create_directories(uploads / "config_e_20260101_000002");
  // One cut short between its source name and its first file.
  WriteAll(uploads / "config_v_20260101_000004" / "source", "v w");
  WriteAll(uploads / "config_v_20260101_000004" / ("source.zx-tmp-" + dead + "-7-0badf00d"), "v");
  WriteAll(uploads / "config_k_20260101_000003" / "config.lock", "");
  // helm's folders: the repositories file's and the cache's temporaries, the add-on folder's.
  const fs::path helm = home_.path() / ".config" / "helm";
  const fs::path cache = home_.path() / ".cache" / "helm" / "repository";
  const fs::path addons = home_.path() / ".cache" / "zephranox" / "helm-addons";
  WriteAll(helm / "repositories.yaml", "apiVersion: \"\"\nrepositories: []\n");
  WriteAll(helm / ("repositories.yaml.zx-tmp-" + dead + "-4-0badf00d"), "partial");
  WriteAll(cache / "x-index.yaml", "apiVersion: v1\nentries: {}\n");
  WriteAll(cache / ("x-index.yaml.zx-tmp-" + dead + "-5-0badf00d"), "partial");
  WriteAll(cache / "x-index.yaml.tmp", "helm's own");
  WriteAll(addons / ("repositories.yaml.zx-tmp-" + dead + "-6-0badf00d"), "partial");
  Start();
  EXPECT_EQ(Names(home_.path() / ".kube"), (std::set<std::string>{"config"}));
  EXPECT_EQ(Names(home_.path() / "dotfiles"), (std::set<std::string>{"kc", "notes.txt"}));
  EXPECT_EQ(Names(upload), (std::set<std::string>{"config"}));
  EXPECT_EQ(Names(uploads),
            (std::set<std::string>{"config_k_20260101_000003", "config_s_20260101_000000"}));
  EXPECT_EQ(Names(uploads / "config_k_20260101_000003"), (std::set<std::string>{"config.lock"}));
  EXPECT_EQ(Names(helm), (std::set<std::string>{"repositories.yaml"}));
  EXPECT_EQ(Names(cache), (std::set<std::string>{"x-index.yaml", "x-index.yaml.tmp"}));
  EXPECT_EQ(Names(addons), (std::set<std::string>{}));
  // The real upload is still served.
  HttpReply r = Call("GET", "/api/v1/kubeconfig/uploaded-contexts");
  EXPECT_NE(r.body.find("\"name\":\"s-u\""), std::string::npos) << r.body;
}

TEST(KubeconfigStartTest, BinaryReloadsUploadsAtStart) {
  TempDir home;
  // A folder of an older version, named by its source alone, and one that keeps its source.
  WriteAll(home.path() / ".zephranox" / "kubeconfig" / "config_src_20260101_000000" / "config",
           Kubeconfig({"kept"}));
  const fs::path kept = home.path() / ".zephranox" / "kubeconfig" / "config_team_x_20260101_000001";
  WriteAll(kept / "config", Kubeconfig({"kept"}, "team"));
  WriteAll(kept / "source", "team x");
  OperatorProcess proc(home.path(),
                       {"-port", "0", "-kubeconfig", (home.path() / "kubeconfig").string()});
  auto port = proc.WaitForPort();
  ASSERT_TRUE(port.has_value());
  auto r = HttpRequest(*port, "GET", "/api/v1/kubeconfig/uploaded-contexts");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"name\":\"src-kept\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"name\":\"team x-kept\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"count\":2"), std::string::npos) << r->body;
  proc.Signal(SIGTERM);
}

}  // namespace
}  // namespace zephranox::testing
