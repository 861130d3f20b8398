#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"

// The multiplexer's one message record, in both directions, and the keys built from it.
namespace zephranox::multiplexer {

inline constexpr const char* kTypeRequest = "REQUEST";
inline constexpr const char* kTypeClose = "CLOSE";
inline constexpr const char* kTypeStatus = "STATUS";
inline constexpr const char* kTypeData = "DATA";
inline constexpr const char* kTypeComplete = "COMPLETE";

inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateError = "error";
inline constexpr const char* kStateClosed = "closed";

struct Message {
  std::string ClusterID;
  std::string Path;
  std::string Query;
  std::string UserID;
  std::string Data;     // left out when empty
  bool Binary = false;  // left out when false
  std::string Type;
  std::optional<std::string> Token;  // always written; null in service messages
};

// One text frame: the members in the order clusterId, path, query, userId, data, binary, type,
// token, then a line feed.
std::string EncodeMessage(const Message& m);
// A client frame: exactly one JSON object. Member names match without regard to case;
// unknown members are ignored; a member of the wrong kind is an error.
zx::Result<Message> DecodeMessage(std::string_view frame);

// STATUS of a stream: "data" holds {"state": state, "error": text}; "query" and "userId" are
// empty.
Message StatusMessage(const std::string& cluster, const std::string& path, std::string_view state,
                      std::string_view error);
// The error object of a stream that could not be opened: {"clusterId", "error"} and a line feed.
std::string EncodeErrorObject(const std::string& cluster, const std::string& error);

// "cluster:path:user": the stream's key (the query is not part of it).
std::string createConnectionKey(const std::string& cluster, const std::string& path,
                                const std::string& user);
// "cluster:path:user:type": the repeated-request filter's key.
std::string createMessageKey(const Message& m);

// URL-safe base64 without padding (RFC 4648 section 5), as the bearer sub-protocol carries a
// token.
std::string Base64Url(std::string_view bytes);

}  // namespace zephranox::multiplexer
