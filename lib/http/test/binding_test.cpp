/*
 * Feeds hand-written request bodies to the form parser and checks the fields and files that come
 * out. BindForm picks the decoder from the Content-Type header, so the tests set that header along
 * with the body. The malformed bodies go straight to ParseMultipart, which takes the boundary as
 * an argument and needs no request.
 */
#include "zx/http/binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zx::http {
namespace {

TEST(FormBindingTest, UrlEncoded) {
  Request req;
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // Covers a repeated name, a name without "=", an empty name, and an escape that is not hex:
  // "%zz" stays as written and does not fail the form.
  req.body = "path=%2Fhome%2Fme%2F.kube&name=a+b&name=c&flag&=x&bad=%zz";
  Result<Form> form = BindForm(req);
  ASSERT_TRUE(form.ok()) << form.error().what();
  EXPECT_EQ(form->values.GetOr("path"), "/home/me/.kube");
  EXPECT_EQ(form->values.GetAll("name"), (std::vector<std::string_view>{"a b", "c"}));
  EXPECT_TRUE(form->values.Has("flag"));
  EXPECT_EQ(form->values.GetOr("bad"), "%zz");

  req.headers.Set("Content-Type", "application/json");
  EXPECT_FALSE(BindForm(req).ok());
}

TEST(FormBindingTest, Multipart) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"sourceName\"\r\n"
      "\r\n"
      "team-a\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"dir/config \\\"x\\\".yaml\"\r\n"
      "Content-Type: application/yaml\r\n"
      "\r\n"
      "apiVersion: v1\r\n--XyZnot-a-boundary\r\nkind: Config\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  Request req;
  req.headers.Add("Content-Type", "multipart/form-data; boundary=XyZ");
  req.body = body;
  Result<Form> form = BindForm(req);
  ASSERT_TRUE(form.ok()) << form.error().what();
  EXPECT_EQ(form->values.GetOr("sourceName"), "team-a");
  // The fallback "unset" tells a part with an empty body from a missing one.
  EXPECT_EQ(form->values.GetOr("empty", "unset"), "");
  const FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  // The directory is dropped and the escaped quotes are undone.
  EXPECT_EQ(file->filename, "config \"x\".yaml");
  EXPECT_EQ(file->content_type, "application/yaml");
  // Only the last CRLF before a delimiter belongs to it, so the content keeps its own final
  // newline.
  EXPECT_EQ(file->content, "apiVersion: v1\r\n--XyZnot-a-boundary\r\nkind: Config\r\n");

  // A quoted boundary in the content type.
  req.headers.Set("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  EXPECT_TRUE(BindForm(req).ok());
}

TEST(FormBindingTest, MultipartErrors) {
  // In order: nothing at all, no closing delimiter, a header without a colon, headers cut off
  // before the blank line, and text glued to the boundary.
  const std::vector<std::string> bodies = {
      "",
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--b\r\nno-colon-header\r\n\r\nx\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"a\"",
      "--bX",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseMultipart(body, "b").ok());
  }
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").ok());
  std::string many;
  for (int i = 0; i < 5; ++i)
    many += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
  many += "--b--";
  EXPECT_TRUE(ParseMultipart(many, "b").ok());
  // The same five parts passed just above, so only the limit of 4 can refuse them.
  EXPECT_FALSE(ParseMultipart(many, "b", MultipartLimits{.max_parts = 4}).ok());
}

}  // namespace
}  // namespace zx::http
