#include "shell/responder.h"

#include <atomic>

namespace parlowick::shell {

struct Responder::State {
  Send send;
  std::atomic<bool> replied{false};

  void reply(Reply r) {
    if (replied.exchange(true)) return;
    send(std::move(r));
  }
  ~State() {
    if (!replied.load()) send(Reply{false, nullptr, "the command ended without a reply"});
  }
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Responder::ok(Json value) const { state_->reply(Reply{true, std::move(value), {}}); }

void Responder::error(std::string text) const { state_->reply(Reply{false, nullptr, std::move(text)}); }

}  // namespace parlowick::shell
