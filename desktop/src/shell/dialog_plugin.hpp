// The dialog plug-in: a file or folder picker ("dialog_open") and a message box
// ("dialog_message"), answered when the user closes the dialog.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/application.hpp"

namespace ostrevo::shell {

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(App& app, std::string_view command, const boost::json::object& args,
              Responder& responder) override;
};

// The picker's answer as JSON once the user accepted: the chosen path (for `multiple`, the array
// of paths; null when nothing was chosen), or an error when a chosen name is not UTF-8 text.
std::expected<std::string, std::string> open_dialog_answer(const std::vector<std::string>& chosen,
                                                           bool multiple);

}  // namespace ostrevo::shell
