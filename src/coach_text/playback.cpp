// The interviewer's speech on its way out: the speech queue and the ALSA writer thread.

#include "coach_text/playback.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "log.h"
#include "shell/runtime.h"

namespace parlowick::coach_text {

SpeechSender::~SpeechSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ready.notify_all();
}

bool SpeechSender::push(SpeechBytes bytes) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->queued_bytes + bytes.size() > 2 * MAX_QUEUED_SPEECH_SAMPLES) return false;
    state_->queued_bytes += bytes.size();
    state_->items.push_back(std::move(bytes));
  }
  state_->ready.notify_one();
  return true;
}

SpeechReceiver::~SpeechReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->items.clear();
  state_->queued_bytes = 0;
}

std::optional<SpeechBytes> SpeechReceiver::pop() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->sender_gone; });
  if (state_->items.empty()) return std::nullopt;
  SpeechBytes bytes = std::move(state_->items.front());
  state_->items.pop_front();
  state_->queued_bytes -= bytes.size();
  return bytes;
}

std::pair<SpeechSender, SpeechReceiver> make_speech_queue() {
  auto state = std::make_shared<SpeechQueueState>();
  return {SpeechSender(state), SpeechReceiver(state)};
}

std::vector<std::int16_t> speech_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

namespace {
// Little device buffering, so that a stop is heard at once.
constexpr unsigned DEVICE_LATENCY_US = 100000;
// How long a write waits for room before it looks at the stop again.
constexpr int WRITE_WAIT_MS = 100;
}  // namespace

class Sink {
 public:
  snd_pcm_t* pcm = nullptr;
  snd_pcm_uframes_t piece = 0;  // frames per write: one period, so a stop waits at most that long
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<std::int16_t>> queue;
  std::size_t queued_samples = 0;
  std::atomic<bool> halted{false};
  bool dropped = false;
  bool closing = false;
  std::atomic<std::uint64_t> written{0};
  std::thread writer;

  void write_buffer(const std::vector<std::int16_t>& samples) {
    std::size_t done = 0;
    while (done < samples.size() && !halted) {
      auto frames = static_cast<snd_pcm_uframes_t>(std::min<std::size_t>(piece, samples.size() - done));
      snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, frames);
      if (n == -EAGAIN) {
        // The device is full: wait a little for room, looking at the stop in between,
        // so that a device that stops taking samples cannot hold a stop up.
        if (int waited = snd_pcm_wait(pcm, WRITE_WAIT_MS); waited < 0 && snd_pcm_recover(pcm, waited, 1) < 0) return;
        continue;
      }
      if (n < 0) {
        // An underrun between two spoken lines leaves the device stopped; prepare it
        // again so that later speech still plays.
        if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) return;
        continue;
      }
      done += static_cast<std::size_t>(n);
      written += static_cast<std::uint64_t>(n);
    }
  }

  void run_writer() {
    shell::name_this_thread("speech-output");
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return closing || (halted && !dropped) || !queue.empty(); });
      if (halted && !dropped) {
        dropped = true;
        lock.unlock();
        snd_pcm_drop(pcm);
        lock.lock();
      }
      if (closing) return;
      if (queue.empty() || halted) continue;
      auto samples = std::move(queue.front());
      queue.pop_front();
      queued_samples -= samples.size();
      lock.unlock();
      write_buffer(samples);
      lock.lock();
    }
  }

  void halt(bool close) {
    {
      std::lock_guard lock(mutex);
      halted = true;
      closing = closing || close;
      queue.clear();
      queued_samples = 0;
    }
    wake.notify_all();
  }
};

void sink_append(Sink& sink, std::vector<std::int16_t> samples) {
  {
    std::lock_guard lock(sink.mutex);
    if (sink.halted || sink.queued_samples + samples.size() > MAX_QUEUED_SPEECH_SAMPLES) return;
    sink.queued_samples += samples.size();
    sink.queue.push_back(std::move(samples));
  }
  sink.wake.notify_all();
}

void sink_stop(Sink& sink) { sink.halt(false); }

std::uint64_t sink_samples_written(const Sink& sink) { return sink.written; }

namespace {

// Sets the device up for 16-bit mono speech and starts the writer. ALSA's plug layer
// converts to whatever the device plays.
std::shared_ptr<Sink> create_sink(snd_pcm_t* pcm) {
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, SPEECH_RATE, 1,
                         DEVICE_LATENCY_US) < 0) {
    return nullptr;
  }
  snd_pcm_uframes_t buffer_size = 0, period_size = 0;
  if (snd_pcm_get_params(pcm, &buffer_size, &period_size) < 0 || period_size == 0) return nullptr;
  // Start playing at the first period rather than when the buffer is full, so that a
  // short line is heard without waiting for the next one.
  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return nullptr;
  bool ok = snd_pcm_sw_params_current(pcm, sw) == 0 && snd_pcm_sw_params_set_start_threshold(pcm, sw, period_size) == 0 &&
            snd_pcm_sw_params(pcm, sw) == 0;
  snd_pcm_sw_params_free(sw);
  if (!ok) return nullptr;

  auto sink = std::make_shared<Sink>();
  sink->pcm = pcm;
  sink->piece = period_size;
  try {
    sink->writer = std::thread([raw = sink.get()] { raw->run_writer(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return sink;
}

}  // namespace

void run_playback(std::shared_ptr<PlaybackSlot> slot, SpeechReceiver speech) {
  shell::name_this_thread("speech");
  snd_pcm_t* pcm = nullptr;
  // Non-blocking: a busy device fails the open instead of holding it, and writes wait
  // for room in bounded steps.
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    log_to_stderr("[tts] failed to open audio output");
    return;
  }
  std::shared_ptr<Sink> sink = create_sink(pcm);
  if (!sink) {
    log_to_stderr("[tts] failed to create sink");
    snd_pcm_close(pcm);
    return;
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->sink = sink;
  }
  while (auto bytes = speech.pop()) {
    std::lock_guard lock(slot->mutex);
    if (!slot->sink) continue;  // the session was stopped
    auto samples = speech_samples(*bytes);
    if (!samples.empty()) sink_append(*slot->sink, std::move(samples));
  }
  {
    std::lock_guard lock(slot->mutex);
    if (slot->sink == sink) slot->sink.reset();
  }
  sink->halt(true);
  sink->writer.join();
  snd_pcm_close(pcm);
}

}  // namespace parlowick::coach_text
