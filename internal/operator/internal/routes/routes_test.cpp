// The feature list as SetupRouter binds it.
#include "internal/routes/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephranox::routes {
namespace {

// A feature with one route, which counts the components alive.
class Probe : public feature::Component {
 public:
  // The counter belongs to the test and is reached through a plain pointer, so it must outlive
  // every probe, including those that only the router still holds.
  Probe(std::string path, int* alive) : path_(std::move(path)), alive_(alive) { ++*alive_; }
  ~Probe() override { --*alive_; }

  zx::http::Task<void> Answer(zx::http::Exchange& ex) {
    ex.Reply(zx::http::EmptyReply(204));
    co_return;
  }
  void Routes(zx::http::RouteGroup& api) override { api.Get(path_, Bind(&Probe::Answer)); }

 private:
  std::string path_;
  int* alive_;
};

TEST(SetupRouter, BindsTheFeaturesAfterTheRootRoutesInListOrderAndTheRoutesKeepThemAlive) {
  config::Config cfg;
  cfg.BaseURL = "/base";
  int alive = 0;
  std::optional<zx::http::Router> router;
  {
    // This list dies at the closing brace, so the count of 2 checked afterwards can only come from
    // references held by the router's handlers.
    feature::Components features = {std::make_shared<Probe>("/b", &alive),
                                    std::make_shared<Probe>("/a", &alive)};
    router.emplace(SetupRouter(cfg, features));
  }
  EXPECT_EQ(alive, 2);
  // "/b" comes before "/a" here, which tells list order apart from sorted order; the prefix is
  // BaseURL "/base" followed by "/api/v1".
  EXPECT_EQ(router->Routes(), (std::vector<std::string>{"GET /", "GET /ping", "GET /base/api/v1/b",
                                                        "GET /base/api/v1/a"}));
  router.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace zephranox::routes
