// The REST client, dynamic client and discovery against the fake API server, and lists from a
// server that stops in the middle of the body.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "fake_fixture.h"
#include "zx/base/json.h"

namespace zx::kube::testing {
namespace {

// GoogleTest builds a new fixture object for each TEST_F and calls SetUp() before its body, so
// StartFake() runs once per test, and each test creates or seeds the objects it goes on to read.
class RestClientTest : public FakeFixture {
 protected:
  void SetUp() override { StartFake(); }
};

// Takes one ConfigMap, "app", through its whole life. The steps depend on each other: the stale
// update needs the earlier successful one, the patches need the object to exist, and the final Get
// relies on the Delete before it.
TEST_F(RestClientTest, CreateGetUpdatePatchDeleteWithTypedErrors) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto cms = client->Resource(kConfigMaps).Namespace("default");

  auto created = Run(cms.Create(ConfigMap("app")));
  ASSERT_TRUE(created.ok()) << created.error().what();
  std::string rv = Str(*created, {"metadata", "resourceVersion"});

  // The same name in the same namespace a second time. Both the typed predicate and the exact
  // message are checked, so a change to the error text fails here too.
  auto dup = Run(cms.Create(ConfigMap("app")));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsAlreadyExists(dup.error())) << dup.error().reason();
  EXPECT_EQ(dup.error().what(), "configmaps \"app\" already exists");

  // Update from the fresh object, then again from the stale one: Conflict.
  json::object fresh = *created;
  // as_object() throws unless "data" is already an object, so this relies on ConfigMap("app")
  // giving its object a data map.
  fresh["data"].as_object()["k"] = "v2";
  auto updated = Run(cms.Update(fresh));
  ASSERT_TRUE(updated.ok()) << updated.error().what();
  // `fresh` still carries the resourceVersion from the create, because the result of the first
  // update is never copied back into it. The server has moved on to a newer version, so the
  // identical request now conflicts.
  auto stale = Run(cms.Update(fresh));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(IsConflict(stale.error())) << stale.error().what();

  // Each row writes a data key of its own (m, s, j, a), so no row can pass on the strength of an
  // earlier one. The JSON patch adds below /data, which works only because the object already has
  // a data map.
  struct PatchCase {
    PatchType type;
    std::string body;
    std::string key;
    std::string want;
  } patches[] = {
      {PatchType::Merge, R"({"data":{"m":"1"}})", "m", "1"},
      {PatchType::StrategicMerge, R"({"data":{"s":"2"}})", "s", "2"},
      {PatchType::Json, R"([{"op":"add","path":"/data/j","value":"3"}])", "j", "3"},
      {PatchType::Apply,
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"app","namespace":"default"},"data":{"a":"4"}})",
       "a", "4"},
  };
  for (const auto& p : patches) {
    PatchOptions opts;
    // Server-side apply needs a field manager to record who owns the fields, and force lets it
    // take over fields another manager holds. The other patch types run with default options.
    if (p.type == PatchType::Apply) {
      opts.field_manager = "zx-test";
      opts.force = true;
    }
    auto patched = Run(cms.Patch("app", p.type, p.body, opts));
    ASSERT_TRUE(patched.ok()) << PatchContentType(p.type) << ": " << patched.error().what();
    EXPECT_EQ(Str(*patched, {"data", p.key.c_str()}), p.want) << PatchContentType(p.type);
  }
  // Apply creates an object that does not exist yet.
  PatchOptions apply;
  // No force here: a new object has no other owner to conflict with. The body leaves out the
  // namespace, so the one given to the resource handle has to be enough.
  apply.field_manager = "zx-test";
  auto applied = Run(
      cms.Patch("fresh", PatchType::Apply,
                R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"fresh"}})", apply));
  ASSERT_TRUE(applied.ok()) << applied.error().what();
  EXPECT_FALSE(Run(cms.Patch("fresh", PatchType::Apply, "{}", PatchOptions{})).ok());  // no manager

  DeleteOptions del;
  // With background propagation the object itself goes at once and its dependents are collected
  // later, so the Get right after the Delete can expect NotFound.
  del.propagation_policy = "Background";
  ASSERT_TRUE(Run(cms.Delete("app", del)).ok());
  auto gone = Run(cms.Get("app"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().what(), "configmaps \"app\" not found");

  // An outside name can never reach another path.
  auto bad = Run(cms.Get("../../secrets/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), zx::ErrorCode::kInvalidArgument);
  // The error code alone would not show whether the name was refused before or after sending. The
  // fake's request log settles it: no logged path may contain "secrets".
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  for (const auto& r : *requests) EXPECT_EQ(r.path.find("secrets"), std::string::npos) << r.path;
}

TEST_F(RestClientTest, PagesWithLimitAndContinueAndFiltersBySelectors) {
  std::string seed;
  // The index decides the label: 1, 3 and 5 are odd, and 0, 2, 4 and 6 are even. A selector for
  // "odd" must therefore find 3 of the 7.
  for (int i = 0; i < 7; ++i)
    seed += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
            ", namespace: paging, labels: {tier: " + (i % 2 ? "odd" : "even") + "}}\n";
  ASSERT_TRUE(fake_->Seed(seed).ok());
  auto client = Client();
  auto cms = client->Resource(kConfigMaps).Namespace("paging");

  ListOptions page;
  // Seven items at three a page make pages of 3, 3 and 1, so the first page is full and has to
  // carry a continue token.
  page.limit = 3;
  auto first = Run(cms.List(page));
  ASSERT_TRUE(first.ok()) << first.error().what();
  EXPECT_EQ(first->at("items").as_array().size(), 3u);
  EXPECT_FALSE(Str(*first, {"metadata", "continue"}).empty());

  // ListAll starts from the same options but follows the tokens itself. The joined list holds all
  // 7 items and must not hand a token on, since nothing is left to fetch.
  auto all = Run(cms.ListAll(page));
  ASSERT_TRUE(all.ok()) << all.error().what();
  EXPECT_EQ(all->at("items").as_array().size(), 7u);
  EXPECT_EQ(Str(*all, {"metadata", "continue"}), "");

  ListOptions odd;
  odd.label_selector = LabelSelector().Equals("tier", "odd").Build().value();
  auto odds = Run(cms.List(odd));
  ASSERT_TRUE(odds.ok());
  EXPECT_EQ(odds->at("items").as_array().size(), 3u);

  ListOptions by_name;
  // The name is unique within the namespace, so exactly one item may come back. The query this
  // produces is looked up in the request log below.
  by_name.field_selector = FieldSelector().Equals("metadata.name", "cm-4").Build();
  auto one = Run(cms.List(by_name));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->at("items").as_array().size(), 1u);

  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  bool saw_selector = false;
  // Compares the whole query string, which checks two things: the "=" inside the selector is
  // escaped as %3D, and list options that were not set add no parameters of their own.
  for (const auto& r : *requests)
    if (r.query == "fieldSelector=metadata.name%3Dcm-4") saw_selector = true;
  EXPECT_TRUE(saw_selector);
}

TEST_F(RestClientTest, ExpiredContinueTokenIsGone) {
  std::string seed;
  for (int i = 0; i < 4; ++i)
    seed += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: c" + std::to_string(i) +
            ", namespace: gone}\n";
  ASSERT_TRUE(fake_->Seed(seed).ok());
  zx::testing::FakeFault fault;
  fault.method = "GET";
  // Four items at a limit of 2 make ListAll ask for a second page with a token in its query, and
  // this text picks out that request. The first page is asked for without a token.
  fault.path = "continue=";
  fault.status = 410;
  fault.reason = "Expired";
  ASSERT_TRUE(fake_->InjectFault(fault).ok());
  ListOptions page;
  page.limit = 2;
  // A failure on a later page fails the whole call: the caller gets the Gone error and not a list
  // holding just the first page.
  auto all = Run(Client()->Resource(kConfigMaps).Namespace("gone").ListAll(page));
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(IsGone(all.error())) << all.error().reason();
}

TEST_F(RestClientTest, ListedItemsOutliveTheirListAndCopyOnSeveralThreads) {
  std::string seed;
  for (int i = 0; i < 12; ++i)
    seed += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
            ", namespace: kept}\ndata: {k: v}\n";
  ASSERT_TRUE(fake_->Seed(seed).ok());
  ListOptions page;
  page.limit = 5;  // three pages joined into one list
  std::vector<json::object> kept;
  {
    // The inner scope destroys the joined list as soon as its items have been moved out. The moved
    // objects must keep alive whatever storage they still use, because the rest of the test reads,
    // changes and copies them.
    auto all = Run(Client()->Resource(kConfigMaps).Namespace("kept").ListAll(page));
    ASSERT_TRUE(all.ok()) << all.error().what();
    for (auto& item : all->at("items").as_array()) kept.push_back(std::move(item.as_object()));
  }
  ASSERT_EQ(kept.size(), 12u);
  // Changed after the list is gone: grown past its table, a member dropped.
  const std::size_t members = kept[0].size();
  // The 40 new members are meant to force the object to reallocate after its list is gone, and the
  // 40-character values need storage of their own as well.
  for (int i = 0; i < 40; ++i) kept[0]["k" + std::to_string(i)] = std::string(40, 'x');
  EXPECT_EQ(kept[0].erase("data"), 1u);
  // 40 members were added and "data" was removed, which leaves 39 more than at the start.
  EXPECT_EQ(kept[0].size(), members + 39);
  // The other items, which share their keys with the first, keep theirs.
  EXPECT_EQ(Str(kept[1], {"data", "k"}), "v");
  std::atomic<int> equal{0};
  std::vector<std::thread> threads;
  // Four threads copy the same objects at the same time. They only read `kept`, and each one
  // changes just its own copy, so any shared state behind the items has to stand concurrent
  // copying.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (const json::object& item : kept) {
          json::object copy = item;
          copy["copied"] = true;
          copy.erase("copied");
          // Adding and then erasing a member must leave the copy equal to its source. Each
          // comparison adds 0 or 1 to the atomic, so a full score is 4 threads * 50 rounds * 12
          // items = 2400.
          equal += copy == item;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(equal.load(), 4 * 50 * 12);
  // A set drops repeats, so 12 distinct names show that joining the pages neither lost an item nor
  // took one twice.
  std::set<std::string> names;
  for (const json::object& item : kept) names.insert(Str(item, {"metadata", "name"}));
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(names.count("cm-11"), 1u);
}

// Long keys, repeated in every item, and more keys of each item's own than the listing shares:
// the body's pieces end inside some of them, and every item must still come out with each of
// its keys whole.
TEST_F(RestClientTest, ListedKeysCutBetweenPiecesComeOutWhole) {
  // Keys that are the same in every item. The prefix takes 6 characters and the filler 180 + j, so
  // the ten keys are 186 to 195 characters long.
  auto shared = [](int j) { return "key-" + std::to_string(j) + "-" + std::string(180 + j, 'k'); };
  // Keys that occur in one item only: 400 items with 12 each make 4800 different ones.
  auto own = [](int i, int j) { return "own-" + std::to_string(i) + "-" + std::to_string(j); };
  std::string seed;
  for (int i = 0; i < 400; ++i) {
    seed += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
            ", namespace: keys}\ndata:\n";
    for (int j = 0; j < 10; ++j) seed += "  " + shared(j) + ": v" + std::to_string(j) + "\n";
    for (int j = 0; j < 12; ++j) seed += "  " + own(i, j) + ": o" + std::to_string(j) + "\n";
  }
  ASSERT_TRUE(fake_->Seed(seed).ok());
  ListOptions page;
  // 400 items come as pages of 150, 150 and 100.
  page.limit = 150;
  auto all = Run(Client()->Resource(kConfigMaps).Namespace("keys").ListAll(page));
  ASSERT_TRUE(all.ok()) << all.error().what();
  const auto& items = all->at("items").as_array();
  ASSERT_EQ(items.size(), 400u);
  for (const auto& item : items) {
    const json::object& data = item.at("data").as_object();
    // 10 shared keys and 12 of the item's own. The exact count also catches a cut key that turns
    // up as an extra member beside the whole ones.
    ASSERT_EQ(data.size(), 22u);
    // The index is read back from the name, "cm-17" giving 17, so the expected keys do not depend
    // on the order in which the server lists the items.
    const int i = std::stoi(Str(item.as_object(), {"metadata", "name"}).substr(3));
    for (int j = 0; j < 10; ++j) {
      const json::value* v = data.if_contains(shared(j));
      // The long key is cut to its first 8 characters, such as "key-3-kk", which is enough to tell
      // the ten apart in a failure message.
      ASSERT_NE(v, nullptr) << "item " << i << " lost " << shared(j).substr(0, 8);
      EXPECT_EQ(v->as_string(), "v" + std::to_string(j));
    }
    for (int j = 0; j < 12; ++j) {
      const json::value* v = data.if_contains(own(i, j));
      ASSERT_NE(v, nullptr) << "item " << i << " lost " << own(i, j);
      EXPECT_EQ(v->as_string(), "o" + std::to_string(j));
    }
  }
}

// Items listed with `item_members` keep those members exactly as a whole list has them, and
// nothing else, over several pages whose pieces end inside skipped and kept values alike.
TEST_F(RestClientTest, ListedItemsKeepOnlyTheMembersAsked) {
  std::string seed;
  for (int i = 0; i < 300; ++i) {
    // The note is 150 to 189 characters long and the image filler 100 to 129, so items differ in
    // size and the piece boundaries fall at changing places within them. The spec mixes strings,
    // numbers, a boolean, a null, arrays and objects, which gives both skipping and keeping every
    // kind of value to handle.
    const std::string n = std::to_string(i);
    seed += "---\napiVersion: v1\nkind: Pod\nmetadata:\n  name: p-" + n +
            "\n  namespace: keep\n  labels: {app: a" + n + "}\n  annotations: {note: \"" +
            std::string(150 + i % 40, 'n') + "\"}\nspec:\n  containers:\n  - name: main\n" +
            "    image: \"img:" + std::string(100 + i % 30, 'i') + "\"\n" + "    args: [\"x\", \"" +
            n + "\"]\n    ports: [{containerPort: " + n + "}]\n    stdin: true\n  nodeName: null\n";
  }
  ASSERT_TRUE(fake_->Seed(seed).ok());
  ListOptions whole_options;
  // 300 items make pages of 120, 120 and 60. The trimmed listings below copy these options, so
  // they page in the same way.
  whole_options.limit = 120;
  auto whole = Run(Client()->Resource(kPods).Namespace("keep").ListAll(whole_options));
  ASSERT_TRUE(whole.ok()) << whole.error().what();
  const auto& expected = whole->at("items").as_array();
  ASSERT_EQ(expected.size(), 300u);
  // The sets make the reader keep several members, keep only the spec and skip the metadata, and
  // ask for two members that are not neighbours in the set before.
  for (const std::vector<std::string>& members :
       {std::vector<std::string>{"apiVersion", "kind", "metadata"},
        std::vector<std::string>{"spec"}, std::vector<std::string>{"metadata", "status"}}) {
    ListOptions options = whole_options;
    options.item_members = members;
    auto kept = Run(Client()->Resource(kPods).Namespace("keep").ListAll(options));
    ASSERT_TRUE(kept.ok()) << kept.error().what();
    // The list's own members are not items: they stay whole.
    EXPECT_EQ(kept->at("metadata").as_object().at("resourceVersion"),
              whole->at("metadata").as_object().at("resourceVersion"));
    EXPECT_EQ(kept->at("kind"), whole->at("kind"));
    const auto& items = kept->at("items").as_array();
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
      json::object want;
      // The expectation is built by filtering the item from the whole listing. A requested member
      // that the item does not have is therefore simply absent from `want`, not present as null.
      for (const auto& [key, value] : expected[i].as_object())
        if (std::find(members.begin(), members.end(), key) != members.end()) want[key] = value;
      // Items are compared by position, so both listings must return them in the same order.
      ASSERT_EQ(items[i].as_object(), want) << members.front() << ", item " << i;
    }
  }
}

TEST_F(RestClientTest, DiscoveryMapsKindsAndResources) {
  auto client = Client();
  Discovery discovery(client);
  auto version = Run(discovery.Version());
  ASSERT_TRUE(version.ok()) << version.error().what();
  EXPECT_EQ(version->major, "1");
  EXPECT_EQ(version->minor, "32");

  // "deploy" is a short name. Discovery has to resolve it to the full plural and find the group
  // and version, neither of which the caller gives.
  auto deploy = Run(discovery.ForResource("deploy"));
  ASSERT_TRUE(deploy.ok()) << deploy.error().what();
  EXPECT_EQ(deploy->gvr(), (GroupVersionResource{"apps", "v1", "deployments"}));
  EXPECT_TRUE(deploy->namespaced);
  // Looks up by kind with group and version left empty. Node is cluster-scoped, which covers the
  // other value of `namespaced`.
  auto node = Run(discovery.ForKind("", "", "Node"));
  ASSERT_TRUE(node.ok()) << node.error().what();
  EXPECT_FALSE(node->namespaced);
  EXPECT_EQ(node->name, "nodes");
  auto missing = Run(discovery.ForResource("frobnicators"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "the server doesn't have a resource type \"frobnicators\"");

  // Cached: a second lookup sends nothing.
  ASSERT_TRUE(fake_->ClearRequests().ok());
  // The log was cleared just before, so any discovery request made now would show. "po" has not
  // been asked for earlier in this test, so the answer must come from the cached resource table
  // and not from a remembered lookup of the same name.
  ASSERT_TRUE(Run(discovery.ForResource("po")).ok());
  EXPECT_TRUE(fake_->Requests()->empty());
}

TEST_F(RestClientTest, RawPathsAndImpersonationHeaders) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  rc->impersonate.user = "jane";
  rc->impersonate.groups = {"devs", "ops"};
  // The key contains a slash, which is not allowed in an HTTP header name, so it has to be
  // percent-encoded. The check further down looks for it in lower case, as "%2f".
  rc->impersonate.extra["scopes.example/x"] = {"a"};
  auto client = Client(*rc);
  auto ns = Run(client->GetRaw("/api/v1/namespaces"));
  ASSERT_TRUE(ns.ok()) << ns.error().what();
  EXPECT_EQ(Str(*ns, {"kind"}), "NamespaceList");
  auto bad = Run(client->Raw(http::verb::get, "/api/v1/../../etc"));
  ASSERT_FALSE(bad.ok());
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_FALSE(requests->empty());
  const auto& h = requests->back().headers;
  EXPECT_EQ(h.at("impersonate-user"), "jane");
  // The header map holds one string for each name, so the group is searched for within that string
  // instead of being compared with it.
  EXPECT_NE(h.at("impersonate-group").find("devs"), std::string::npos);
  // The lambda after << runs only when the expectation fails. It then lists the header names that
  // did arrive, which shows how the key was really encoded.
  EXPECT_EQ(h.count("impersonate-extra-scopes.example%2fx"), 1u) << [&] {
    std::string keys;
    for (const auto& [k, v] : h) keys += k + " ";
    return keys;
  }();
}

TEST_F(RestClientTest, RateLimiterSpacesRequests) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  rc->qps = 10;
  // With a burst of 1 only the first request goes out at once, and the other three wait for a new
  // slot every 1/10 s. That makes about 300 ms, and the check below leaves 10 ms of slack. A burst
  // of 4 would let all of them through without a wait.
  rc->burst = 1;
  auto client = Client(*rc);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Run(client->GetRaw("/version")).ok());
  // Three waits of at least 100 ms each: a lower bound the limiter guarantees.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

// A server of one answer on loopback: it accepts one connection, reads the request's head,
// writes `answer` and, with `close`, closes the connection. Finish() waits for it and then
// closes the connection in any case (as the destructor does).
class OneAnswer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept().
  OneAnswer(std::string answer, bool close)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), peer_(io_) {
    // Started in the constructor body, when all members exist. The thread captures `this` and
    // makes only blocking calls, so io_ is never run. Each call reports through `ec`, because an
    // exception leaving the thread would terminate the process.
    thread_ = std::thread([this, answer = std::move(answer), close] {
      boost::system::error_code ec;
      acceptor_.accept(peer_, ec);
      asio::streambuf request;
      if (!ec) asio::read_until(peer_, request, "\r\n\r\n", ec);
      if (!ec) asio::write(peer_, asio::buffer(answer), ec);
      if (close) peer_.close(ec);
    });
  }
  ~OneAnswer() { Finish(); }
  // Joins before it touches peer_, so that two threads never use the socket at once. The thread
  // blocks in accept() until a client connects, so a connection must have been made for this to
  // return. A second call, as from the destructor after an explicit Finish(), finds nothing to
  // join and closes a closed socket.
  void Finish() {
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    peer_.close(ec);
  }
  // Uses EXPECT because ASSERT needs a function that returns void. A failed creation is returned
  // as nullptr, which callers must check before use.
  std::shared_ptr<RestClient> Client(IoThread& io, std::chrono::milliseconds timeout) const {
    RestConfig rc;
    EXPECT_TRUE(
        SetServer(rc, "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()))
            .ok());
    rc.timeout = timeout;
    auto client = RestClient::Create(io.executor(), rc);
    EXPECT_TRUE(client.ok());
    return client.ok() ? std::move(*client) : nullptr;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket peer_;
  std::thread thread_;
};

// A server that answers one request with the head of a long list and part of its body, then
// either keeps the connection open or closes it.
TEST(RestClientListBodyTest, AListThatStopsMidBodyFails) {
  struct Case {
    std::string name;
    bool close;
    zx::ErrorCode code;  // expected error code (kNone for any failure)
  };
  const Case cases[] = {{"stalls", false, zx::ErrorCode::kDeadlineExceeded},
                        {"closes early", true, zx::ErrorCode::kNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body breaks off after a comma, valid JSON so far, while Content-Length promises 100000
    // bytes. The client can therefore tell that the list is incomplete only from the silence or
    // the early close.
    OneAnswer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
        R"({"kind":"ConfigMapList","items":[{"metadata":{"name":"a"}},)",
        c.close);
    IoThread io;
    auto client = server.Client(io, std::chrono::milliseconds(300));
    ASSERT_NE(client, nullptr);
    // Runs on another thread so that this one can limit the wait. The client's own time-out is 300
    // ms, and 30 s leaves ample room for a slow machine.
    auto list = std::async(std::launch::async,
                           [&] { return io.Run(client->Resource({"", "v1", "configmaps"}).List()); });
    // Has to be recorded before Finish(), whose close would end a hanging list and hide that the
    // time-out did not work.
    const bool ended = list.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    server.Finish();  // ends a list that did not end by itself
    auto got = list.get();
    EXPECT_TRUE(ended) << "the list outlived its time-out";
    ASSERT_FALSE(got.ok());
    if (c.code != zx::ErrorCode::kNone) {
      EXPECT_EQ(got.error().code(), c.code) << got.error().what();
    }
  }
}

// Lists with unusual members come out exactly as the plain JSON parser reads them (nesting
// deeper than its default limit included), whether the body comes in one piece or in chunks of
// a few bytes (which cut keys, strings, escapes and numbers), and with only some members of each
// item kept.
TEST(RestClientListBodyTest, UnusualListsDecodeAsThePlainParserReadsThem) {
  // 60 items of 100 metadata keys make 6000 different keys, since the number i * 100 + j never
  // repeats. The filler varies their length: i = 2, j = 21 gives "221-k" with the value 21.
  std::string many_keys = R"({"kind":"List","items":[)";
  for (int i = 0; i < 60; ++i) {
    many_keys += i ? R"(,{"metadata":{)" : R"({"metadata":{)";
    for (int j = 0; j < 100; ++j)
      many_keys += (j ? ",\"" : "\"") + std::to_string(i * 100 + j) + "-" +
                   std::string(static_cast<std::size_t>(j % 20), 'k') + "\":" + std::to_string(j);
    many_keys += R"(},"kind":"Item"})";
  }
  many_keys += "]}";
  std::string deep = R"({"kind":"List","items":[{"metadata":{"name":"d"},"spec":)";
  // Opens 60 levels, an array for even i and an object for odd i. The loop after the null runs
  // from 59 down to 0, so each level is closed by its matching bracket in reverse order.
  for (int i = 0; i < 60; ++i) deep += i % 2 ? R"({"x":)" : "[";
  deep += "null";
  for (int i = 59; i >= 0; --i) deep += i % 2 ? "}" : "]";
  deep += "}]}";
  // The bodies aim at places where a decoder of its own could differ from the parser: numbers just
  // past the 64-bit integer range, repeated keys, and "items" arrays that are not the list's own.
  // Elements of the real "items" that are not objects (1, "text", an array, null) have to survive
  // as well.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"escapes and unicode",
       R"({"kind":"List","items":[{"metadata":{"name":"a\"b\\c\/d","labels":{"k\u00e9y":"\ud83d\ude00",)"
       R"("日本":"語","nul\u0000in":"x\u0000y","tab\tkey":"\b\f\n\r\t"}},"kind":"Pod"},)"
       R"({"metadata":{"labels":{"kéy":"é","\u006eame":"spelled with an escape","name":"plain"}}}]})"},
      {"big and odd numbers",
       R"({"kind":"List","items":[{"metadata":{"generation":9223372036854775807},"spec":{"a":-9223372036854775808,)"
       R"("b":18446744073709551615,"c":18446744073709551616,"d":1e308,"e":-1.5e-300,"f":-0,)"
       R"("g":123456789012345678901234567890,"h":1E+2,"i":0.1,"j":[0,-1,2.5e3]}}]})"},
      {"unknown and nested members",
       R"({"kind":"List","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":""},)"
       R"("extra":{"items":[{"not":"an item"}]},"items":[{},{"kind":"K","spec":{"items":[{"deep":{"er":[{}]}}]},)"
       R"("metadata":{"name":"n","x-unknown":{"a":[true,false,null,[],{}]}},"status":null},)"
       R"(1,"text",[1,{"kind":"inside"}],null],"trailer":{"kind":"after items"}})"},
      {"duplicate keys", R"({"kind":"List","items":[{"kind":"A","kind":"B","metadata":{"n":1,"n":2}}]})"},
      {"more keys than the listing shares", many_keys},
      {"deep nesting", deep},
  };
  // Encodes the body as HTTP chunks of at most 7 bytes: the size in hex, the piece, and a closing
  // chunk of size 0. A body of 16 bytes becomes chunks of 7, 7 and 2.
  auto chunked = [](const std::string& body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 7) {
      const std::string piece = body.substr(at, 7);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::vector<std::string> some{"metadata", "kind"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain parser supplies the reference value, so no expected result is written out by hand.
    auto parsed = ParseJson(c.body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().what();
    const json::object whole = parsed->as_object();
    json::object trimmed = whole;
    for (json::value& item : trimmed["items"].as_array()) {
      // Trimming applies to objects only. Other elements stay in the expected list unchanged, and
      // an empty object stays an empty object.
      if (!item.is_object()) continue;
      json::object kept;
      for (const auto& [key, value] : item.as_object())
        if (std::find(some.begin(), some.end(), key) != some.end()) kept[key] = value;
      item = std::move(kept);
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    for (const std::string& answer :
         {head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body,
          head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.body)}) {
      for (const bool trim : {false, true}) {
        // The 20 characters after the common head show which framing was used: the text starts
        // with "Content-Length" or "Transfer-Encoding".
        SCOPED_TRACE(answer.substr(head.size(), 20) + (trim ? ", some members" : ", every member"));
        // A new server for each combination, because it answers a single request. Closing right
        // after the answer is fine here, since both framings mark where the body ends.
        OneAnswer server(answer, true);
        IoThread io;
        auto client = server.Client(io, std::chrono::seconds(30));
        ASSERT_NE(client, nullptr);
        ListOptions options;
        if (trim) options.item_members = some;
        auto list = io.Run(client->Resource({"", "v1", "pods"}).List(options));
        ASSERT_TRUE(list.ok()) << list.error().what();
        const json::object& want = trim ? trimmed : whole;
        // Compares inside EXPECT_TRUE so that a mismatch prints at most 2000 characters of the
        // received list instead of both lists in full.
        EXPECT_TRUE(*list == want) << "got " << json::serialize(*list).substr(0, 2000);
      }
    }
  }
}

}  // namespace
}  // namespace zx::kube::testing
