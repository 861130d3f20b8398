/*
 * Turns a request body into form values: the content type picks URL-encoded or multipart parsing,
 * the limits apply to multipart alone, and another type or a failed boundary lookup comes back as
 * an error.
 */
#include "zx/http/binding.h"

namespace zx::http {

Result<Form> BindForm(const Request& request, const MultipartLimits& limits) {
  std::string type = request.ContentType();
  if (type == "application/x-www-form-urlencoded") {
    Form form;
    form.values = ParseUrlEncoded(request.body);
    return form;
  }
  if (type == "multipart/form-data") {
    Result<std::string> boundary = MultipartBoundary(request.headers.GetOr("Content-Type"));
    if (!boundary) return boundary.error();
    return ParseMultipart(request.body, *boundary, limits);
  }
  return Error("unsupported content type \"" + type + "\" for a form")
      .WithCode(zx::ErrorCode::kInvalidArgument);
}

}  // namespace zx::http
