#pragma once

#include "zx/base/result.h"
#include "zx/http/multipart.h"
#include "zx/http/request.h"

namespace zx::http {

// Form binding. Request bodies in JSON are bound with zx::BindJson (zx/base/json_binding.h).

// Reads the body as a form according to its Content-Type: application/x-www-form-urlencoded or
// multipart/form-data. Any other type is an error ("unsupported content type ...").
// The query string is not merged in; read request.query for it.
Result<Form> BindForm(const Request& request, const MultipartLimits& limits = {});

}  // namespace zx::http
