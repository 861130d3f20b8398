#include "zx/base/json_binding.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zx {
namespace {

struct Resource {
  std::string kind;
  std::string name;
  static const JsonSchema<Resource>& Schema() {
    static const JsonSchema<Resource> schema =
        JsonSchema<Resource>()
            .Field("kind", &Resource::kind, Presence::kRequired)
            .Field("name", &Resource::name);
    return schema;
  }
};

struct CommandRequest {
  std::vector<std::string> command;
  std::optional<int64_t> timeout;
  bool dry_run = false;
  std::map<std::string, std::string> labels;
  std::vector<Resource> resources;
  boost::json::value extra;
};

const JsonSchema<CommandRequest>& Schema() {
  static const JsonSchema<CommandRequest> schema =
      JsonSchema<CommandRequest>()
          .Field("command", &CommandRequest::command, Presence::kNonEmpty)
          .Field("timeout", &CommandRequest::timeout)
          .Field("dryRun", &CommandRequest::dry_run)
          .Field("labels", &CommandRequest::labels)
          .Field("resources", &CommandRequest::resources)
          .Field("extra", &CommandRequest::extra);
  return schema;
}

TEST(JsonBindingTest, BindsWithCaseInsensitiveNamesAndIgnoresUnknown) {
  Result<CommandRequest> r = BindJson<CommandRequest>(
      R"({"COMMAND":["kubectl","get"],"Timeout":30,"DRYRUN":true,"unknown":{"deep":[1,2]},
          "labels":{"a":"1"},"Resources":[{"KIND":"Pod","name":"p"}],"extra":[1,"x"]})",
      Schema());
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->command, (std::vector<std::string>{"kubectl", "get"}));
  EXPECT_EQ(r->timeout, 30);
  EXPECT_TRUE(r->dry_run);
  EXPECT_EQ(r->labels.at("a"), "1");
  ASSERT_EQ(r->resources.size(), 1u);
  EXPECT_EQ(r->resources[0].kind, "Pod");
  EXPECT_EQ(boost::json::serialize(r->extra), R"([1,"x"])");
}

TEST(JsonBindingTest, ExactNameWinsAndLaterMemberWins) {
  struct Two {
    std::string lower;
    std::string upper;
  };
  JsonSchema<Two> schema = JsonSchema<Two>().Field("name", &Two::lower).Field("Name", &Two::upper);
  Result<Two> r = BindJson<Two>(R"({"Name":"U","name":"l"})", schema);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lower, "l");
  EXPECT_EQ(r->upper, "U");

  Result<CommandRequest> twice =
      BindJson<CommandRequest>(R"({"command":["a"],"COMMAND":["b"]})", Schema());
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->command, std::vector<std::string>{"b"});
}

TEST(JsonBindingTest, Errors) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "empty body"},
      {"  \n", "empty body"},
      {R"({"timeout":1})", R"(missing required field "command")"},
      {R"({"command":null})", R"(missing required field "command")"},
      {R"({"command":[]})", R"(missing required field "command")"},
      {R"({"command":"ls"})", R"(field "command": expected array, got string)"},
      {R"({"command":["a",1]})", R"(field "command": expected string, got number)"},
      {R"({"command":["a"],"timeout":1.5})", R"(field "timeout": expected integer, got number)"},
      {R"({"command":["a"],"timeout":"5"})", R"(field "timeout": expected integer, got string)"},
      {R"({"command":["a"],"resources":[{"name":"x"}]})",
       R"(field "resources": missing required field "kind")"},
      {R"({"command":["a"],"labels":{"k":2}})",
       R"(field "labels": field "k": expected string, got number)"},
      {R"(["command"])", "expected object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Result<CommandRequest> r = BindJson<CommandRequest>(c.body, Schema());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), c.error);
  }
  Result<CommandRequest> bad = BindJson<CommandRequest>("{\"command\":", Schema());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what().rfind("invalid JSON: ", 0), 0u) << bad.error().what();
}

TEST(JsonBindingTest, IntegerRanges) {
  struct N {
    int small = 0;
    uint64_t big = 0;
  };
  JsonSchema<N> schema = JsonSchema<N>().Field("small", &N::small).Field("big", &N::big);
  EXPECT_TRUE(BindJson<N>(R"({"small":2147483647,"big":18446744073709551615})", schema).ok());
  EXPECT_TRUE(BindJson<N>(R"({"small":3.0})", schema).ok());
  EXPECT_FALSE(BindJson<N>(R"({"small":2147483648})", schema).ok());
  EXPECT_FALSE(BindJson<N>(R"({"big":-1})", schema).ok());
}

}  // namespace
}  // namespace zx
