// Offline transcription of an uploaded recording: ffmpeg decode, a recogniser per channel, merge.

#include "coach/recording.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
                                         const std::vector<std::string>& their_topics,
                                         const std::filesystem::path& model_dir) {
  Recognizer mic_recognizer(model_dir), system_recognizer(model_dir);
  system_recognizer.expect(their_topics);
  StreamDecoder mic(mic_recognizer), system(system_recognizer);

  Child child = spawn_child({.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-f",
                                        "s16le", "-acodec", "pcm_s16le", "-ac", "2", "-ar",
                                        std::to_string(RECOGNIZER_RATE), "-"},
                              .own_group = true});
  if (child.error) throw RecordingError(std::string("cannot run ffmpeg: ") + std::strerror(child.error));
  const pid_t pid = child.pid;
  const bool adopted = adopt(pid);
  if (!adopted) ::kill(pid, SIGTERM);

  std::vector<Timed> timed;
  auto keep = [&](const char* speaker, std::vector<Utterance> results) {
    for (auto& u : results) {
      if (u.final) timed.push_back({{speaker, std::move(u.text)}, u.start_s});
    }
  };
  std::vector<char> buf(64 * 1024);
  std::string carry;  // a partial stereo frame
  std::vector<std::int16_t> left, right;
  std::int64_t frames = 0;
  for (;;) {
    ssize_t n = ::read(child.out, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    carry.append(buf.data(), static_cast<std::size_t>(n));
    // A read may end inside a 4-byte stereo frame: of 10 bytes, two frames are decoded and 2 bytes
    // wait in carry for the next read.
    const std::size_t whole = carry.size() / 4;
    left.resize(whole);
    right.resize(whole);
    for (std::size_t i = 0; i < whole; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(carry.data()) + 4 * i;
      // Low byte first; unsigned bytes keep the low one from sign-extending over the high one, so
      // FF FF gives 65535 and, narrowed, -1.
      left[i] = static_cast<std::int16_t>(p[0] | (p[1] << 8));
      right[i] = static_cast<std::int16_t>(p[2] | (p[3] << 8));
    }
    carry.erase(0, whole * 4);
    frames += static_cast<std::int64_t>(whole);
    if (adopted) {
      keep("You", mic.feed(left));
      keep("Them", system.feed(right));
    }
  }
  ::close(child.out);
  const int status = reap_child(pid);
  // adopt(-1) stands first so that it is called even when the pid was refused.
  const bool still_wanted = adopt(-1) && adopted;
  // Tested before the exit status, since a terminated ffmpeg would otherwise be reported as a
  // decoding failure.
  if (!still_wanted) throw RecordingError("the transcription was stopped");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RecordingError("ffmpeg could not decode the recording");
  keep("You", mic.finish());
  keep("Them", system.finish());

  // Utterances with equal starts stay in the order they were kept.
  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.start_s < b.start_s; });
  RecordingTranscript out;
  for (auto& t : timed) out.turns.push_back(std::move(t.turn));
  out.time = {mic.speech_seconds(), system.speech_seconds()};
  // A left and right pair counts once: 480000 frames at 16 kHz are 30 s.
  out.seconds = static_cast<double>(frames) / RECOGNIZER_RATE;
  return out;
}

}  // namespace parlowick::service::coach
