#include "support/pulse.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace parlowick::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The feed sink of each test microphone.
std::string feed_of(const std::string& mic) { return mic + "_feed"; }

}  // namespace

PulseServer::PulseServer() {
  const fs::path runtime = dir_.path / "runtime";
  const fs::path state = dir_.path / "state";
  const fs::path home = dir_.path / "home";
  for (const auto& d : {runtime, state, home}) fs::create_directories(d);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  // Clients never start a daemon of their own when ours is gone.
  write_file(dir_.path / "client.conf", "autospawn = no\n");
  write_file(alsa_config(),
             "</usr/share/alsa/alsa.conf>\n"
             "pcm.!default { type pulse server \"unix:" + socket_path() + "\" }\n"
             "ctl.!default { type pulse server \"unix:" + socket_path() + "\" }\n");

  env_ = {{"PULSE_SERVER", "unix:" + socket_path()},
          {"PULSE_CLIENTCONFIG", (dir_.path / "client.conf").string()},
          {"ALSA_CONFIG_PATH", alsa_config().string()}};

  std::map<std::string, std::string> daemon_env = env_;
  daemon_env["HOME"] = home.string();
  daemon_env["XDG_RUNTIME_DIR"] = runtime.string();
  daemon_env["XDG_CONFIG_HOME"] = (home / ".config").string();
  daemon_env["PULSE_RUNTIME_PATH"] = runtime.string();
  daemon_env["PULSE_STATE_PATH"] = state.string();
  daemon_.emplace(std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no",
                                           "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                                           "--log-target=stderr",
                                           "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_path()},
                  daemon_env, dir_.path / "pulseaudio.log");

  if (!wait_until([&] { return !daemon_->running() || answers(); }, 15s) || !answers()) {
    std::ifstream log(dir_.path / "pulseaudio.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("PulseAudio did not start: " + text.str());
  }

  load_module({"module-null-sink", std::string("sink_name=") + SPEAKER,
                 "sink_properties='device.description=\"Test Speaker\"'"});
  const std::pair<const char*, const char*> mics[] = {{MIC_1, "1"}, {MIC_2, "2"}};
  for (const auto& [mic, n] : mics) {
    load_module({"module-null-sink", "sink_name=" + feed_of(mic),
                 std::string("sink_properties='device.description=\"Mic ") + n + " feed\"'"});
    load_module({"module-remap-source", std::string("source_name=") + mic, "master=" + feed_of(mic) + ".monitor",
                 std::string("source_properties='device.description=\"Test Microphone ") + n + "\"'"});
  }
  // Loaded last, so the devices above keep their places in every listing.
  load_module({"module-null-sink", std::string("sink_name=") + SPEAKER_2,
               "sink_properties='device.description=\"Test Speaker 2\"'"});
  pactl({"set-default-sink", SPEAKER});
  pactl({"set-default-source", MIC_1});
}

PulseServer::~PulseServer() {
  if (daemon_) daemon_->stop();
  for (const auto& [key, value] : saved_env_) {
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }
}

std::string PulseServer::socket_path() const { return (dir_.path / "native").string(); }

void PulseServer::apply_to_this_process() {
  auto set = [&](const std::string& key, const std::string& value) {
    if (!saved_env_.contains(key)) {
      const char* old = std::getenv(key.c_str());
      saved_env_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(key.c_str(), value.c_str(), 1);
  };
  for (const auto& [key, value] : env_) set(key, value);
  // The core's own children (parec, pactl) then carry the marker too, so that the
  // run's stray check sees them.
  set(PROCESS_MARKER, PROCESS_MARKER_VALUE);
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = env_;
  env["LC_ALL"] = "C.UTF-8";
  return run_command(argv, env);
}

bool PulseServer::answers() const {
  try {
    pactl({"info"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void PulseServer::load_module(std::vector<std::string> args) {
  args.insert(args.begin(), "load-module");
  pactl(args);
}

std::string PulseServer::sink_for(const std::string& target) const {
  return target == MIC_1 || target == MIC_2 ? feed_of(target) : target;
}

fs::path PulseServer::write_tone_wav(double frequency, double amplitude, double seconds, double swell_hz) {
  const std::uint32_t rate = 16000;
  const auto samples = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double swell = swell_hz > 0 ? 0.55 + 0.45 * std::sin(2 * M_PI * swell_hz * i / rate) : 1;
    double v = swell * amplitude * 32767.0 * std::sin(2 * M_PI * frequency * i / rate);
    put_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v))), 2);
  }
  std::string wav = "RIFF";
  put_le(wav, 36 + static_cast<std::uint32_t>(data.size()), 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);
  put_le(wav, 1, 2);
  put_le(wav, rate, 4);
  put_le(wav, rate * 2, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, static_cast<std::uint32_t>(data.size()), 4);
  wav += data;
  fs::path path = dir_.path / ("tone-" + std::to_string(tones_++) + ".wav");
  write_file(path, wav);
  return path;
}

Child PulseServer::play_tone(const std::string& target, double frequency, double amplitude, double seconds,
                             double swell_hz) {
  return play_wav(target, write_tone_wav(frequency, amplitude, seconds, swell_hz));
}

Child PulseServer::play_wav(const std::string& target, const fs::path& wav) {
  return Child({"paplay", "--device=" + sink_for(target), wav.string()}, env_);
}

std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so split at the last ')'.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

std::filesystem::path write_noise_wav(const std::filesystem::path& path, int seconds) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-8000, 8000);
  const std::uint32_t samples = 16000 * seconds;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + samples * 2);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out << "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(dist(rng)));
  return path;
}

}  // namespace parlowick::test
