#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/http/request.h"

namespace zx::http {

// One uploaded file of a multipart/form-data body.
struct FormFile {
  std::string field;         // the form field's name
  std::string filename;      // the last "/"-separated part of the name the client sent; may
                             // still hold any text ("..", "\\"), so never use it as a path
  std::string content_type;  // the part's Content-Type ("" when absent)
  std::string content;
  Headers headers;  // every header of the part
};

// The fields of a form body: plain values and, for multipart bodies, files.
struct Form {
  Values values;
  std::vector<FormFile> files;

  // The first file of `field`, or nullptr.
  const FormFile* File(std::string_view field) const;
};

struct MultipartLimits {
  size_t max_parts = 1000;
  size_t max_part_header_bytes = 16 * 1024;
};

// The boundary parameter of a multipart Content-Type value.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Parses a complete multipart/form-data body. Parts with a filename parameter become files,
// the others values. Malformed input is an error, never a crash.
Result<Form> ParseMultipart(std::string_view body, std::string_view boundary,
                            const MultipartLimits& limits = {});

}  // namespace zx::http
