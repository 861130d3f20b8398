/*
 * Opens the log of a pod as a response stream, sending only the options that are set. A good
 * answer is handed over with its body unread, so the caller reads the log at its own pace; another
 * status is turned into an error here.
 */
#include "zx/kube/logs.h"

#include "zx/kube/api_error.h"
#include "zx/kube/api_path.h"

namespace zx::kube {

asio::awaitable<Result<std::unique_ptr<ResponseStream>>> StreamPodLogs(
    Transport& transport, const std::string& ns, const std::string& pod, const LogOptions& options,
    std::shared_ptr<Cancellation> cancel) {
  Result<std::string> path =
      ApiPath::For("", "v1").Namespace(ns).Resource("pods").Name(pod).Subresource("log").Build();
  if (!path.ok()) co_return path.error();
  Query query;
  query.AddIf(!options.container.empty(), "container", options.container);
  query.AddIf(options.follow, "follow", "true");
  query.AddIf(options.previous, "previous", "true");
  query.AddIf(options.timestamps, "timestamps", "true");
  // These test whether a value is present and not whether it is zero: a tail of 0 is still sent as
  // tailLines=0.
  if (options.tail_lines) query.Add("tailLines", std::to_string(*options.tail_lines));
  if (options.since_seconds) query.Add("sinceSeconds", std::to_string(*options.since_seconds));
  if (options.limit_bytes) query.Add("limitBytes", std::to_string(*options.limit_bytes));
  Request request;
  request.target = query.empty() ? *path : *path + "?" + query.Encode();
  request.headers.emplace_back("Accept", "text/plain, */*");
  request.cancel = std::move(cancel);
  Result<std::unique_ptr<ResponseStream>> opened = co_await transport.Open(std::move(request));
  if (!opened.ok()) co_return opened.error();
  // Anything outside 200 to 299 is a failure, redirects included.
  if ((*opened)->status() < 200 || (*opened)->status() >= 300) {
    unsigned status = (*opened)->status();
    // At most 1 MiB of the error body is asked for. If reading it fails, the error is built from
    // the status and an empty body, so the status is not lost.
    Result<std::string> body = co_await (*opened)->ReadAll(1 << 20);
    co_return ApiErrorFromResponse(status, body.ok() ? *body : std::string());
  }
  co_return std::move(opened).value();
}

}  // namespace zx::kube
