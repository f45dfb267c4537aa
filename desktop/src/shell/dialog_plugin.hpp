// The dialog plug-in: a file or folder picker ("dialog_open") and a message box
// ("dialog_message"), answered when the user closes the dialog.
#pragma once

#include "shell/application.hpp"

namespace ostrevo::shell {

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(App& app, std::string_view command, const boost::json::object& args,
              Responder& responder) override;
};

}  // namespace ostrevo::shell
