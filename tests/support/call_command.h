#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands.h"

namespace parlowick::test {

// Runs a command through the command table, as the page would, and waits for its
// reply (async commands reply from the pool).
inline shell::Responder::Reply call_command(const std::string& name, Json args = Json::object(),
                                            std::chrono::seconds timeout = std::chrono::seconds(90)) {
  auto promise = std::make_shared<std::promise<shell::Responder::Reply>>();
  auto future = promise->get_future();
  shell::Responder responder([promise](shell::Responder::Reply r) { promise->set_value(std::move(r)); });
  EXPECT_TRUE(dispatch_command(name, std::move(args), std::move(responder))) << name;
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not reply";
    return {false, nullptr, "no reply"};
  }
  return future.get();
}

}  // namespace parlowick::test
