/*
 * Runs a private sound server for a test, fills it with fixed devices and plays generated sound
 * into them. Construction goes in order: directories and client configuration, then env_, then the
 * daemons, then the devices, each step relying on the ones before. Later calls work through env_,
 * which leads clients to this server, and sink_modules_, which maps a null sink to the module
 * index needed to unload it. Tones become WAV files that a child process plays into a sink. The
 * free functions at the end find child processes by name and write a noise file.
 */
#include "support/pulse.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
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
  // A failed open is caught here too, because writing to a stream that did not open leaves it in a
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Appends the low `bytes` bytes of v, lowest first, whatever the byte order of the machine. With v
// = 16000 (0x3E80) and 4 bytes it appends 80 3E 00 00.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The feed sink of each test microphone.
std::string feed_of(const std::string& mic) { return mic + "_feed"; }

}  // namespace

const char* to_string(SoundServer kind) { return kind == SoundServer::pipewire ? "PipeWire" : "PulseAudio"; }

// runtime_dir_ must be settled before the first call of socket_path(), which is built from it for
// PipeWire and goes into asound.conf and env_ below.
PulseServer::PulseServer(SoundServer kind, const std::map<std::string, std::string>& session) : kind_(kind) {
  runtime_dir_ = dir_.path / "runtime";
  if (kind == SoundServer::pipewire && session.contains("XDG_RUNTIME_DIR")) runtime_dir_ = session.at("XDG_RUNTIME_DIR");
  fs::create_directories(runtime_dir_);
  // Only a runtime directory made under dir_ is cut down to its owner; one handed in by the
  // session keeps its permissions.
  if (runtime_dir_.parent_path() == dir_.path) {
    fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  for (const char* d : {"state", "home", "config"}) fs::create_directories(dir_.path / d);

  // Clients never start a daemon of their own when ours is gone.
  write_file(dir_.path / "client.conf", "autospawn = no\n");
  write_file(alsa_config(),
             "</usr/share/alsa/alsa.conf>\n"
             "pcm.!default { type pulse server \"unix:" + socket_path() + "\" }\n"
             "ctl.!default { type pulse server \"unix:" + socket_path() + "\" }\n");
  env_ = {{"PULSE_SERVER", "unix:" + socket_path()},
          {"PULSE_CLIENTCONFIG", (dir_.path / "client.conf").string()},
          {"ALSA_CONFIG_PATH", alsa_config().string()}};

  // Three is the size of the larger stack, so the vector does not reallocate while daemons are
  // added, and the reference start_pipewire() takes to its first daemon stays valid.
  daemons_.reserve(3);
  try {
    if (kind == SoundServer::pipewire) start_pipewire(session);
    else start_pulseaudio();
    add_devices();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the daemons are
    // stopped here, last started first. The logs are already in the exception text if fail() threw
    // it.
    stop_daemons();
    throw;
  }
}

void PulseServer::start_daemon(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                               const std::string& log) {
  // The log is listed before the start, so that fail() covers this daemon as well.
  logs_.push_back(dir_.path / log);
  daemons_.emplace_back(std::move(argv), env, logs_.back());
}

// Copies the logs into the exception text, because the files go away with dir_ once the
// constructor has thrown. A log that cannot be read adds just its heading.
void PulseServer::fail(const std::string& what) const {
  std::string text = what;
  for (const auto& log : logs_) {
    std::ifstream in(log);
    std::stringstream content;
    content << in.rdbuf();
    text += "\n--- " + log.filename().string() + ":\n" + content.str();
  }
  throw std::runtime_error(text);
}

void PulseServer::start_pulseaudio() {
  std::map<std::string, std::string> daemon_env = env_;
  daemon_env["HOME"] = (dir_.path / "home").string();
  daemon_env["XDG_RUNTIME_DIR"] = runtime_dir_.string();
  daemon_env["XDG_CONFIG_HOME"] = (dir_.path / "home" / ".config").string();
  daemon_env["PULSE_RUNTIME_PATH"] = runtime_dir_.string();
  daemon_env["PULSE_STATE_PATH"] = (dir_.path / "state").string();
  // With -n the daemon skips its default startup script, so it begins with the protocol module
  // alone and add_devices() decides which devices exist. The idle time of -1 keeps it alive while
  // no client is connected.
  start_daemon({"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
                "--high-priority=no", "--log-target=stderr",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_path()},
               daemon_env, "pulseaudio.log");
  Child& daemon = daemons_.back();
  // The wait ends early if the daemon dies, so a bad start does not cost the full 15 seconds.
  // Asking answers() once more tells a working server from a dead one.
  if (!wait_until([&] { return !daemon.running() || answers(); }, 15s) || !answers()) fail("PulseAudio did not start");
}

void PulseServer::start_pipewire(const std::map<std::string, std::string>& session) {
  // The session manager watches no hardware (there is none to share, and the machine's
  // own devices are not ours) and asks no portal, so it needs no session bus. Read
  // after its own settings and before they take effect (90-enable-all.lua).
  const fs::path config = dir_.path / "config";
  fs::create_directories(config / "wireplumber" / "main.lua.d");
  fs::create_directories(config / "wireplumber" / "bluetooth.lua.d");
  write_file(config / "wireplumber" / "main.lua.d" / "60-parlowick-test.lua",
             "alsa_monitor.enabled = false\n"
             "v4l2_monitor.enabled = false\n"
             "libcamera_monitor.enabled = false\n"
             "default_access.properties[\"enable-flatpak-portal\"] = false\n");
  write_file(config / "wireplumber" / "bluetooth.lua.d" / "60-parlowick-test.lua", "bluez_monitor.enabled = false\n");

  // Only our directories: no configuration, state or socket of the machine's own
  // servers, no bus or display that is not the session's (an empty value unsets).
  auto bus = session.find("DBUS_SESSION_BUS_ADDRESS");
  const std::map<std::string, std::string> daemon_env = {
      {"HOME", (dir_.path / "home").string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_STATE_HOME", (dir_.path / "state").string()},
      {"XDG_DATA_HOME", (dir_.path / "home" / "data").string()},
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"PIPEWIRE_RUNTIME_DIR", runtime_dir_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus == session.end() ? "" : bus->second},
      {"PIPEWIRE_REMOTE", ""},
      {"PIPEWIRE_CONFIG_DIR", ""},
      {"WIREPLUMBER_CONFIG_DIR", ""},
      {"PULSE_SERVER", ""},
      {"PULSE_RUNTIME_PATH", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
  start_daemon({"pipewire"}, daemon_env, "pipewire.log");
  Child& core = daemons_.back();
  const fs::path core_socket = runtime_dir_ / "pipewire-0";
  // The other two daemons are clients of this socket, so they start only once it exists. The
  // second running() check rejects a core that made the socket and then exited.
  if (!wait_until([&] { return !core.running() || fs::exists(core_socket); }, 15s) || !core.running()) {
    fail("pipewire did not start");
  }
  start_daemon({"wireplumber"}, daemon_env, "wireplumber.log");
  start_daemon({"pipewire-pulse"}, daemon_env, "pipewire-pulse.log");
  auto all_running = [&] {
    return std::all_of(daemons_.begin(), daemons_.end(), [](Child& c) { return c.running(); });
  };
  // The session manager is at work once it has picked a default sink (pipewire-pulse
  // always has one: a stand-in while there is no other).
  auto managed = [&] {
    // pactl throws until pipewire-pulse accepts connections; that counts as not ready yet, and the
    // poll goes on.
    try {
      return pactl({"info"}).find("Default Sink: @DEFAULT_SINK@") == std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Ends early when one of the three daemons exits. Since all_running() is checked again
  // afterwards, a daemon that died just as the wait ended is noticed too.
  if (!wait_until([&] { return !all_running() || managed(); }, 20s) || !all_running()) {
    fail("the PipeWire stack did not start");
  }
}

void PulseServer::add_devices() {
  // Mono throughout, as the tests play and record: PipeWire mixes mono into stereo and
  // back 3 dB louder than PulseAudio does.
  sink_modules_[SPEAKER] = load_module({"module-null-sink", std::string("sink_name=") + SPEAKER, "channels=1",
                                        "sink_properties='device.description=\"Test Speaker\"'"});
  const std::pair<const char*, const char*> mics[] = {{MIC_1, "1"}, {MIC_2, "2"}};
  for (const auto& [mic, n] : mics) {
    // For MIC_1 the chain is the sink test_mic_1_feed, its monitor test_mic_1_feed.monitor, and
    // the source test_mic_1 remapped from that monitor. The sink must be loaded first, as the
    // remap names its monitor as master. Only the sink's index is kept.
    sink_modules_[feed_of(mic)] = load_module({"module-null-sink", "sink_name=" + feed_of(mic), "channels=1",
                                               std::string("sink_properties='device.description=\"Mic ") + n + " feed\"'"});
    load_module({"module-remap-source", std::string("source_name=") + mic, "master=" + feed_of(mic) + ".monitor", "channels=1",
                 std::string("source_properties='device.description=\"Test Microphone ") + n + "\"'"});
  }
  // Loaded last, so the devices above keep their places in every listing.
  sink_modules_[SPEAKER_2] = load_module({"module-null-sink", std::string("sink_name=") + SPEAKER_2, "channels=1",
                                          "sink_properties='device.description=\"Test Speaker 2\"'"});
  pactl({"set-default-sink", SPEAKER});
  pactl({"set-default-source", MIC_1});
  // PipeWire's session manager applies the defaults and links the microphones to their
  // feeds on its own time.
  const std::string want_defaults =
      std::string("Default Sink: ") + SPEAKER + "\nDefault Source: " + MIC_1 + "\n";
  // Matches both default lines as one piece of text, so they must follow each other in the output
  // of pactl info, in this order.
  auto ready = [&] {
    std::string info = pactl({"info"});
    if (info.find(want_defaults) == std::string::npos) return false;
    std::string sources = pactl({"list", "short", "sources"});
    for (const char* name : {MIC_1, MIC_2, SPEAKER_MONITOR, SPEAKER_2_MONITOR}) {
      // The tabs on both sides make the match exact: looking for test_mic_1 does not hit
      // test_mic_1_feed.monitor, which is listed as a source as well.
      if (sources.find(std::string("\t") + name + "\t") == std::string::npos) return false;
    }
    return true;
  };
  if (!wait_until(ready, 20s)) fail("the test devices did not come up: " + pactl({"info"}) + pactl({"list", "short", "sources"}));
}

// Stops in reverse order, so that clients of the PipeWire core go before the core itself. With no
// daemons left it does nothing.
void PulseServer::stop_daemons() {
  while (!daemons_.empty()) {
    daemons_.back().stop();
    daemons_.pop_back();
  }
}

PulseServer::~PulseServer() {
  stop_daemons();
  // An empty optional marks a variable that did not exist before, which is removed rather than set
  // to an empty string. Without a call of apply_to_this_process() the map is empty.
  for (const auto& [key, value] : saved_env_) {
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }
}

std::string PulseServer::socket_path() const {
  return (kind_ == SoundServer::pipewire ? runtime_dir_ / "pulse" / "native" : dir_.path / "native").string();
}

void PulseServer::apply_to_this_process() {
  auto set = [&](const std::string& key, const std::string& value) {
    // Only the first value seen is saved. On a second call the environment already holds our own
    // values, and saving those would lose the original ones.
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
  // A fixed locale keeps the output untranslated, since managed() and add_devices() search it for
  // English text such as "Default Sink: ".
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

// pactl prints the index of the new module followed by a line break. Trimming turns "23\n" into
// "23", which remove_sink() can pass back as an argument.
std::string PulseServer::load_module(std::vector<std::string> args) {
  args.insert(args.begin(), "load-module");
  std::string index = pactl(args);
  while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back()))) index.pop_back();
  return index;
}

// Microphones are filed under their feed sinks, so test_mic_1_feed is accepted and test_mic_1 is
// not. The entry is erased only after the unload succeeded; removing the same sink again then
// throws std::invalid_argument.
void PulseServer::remove_sink(const std::string& sink) {
  auto module = sink_modules_.find(sink);
  if (module == sink_modules_.end()) throw std::invalid_argument("not a sink of the fixture: " + sink);
  pactl({"unload-module", module->second});
  sink_modules_.erase(module);
}

// A microphone is a source and cannot be played into, so its feed sink takes its place; other
// names pass through unchanged.
std::string PulseServer::sink_for(const std::string& target) const {
  return target == MIC_1 || target == MIC_2 ? feed_of(target) : target;
}

fs::path PulseServer::write_tone_wav(double frequency, double amplitude, double seconds, double swell_hz) {
  const std::uint32_t rate = 16000;
  const auto samples = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // The sine runs from -1 to 1, so the factor runs from 0.55 - 0.45 = 0.1 to 0.55 + 0.45 = 1.
    const double swell = swell_hz > 0 ? 0.55 + 0.45 * std::sin(2 * M_PI * swell_hz * i / rate) : 1;
    double v = swell * amplitude * 32767.0 * std::sin(2 * M_PI * frequency * i / rate);
    // An amplitude of at most 1 keeps the sample within 16 bits. Going through int16_t keeps the
    // two's complement pattern: -2 becomes 0xFFFE and is stored as FE FF.
    put_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v))), 2);
  }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data header make 36. One second of sound has 32000 data bytes, giving 32036.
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
  // The counter gives each tone its own file, so a new tone does not overwrite one still being
  // played.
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

// The kernel keeps at most 15 characters of a command name, so a longer `comm` finds nothing.
std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between the directory listing and this read; it is skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so split at the last ')'.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the bracket and the space after it: for "42 (my prog) S 17 ..." the rest begins with
    // "S 17", the state and the parent's pid.
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

std::filesystem::path write_noise_wav(const std::filesystem::path& path, int seconds) {
  // The fixed seed makes repeated calls produce the same samples, so a failing test can be run
  // again on the same input.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-8000, 8000);
  const std::uint32_t samples = 16000 * seconds;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + samples * 2);
  out << "WAVEfmt ";
  // The comma operator evaluates from left to right, so the header fields are written in the order
  // they stand here.
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out << "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(dist(rng)));
  return path;
}

}  // namespace parlowick::test
