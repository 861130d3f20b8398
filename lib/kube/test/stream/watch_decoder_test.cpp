/*
 * Checks that a decoder turns a byte stream of JSON watch events into typed events, however the
 * bytes are chunked. Event builds one line of such a stream, and DecodeInPieces cuts a body into
 * chunks, feeds them in order to a fresh decoder and then finishes it. The tests compare the
 * collected events and the final status. One test drives a decoder directly, because it has to
 * keep feeding after a failure.
 */
#include "zx/kube/watch_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zx::kube {
namespace {

// The arguments go into the JSON unescaped, so a quote or backslash in them would break the event.
// The trailing newline separates events when results are concatenated.
std::string Event(const std::string& type, const std::string& name, int rv) {
  return R"({"type":")" + type +
         R"(","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":")" + name +
         R"(","namespace":"default","resourceVersion":")" + std::to_string(rv) + "\"}}}\n";
}

struct Decoded {
  std::vector<WatchEvent> events;
  Status status;
};

// Cuts are ascending offsets into the body, not chunk lengths: {10, 60} feeds bytes 0-9, 10-59 and
// then the rest. With no cuts the whole body goes in at once. A cut past the end makes the next
// substr throw.
Decoded DecodeInPieces(const std::string& body, const std::vector<std::size_t>& cuts,
                       std::size_t max_event = WatchDecoder::kDefaultMaxEventBytes) {
  WatchDecoder decoder(max_event);
  Decoded out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    out.status = decoder.Feed(std::string_view(body).substr(at, cut - at), out.events);
    // Stops at the first failure, keeping the events decoded so far.
    if (!out.status.ok()) return out;
    at = cut;
  }
  out.status = decoder.Feed(std::string_view(body).substr(at), out.events);
  if (!out.status.ok()) return out;
  out.status = decoder.Finish();
  return out;
}

TEST(KubeWatchDecoderTest, EventsSplitAnywhereAndSeveralPerChunk) {
  std::string body =
      Event("ADDED", "a", 1) + Event("MODIFIED", "a", 2) + Event("DELETED", "a", 3) +
      R"({"type":"BOOKMARK","object":{"kind":"Pod","apiVersion":"v1","metadata":{"resourceVersion":"4"}}})" +
      "\r\n" + Event("ADDED", "b", 5);
  // Every single cut point, plus one byte at a time.
  std::vector<std::vector<std::size_t>> splits = {{}};
  for (std::size_t i = 1; i < body.size(); ++i) splits.push_back({i});
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
  splits.push_back(bytes);
  for (const auto& cuts : splits) {
    Decoded d = DecodeInPieces(body, cuts);
    ASSERT_TRUE(d.status.ok()) << d.status.error().what();
    // Fatal on a mismatch, since the indexing below would run out of bounds.
    ASSERT_EQ(d.events.size(), 5u);
    EXPECT_EQ(d.events[0].type, WatchEventType::kAdded);
    EXPECT_EQ(d.events[1].type, WatchEventType::kModified);
    EXPECT_EQ(d.events[2].type, WatchEventType::kDeleted);
    EXPECT_EQ(d.events[3].type, WatchEventType::kBookmark);
    EXPECT_EQ(d.events[4].type, WatchEventType::kAdded);
    EXPECT_EQ(d.events[3].ResourceVersion(), "4");
    EXPECT_EQ(d.events[4].ResourceVersion(), "5");
    EXPECT_EQ(d.events[4].object.at("metadata").at("name").as_string(), "b");
  }
}

TEST(KubeWatchDecoderTest, EventsWithoutLineBreaksAndErrorEvent) {
  std::string body =
      R"({"type":"ADDED","object":{"metadata":{"name":"x"}}}{"type":"ERROR","object":)"
      R"j({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)j"
      R"j("message":"too old resource version: 105 (118)","reason":"Expired","code":410}})j";
  // The first event is 51 bytes long, so the middle chunk both completes it and begins the second.
  Decoded d = DecodeInPieces(body, {10, 60});
  ASSERT_TRUE(d.status.ok()) << d.status.error().what();
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].type, WatchEventType::kError);
  EXPECT_EQ(d.events[1].object.at("code").as_int64(), 410);
}

TEST(KubeWatchDecoderTest, MalformedStreamsFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"ADDED\",\"object\":{}}\n{\"type\":\"ADD", "watch stream ended inside an event"},
      {"{\"type\":\"WHATEVER\",\"object\":{}}", "got invalid watch event type: WHATEVER"},
      {"{\"object\":{}}", "watch event has no \"type\""},
      {"{\"type\":\"ADDED\"}", "watch event ADDED has no object"},
      {"{\"type\":\"ADDED\",\"object\":[1]}", "watch event ADDED has no object"},
      {"[1,2]", "watch event is not a JSON object"},
      {"{\"type\":\"ADDED\",,}", "malformed watch event"},
      {"nonsense", "malformed watch event"},
  };
  for (const auto& [body, text] : cases) {
    Decoded d = DecodeInPieces(body, {});
    ASSERT_FALSE(d.status.ok()) << body;
    // Only the start of the message is compared, so it may carry further detail after the expected
    // text.
    EXPECT_EQ(d.status.error().what().substr(0, text.size()), text) << body;
  }
  // Good events before the fault are still delivered, and the decoder stays failed.
  WatchDecoder decoder;
  std::vector<WatchEvent> events;
  EXPECT_FALSE(decoder.Feed(Event("ADDED", "a", 1) + "}{", events).ok());
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(decoder.Feed(Event("ADDED", "b", 2), events).ok());
  EXPECT_EQ(events.size(), 1u);
}

TEST(KubeWatchDecoderTest, OversizedEventFails) {
  std::string big = R"({"type":"ADDED","object":{"data":")" + std::string(5000, 'x') + "\"}}";
  // The first 100 bytes fit the 1024 limit, while the second chunk brings the unfinished event to
  // 2000.
  Decoded d = DecodeInPieces(big, {100, 2000}, 1024);
  ASSERT_FALSE(d.status.ok());
  EXPECT_EQ(d.status.error().what(), "watch event larger than 1024 bytes");
}

}  // namespace
}  // namespace zx::kube
