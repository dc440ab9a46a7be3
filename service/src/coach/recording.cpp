#include "coach/recording.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "coach/transcriber.h"

extern char** environ;

namespace parlowick::service::coach {
namespace {

struct Timed {
  Turn turn;
  double start_s;
};

}  // namespace

RecordingTranscript transcribe_recording(const std::filesystem::path& file, const std::function<bool(pid_t)>& adopt,
                                         const std::filesystem::path& model_dir) {
  Recognizer mic_recognizer(model_dir), system_recognizer(model_dir);
  StreamDecoder mic(mic_recognizer), system(system_recognizer);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw RecordingError(std::string("cannot run ffmpeg: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Clients' sockets are not close-on-exec; ffmpeg must not hold a connection open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", file.string(),
                                "-f",     "s16le",    "-acodec",      "pcm_s16le", "-ac", "2", "-ar",
                                std::to_string(RECOGNIZER_RATE), "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err) {
    ::close(pipe_fds[0]);
    throw RecordingError(std::string("cannot run ffmpeg: ") + std::strerror(err));
  }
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
    ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    carry.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t whole = carry.size() / 4;
    left.resize(whole);
    right.resize(whole);
    for (std::size_t i = 0; i < whole; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(carry.data()) + 4 * i;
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
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool still_wanted = adopt(-1) && adopted;
  if (!still_wanted) throw RecordingError("the transcription was stopped");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RecordingError("ffmpeg could not decode the recording");
  keep("You", mic.finish());
  keep("Them", system.finish());

  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.start_s < b.start_s; });
  RecordingTranscript out;
  for (auto& t : timed) out.turns.push_back(std::move(t.turn));
  out.time = {mic.speech_seconds(), system.speech_seconds()};
  out.seconds = static_cast<double>(frames) / RECOGNIZER_RATE;
  return out;
}

}  // namespace parlowick::service::coach
