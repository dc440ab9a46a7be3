// The reply to one command call: sent once, and rejected if every copy is dropped unanswered.

#include "shell/responder.h"

#include <atomic>

#include "shell/args.h"

namespace parlowick::shell {

// Copies of a Responder share this state, and ok and both error overloads end in reply(). Its
// atomic exchange lets one caller through even when two threads answer at once; later replies are
// dropped silently. The destructor runs with the last shared_ptr.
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

void Responder::error(std::string text, std::string code) const {
  state_->reply(Reply{false, nullptr, std::move(text), std::move(code)});
}

void Responder::error(const std::exception& failure) const {
  // Null for other exception types, which then go out with an empty code.
  const auto* command_error = dynamic_cast<const CommandError*>(&failure);
  error(failure.what(), command_error ? command_error->code() : "");
}

}  // namespace parlowick::shell
