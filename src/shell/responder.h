#pragma once

// The reply to one command call: sent once, and rejected if every copy is dropped unanswered.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"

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
    std::string code;   // a failure's stable code, when it has one
  };
  using Send = std::function<void(Reply)>;

  explicit Responder(Send send);

  void ok(Json value) const;
  void error(std::string text, std::string code = {}) const;
  // The failure's text, with its code when it is a CommandError that carries one.
  void error(const std::exception& failure) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlowick::shell
