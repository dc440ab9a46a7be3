#pragma once

// Awaiting frames from an Asio coroutine. Kept apart from frame_queue.h so that the
// capture code does not pull in the Asio headers.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "audio/frame_queue.h"

namespace parlowick::audio {

// Completes, on the handler's executor, when `receiver` has a frame or has ended.
template <class CompletionToken>
auto async_wait_ready(FrameReceiver& receiver, CompletionToken&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<CompletionToken, void()>(
      [&receiver](auto handler) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto work = std::make_shared<decltype(asio::make_work_guard(executor))>(asio::make_work_guard(executor));
        receiver.notify_when_ready([shared, work, executor] {
          // The producer's thread only posts; the consumer resumes on its own executor.
          asio::post(executor, [shared, work] { std::move (*shared)(); });
        });
      },
      token);
}

// The next frame, or none once every sender has gone and the queue is drained.
inline boost::asio::awaitable<std::optional<Frame>> receive_frame(FrameReceiver& receiver) {
  for (;;) {
    if (auto frame = receiver.try_pop()) co_return frame;
    if (receiver.finished()) co_return std::nullopt;
    co_await async_wait_ready(receiver, boost::asio::use_awaitable);
  }
}

}  // namespace parlowick::audio
