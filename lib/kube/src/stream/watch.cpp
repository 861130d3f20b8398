/*
 * Opens a watch request and turns its response body into a stream of events. Watch checks the
 * path, sends the GET and hands a successful body to HttpWatchStream, whose Next feeds chunks to
 * decoder_ and queues what comes out in pending_. Next drains that queue before it looks at
 * ended_, so events decoded ahead of a failure are delivered before the error. Once ended, further
 * calls repeat the same result.
 */
#include "zx/kube/watch.h"

#include <deque>

#include <boost/json/serialize.hpp>

#include "zx/kube/api_error.h"

namespace zx::kube {
namespace {

class HttpWatchStream : public WatchStream {
 public:
  explicit HttpWatchStream(std::unique_ptr<ResponseStream> body) : body_(std::move(body)) {}

  asio::awaitable<Result<std::optional<WatchEvent>>> Next() override {
    while (pending_.empty()) {
      if (ended_) {
        if (end_error_) co_return *end_error_;
        co_return std::optional<WatchEvent>();
      }
      Result<std::string> chunk = co_await body_->Read();
      if (!chunk.ok()) {
        // Cancellation is passed on unwrapped so that its code stays visible to the caller; other
        // read failures gain context.
        if (chunk.error().code() == ErrorCode::kCancelled) co_return EndWith(chunk.error());
        co_return EndWith(Error("watch stream broken", chunk.error()));
      }
      // An empty chunk marks the end of the body. Finish tells a clean end, reported as an empty
      // optional, from one that cuts an event in half.
      if (chunk->empty()) {
        ended_ = true;
        Status finished = decoder_.Finish();
        if (!finished.ok()) end_error_ = finished.error();
        continue;
      }
      std::vector<WatchEvent> events;
      Status fed = decoder_.Feed(*chunk, events);
      for (auto& e : events) pending_.push_back(std::move(e));
      // No return here: events from the same chunk are already queued, and end_error_ surfaces
      // once they are gone.
      if (!fed.ok()) {
        ended_ = true;
        end_error_ = fed.error();
        body_->Cancel();
      }
    }
    WatchEvent event = std::move(pending_.front());
    pending_.pop_front();
    if (event.type == WatchEventType::kError) {
      // An ERROR event ends the watch, so whatever was queued behind it is discarded and the
      // caller gets an error instead of an event.
      pending_.clear();
      body_->Cancel();
      std::optional<ApiStatus> status = ParseStatus(event.object);
      if (status) co_return EndWith(ApiErrorFromStatus(*status));
      co_return EndWith(Error("watch ERROR event: " + boost::json::serialize(event.object)));
    }
    co_return std::optional<WatchEvent>(std::move(event));
  }

  void Cancel() override { body_->Cancel(); }

 private:
  Error EndWith(Error e) {
    ended_ = true;
    end_error_ = e;
    return e;
  }

  std::unique_ptr<ResponseStream> body_;
  WatchDecoder decoder_;
  std::deque<WatchEvent> pending_;
  bool ended_ = false;
  std::optional<Error> end_error_;
};

}  // namespace

std::unique_ptr<WatchStream> WatchStreamFromBody(std::unique_ptr<ResponseStream> body) {
  return std::make_unique<HttpWatchStream>(std::move(body));
}

asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(Transport& transport,
                                                            const ApiPath& collection,
                                                            const ListOptions& options,
                                                            std::shared_ptr<Cancellation> cancel) {
  Result<std::string> path = collection.Build();
  if (!path.ok()) co_return path.error();
  Query query;
  ListOptions watch_options = options;
  // Paging applies to lists, so it is cleared on a copy and the caller's options stay as they
  // were.
  watch_options.limit = 0;
  watch_options.continue_token.clear();
  watch_options.AddTo(query);
  query.Add("watch", "true");
  Request request;
  request.method = http::verb::get;
  request.target = *path + "?" + query.Encode();
  request.headers.emplace_back("Accept",
                               options.accept.empty() ? "application/json" : options.accept);
  request.cancel = std::move(cancel);
  Result<std::unique_ptr<ResponseStream>> opened = co_await transport.Open(std::move(request));
  if (!opened.ok()) co_return opened.error();
  std::unique_ptr<ResponseStream> body = std::move(opened).value();
  if (body->status() < 200 || body->status() >= 300) {
    unsigned status = body->status();
    Result<std::string> text = co_await body->ReadAll(1 << 20);
    // If the body cannot be read, the error is built from the status code with an empty text.
    co_return ApiErrorFromResponse(status, text.ok() ? *text : std::string());
  }
  co_return WatchStreamFromBody(std::move(body));
}

}  // namespace zx::kube
