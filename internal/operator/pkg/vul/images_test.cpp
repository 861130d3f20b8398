/*
 * Feeds small hand-written Kubernetes lists to the image discovery and the workload search, then
 * compares the records and their exact JSON. The inputs are chosen so that one image is named by
 * several containers and so that the pod spec sits at each of its depths. Nothing here needs a
 * cluster or a scanner.
 */
#include "pkg/vul/images.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "zx/base/json.h"

namespace zephranox::vul {
namespace {

namespace json = boost::json;

// The text has to be a JSON array; parse and as_array throw on anything else, which fails the
// test.
json::array Items(const char* text) { return json::parse(text).as_array(); }

TEST(DiscoverClusterImages, OnePerImageTheLastContainerWithItsImageId) {
  // busybox is named twice within pod a, and nginx:1.25 once in each pod, so four containers must
  // shrink to two records. Only "web" and "init" of pod a have a status with an image ID.
  auto pods = Items(R"([
    {"metadata": {"name": "a", "namespace": "team", "labels": {"app": "a"}},
     "spec": {"initContainers": [{"name": "init", "image": "busybox"}],
              "containers": [{"name": "web", "image": "nginx:1.25"}, {"name": "side", "image": "busybox"}]},
     "status": {"containerStatuses": [{"name": "web", "imageID": "docker-pullable://nginx@sha256:aa"}],
                "initContainerStatuses": [{"name": "init", "imageID": "busybox@sha256:bb"}]}},
    {"metadata": {"name": "b", "namespace": "other"},
     "spec": {"containers": [{"name": "web", "image": "nginx:1.25"}]}}])");
  auto images = DiscoverClusterImages(pods);
  ASSERT_EQ(images.size(), 2u);
  std::map<std::string, ImageInfo> by;
  for (auto& i : images) by[i.Image] = i;
  // Pod b comes later in the list and replaces the record of pod a together with its image ID and
  // labels.
  EXPECT_EQ(by["nginx:1.25"].PodName, "b");
  EXPECT_EQ(by["nginx:1.25"].ImageID, "");  // pod b has not started it
  EXPECT_FALSE(by["nginx:1.25"].Labels.has_value());
  EXPECT_EQ(by["busybox"].Container, "side");  // containers come after init containers
  // The ID reported for "init" must not end up on the record that "side" has taken over.
  EXPECT_EQ(by["busybox"].ImageID, "");
  // Compared as text in stored order, so both the key order and the null for missing annotations
  // are fixed here.
  EXPECT_EQ(
      zx::SerializeJson(ToJson(by["busybox"]), zx::JsonOrder::kAsStored),
      R"({"name":"side","namespace":"team","podName":"a","container":"side","labels":{"app":"a"},"annotations":null,"image":"busybox","imageId":""})");
  EXPECT_TRUE(DiscoverClusterImages(json::array{}).empty());
}

TEST(WorkloadsUsingImage, KindsStatusesAndExactImageText) {
  struct Case {
    std::string kind, items, status;
  };
  // The DaemonSet names the image only in an init container, the CronJob has its pod spec two
  // levels deeper, and the first Job has an empty status. The first two entries are used again by
  // index below, so they must stay first.
  const Case cases[] = {
      {"Pod",
       R"([{"metadata":{"name":"p","namespace":"n","creationTimestamp":"2026-01-02T03:04:05Z"},"spec":{"containers":[{"name":"c","image":"app:1"}]},"status":{"phase":"Running","containerStatuses":[{"name":"c","imageID":"app@sha256:cc"}]}}])",
       "Running"},
      {"Deployment",
       R"([{"metadata":{"name":"d","namespace":"n","labels":{"x":"y"}},"spec":{"template":{"spec":{"containers":[{"name":"c","image":"app:1"}]}}},"status":{"readyReplicas":2,"replicas":3}}])",
       "2/3 ready"},
      {"DaemonSet",
       R"([{"metadata":{"name":"d","namespace":"n"},"spec":{"template":{"spec":{"initContainers":[{"name":"i","image":"app:1"}]}}},"status":{"numberReady":1,"desiredNumberScheduled":4}}])",
       "1/4 ready"},
      {"Job",
       R"([{"metadata":{"name":"j","namespace":"n"},"spec":{"template":{"spec":{"containers":[{"name":"c","image":"app:1"}]}}},"status":{}}])",
       "Running"},
      {"Job",
       R"([{"metadata":{"name":"j","namespace":"n"},"spec":{"template":{"spec":{"containers":[{"name":"c","image":"app:1"}]}}},"status":{"failed":2}}])",
       "2 failed"},
      {"CronJob",
       R"([{"metadata":{"name":"cj","namespace":"n"},"spec":{"schedule":"*/5 * * * *","jobTemplate":{"spec":{"template":{"spec":{"containers":[{"name":"c","image":"app:1"}]}}}}},"status":{}}])",
       "Schedule: */5 * * * *"},
  };
  for (const auto& c : cases) {
    // Each list holds one workload that uses the image, so exactly one result is expected, with
    // the kind passed in rather than one read from the item.
    auto w = WorkloadsUsingImage(c.kind, Items(c.items.c_str()), "app:1");
    ASSERT_EQ(w.size(), 1u) << c.kind;
    EXPECT_EQ(w[0].Status, c.status) << c.kind;
    EXPECT_EQ(w[0].Kind, c.kind);
  }
  auto pod = WorkloadsUsingImage("Pod", Items(cases[0].items.c_str()), "app:1");
  // A Pod's image ID comes from the container status with the same name.
  EXPECT_EQ(pod[0].Containers[0].ImageID, "app@sha256:cc");
  auto deploy = WorkloadsUsingImage("Deployment", Items(cases[1].items.c_str()), "app:1");
  // annotations, createdAt and the container's imageId are missing from the text because the
  // Deployment has no value for them.
  EXPECT_EQ(
      zx::SerializeJson(ToJson(deploy[0]), zx::JsonOrder::kAsStored),
      R"({"name":"d","namespace":"n","kind":"Deployment","labels":{"x":"y"},"containers":[{"name":"c","image":"app:1"}],"status":"2/3 ready"})");
  // No normalisation: "app" does not find "app:1", nor "docker.io/library/app:1".
  EXPECT_TRUE(WorkloadsUsingImage("Pod", Items(cases[0].items.c_str()), "app").empty());
  EXPECT_TRUE(
      WorkloadsUsingImage("Pod", Items(cases[0].items.c_str()), "docker.io/library/app:1").empty());
}

}  // namespace
}  // namespace zephranox::vul
