// The watch, exec, port-forward and log streams over a scripted transport.
#include <gtest/gtest.h>

#include "fake_transport.h"
#include "run_sync.h"
#include "zx/kube/api_error.h"
#include "zx/kube/exec.h"
#include "zx/kube/logs.h"
#include "zx/kube/portforward.h"
#include "zx/kube/watch.h"

namespace zx::kube {
namespace {

using testing::FakeTransport;
using testing::RunSync;
using testing::ScriptedBody;
using testing::WebSocketScript;

// Frames data as the exec and port-forward protocols do, with the channel number as one raw byte
// in front. The same helper builds both the incoming messages and the expected written ones.
std::string Chan(int channel, std::string data) {
  data.insert(data.begin(), static_cast<char>(channel));
  return data;
}
WebSocketMessage Msg(int channel, std::string data) {
  return {Chan(channel, std::move(data)), true};
}

// Sets up a scripted transport for one test. A test queues answers with Body or Socket, opens the
// stream under test, and steps it through RunSync. Afterwards transport_.targets and offered show
// what was requested, and a socket's written shows what was sent.
class KubeStreamsTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  // Built from io_'s executor, so io_ has to be declared before it.
  FakeTransport transport_{io_.get_executor()};
  // The empty group selects the core API, whose paths start with /api/v1.
  ApiPath pods_ = ApiPath::For("", "v1").Namespace("default").Resource("pods");

  // Each piece is one read of the body, so a test decides where the bytes are split. An Error
  // among the pieces breaks the connection at that point.
  void Body(unsigned status, std::vector<Result<std::string>> pieces) {
    transport_.bodies.push_back(
        std::unique_ptr<ResponseStream>(std::make_unique<ScriptedBody>(status, std::move(pieces))));
  }
  std::unique_ptr<WatchStream> StartWatch(ListOptions options = {}) {
    auto w = RunSync(io_, Watch(transport_, pods_, options));
    EXPECT_TRUE(w.ok()) << w.error().what();
    // Null when the watch was refused; the failed expectation is already recorded, and a caller
    // that goes on must check the pointer.
    return w.ok() ? std::move(w).value() : nullptr;
  }
  // Runs io_ until it has no work left and then takes the result, so the script has to hold enough
  // for the read to finish.
  Result<std::optional<WatchEvent>> Next(WatchStream& w) { return RunSync(io_, w.Next()); }
  std::shared_ptr<WebSocketScript> Socket(std::string protocol, std::vector<WebSocketMessage> in) {
    auto s = std::make_shared<WebSocketScript>();
    s->chosen_protocol = std::move(protocol);
    s->incoming = std::move(in);
    transport_.sockets.push_back(s);
    // The transport and the test share the script, so written can be read after the stream has
    // used it.
    return s;
  }
};

// The second literal needs the j delimiter because the message ends in a parenthesis followed by a
// quote, which would close a plain raw string.
const char kGoneStatus[] =
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
    R"j("message":"too old resource version: 105 (118)","reason":"Expired","code":410})j";

TEST_F(KubeStreamsTest, WatchDecodesSplitEventsAndEndsCleanly) {
  // The second event is cut in the middle of "MODIFIED", so the decoder has to keep the first part
  // until the next piece arrives.
  Body(200,
       {std::string(R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"5"}}})"
                    "\n{\"type\":\"MOD"),
        std::string(
            "IFIED\",\"object\":{\"metadata\":{\"name\":\"a\",\"resourceVersion\":\"6\"}}}\n")});
  ListOptions options;
  options.resource_version = "4";
  options.allow_watch_bookmarks = true;
  options.timeout_seconds = 300;
  options.label_selector = "app=web";
  auto w = StartWatch(options);
  ASSERT_TRUE(w);
  auto first = Next(*w);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->ResourceVersion(), "5");
  auto second = Next(*w);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->type, WatchEventType::kModified);
  auto end = Next(*w);
  ASSERT_TRUE(end.ok());
  // Success without a value is a clean end, which callers have to tell apart from an error.
  EXPECT_FALSE(end->has_value());
  const std::string& target = transport_.targets.at(0);
  // The path is compared whole, but the query parameters are looked up one by one, so their order
  // is left open.
  EXPECT_EQ(target.substr(0, target.find('?')), "/api/v1/namespaces/default/pods");
  for (const char* part : {"watch=true", "resourceVersion=4", "allowWatchBookmarks=true",
                           "timeoutSeconds=300", "labelSelector=app%3Dweb"}) {
    EXPECT_NE(target.find(part), std::string::npos) << target << " lacks " << part;
  }
}

TEST_F(KubeStreamsTest, WatchFailuresAreTellable) {
  // 410 as the answer's status.
  Body(410, {std::string(kGoneStatus)});
  // With an error status the Watch call itself fails, so there is no stream to read. The message
  // and the reason come from the Status object in the body.
  auto refused = RunSync(io_, Watch(transport_, pods_, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsGone(refused.error())) << refused.error().reason();
  EXPECT_EQ(refused.error().what(), "too old resource version: 105 (118)");

  // 410 as an ERROR event after a good one; the stream stays ended.
  Body(200, {std::string(R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})") +
             R"({"type":"ERROR","object":)" + kGoneStatus + "}\n"});
  auto w = StartWatch();
  // The two events arrive in one piece without a newline between them, so the decoder has to find
  // where the first JSON value ends.
  ASSERT_TRUE(Next(*w).ok());
  auto gone = Next(*w);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsGone(gone.error()));
  // The failure sticks: a further read gives an error again and not a clean end.
  EXPECT_FALSE(Next(*w).ok());

  // A connection lost mid-stream, and a body cut inside an event: errors, not Gone.
  Body(200, {std::string(R"({"type":"ADDED","object":{}})"), Error("connection reset by peer")});
  w = StartWatch();
  // The event before the break has no newline after it and is still delivered; the lost connection
  // only shows at the next read.
  ASSERT_TRUE(Next(*w).ok());
  auto broken = Next(*w);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().what(), "watch stream broken: connection reset by peer");
  EXPECT_FALSE(IsGone(broken.error()));
  Body(200, {std::string(R"({"type":"ADDED","obj)")});
  w = StartWatch();
  // The body ends without a transport error, but half an event is left over. Taking that for a
  // clean end would hide a lost event.
  auto cut = Next(*w);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().what(), "watch stream ended inside an event");

  // An ERROR event that is not a Status is still an error.
  Body(200, {std::string(R"({"type":"ERROR","object":{"what":"no"}})")});
  w = StartWatch();
  auto odd = Next(*w);
  ASSERT_FALSE(odd.ok());
  // Without a Status there is no message to quote, so the error carries the raw object.
  EXPECT_EQ(odd.error().what(), R"(watch ERROR event: {"what":"no"})");
}

TEST_F(KubeStreamsTest, ExecV5MovesBytesBothWaysAndReportsTheExitCode) {
  // Channel 1 is stdout, 2 is stderr and 3 is the final status. The status is split over two
  // messages that are valid JSON only when joined, and the first stdout message is empty and must
  // add nothing.
  auto socket = Socket(
      kExecProtocolV5,
      {Msg(1, ""), Msg(1, "out-1\n"), Msg(2, "err\n"), Msg(1, "out-2\n"),
       Msg(3,
           R"({"metadata":{},"status":"Failure","message":"command terminated with non-zero exit code",)"),
       Msg(3,
           R"("reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"3"}]}})")});
  ExecOptions options{.ns = "default",
                      .pod = "web-1",
                      .container = "main",
                      .command = {"sh", "-c", "cat; exit 3"},
                      .stdin = true};
  auto result = RunSync(io_, ExecAndCollect(transport_, options, "typed input"));
  ASSERT_TRUE(result.ok()) << result.error().what();
  EXPECT_EQ(result->stdout_data, "out-1\nout-2\n");
  EXPECT_EQ(result->stderr_data, "err\n");
  // The exit code is the text "3" of the ExitCode cause. A command that ran and failed is still an
  // ok result, with the code in it.
  EXPECT_EQ(result->exit_code, 3);
  // After the input comes the v5 close signal: byte 0xff, then the number of the channel to close,
  // here 0 for stdin. The length 2 is needed because the literal holds a NUL, at which the string
  // would otherwise stop.
  EXPECT_EQ(socket->written,
            (std::vector<std::string>{Chan(0, "typed input"), std::string("\xff\x00", 2)}));
  // The order is the preference: v5 comes first because it can close stdin, with v4 as the
  // fallback.
  EXPECT_EQ(transport_.offered.at(0),
            (std::vector<std::string>{"v5.channel.k8s.io", "v4.channel.k8s.io"}));
  // Each argument is its own command parameter in the given order, so "cat; exit 3" stays one
  // argument, with the semicolon escaped and the spaces as plus signs.
  EXPECT_EQ(transport_.targets.at(0),
            "/api/v1/namespaces/default/pods/web-1/exec?command=sh&command=-c&command=cat%3B+exit+3"
            "&container=main&stderr=true&stdin=true&stdout=true");
}

TEST_F(KubeStreamsTest, ExecV4HasNoCloseSignalAndTtyResizes) {
  // The server settles on v4 here although both protocols are offered, which is the fallback case.
  auto socket =
      Socket(kExecProtocolV4, {Msg(1, "$ "), Msg(3, R"({"metadata":{},"status":"Success"})")});
  ExecOptions options{
      .ns = "default", .pod = "web-1", .command = {"sh"}, .stdin = true, .tty = true};
  auto stream = RunSync(io_, Exec(transport_, options));
  ASSERT_TRUE(stream.ok()) << stream.error().what();
  ExecStream& s = **stream;
  EXPECT_EQ(s.protocol(), "v4.channel.k8s.io");
  EXPECT_TRUE(RunSync(io_, s.Resize(100, 30)).ok());
  EXPECT_TRUE(RunSync(io_, s.WriteStdin("exit\r")).ok());
  // Without a close signal the remote side would never see the end of its input, so the call fails
  // with a reason and does not pretend to have worked.
  Status closed = RunSync(io_, s.CloseStdin());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().what(),
            "cannot close stdin: the server speaks v4.channel.k8s.io, which has no close signal");
  auto out = RunSync(io_, s.Read());
  ASSERT_TRUE(out.ok() && out->has_value());
  EXPECT_EQ((*out)->data, "$ ");
  auto end = RunSync(io_, s.Read());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // The Success status gives 0. The code is read only after Read has reported the end, since the
  // status is the last message.
  EXPECT_EQ(s.exit_code(), 0);
  // The resize goes out as JSON on channel 4. The refused CloseStdin is not in the list, so it
  // sent nothing.
  EXPECT_EQ(socket->written, (std::vector<std::string>{Chan(4, "{\"Width\":100,\"Height\":30}\n"),
                                                       Chan(0, "exit\r")}));
  // No stderr with a tty.
  EXPECT_EQ(
      transport_.targets.at(0),
      "/api/v1/namespaces/default/pods/web-1/exec?command=sh&stdin=true&stdout=true&tty=true");
}

TEST_F(KubeStreamsTest, ExecFailures) {
  // The server refuses the upgrade.
  transport_.sockets.push_back(
      Error("pods \"nope\" not found").WithCode(zx::ErrorCode::kNotFound).WithReason("NotFound"));
  auto refused =
      RunSync(io_, ExecAndCollect(transport_, {.ns = "default", .pod = "nope", .command = {"ls"}}));
  ASSERT_FALSE(refused.ok());
  // A refused upgrade gets the pod's name in front of the server's text, while the code and reason
  // pass through, so IsNotFound still works.
  EXPECT_EQ(refused.error().what(), "failed to exec in pod default/nope: pods \"nope\" not found");
  EXPECT_TRUE(IsNotFound(refused.error()));
  // A failure status that is no exit code.
  Socket(
      kExecProtocolV5,
      {Msg(3,
           R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
           R"j("message":"container not found (\"side\")","reason":"BadRequest","code":400})j")});
  // The upgrade worked and the failure came on channel 3. Its reason is not NonZeroExitCode, so
  // the call returns an error and no exit code, with the server's message unchanged.
  auto failed = RunSync(
      io_, ExecAndCollect(transport_, {.ns = "default", .pod = "web-1", .command = {"ls"}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().what(), "container not found (\"side\")");
  // The server picks a protocol nobody offered.
  Socket("channel.k8s.io", {});
  // The handshake itself succeeds, but framing depends on the agreed protocol, so a choice outside
  // the offered list must not be used.
  auto odd = RunSync(io_, Exec(transport_, {.ns = "default", .pod = "web-1", .command = {"ls"}}));
  ASSERT_FALSE(odd.ok());
  EXPECT_FALSE(
      RunSync(io_, Exec(transport_, {.ns = "default", .pod = "web-1"})).ok());  // no command
  // Put into the request path, a name with ../ would point at another resource.
  EXPECT_FALSE(
      RunSync(io_, Exec(transport_, {.ns = "default", .pod = "../x", .command = {"ls"}})).ok());

  struct Case {
    const char* status;
    int code;  // -1: error
  };
  // A code is returned only for Success or for a NonZeroExitCode whose ExitCode cause is a number.
  // The cause "x", another reason, or text that is no JSON is an error, never a made-up code.
  const Case cases[] = {
      {R"({"status":"Success"})", 0},
      {R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"127"}]}})",
       127},
      {R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"x"}]}})",
       -1},
      {R"({"status":"Failure","reason":"InternalError","message":"boom"})", -1},
      {R"(not json)", -1},
  };
  for (const auto& c : cases) {
    Result<int> r = ExitCodeFromStatus(c.status);
    EXPECT_EQ(r.ok() ? *r : -1, c.code) << c.status;
  }
}

TEST_F(KubeStreamsTest, PortForwardChannelsCarryThePortFirst) {
  // Port number i in the request owns two channels: 2i for data and 2i+1 for errors. The first
  // message on each names the port, low byte first: \x90\x1f is 0x1f90, or 8080, and \x35\x00 is
  // 53. Data may share that first message, as "from-53" does.
  auto socket = Socket(kPortForwardProtocolV4,
                       {Msg(0, std::string("\x90\x1f", 2)), Msg(1, std::string("\x90\x1f", 2)),
                        Msg(2, std::string("\x35\x00", 2) + "from-53"),
                        Msg(3, std::string("\x35\x00", 2)), Msg(0, "ECHO:ping")});
  auto opened =
      RunSync(io_, PortForward(transport_, {.ns = "default", .pod = "web-1", .ports = {8080, 53}}));
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  PortForwardStream& pf = **opened;
  EXPECT_TRUE(RunSync(io_, pf.Write(0, "ping")).ok());
  EXPECT_TRUE(RunSync(io_, pf.Write(1, "dns")).ok());
  // Two ports were asked for, so index 2 is out of range. The write fails and nothing for it
  // appears in written.
  EXPECT_FALSE(RunSync(io_, pf.Write(2, "nowhere")).ok());
  auto a = RunSync(io_, pf.Read());
  ASSERT_TRUE(a.ok() && a->has_value()) << (a.ok() ? "" : a.error().what());
  // The messages that held only a port number are taken in silently, so the first read returns
  // data from channel 2, which is port index 1.
  EXPECT_EQ((*a)->port_index, 1u);
  EXPECT_EQ((*a)->data, "from-53");
  auto b = RunSync(io_, pf.Read());
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->port_index, 0u);
  EXPECT_EQ((*b)->data, "ECHO:ping");
  auto end = RunSync(io_, pf.Read());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // Writes carry just the channel byte and the data, without a port; index 1 goes to channel 2.
  EXPECT_EQ(socket->written, (std::vector<std::string>{Chan(0, "ping"), Chan(2, "dns")}));
  // The ports are listed twice, under the names port and ports.
  EXPECT_EQ(
      transport_.targets.at(0),
      "/api/v1/namespaces/default/pods/web-1/portforward?port=8080&port=53&ports=8080&ports=53");
  EXPECT_EQ(transport_.offered.at(0), (std::vector<std::string>{"v4.channel.k8s.io"}));
}

TEST_F(KubeStreamsTest, PortForwardFailures) {
  const std::string port = std::string("\x90\x1f", 2);
  // The error channel's text.
  Socket(kPortForwardProtocolV4,
         {Msg(0, port), Msg(1, port), Msg(1, "dial tcp 127.0.0.1:8080: connection refused")});
  auto pf =
      RunSync(io_, PortForward(transport_, {.ns = "default", .pod = "web-1", .ports = {8080}}));
  ASSERT_TRUE(pf.ok());
  auto read = RunSync(io_, (*pf)->Read());
  ASSERT_FALSE(read.ok());
  // The first message on channel 1 was the port; the second is the failure text. It is reported
  // with the port and the pod, since several ports can share one stream.
  EXPECT_EQ(read.error().what(),
            "error forwarding port 8080 to pod default/web-1: dial tcp 127.0.0.1:8080: connection "
            "refused");
  // A channel that names another port.
  Socket(kPortForwardProtocolV4, {Msg(0, std::string("\x50\x00", 2))});
  pf = RunSync(io_, PortForward(transport_, {.ns = "default", .pod = "web-1", .ports = {8080}}));
  // Opening succeeds, because the port numbers are only checked as messages are read; the mismatch
  // comes out of Read. \x50\x00 is 80.
  ASSERT_TRUE(pf.ok());
  read = RunSync(io_, (*pf)->Read());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().what(), "port-forward: channel 0 is for port 80, expected 8080");
  // The cluster refuses the upgrade.
  transport_.sockets.push_back(Error("upgrade request required (upgrade refused with 400)")
                                   .WithCode(zx::ErrorCode::kInvalidArgument)
                                   .WithReason("BadRequest"));
  pf = RunSync(io_, PortForward(transport_, {.ns = "default", .pod = "web-1", .ports = {8080}}));
  ASSERT_FALSE(pf.ok());
  EXPECT_EQ(pf.error().what(),
            "the cluster refused port forwarding over WebSocket (v4.channel.k8s.io) for pod "
            "default/web-1: upgrade request required (upgrade refused with 400)");
  // The longer message must not cost the server's reason, which callers can still test.
  EXPECT_EQ(pf.error().reason(), "BadRequest");
  // An empty port list is an error, as there would be no channel to use.
  EXPECT_FALSE(RunSync(io_, PortForward(transport_, {.ns = "default", .pod = "web-1"})).ok());
}

TEST_F(KubeStreamsTest, LogsStreamAndErrors) {
  Body(200, {std::string("line 1\n"), std::string("line 2\n")});
  LogOptions options{.container = "main", .follow = true, .timestamps = true, .tail_lines = 10};
  auto logs = RunSync(io_, StreamPodLogs(transport_, "default", "web-1", options));
  ASSERT_TRUE(logs.ok());
  // Joins the two pieces as they came, newlines included.
  EXPECT_EQ(*RunSync(io_, (*logs)->ReadAll()), "line 1\nline 2\n");
  // Only the options that were set become parameters, with names in the API's spelling, such as
  // tailLines for tail_lines.
  EXPECT_EQ(transport_.targets.at(0),
            "/api/v1/namespaces/default/pods/web-1/"
            "log?container=main&follow=true&tailLines=10&timestamps=true");
  Body(
      404,
      {std::string(
          R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"x\" not found","reason":"NotFound","code":404})")});
  // A status of 404 makes the call itself fail, so the Status body is turned into an error and
  // never read as log text.
  auto missing = RunSync(io_, StreamPodLogs(transport_, "default", "x", {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().what(), "pods \"x\" not found");
}

}  // namespace
}  // namespace zx::kube
