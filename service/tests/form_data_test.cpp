// multipart/form-data as clients write it: boundaries, part headers, and what is no form.

#include <gtest/gtest.h>

#include "form_data.h"

namespace parlowick::service {
namespace {

TEST(FormData, BoundaryOfTheContentType) {
  // Types match whatever their case, a quoted boundary loses its quotes and may hold a space or a
  // colon, and an empty boundary counts as none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryX", "----WebKitFormBoundaryX"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"audio/ogg", std::nullopt},
  };
  for (const auto& [type, boundary] : cases) EXPECT_EQ(form_boundary(type), boundary) << type;
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the shortest one that is too
  // long.
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
}

TEST(FormData, PartsInOrderWithTheirNamesTypesAndBytes) {
  // Bytes that come close to a delimiter without being one (it needs a line break before "--b").
  const std::string data = std::string("Ogg\0S--b\r\n\r\n-b\r\n", 15);
  // "preamble" before the first delimiter and "epilogue" after the closing one belong to no part.
  // The second delimiter has spaces behind it, which still leave it a delimiter.
  const std::string body = "preamble\r\n--b\r\n"
                           "content-disposition: form-data; name=\"context\"\r\n\r\n"
                           "Résumé\r\nline two\r\n"
                           "--b  \r\n"
                           "Content-Disposition: form-data; name=\"recording\"; filename=\"s.ogg\"\r\n"
                           "Content-Type: Audio/Ogg; codecs=opus\r\n\r\n" +
                           data + "x\r\n--b--\r\nepilogue";
  auto parts = parse_form(body, "b");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "context");
  EXPECT_EQ((*parts)[0].filename, std::nullopt);
  // The first part names no type, so it gets the default of multipart forms.
  EXPECT_EQ((*parts)[0].content_type, "text/plain");
  // The line break before a delimiter belongs to the delimiter; the one inside the text stays.
  EXPECT_EQ((*parts)[0].data, "Résumé\r\nline two");
  EXPECT_EQ((*parts)[1].name, "recording");
  EXPECT_EQ((*parts)[1].filename, "s.ogg");
  // The type comes out in lower case and without its parameters.
  EXPECT_EQ((*parts)[1].content_type, "audio/ogg");
  EXPECT_EQ((*parts)[1].data, data + "x");
}

TEST(FormData, WhatIsNoForm) {
  const char* cases[] = {
      "",
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno closing delimiter",
      "--b\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n--b--",
      "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--",
      "--b\r\nContent-Disposition: form-data\r\n\r\nno name\r\n--b--",
      "--b\r\nbroken header line\r\n\r\nx\r\n--b--",
      "--bx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"a\"",
  };
  // "--bx" starts like the delimiter but is another boundary, and the last case ends inside its
  // headers.
  for (const char* body : cases) EXPECT_EQ(parse_form(body, "b"), std::nullopt) << body;
  const std::string huge_headers = "--b\r\nX: " + std::string(10'000, 'y') + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--";
  // Apart from the size of its headers this form is well made, so only a limit on them can refuse
  // it.
  EXPECT_EQ(parse_form(huge_headers, "b"), std::nullopt);
  // A closing delimiter alone is a form without parts, whereas the empty body above is no form.
  EXPECT_EQ(parse_form("--b--", "b")->size(), 0u);
}

}  // namespace
}  // namespace parlowick::service
