// Offline transcription of an uploaded recording: ffmpeg decode, a recogniser per channel, merge.

#include "coach/recording.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "coach/echo_canceller.h"
#include "coach/echoed_words.h"
#include "coach/transcriber.h"
#include "common/child_process.h"

namespace parlowick::service::coach {
namespace {

// Has an ffmpeg child decode the recording to interleaved 16-bit stereo and reads that from its
// pipe, the left channel going to one stream decoder as "You" and the right to another as "Them".
// Final utterances from both are gathered with their start times and put into one order at the
// end. The adopt callback gets the child's pid first and -1 once the child is reaped; a false from
// either call ends in an exception instead of a transcript.
struct Timed {
  Turn turn;
  double start_s;
};

}  // namespace

RecordingTranscript transcribe_recording(const std::filesystem::path& file, const std::function<bool(pid_t)>& adopt,
                                         std::shared_ptr<const SpeechModel> model, const std::string& language) {
  // Word times are for the echo's take-out.
  const RecognizerSettings settings{.language = language, .live = false, .word_times = true};
  Recognizer mic_recognizer(model, settings), system_recognizer(model, settings);
  StreamDecoder mic(mic_recognizer), system(system_recognizer);
  // The other side's voice that the microphone heard from the speakers is taken out of "You".
  EchoCanceller echo(/*compressed=*/true);

  Child child = spawn_child({.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-f",
                                        "s16le", "-acodec", "pcm_s16le", "-ac", "2", "-ar",
                                        std::to_string(RECOGNIZER_RATE), "-"},
                              .own_group = true});
  if (child.error) throw RecordingError(std::string("cannot run ffmpeg: ") + std::strerror(child.error));
  const pid_t pid = child.pid;
  const bool adopted = adopt(pid);
  if (!adopted) ::kill(-pid, SIGKILL);

  std::vector<Timed> timed;
  // The other side is heard first, so that what got through of its words comes out of "You".
  EchoedWords echoed;
  auto keep = [&](std::string_view speaker, std::vector<Utterance> results) {
    for (auto& u : results) {
      if (speaker == "Them") echoed.heard_from_them(u);
      else if (!echoed.take_out(u, static_cast<double>(echo.echo_delay()) / RECOGNIZER_RATE)) continue;
      timed.push_back({{std::string(speaker), std::move(u.text)}, u.start_s});
    }
  };
  // The decoders get the audio in blocks of one size however the pipe hands it over, so that one
  // recording always gives one transcript.
  constexpr std::size_t BLOCK = RECOGNIZER_RATE / 10;
  std::vector<char> buf(64 * 1024);
  std::string carry;  // stereo frames not yet transcribed, and a partial one
  std::vector<std::int16_t> left, right;
  std::int64_t frames = 0;
  // `count` stereo frames from `from` bytes into carry.
  auto transcribe_frames = [&](std::size_t from, std::size_t count) {
    left.resize(count);
    right.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(carry.data()) + from + 4 * i;
      left[i] = static_cast<std::int16_t>(p[0] | (p[1] << 8));
      right[i] = static_cast<std::int16_t>(p[2] | (p[3] << 8));
    }
    frames += static_cast<std::int64_t>(count);
    if (adopted) {
      keep("Them", system.feed(right));
      keep("You", mic.feed(echo.system_audio(right)));
      keep("You", mic.feed(echo.microphone(left)));
    }
  };
  for (;;) {
    ssize_t n = ::read(child.out, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    carry.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t used = 0;
    for (; carry.size() - used >= BLOCK * 4; used += BLOCK * 4) transcribe_frames(used, BLOCK);
    carry.erase(0, used);
  }
  transcribe_frames(0, carry.size() / 4);
  ::close(child.out);
  // Given up only once ended, and reaped only then: the owner never signals a pid reused since.
  await_exit(pid);
  const bool still_wanted = adopt(-1) && adopted;
  const int status = reap_child(pid);
  if (!still_wanted) throw RecordingError("the transcription was stopped");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RecordingError("ffmpeg could not decode the recording");
  keep("Them", system.finish());
  keep("You", mic.feed(echo.finish()));
  keep("You", mic.finish());

  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.start_s < b.start_s; });
  RecordingTranscript out;
  for (auto& t : timed) out.turns.push_back(std::move(t.turn));
  out.time = {mic.speech_seconds(), system.speech_seconds()};
  out.seconds = static_cast<double>(frames) / RECOGNIZER_RATE;
  return out;
}

}  // namespace parlowick::service::coach
