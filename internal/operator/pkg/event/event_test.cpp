#include "pkg/event/event.h"

#include <gtest/gtest.h>

namespace zephranox::event {
namespace {

TEST(EventMessage, EachKindHasItsText) {
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case cases[] = {
      {"node", "A node `worker-1` has been `Updated`"},
      {"Backoff", "Pod `worker-1` in `shop` Crashed : \nCrashLoopBackOff Updated"},
      {"NodeReady", "Node `worker-1` is Ready : \nNodeReady"},
      {"namespace", "A namespace `worker-1` has been `Updated`"},
      {"NodeNotReady", "Node `worker-1` is Not Ready : \nNodeNotReady"},
      {"NodeRebooted", "Node `worker-1` Rebooted : \nNodeRebooted"},
      {"cluster role", "A cluster role `worker-1` has been `Updated`"},
      // The watcher's words take the general form; the special words match case-sensitively.
      {"Pod", "A `Pod` in namespace `shop` has been `Updated`:\n`worker-1`"},
      {"Node", "A `Node` in namespace `shop` has been `Updated`:\n`worker-1`"},
      {"backoff", "A `backoff` in namespace `shop` has been `Updated`:\n`worker-1`"},
  };
  for (const auto& c : cases) {
    Event e;
    e.Kind = c.kind;
    e.Name = "worker-1";
    e.Namespace = "shop";
    e.Reason = "Updated";
    EXPECT_EQ(e.Message(), c.want) << c.kind;
  }
  Event node{.Kind = "Node", .Reason = "Updated", .Name = "worker-1"};
  EXPECT_EQ(node.Message(), "A `Node` in namespace `` has been `Updated`:\n`worker-1`");
}

}  // namespace
}  // namespace zephranox::event
