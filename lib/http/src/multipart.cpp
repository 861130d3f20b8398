/*
 * Parses a multipart form body held in memory into named values and files. MultipartBoundary takes
 * the boundary from the content type, and ParseMultipart walks the body with a single position,
 * alternating between delimiter line, part headers and content. FindDelimiter marks where the
 * content ends, and HeaderParam reads the field and file names out of each part's disposition. A
 * syntax error or exceeded limit found on the way returns an error, not a partial form.
 */
#include "zx/http/multipart.h"

#include <cctype>

namespace zx::http {

namespace {

Error Malformed(std::string_view what) {
  return Error("malformed multipart body: " + std::string(what))
      .WithCode(zx::ErrorCode::kInvalidArgument);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"`. Returns the
// value of `wanted` (case-insensitive name), unquoted; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view wanted) {
  // Whatever precedes the first semicolon is the main value and is skipped; without a semicolon
  // there are no parameters.
  size_t i = value.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string_view name = Trim(value.substr(name_start, i - name_start));
    std::string param;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        // Inside quotes a semicolon is ordinary text, and a backslash makes the next character
        // literal, so "a\"b;c" yields a"b;c.
        while (i < value.size() && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          param.push_back(value[i]);
          ++i;
        }
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        param = std::string(Trim(value.substr(start, i - start)));
      }
    }
    // The whole name has to match, so filename* does not answer for filename. The first match
    // wins, and a name without = yields an empty string.
    if (!name.empty() && EqualsIgnoreCase(name, wanted)) return param;
  }
  return std::nullopt;
}

// Finds "\r\n--boundary" (or "\n--boundary") from `from`; returns the position of the line break
// and its length.
size_t FindDelimiter(std::string_view body, std::string_view delimiter, size_t from,
                     size_t& break_len) {
  size_t pos = from;
  while (true) {
    size_t d = body.find(delimiter, pos);
    if (d == std::string_view::npos) return std::string_view::npos;
    // Only a delimiter when followed by "--", padding or a line break.
    size_t after = d + delimiter.size();
    if (after < body.size()) {
      char c = body[after];
      if (c != '-' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        // The boundary is only the beginning of a longer word here, as --ab is in --abc; the
        // search resumes one character on.
        pos = d + 1;
        continue;
      }
    }
    // The line break belongs to the delimiter, not to the content: for a\r\n--b searched from 0, d
    // is 3, and the result is 1 with break_len 2. The comparison with from keeps a break that lies
    // before the start from being counted.
    if (d >= from + 2 && body[d - 2] == '\r' && body[d - 1] == '\n') {
      break_len = 2;
      return d - 2;
    }
    if (d >= from + 1 && body[d - 1] == '\n') {
      break_len = 1;
      return d - 1;
    }
    if (d == from && from > 0 && body[from - 1] == '\n') {
      // Empty content right after the header's blank line.
      break_len = 0;
      return d;
    }
    pos = d + 1;
  }
}

}  // namespace

// Returns the first file of that field, or null. The pointer refers into files, so changing that
// container can invalidate it.
const FormFile* Form::File(std::string_view field) const {
  for (const auto& f : files)
    if (f.field == field) return &f;
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::optional<std::string> b = HeaderParam(content_type, "boundary");
  if (!b || b->empty())
    return Error("no multipart boundary in content type").WithCode(zx::ErrorCode::kInvalidArgument);
  if (b->size() > 200)
    return Error("multipart boundary too long").WithCode(zx::ErrorCode::kInvalidArgument);
  return *b;
}

Result<Form> ParseMultipart(std::string_view body, std::string_view boundary,
                            const MultipartLimits& limits) {
  if (boundary.empty()) return Malformed("empty boundary");
  const std::string delimiter = "--" + std::string(boundary);
  Form form;

  // The first delimiter: at the start, or after a preamble line.
  size_t pos;
  // A delimiter at offset 0 has no line break before it, which FindDelimiter would insist on, so
  // it is tested separately.
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    size_t break_len = 0;
    size_t d = FindDelimiter(body, delimiter, 0, break_len);
    if (d == std::string_view::npos) return Malformed("no boundary");
    pos = d + break_len + delimiter.size();
  }

  size_t parts = 0;
  while (true) {
    // After a delimiter: "--" ends the body; otherwise padding and a line break.
    if (body.substr(pos, 2) == "--") return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return Malformed("bad delimiter line");
    }
    // Parts without a name count too, since they are skipped only after being parsed.
    if (++parts > limits.max_parts) return Malformed("too many parts");

    // Part headers, up to an empty line.
    Headers headers;
    size_t header_bytes = 0;
    while (true) {
      size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return Malformed("unterminated part header");
      std::string_view line = body.substr(pos, eol - pos);
      // Line breaks and the closing blank line count towards the limit: ten characters plus \r\n
      // add 12.
      header_bytes += eol - pos + 1;
      if (header_bytes > limits.max_part_header_bytes) return Malformed("part header too large");
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Malformed("bad part header");
      headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }

    // Content, up to the next delimiter.
    size_t break_len = 0;
    size_t end = FindDelimiter(body, delimiter, pos, break_len);
    if (end == std::string_view::npos) return Malformed("missing closing boundary");
    std::string_view content = body.substr(pos, end - pos);
    // Leaves pos just past the delimiter, where the top of the loop looks for -- or a line break.
    pos = end + break_len + delimiter.size();

    std::string_view disposition = headers.GetOr("Content-Disposition");
    std::optional<std::string> name = HeaderParam(disposition, "name");
    if (!name) continue;  // not a form field
    std::optional<std::string> filename = HeaderParam(disposition, "filename");
    // A missing or empty filename makes the part a plain value.
    if (filename && !filename->empty()) {
      FormFile file;
      file.field = *name;
      // Directories are dropped, so a/b.txt becomes b.txt.
      size_t slash = filename->rfind('/');
      file.filename = slash == std::string::npos ? *filename : filename->substr(slash + 1);
      file.content_type = std::string(headers.GetOr("Content-Type"));
      file.content = std::string(content);
      file.headers = std::move(headers);
      form.files.push_back(std::move(file));
    } else {
      form.values.Add(*name, std::string(content));
    }
  }
}

}  // namespace zx::http
