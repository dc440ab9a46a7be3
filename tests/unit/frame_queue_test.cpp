/*
 * Drives the asynchronous frame queue from both ends: one sender per source tag, all made together
 * with a single receiver. The first two cases stay on one thread and check capacity, closing and
 * frame layout through try_push, try_pop and new_frame. The last moves each sender into a thread
 * of its own while a coroutine awaits frames on an io_context, which shows the order within a
 * source and how the stream ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "audio/frame_queue_asio.h"

namespace audio = parlowick::audio;
namespace asio = boost::asio;

TEST(FrameQueue, EachSourceHasItsShareAndAFullOrClosedQueueDropsWithoutWaiting) {
  auto queue = audio::make_frame_queue({0, 1}, 3);
  audio::FrameSender& mic = queue.senders[0];
  audio::FrameSender& system = queue.senders[1];
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(mic.try_push({0, i}));
  EXPECT_FALSE(mic.try_push({0, 9})) << "the microphone's share is full";
  // A side that fills up costs the other side nothing.
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(system.try_push({1, i}));
  EXPECT_FALSE(system.try_push({1, 9}));

  EXPECT_EQ(queue.receiver.try_pop(), (audio::Frame{0, 0}));
  EXPECT_TRUE(mic.try_push({0, 3})) << "a frame taken frees its source's place";
  // The place freed above belonged to the other source, so this side still holds three of three.
  EXPECT_FALSE(system.try_push({1, 9}));

  { auto gone = std::move(queue.receiver); }
  EXPECT_FALSE(mic.try_push({0, 4}));
}

TEST(FrameQueue, NewFramesCarryTheirSourcesTagAndRoomForAChunk) {
  auto queue = audio::make_frame_queue({0x01}, 1);
  audio::Frame frame = queue.senders[0].new_frame(3200);
  // One tag byte, then the 3200 bytes asked for.
  ASSERT_EQ(frame.size(), 3201u);
  EXPECT_EQ(frame[0], 0x01);
}

TEST(FrameQueue, ACoroutineReceivesFramesOfTwoThreadsInOrderThenTheEndOnceBothHaveGone) {
  // Named variables, not a structured binding: clang 14 cannot capture one in a lambda.
  auto queue = audio::make_frame_queue({0, 1}, 100);
  audio::FrameReceiver rx = std::move(queue.receiver);
  asio::io_context io;
  std::vector<audio::Frame> received;
  bool ended = false;
  // This only queues the coroutine; its body starts once io.run() is called, when the producers
  // may already have pushed.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto frame = co_await audio::receive_frame(rx)) received.push_back(*frame);
        ended = true;
      },
      asio::detached);

  std::vector<std::thread> producers;
  for (auto& sender : queue.senders) {
    producers.emplace_back([tx = std::move(sender)]() mutable {
      for (std::uint8_t i = 0; i < 50; ++i) {
        audio::Frame frame = tx.new_frame(1);
        frame[1] = i;
        // The result can be ignored: each side has 100 places and pushes 50 frames, so none is
        // dropped even if the coroutine starts late.
        tx.try_push(std::move(frame));
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Dropping the sender ends its side; the queue ends after both.
    });
  }
  io.run();  // returns only when the coroutine has seen the end
  for (auto& p : producers) p.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(received.size(), 100u);
  // The next number due from each source, indexed by the frame's tag. How the two sources
  // interleave is left open.
  std::uint8_t next[2] = {0, 0};
  for (const auto& frame : received) {
    ASSERT_EQ(frame.size(), 2u);
    EXPECT_EQ(frame[1], next[frame[0]]++) << "a side's frames stay in order";
  }
}
