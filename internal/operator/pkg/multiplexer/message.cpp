/*
 * Turns Message records into JSON text frames and back, and builds the keys under which streams
 * and repeated requests are filed. Encoding is written by hand, which fixes the member order and
 * ends every frame with a line feed; decoding goes through a schema bound to the same struct. A
 * member added to Message has to be added in both places.
 */
#include "pkg/multiplexer/message.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "zx/base/json.h"
#include "zx/base/json_binding.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::multiplexer {
namespace {

// The name is written without escaping, so it must be a plain literal. The trailing comma means
// that something must follow; in EncodeMessage that is the token.
void Member(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  zx::AppendJsonString(out, value);
  out += ',';
}

const zx::JsonSchema<Message> kClientSchema = zx::JsonSchema<Message>()
                                                  .Field("clusterId", &Message::ClusterID)
                                                  .Field("path", &Message::Path)
                                                  .Field("query", &Message::Query)
                                                  .Field("userId", &Message::UserID)
                                                  .Field("data", &Message::Data)
                                                  .Field("binary", &Message::Binary)
                                                  .Field("type", &Message::Type)
                                                  .Field("token", &Message::Token);

}  // namespace

std::string EncodeMessage(const Message& m) {
  std::string out = "{";
  Member(out, "clusterId", m.ClusterID);
  Member(out, "path", m.Path);
  Member(out, "query", m.Query);
  Member(out, "userId", m.UserID);
  if (!m.Data.empty()) Member(out, "data", m.Data);
  if (m.Binary) out += "\"binary\":true,";
  Member(out, "type", m.Type);
  // Written in every case and last, without a comma, so the object is well formed whichever
  // optional members were left out.
  out += "\"token\":";
  if (m.Token)
    zx::AppendJsonString(out, *m.Token);
  else
    out += "null";
  out += "}\n";
  return out;
}

zx::Result<Message> DecodeMessage(std::string_view frame) {
  auto doc = zx::ParseJson(frame);
  if (!doc) return doc.error();
  if (!doc->is_object()) return zx::Error("json: cannot unmarshal into a message: not an object");
  Message m;
  if (auto s = kClientSchema.Bind(*doc, m); !s) return s.error();
  return m;
}

// Data is JSON text inside a JSON string: EncodeMessage escapes it once more, and a client has to
// parse "data" a second time to reach the state.
Message StatusMessage(const std::string& cluster, const std::string& path, std::string_view state,
                      std::string_view error) {
  std::string data = "{\"state\":";
  zx::AppendJsonString(data, state);
  data += ",\"error\":";
  zx::AppendJsonString(data, error);
  data += "}";
  Message m;
  m.ClusterID = cluster;
  m.Path = path;
  m.Data = std::move(data);
  m.Type = kTypeStatus;
  return m;
}

std::string EncodeErrorObject(const std::string& cluster, const std::string& error) {
  std::string out = "{\"clusterId\":";
  zx::AppendJsonString(out, cluster);
  out += ",\"error\":";
  zx::AppendJsonString(out, error);
  out += "}\n";
  return out;
}

std::string createConnectionKey(const std::string& cluster, const std::string& path,
                                const std::string& user) {
  return cluster + ":" + path + ":" + user;
}

std::string createMessageKey(const Message& m) {
  return createConnectionKey(m.ClusterID, m.Path, m.UserID) + ":" + m.Type;
}

std::string Base64Url(std::string_view bytes) {
  std::string out = zx::kube::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The bytes FB FF encode as "+/8=" and become "-_8". A sub-protocol name must be an HTTP token,
  // which may contain neither "/" nor "=".
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace zephranox::multiplexer
