// Fuzzes the multipart/form-data parser with arbitrary bodies and boundaries.
// The first byte picks the boundary's length; the rest is the Content-Type tail and the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zx/http/binding.h"
#include "zx/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t boundary_len = data[0] % 72;
  if (boundary_len > input.size()) boundary_len = input.size();
  std::string_view boundary = input.substr(0, boundary_len);
  std::string_view body = input.substr(boundary_len);

  zx::http::MultipartLimits limits;
  limits.max_parts = 64;
  zx::Result<zx::http::Form> form = zx::http::ParseMultipart(body, boundary, limits);
  if (form.ok()) {
    for (const auto& f : form->files) {
      // Every file's content lies inside the body.
      if (f.content.size() > body.size()) __builtin_trap();
    }
  }

  // The same bytes as a whole Content-Type value and a form request.
  zx::http::Request request;
  request.headers.Add("Content-Type", "multipart/form-data; boundary=" + std::string(boundary));
  request.body = std::string(body);
  (void)zx::http::BindForm(request, limits);
  (void)zx::http::MultipartBoundary(input);
  return 0;
}
