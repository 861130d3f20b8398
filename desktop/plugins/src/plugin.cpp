#include "zx/desktop/plugins/plugin.h"

#include <sodium.h>

#include <cmath>
#include <exception>
#include <thread>

#include "zx/desktop/plugins/minisign.h"

namespace zx::desktop {

const boost::json::value* Arg(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

std::string StringArg(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = Arg(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Numbers past 9e15 are refused too: beyond that a double no longer holds every whole number,
// and no length, position or id of ours comes near it.
std::optional<std::uint64_t> WholeArg(const boost::json::object& o, std::string_view key) {
  constexpr double kMax = 9.0e15;
  const boost::json::value* v = Arg(o, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) {
    if (static_cast<double>(v->as_uint64()) > kMax) return std::nullopt;
    return v->as_uint64();
  }
  if (v->is_int64()) {
    if (v->as_int64() < 0 || static_cast<double>(v->as_int64()) > kMax) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int64());
  }
  if (v->is_double()) {
    double d = v->as_double();
    if (d < 0 || d > kMax || d != std::floor(d)) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

void AnswerLater(zx::app::Invocation& inv, std::function<Result<boost::json::value>()> fn) {
  auto run = [inv, fn = std::move(fn)] {
    try {
      auto r = fn();
      if (r) {
        inv.Resolve(std::move(*r));
      } else {
        inv.Reject(boost::json::value(r.error().what()));
      }
    } catch (const std::exception& e) {
      inv.Reject(boost::json::value(std::string("command failed: ") + e.what()));
    } catch (...) {
      inv.Reject(boost::json::value("command failed"));
    }
  };
  // Each call waits on its own thread: a request may wait on the network for a long time, and
  // it must never hold a worker of the shared runtime.
  std::thread(std::move(run)).detach();
}

Result<std::string> BytesArg(const boost::json::value* v) {
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return DecodeBase64(v->as_string());
  if (!v->is_array()) return Error("the body is neither a list of bytes nor base64 text");
  std::string out;
  out.reserve(v->as_array().size());
  for (const auto& b : v->as_array()) {
    if (!b.is_int64() && !b.is_uint64()) return Error("the body holds a value that is not a byte");
    auto n = b.is_int64() ? b.as_int64() : static_cast<std::int64_t>(b.as_uint64());
    if (n < 0 || n > 255) return Error("the body holds a value that is not a byte");
    out.push_back(static_cast<char>(n));
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace zx::desktop
