#pragma once

// The practice interviewer's voice: the speech queue from the receiver, the playback
// slot that TextCoach::stop empties, and the sink that plays on ALSA's default output.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace parlowick::coach_text {

using SpeechBytes = std::vector<std::uint8_t>;

// Speech arrives as 24 kHz 16-bit mono.
inline constexpr unsigned SPEECH_RATE = 24000;
// Far more than one spoken line: only a runaway server queues more than this unplayed.
inline constexpr std::size_t MAX_QUEUED_SPEECH_SECONDS = 120;
inline constexpr std::size_t MAX_QUEUED_SPEECH_SAMPLES = MAX_QUEUED_SPEECH_SECONDS * SPEECH_RATE;

struct SpeechQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SpeechBytes> items;
  std::size_t queued_bytes = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
};

// Speech never waits, so a slow audio device never holds up the receiver; what a server
// sends beyond MAX_QUEUED_SPEECH_SECONDS of unplayed speech is dropped, so that a flood
// cannot exhaust memory. Dropping the sender ends the queue once it is drained.
class SpeechSender {
 public:
  explicit SpeechSender(std::shared_ptr<SpeechQueueState> state) : state_(std::move(state)) {}
  ~SpeechSender();
  SpeechSender(SpeechSender&&) noexcept = default;
  SpeechSender& operator=(SpeechSender&&) = delete;
  // False, dropping the bytes, when the playback thread has gone or the queue is full.
  bool push(SpeechBytes bytes);

 private:
  std::shared_ptr<SpeechQueueState> state_;
};

class SpeechReceiver {
 public:
  explicit SpeechReceiver(std::shared_ptr<SpeechQueueState> state) : state_(std::move(state)) {}
  ~SpeechReceiver();
  SpeechReceiver(SpeechReceiver&&) noexcept = default;
  SpeechReceiver& operator=(SpeechReceiver&&) = delete;
  // Blocks for the next item; none once the sender is gone and the queue is drained.
  std::optional<SpeechBytes> pop();

 private:
  std::shared_ptr<SpeechQueueState> state_;
};

std::pair<SpeechSender, SpeechReceiver> make_speech_queue();

// The whole 16-bit little-endian samples of a speech frame (an odd last byte dropped).
std::vector<std::int16_t> speech_samples(std::span<const std::uint8_t> bytes);

// A play queue on an open ALSA output. ALSA has none of its own, so a writer thread
// owns the device and drains this queue into it.
class Sink;

// Whether append and stop reach a device is decided by the slot: TextCoach::stop
// empties it, after which speech is dropped.
struct PlaybackSlot {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};

// Queues one buffer behind the ones before it.
void sink_append(Sink& sink, std::vector<std::int16_t> samples);
// Drops what is queued and silences the output at once; later appends are dropped.
void sink_stop(Sink& sink);
// Samples the device has been handed so far (for tests and benchmarks).
std::uint64_t sink_samples_written(const Sink& sink);

// The playback thread's body: opens the default output, fills the slot, plays what
// the queue brings until it ends, then closes the output.
void run_playback(std::shared_ptr<PlaybackSlot> slot, SpeechReceiver speech);

}  // namespace parlowick::coach_text
