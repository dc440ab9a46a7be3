// Documents imported in the real application: a PDF chosen for the profile's
// résumé and a file dropped as a file:// address onto the coach's context, both
// extracted by pdf.js in WebKitGTK with its worker loaded from the app's assets.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/driven_app.h"
#include "support/local_service.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

namespace {

// A PDF with one line of Helvetica text per page.
void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& text : pages) {
    const std::size_t page_id = objects.size() + 1;
    const std::string stream = "BT /F1 18 Tf 72 720 Td (" + text + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(page_id + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    kids += std::to_string(page_id) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";

  std::string body = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(body.size());
    body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = body.size();
  body += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    body += line;
  }
  body += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << body;
}

// The file:// address a file manager would put on a drag, spaces and all percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// Drops what a file manager drops: only a uri-list naming the file.
const char* const DROP_URI = R"(
  const target = document.querySelector(arguments[0]);
  const data = new DataTransfer();
  data.setData('text/uri-list', arguments[1]);
  for (const type of ['dragenter', 'dragover', 'drop'])
    target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
)";

const std::string TWO_PAGES = "Senior backend role in Lisbon\n\nSecond page: remote friendly";

// The value of the first text box matching `selector`, or null while there is none.
Json box_value(Session& s, const std::string& selector) {
  return s.execute("const box = document.querySelector(arguments[0]); return box ? box.value : null", {selector});
}

}  // namespace

TEST(ContextImport, ProfileResumeTakesTheTextOfAChosenPdf) {
  TempDir files;
  write_pdf(files.path / "CV 2026.pdf", {"Senior backend role in Lisbon", "Second page: remote friendly"});
  LocalService service({"--auto-confirm"});
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, service.app_env());
  Session& s = app.session();
  sign_up_and_in(s, "cv.reader@example.com", "secret-1");

  s.click(s.find_text("Profile"));
  // The account line appears once the profile has loaded, moving the section down.
  s.find_text("cv.reader@example.com");
  s.click(s.find_text("Resume / Background"));
  s.find_text("+ Upload file");
  // The hidden input behind the button, filtered to the importable types.
  const std::string input = s.find_css("input[type=file]");
  EXPECT_EQ(s.execute("return document.querySelector('input[type=file]').accept"),
            ".txt,.md,.pdf,.docx,.xlsx,.xls,.csv,.json,.xml,.html,.htm,.log");
  s.type(input, (files.path / "CV 2026.pdf").string());

  // Both pages arrive through pdf.js and its worker, replacing the empty résumé.
  EXPECT_TRUE(wait_until([&] { return box_value(s, ".profile-textarea") == TWO_PAGES; }, 20s))
      << box_value(s, ".profile-textarea").dump();
  s.screenshot("context-import-profile-resume");
}

TEST(ContextImport, CoachContextTakesAFileDroppedAsAnAddress) {
  TempDir files;
  write_pdf(files.path / "My Notes.pdf", {"Senior backend role in Lisbon", "Second page: remote friendly"});
  LocalService service({"--auto-confirm"});
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, service.app_env());
  Session& s = app.session();
  sign_up_and_in(s, "dropper@example.com", "secret-1");

  s.click(s.find_text("Coach"));
  s.find_css(".context-drop");
  // A file manager's drag carries only the address; the core reads the file.
  s.execute(DROP_URI, {".context-drop", file_uri(files.path / "My Notes.pdf")});
  EXPECT_TRUE(wait_until([&] { return box_value(s, ".context-text") == TWO_PAGES; }, 20s))
      << box_value(s, ".context-text").dump();
  s.find_css(".context-chip");
  EXPECT_EQ(s.execute("return [...document.querySelectorAll('.context-chip')].map(c => c.textContent)"),
            Json::array({"My Notes.pdf"}));

  // An address the core cannot read gives the system's own reason under the context box.
  const auto gone = files.path / "Gone away.pdf";
  s.execute(DROP_URI, {".context-drop", file_uri(gone)});
  s.find_text("read " + gone.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(box_value(s, ".context-text"), TWO_PAGES);
  s.screenshot("context-import-coach-drop");
}
