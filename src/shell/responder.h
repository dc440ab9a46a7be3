#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/json.h"

namespace parlowick::shell {

// The reply to one command call: a JSON value or an error text, sent exactly once.
// Copies share one reply; if the last copy goes away unanswered, the call is
// rejected rather than left hanging in the page.
class Responder {
 public:
  struct Reply {
    bool ok;
    Json value;         // when ok
    std::string error;  // otherwise
  };
  using Send = std::function<void(Reply)>;

  explicit Responder(Send send);

  void ok(Json value) const;
  void error(std::string text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlowick::shell
