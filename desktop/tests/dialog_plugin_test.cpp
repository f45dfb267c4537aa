/*
 * Checks how open_dialog_answer turns the paths chosen in a file dialog into the JSON text handed
 * back to the page.
 */
#include "shell/dialog_plugin.hpp"

#include <gtest/gtest.h>

namespace ostrevo::shell {
namespace {

TEST(OpenDialogAnswer, ChosenPathsAsJsonTextOrAnError) {
  struct Case {
    std::vector<std::string> chosen;
    bool multiple;
    std::expected<std::string, std::string> answer;
  };
  const std::string not_text = "path contains invalid UTF-8 characters";
  // With multiple off, one path becomes a JSON string and no path becomes null. With it on, the
  // paths become an array, which is empty when nothing was chosen. One path that is not UTF-8
  // fails the whole answer.
  const Case cases[] = {
      {{"/home/a/照片"}, false, "\"/home/a/照片\""},
      {{"/a\"b\\c"}, false, R"("/a\"b\\c")"},
      {{}, false, "null"},
      {{"/x", "/y"}, true, R"(["/x","/y"])"},
      {{}, true, "[]"},
      // A legacy-encoded name must not reach the page as some other, mangled path.
      {{"/home/a/\xd5\xd5\xc6\xac"}, false, std::unexpected(not_text)},
      {{"/x", "/bad\xff"}, true, std::unexpected(not_text)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_dialog_answer(c.chosen, c.multiple), c.answer)
        << (c.chosen.empty() ? "(none)" : c.chosen.back());
  }
}

}  // namespace
}  // namespace ostrevo::shell
