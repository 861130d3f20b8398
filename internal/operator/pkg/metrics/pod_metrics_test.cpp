/*
 * Checks the number formatting, the parsing of Prometheus answers and the arithmetic that turns
 * container usage and a pod spec into pod totals. The record tests run the functions in the order
 * they depend on: FromPodMetricsObject makes a reading from usage alone,
 * EnrichWithResourceRequests adds requests, limits and percentages from the pod object, and ToJson
 * shows which members are left out. Inputs are literal JSON texts, so no cluster and no clock is
 * needed.
 */
#include "pkg/metrics/pod_metrics.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "zx/base/json.h"

namespace zephranox::metrics {
namespace {

namespace json = boost::json;

// Throws on text that is not JSON or not an object, so a mistyped fixture fails its test instead
// of passing as an empty pod.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

TEST(FormatFloat, ShortestFormWithGoExponentRule) {
  // The rows sit on both sides of each switch to exponent form: 0.0001 stays plain while 1e-05
  // does not, and 123456789012345680000 (about 1.2e20) stays plain while 1e21 does not. The sum
  // 0.1 + 0.2 needs 17 digits to read back as the same double.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{12.5, "12.5"},
               {128, "128"},
               {1e-05, "1e-05"},
               {0.0001, "0.0001"},
               {0.00012345, "0.00012345"},
               {1e21, "1e+21"},
               {123456789012345680000.0, "123456789012345680000"},
               {0, "0"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text);
}

TEST(ParseQueryAnswer, ValuesAndEachFailure) {
  // A sample's value must be a JSON string: "0.25" is read, the bare number 0.5 is a type error.
  // Leading blanks and trailing text are passed over, so "  3.5 trailing" gives 3.5, while "abc"
  // has no number to start with. NaN and +Inf are read as numbers but refused as values.
  struct Case {
    const char* body;
    const char* error;  // empty: success
    double value;
  } cases[] = {
      {R"({"status":"success","data":{"result":[{"value":[1,"0.25"]}]}})", "", 0.25},
      {R"({"status":"success","data":{"result":[{"value":[1,"  3.5 trailing"]}]}})", "", 3.5},
      {R"({"status":"success","data":{"result":[]}})", "no data returned for query", 0},
      {R"({"status":"error","error":"bad"})", "no data returned for query", 0},
      {R"({"status":"success","data":{"result":[{"value":[1]}]}})", "invalid metric value format",
       0},
      {R"({"status":"success","data":{"result":[{"value":[1,0.5]}]}})", "invalid metric value type",
       0},
      {R"({"status":"success","data":{"result":[{"value":[1,"NaN"]}]}})", "invalid metric value",
       0},
      {R"({"status":"success","data":{"result":[{"value":[1,"+Inf"]}]}})", "invalid metric value",
       0},
      {R"({"status":"success","data":{"result":[{"value":[1,"abc"]}]}})",
       "failed to parse metric value", 0},
      {"<html>", "failed to parse response", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseQueryAnswer(c.body);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().what();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // parse failures carry further detail after the text in the table.
      EXPECT_EQ(r.error().what().rfind(c.error, 0), 0u) << r.error().what();
    }
  }
}

// The usage of the resource-metrics API and the pod's requests, per container and in total.
TEST(PodMetricsRecord, QuantitiesAndPercentages) {
  // The units differ on purpose: 20000000n is 20m, which with 30m makes 50m, and 65536Ki is 64Mi,
  // which with 1Mi makes 65Mi.
  auto reading = FromPodMetricsObject(Obj(R"({"metadata":{"name":"web","namespace":"shop"},
    "timestamp":"2026-01-02T03:04:05Z","containers":[
      {"name":"a","usage":{"cpu":"20000000n","memory":"65536Ki"}},
      {"name":"b","usage":{"cpu":"30m","memory":"1Mi"}}]})"));
  ASSERT_TRUE(reading.ok());
  // A copy is enriched, because the untouched reading is used again below for a pod without
  // requests.
  PodMetrics m = *reading;
  EnrichWithResourceRequests(m, Obj(R"({"spec":{"containers":[
      {"name":"a","resources":{"requests":{"cpu":"100m","memory":"128Mi"},
                               "limits":{"cpu":"1","memory":"256Mi"}}},
      {"name":"b","resources":{"requests":{"cpu":"150m"}}},
      {"name":"idle"}]}})"));
  EXPECT_EQ(m.PodName, "web");
  EXPECT_EQ(m.CPU.CurrentUsage, "50m");
  EXPECT_DOUBLE_EQ(m.CPU.CurrentUsageCore, 0.05);
  EXPECT_EQ(m.CPU.RequestedCPU, "250m");
  // Percentages are taken of the request, not the limit: 50m of 100m + 150m is 20.
  EXPECT_DOUBLE_EQ(m.CPU.UsagePercentage, 20);
  EXPECT_EQ(m.CPU.LimitCPU, "");  // "b" and "idle" have none
  EXPECT_EQ(m.Memory.CurrentUsage, "65Mi");
  EXPECT_EQ(m.Memory.CurrentUsageBytes, 65 * 1048576);
  EXPECT_EQ(m.Memory.RequestedMemory, "128Mi");
  // The pod's whole usage counts, also that of "b", which requests no memory: 65Mi of 128Mi, about
  // 50.8.
  EXPECT_DOUBLE_EQ(m.Memory.UsagePercentage, 65.0 / 128 * 100);
  // The reading had two containers; "idle" stands only in the pod spec and is added while
  // enriching.
  ASSERT_EQ(m.Containers.size(), 3u);
  EXPECT_EQ(m.Containers[0].CPU.CurrentUsage, "20m");
  EXPECT_DOUBLE_EQ(m.Containers[0].CPU.UsagePercentage, 20);
  // 64Mi of the 128Mi request; measured against the 256Mi limit it would be 25.
  EXPECT_DOUBLE_EQ(m.Containers[0].Memory.UsagePercentage, 50);
  // An absent request reads "0" on a container but is an empty string in the pod's totals. With no
  // request to divide by, the percentage stays 0.
  EXPECT_EQ(m.Containers[1].Memory.RequestedMemory, "0");
  EXPECT_EQ(m.Containers[1].Memory.UsagePercentage, 0);
  // A container without usage data: requests and limits only.
  const auto idle =
      zx::SerializeJson(m.ToJson().at("containers").as_array()[2], zx::JsonOrder::kAsStored);
  // The text is compared whole, so the order of the members is checked too, which is why the JSON
  // is written as stored and not sorted.
  EXPECT_EQ(idle,
            R"({"name":"idle","cpu":{"currentUsage":"","currentUsageCore":0,"requestedCPU":"0",)"
            R"("limitCPU":"0"},"memory":{"currentUsage":"","currentUsageBytes":0,)"
            R"("requestedMemory":"0","limitMemory":"0","currentUsageMiB":0}})");
  // Without requests the pod-level members are left out.
  PodMetrics bare = *reading;
  EnrichWithResourceRequests(bare, Obj(R"({"spec":{"containers":[{"name":"a"}]}})"));
  auto j = bare.ToJson();
  EXPECT_FALSE(j.at("cpu").as_object().contains("requestedCPU"));
  EXPECT_FALSE(j.at("memory").as_object().contains("usagePercentage"));
}

// A pod's limit is the sum of its containers' only when each has one; one container without
// a limit leaves the pod without one.
TEST(PodMetricsRecord, APodIsLimitedOnlyWhenEveryContainerIs) {
  // An empty cpu or memory text means that the pod must end up without that limit.
  struct Case {
    const char* name;
    const char* containers;
    const char* cpu;
    const char* memory;
  };
  // The two resources are judged apart: a container lacking only a cpu limit clears the pod's cpu
  // limit and leaves memory at 64Mi + 64Mi = 128Mi. With every container limited, 500m + 1 core
  // gives 1500m.
  const Case cases[] = {
      {"every container limited",
       R"([{"name":"a","resources":{"limits":{"cpu":"500m","memory":"64Mi"}}},
           {"name":"b","resources":{"limits":{"cpu":"1","memory":"64Mi"}}}])",
       "1500m", "128Mi"},
      {"one without any limit",
       R"([{"name":"a","resources":{"limits":{"cpu":"500m","memory":"64Mi"}}},{"name":"b"}])", "",
       ""},
      {"one without a cpu limit",
       R"([{"name":"a","resources":{"limits":{"cpu":"500m","memory":"64Mi"}}},
           {"name":"b","resources":{"limits":{"memory":"64Mi"}}}])",
       "", "128Mi"},
      {"one without a memory limit",
       R"([{"name":"a","resources":{"limits":{"cpu":"500m","memory":"64Mi"}}},
           {"name":"b","resources":{"limits":{"cpu":"1"},"requests":{"memory":"1Gi"}}}])",
       "1500m", ""},
      {"no container limited", R"([{"name":"a"}])", "", ""},
  };
  for (const auto& c : cases) {
    // No usage is filled in, so the limits are shown to depend on the pod object alone.
    PodMetrics m;
    EnrichWithResourceRequests(m,
                               Obj(std::string(R"({"spec":{"containers":)") + c.containers + "}}"));
    EXPECT_EQ(m.CPU.LimitCPU, c.cpu) << c.name;
    EXPECT_EQ(m.Memory.LimitMemory, c.memory) << c.name;
    // An empty limit must be missing from the JSON, not written as an empty string.
    EXPECT_EQ(m.ToJson().at("cpu").as_object().contains("limitCPU"), *c.cpu != '\0') << c.name;
  }
}

}  // namespace
}  // namespace zephranox::metrics
