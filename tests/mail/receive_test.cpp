// The names received attachments are stored under: trailing dots and spaces go, the extension is
// what follows the last dot (at most 31 characters), and a name with nothing left is numbered.
#include "mail/receive.h"

#include <gtest/gtest.h>

namespace {

TEST(Receive, AttachmentNamesKeepTheGivenNameAndFallBackToANumberedOne) {
  struct Case {
    std::string given;
    int number;
    std::string name, extension;
  };
  const Case cases[] = {
      {"report.pdf", 1, "report.pdf", "pdf"},
      {"archive.tar.gz. . ", 2, "archive.tar.gz", "gz"},
      {"README", 3, "README", ""},
      {" . . ..", 4, "Attachment 4", "bin"},
      {"", 5, "Attachment 5", "bin"},
      {"x." + std::string(40, 'e'), 6, "x." + std::string(40, 'e'), std::string(31, 'e')},
  };
  for (const Case& c : cases) {
    std::string name, extension;
    receive_attachment_name(c.given, c.number, &name, &extension);
    EXPECT_EQ(name, c.name) << c.given;
    EXPECT_EQ(extension, c.extension) << c.given;
  }
}

}  // namespace
