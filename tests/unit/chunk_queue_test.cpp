#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "audio/chunk_queue_asio.h"

namespace audio = parlowick::audio;
namespace asio = boost::asio;

TEST(ChunkQueue, FullOrClosedQueueDropsWithoutWaiting) {
  auto [tx, rx] = audio::make_chunk_queue(100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.try_push({std::uint8_t(i)}));
  EXPECT_FALSE(tx.try_push({255}));
  EXPECT_EQ(rx.try_pop(), audio::Chunk{0});
  EXPECT_TRUE(tx.try_push({100}));

  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.try_push({1}));
}

TEST(ChunkQueue, CoroutineReceivesChunksFromAnotherThreadThenTheEnd) {
  // Named variables, not a structured binding: clang 14 cannot capture one in a lambda.
  auto queue = audio::make_chunk_queue(100);
  audio::ChunkSender tx = std::move(queue.first);
  audio::ChunkReceiver rx = std::move(queue.second);
  asio::io_context io;
  std::vector<audio::Chunk> received;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto chunk = co_await audio::receive_chunk(rx)) received.push_back(*chunk);
        ended = true;
      },
      asio::detached);

  std::thread producer([tx = std::move(tx)]() mutable {
    for (std::uint8_t i = 0; i < 50; ++i) {
      tx.try_push({i});
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Dropping the sender ends the stream after what is queued.
  });
  io.run();  // returns only when the coroutine has seen the end
  producer.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(received.size(), 50u);
  for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(received[i], audio::Chunk{i});
}
