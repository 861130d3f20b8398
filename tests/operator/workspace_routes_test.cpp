// The workspace routes: the service's router in process on a free port with its own HOME, and
// once through the built binary.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "config/watcher_config.h"
#include "operator_process.h"
#include "test_files.h"
#include "zx/testing/service_fixture.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
using zephranox::testing::ReadAll;
using zephranox::testing::WriteAll;
namespace json = boost::json;

// Drives the workspace routes over a settings folder that is set up before the service starts.
// Tests send single requests with Call or an ordered list of steps with Walk, then compare
// workspace.json with the replies. Some replace or remove that file while the service runs, to see
// how the routes treat an odd or missing store.
class WorkspaceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start creates the settings folder, watcher.yaml and an empty workspace.json.
    auto [cfg_file, err] = watcherconfig::New(service_.paths());
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a folder
    // that wasn't created.
    ASSERT_FALSE(err.has_value()) << err->what();
    // Pins the compact starting text. The service writes an indented form with a final newline, so
    // a later comparison can tell a rewritten file from this one.
    ASSERT_EQ(ReadAll(file_), "{\"workspaces\": []}");
    service_.Start();
  }

  // Takes the path without the "/api/v1" prefix, as Walk does, so both use the same short paths.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return service_.Call(method, "/api/v1" + path, body, {{"Content-Type", "application/json"}});
  }
  // A step lists the method, path, body, expected status and expected reply. Later steps build on
  // what earlier ones stored, so their order matters.
  void Walk(const std::vector<zx::testing::ServiceFixture::Step>& steps) {
    service_.Walk(steps, "/api/v1");
  }

  zx::testing::ServiceFixture service_;
  // Needs service_ to be initialised first, so it has to stay declared below it.
  fs::path file_ = service_.home() / ".zephranox" / "workspace.json";
};

TEST_F(WorkspaceRoutesTest, CreateReadAndUpdate) {
  // An empty name counts as missing and gives 400, while a name with forbidden characters gives
  // 409, the same status as a duplicate. The reply to a create shows "clusters":null when none
  // were sent, but a later read shows []. After prod is renamed to live, the old name answers 404
  // for both GET and PATCH.
  Walk({
      {"POST", "/workspaces", R"({"name":"dev"})", 201,
       R"({"message":"Workspace created successfully","workspace":{"name":"dev","clusters":null}})"},
      {"GET", "/workspaces/dev", "", 200, R"({"name":"dev","clusters":[]})"},
      {"POST", "/workspaces", R"({"description":"x"})", 400,
       R"({"details":"missing required field \"name\"","error":"Invalid request body"})"},
      {"POST", "/workspaces", R"({"name":""})", 400,
       R"({"details":"missing required field \"name\"","error":"Invalid request body"})"},
      {"POST", "/workspaces", R"({"name":"dev team"})", 409,
       R"({"details":"workspace name cannot contain spaces, use hyphens instead","error":"Failed to create workspace"})"},
      {"POST", "/workspaces", R"({"name":"dev"})", 409,
       R"({"details":"workspace 'dev' already exists","error":"Failed to create workspace"})"},
      // Member names match without regard to case; texts are escaped as replies escape them.
      {"POST", "/workspaces",
       R"({"NAME":"prod","Description":"<a&b>","clusters":[{"name":"c1","context":"k","server":"s"}]})",
       201,
       R"({"message":"Workspace created successfully","workspace":{"name":"prod","description":"\u003ca\u0026b\u003e","clusters":[{"name":"c1","context":"k","server":"s"}]}})"},
      // An empty description is kept, a new one replaces it.
      {"PATCH", "/workspaces/prod", R"({"description":""})", 200,
       R"({"message":"Workspace updated successfully","workspace":{"name":"prod","description":"\u003ca\u0026b\u003e","clusters":[{"name":"c1","context":"k","server":"s"}]}})"},
      {"PATCH", "/workspaces/prod", R"({"description":"d","clusters":null})", 200,
       R"({"message":"Workspace updated successfully","workspace":{"name":"prod","description":"d","clusters":[{"name":"c1","context":"k","server":"s"}]}})"},
      // An empty list empties the clusters.
      {"PATCH", "/workspaces/prod", R"({"clusters":[]})", 200,
       R"({"message":"Workspace updated successfully","workspace":{"name":"prod","description":"d","clusters":[]}})"},
      {"PATCH", "/workspaces/prod", R"({"name":"dev"})", 409,
       R"({"details":"workspace 'dev' already exists","error":"Failed to update workspace"})"},
      {"PATCH", "/workspaces/prod", R"({"name":"a.b"})", 409,
       R"({"details":"workspace name can only contain letters, numbers, hyphens, and underscores","error":"Failed to update workspace"})"},
      {"PATCH", "/workspaces/prod", R"({"name":"live"})", 200,
       R"({"message":"Workspace updated successfully","workspace":{"name":"live","description":"d","clusters":[]}})"},
      {"GET", "/workspaces/prod", "", 404,
       R"({"details":"workspace 'prod' not found","error":"Workspace not found"})"},
      {"PATCH", "/workspaces/prod", R"({"description":"x"})", 404,
       R"({"details":"workspace 'prod' not found","error":"Workspace not found"})"},
      {"GET", "/workspaces", "", 200,
       R"({"workspaces":[{"name":"dev","clusters":[]},{"name":"live","description":"d","clusters":[]}]})"},
  });
  // Sent outside Walk because the details end in the parser's own text, so only their beginning
  // can be compared.
  HttpReply bad = Call("PATCH", "/workspaces/live", "{");
  EXPECT_EQ(bad.status, 400);
  json::value v = json::parse(bad.body);
  EXPECT_EQ(v.at("error").as_string(), "Invalid request body");
  EXPECT_EQ(v.at("details").as_string().find("invalid JSON: "), 0u) << bad.body;

  // The refused steps left no trace: just the two workspaces remain, in the order they were
  // created. dev has no description, and the member is left out instead of being written empty.
  EXPECT_EQ(ReadAll(file_),
            "{\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"name\": \"dev\",\n"
            "      \"clusters\": []\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"live\",\n"
            "      \"description\": \"d\",\n"
            "      \"clusters\": []\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// Names are short fields: past 256 characters a name is refused with a 400 that says so, and
// nothing is written. So are descriptions past 4096 characters and the members of a "clusters"
// entry past those of an added cluster.
TEST_F(WorkspaceRoutesTest, LongNamesAreRefused) {
  // Shared by workspace names and by the cluster route, since both bodies call the field "name".
  const std::string longer =
      R"({"details":"field \"name\": longer than 256 characters","error":"Invalid request body"})";
  std::string accented;
  for (int i = 0; i < 256; ++i) accented += "\xC3\xA9";  // 256 characters, 512 bytes
  // 8 << 20 is 8,388,608 characters: a body that large must still get the answer about the field,
  // not one about the size of the request. accented plus "x" makes 257 characters, one past the
  // limit. Only the "dev" step succeeds, and the PATCH and cluster steps after it need that
  // workspace.
  Walk({
      {"POST", "/workspaces", R"({"name":")" + std::string(257, 'a') + R"("})", 400, longer},
      {"POST", "/workspaces", R"({"name":")" + std::string(8 << 20, 'a') + R"("})", 400, longer},
      {"POST", "/workspaces", R"({"name":"dev"})", 201,
       R"({"message":"Workspace created successfully","workspace":{"name":"dev","clusters":null}})"},
      {"PATCH", "/workspaces/dev", R"({"name":")" + accented + "x" + R"("})", 400, longer},
      {"POST", "/workspaces/dev/clusters",
       R"({"name":")" + std::string(300, 'c') + R"(","context":"k","server":"s"})", 400, longer},
  });
  // Builds the whole expected reply. refused("server", 2048) gives the details: field \"server\":
  // longer than 2048 characters. The backslashes are part of the text, because the quotes stand
  // inside a JSON string.
  auto refused = [](const std::string& field, int limit) {
    return R"({"details":"field \")" + field + R"(\": longer than )" + std::to_string(limit) +
           R"( characters","error":"Invalid request body"})";
  };
  // Joins the values without escaping them, so they must not contain quotes or backslashes.
  auto entry = [](const std::string& name, const std::string& context, const std::string& server) {
    return R"({"name":")" + name + R"(","context":")" + context + R"(","server":")" + server +
           R"("})";
  };
  // A valid entry put in front of a bad one moves the bad one to index 1, which shows that the
  // error names the right position.
  const std::string ok_entry = entry("c", "k", "https://s");
  for (const char* method : {"POST", "PATCH"}) {
    const std::string path = std::string(method) == "POST" ? "/workspaces" : "/workspaces/dev";
    // A POST must carry a name to get past the check for missing fields; the PATCH finds its
    // workspace by path. The comma belongs to the prefix, so both forms give valid JSON.
    const std::string name = std::string(method) == "POST" ? R"("name":"w",)" : "";
    // Each value is one past its limit: 4097 for the description, 257 for context and name, 2049
    // for server. The field in the reply is a path such as clusters[1].context, counted from zero.
    Walk({
        {method, path, "{" + name + R"("description":")" + std::string(4097, 'd') + R"("})", 400,
         refused("description", 4096)},
        {method, path,
         "{" + name + R"("clusters":[)" + ok_entry + "," + entry("c", std::string(257, 'k'), "s") +
             "]}",
         400, refused("clusters[1].context", 256)},
        {method, path,
         "{" + name + R"("clusters":[)" + entry(std::string(257, 'c'), "k", "s") + "]}", 400,
         refused("clusters[0].name", 256)},
        {method, path,
         "{" + name + R"("clusters":[)" + entry("c", "k", std::string(2049, 's')) + "]}", 400,
         refused("clusters[0].server", 2048)},
    });
  }
  // Here the body is the cluster itself, so the field is plain "server" without a clusters[0] in
  // front.
  Walk({{"POST", "/workspaces/dev/clusters", entry("c", "k", std::string(2049, 's')), 400,
         refused("server", 2048)}});
  const std::string stored = ReadAll(file_);
  // The shortest refused value has 257 characters, so a single stored one would push the file past
  // 200 bytes; the small "dev" entry alone fits. substr keeps a failure message short.
  EXPECT_LT(stored.size(), 200u) << stored.substr(0, 200);
  // Exactly 256 characters must pass, which fixes the limit as inclusive.
  auto ok = Call("POST", "/workspaces", R"({"name":")" + std::string(256, 'b') + R"("})");
  EXPECT_EQ(ok.status, 201) << ok.body.substr(0, 300);
  // At the limits, each goes through.
  ok = Call("POST", "/workspaces",
            R"({"name":"full","description":")" + std::string(4096, 'd') + R"(","clusters":[)" +
                entry(std::string(256, 'c'), std::string(256, 'k'), std::string(2048, 's')) + "]}");
  EXPECT_EQ(ok.status, 201) << ok.body.substr(0, 300);
}

TEST_F(WorkspaceRoutesTest, ClustersAndDeletion) {
  const std::string added_c1 =
      R"({"cluster":{"name":"c1","context":"ctx","server":"https://1.2.3.4"},"message":"Cluster added to workspace successfully"})";
  // Adding to an unknown workspace answers 409, but removing a cluster from one answers 404. Once
  // c1 is removed, only c2 is left, and deleting the workspace takes c2 with it. The last removal
  // therefore reports the missing workspace and not the missing cluster.
  Walk({
      {"POST", "/workspaces", R"({"name":"a"})", 201,
       R"({"message":"Workspace created successfully","workspace":{"name":"a","clusters":null}})"},
      {"POST", "/workspaces/a/clusters",
       R"({"name":"c1","context":"ctx","server":"https://1.2.3.4"})", 200, added_c1},
      {"POST", "/workspaces/a/clusters", R"({"name":"c2","context":"ctx2","server":"s2"})", 200,
       R"({"cluster":{"name":"c2","context":"ctx2","server":"s2"},"message":"Cluster added to workspace successfully"})"},
      {"POST", "/workspaces/a/clusters",
       R"({"name":"c1","context":"ctx","server":"https://1.2.3.4"})", 409,
       R"({"details":"cluster 'c1' already exists in workspace 'a'","error":"Failed to add cluster to workspace"})"},
      {"POST", "/workspaces/zz/clusters", R"({"name":"c1","context":"ctx","server":"s"})", 409,
       R"({"details":"workspace 'zz' not found","error":"Failed to add cluster to workspace"})"},
      {"POST", "/workspaces/a/clusters", R"({"name":"c3","context":"ctx"})", 400,
       R"({"details":"missing required field \"server\"","error":"Invalid request body"})"},
      {"DELETE", "/workspaces/a/clusters/zz", "", 404,
       R"({"details":"cluster 'zz' not found in workspace 'a'","error":"Failed to remove cluster from workspace"})"},
      {"DELETE", "/workspaces/a/clusters/c1", "", 200,
       R"({"message":"Cluster removed from workspace successfully"})"},
      {"GET", "/workspaces/a", "", 200,
       R"({"name":"a","clusters":[{"name":"c2","context":"ctx2","server":"s2"}]})"},
      {"DELETE", "/workspaces/a", "", 200, R"({"message":"Workspace deleted successfully"})"},
      {"DELETE", "/workspaces/a", "", 404,
       R"({"details":"workspace 'a' not found","error":"Failed to delete workspace"})"},
      {"DELETE", "/workspaces/a/clusters/c2", "", 404,
       R"({"details":"workspace 'a' not found","error":"Failed to remove cluster from workspace"})"},
      {"GET", "/workspaces", "", 200, R"({"workspaces":[]})"},
  });
  // The list is empty again, but in the indented form, unlike the compact text from SetUp.
  EXPECT_EQ(ReadAll(file_), "{\n  \"workspaces\": []\n}\n");
}

TEST_F(WorkspaceRoutesTest, NullListIsListedAsNull) {
  // An explicit null in the file comes back as null and isn't turned into an empty list.
  WriteAll(file_, R"({"workspaces": null})");
  Walk({{"GET", "/workspaces", "", 200, R"({"workspaces":null})"}});
  // A file of zero bytes is no error: it reads as a store without workspaces.
  WriteAll(file_, "");
  Walk({{"GET", "/workspaces", "", 200, R"({"workspaces":[]})"}});
}

// Every route answers 500 when the file is gone or broken, with the store's text in "details",
// and leaves a broken file as it was.
TEST_F(WorkspaceRoutesTest, FileErrorsAnswer500) {
  // Carries the full path and the system's wording for a missing file, so the reply must pass on
  // the store's error unchanged.
  const std::string open_error =
      "failed to open workspace file: open " + file_.string() + ": No such file or directory";
  // One request for each route, used in both rounds below. The "error" text belongs to the route
  // and not to the cause: reading one workspace says "Workspace not found" even when the status is
  // 500.
  struct Route {
    std::string method, path, body, error;
  } routes[] = {
      {"GET", "/workspaces", "", "Failed to list workspaces"},
      {"POST", "/workspaces", R"({"name":"a"})", "Failed to create workspace"},
      {"GET", "/workspaces/a", "", "Workspace not found"},
      {"PATCH", "/workspaces/a", R"({"description":"d"})", "Failed to update workspace"},
      {"DELETE", "/workspaces/a", "", "Failed to delete workspace"},
      {"POST", "/workspaces/a/clusters", R"({"name":"c","context":"c","server":"s"})",
       "Failed to add cluster to workspace"},
      {"DELETE", "/workspaces/a/clusters/c", "", "Failed to remove cluster from workspace"},
  };

  fs::remove(file_);
  for (const auto& r : routes) {
    HttpReply got = Call(r.method, r.path, r.body);
    EXPECT_EQ(got.status, 500) << r.method << " " << r.path;
    // Compared as parsed values, so the order of the members and the escaping of the path don't
    // matter.
    json::object want{{"details", open_error}, {"error", r.error}};
    EXPECT_EQ(json::parse(got.body), json::value(want)) << r.method << " " << r.path;
  }
  // Unlike a GET of the watcher configuration, these routes don't create the file again, not even
  // the POST.
  EXPECT_FALSE(fs::exists(file_));

  // Well-formed JSON whose "clusters" is a number, so the failure comes from fitting the data to
  // the types and not from the syntax.
  const std::string broken = R"({"workspaces": [{"name": "a", "clusters": 7}]})";
  WriteAll(file_, broken);
  for (const auto& r : routes) {
    HttpReply got = Call(r.method, r.path, r.body);
    EXPECT_EQ(got.status, 500) << r.method << " " << r.path;
    json::value v = json::parse(got.body);
    EXPECT_EQ(v.at("error").as_string(), r.error);
    // Position 0 means the details begin with this text; what follows describes the problem and is
    // left open.
    EXPECT_EQ(v.at("details").as_string().find("failed to unmarshal workspace data: "), 0u)
        << got.body;
  }
  // The create, update and delete requests all ran against the broken file, and none may have
  // written over it.
  EXPECT_EQ(ReadAll(file_), broken);
}

TEST_F(WorkspaceRoutesTest, SixteenConcurrentRequestsLoseNothing) {
  // The threads below all work on this workspace, so the test stops here if it wasn't created.
  ASSERT_EQ(Call("POST", "/workspaces", R"({"name":"shared"})").status, 201);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value, so each thread keeps its own number while the loop moves on.
    threads.emplace_back([this, i] {
      for (int k = 0; k < 4; ++k) {
        // Thread 3 in round 2 gives "3-2", so its cluster is "c3-2". No two requests share a name,
        // and a 409 for a duplicate can't occur.
        const std::string n = std::to_string(i) + "-" + std::to_string(k);
        EXPECT_EQ(Call("POST", "/workspaces/shared/clusters",
                       R"({"name":"c)" + n + R"(","context":"k","server":"s"})")
                      .status,
                  200);
        // A PATCH that keeps the clusters must not drop one added meanwhile.
        EXPECT_EQ(Call("PATCH", "/workspaces/shared", R"({"description":"d)" + n + R"("})").status,
                  200);
      }
    });
  }
  // Joined before the read, so the list below is taken after the last write.
  for (auto& t : threads) t.join();
  json::value v = json::parse(Call("GET", "/workspaces/shared").body);
  // A set counts distinct names, so a cluster stored twice can't make up for one that was lost.
  std::set<std::string> names;
  for (const auto& c : v.at("clusters").as_array())
    names.insert(std::string(c.at("name").as_string()));
  // 16 threads times 4 rounds, one cluster each.
  EXPECT_EQ(names.size(), 64u);
}

// The built service binds the routes under its API prefix.
TEST(WorkspaceRoutesBinary, RoutesAreServed) {
  // Declared before proc, so it is destroyed after it and the folder outlives the process object.
  TempDir home;
  // Port 0 lets the system choose a free port, so the test can't collide with another service;
  // WaitForPort then learns which one it was.
  OperatorProcess proc(home.path(),
                       {"-port", "0", "-kubeconfig", (home.path() / "kubeconfig").string()});
  auto port = proc.WaitForPort();
  // Without a port there is nothing to talk to, so the test stops and prints the process's stderr
  // to show why.
  ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc.StderrLines());
  auto created =
      HttpRequest(*port, "POST", "/api/v1/workspaces", {},
                  R"({"name":"dev","clusters":[{"name":"c","context":"c","server":"s"}]})");
  // Checked before the arrow below, since an optional without a value must not be dereferenced.
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 201);
  auto listed = HttpRequest(*port, "GET", "/api/v1/workspaces");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(
      listed->body,
      R"({"workspaces":[{"name":"dev","clusters":[{"name":"c","context":"c","server":"s"}]}]})");
  // Finding the file under this folder shows that the process used the home it was given and
  // stored the nested cluster too.
  EXPECT_EQ(ReadAll(home.path() / ".zephranox" / "workspace.json"),
            "{\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"name\": \"dev\",\n"
            "      \"clusters\": [\n"
            "        {\n"
            "          \"name\": \"c\",\n"
            "          \"context\": \"c\",\n"
            "          \"server\": \"s\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace zephranox::testing
