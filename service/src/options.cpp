// The service's command-line options, their usage text and the default data directory.

#include "options.h"

#include <algorithm>
#include <cstdlib>

#include "neural_voice.h"

namespace parlowick::service {

// parse_options() does not read this text: an option, default or limit that changes there or in
// Options has to be changed here by hand as well.
const char* const USAGE =
    "Usage: parlowick-service [options]\n"
    "  --address ADDR     address to listen on (default 127.0.0.1)\n"
    "  --port PORT        port to listen on, 0 for any free one (default 8470)\n"
    "  --data-dir DIR     where the database, recordings and keys live\n"
    "                     (default $XDG_DATA_HOME/parlowick-service)\n"
    "  --public-key KEY   the auth client's public key (default parlowick-local-public-key)\n"
    "  --auto-confirm     confirm new accounts at once, without the e-mail link\n"
    "  --session-limit S  longest coaching or practice session in seconds (default 3600)\n"
    "  --connections-per-account N  most coaching connections one account may hold at once\n"
    "                     (default 4)\n"
    "  --vad-model FILE   the voice-activity model's weights (default: the installed ones)\n"
    "  --scenario FILE    replace the coaching server on /ws with a scripted one (tests)\n"
    "  --fail-uploads N   answer the first N recording uploads with 500 (tests)\n"
    "  --analysis FILE    give every completed session this fixed analysis (tests)\n"
    "  --processing-gate FILE  hold the processing of uploads while FILE does not exist (tests)\n"
    "  --analysis-gate FILE  hold each upload's analysis, once transcribed, while FILE does not\n"
    "                     exist (tests)\n"
    "  --token-file FILE  append every token issued to FILE (tests)\n"
    "  --model NAME       the live recogniser's Whisper model on the Hugging Face hub\n"
    "                     (default openai/whisper-base), fetched at first use\n"
    "  --recording-model NAME  the model that transcribes uploaded recordings\n"
    "                     (default openai/whisper-base)\n"
    "  --model-dir DIR    read the model from DIR instead of the hub: a whisper.cpp .bin\n"
    "                     file, or a Whisper model's config.json, model.safetensors, vocab.json\n"
    "  --voice NAMES      the practice interviewer's voices, piper voices of rhasspy/piper-voices\n"
    "                     on the hub, comma-separated, one of them for each interview at random\n"
    "                     (default en_US-ljspeech-medium,en_US-john-medium), or espeak for\n"
    "                     espeak-ng alone; espeak-ng speaks too while no voice can be had\n"
    "  --voice-dir DIR    read each voice from DIR instead of the hub: NAME.onnx, NAME.onnx.json\n"
    "  --sentence-model NAME  the sentence-embedding model that finds the context's sentence\n"
    "                     a question of an English session asks for\n"
    "                     (default sentence-transformers/all-MiniLM-L12-v2)\n"
    "  --multilingual-sentence-model NAME  the same for every other language\n"
    "                     (default sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2)\n"
    "  --sentence-model-dir DIR  read the sentence model from DIR instead of the hub: the\n"
    "                     files of a sentence-transformers model as the hub has them\n"
    "  --help             show this text\n";

// Tries XDG_DATA_HOME, then .local/share under HOME. A variable that is set but empty counts as
// unset; otherwise the result would be a path relative to the working directory. Only the path is
// built here, no directory is created.
std::filesystem::path default_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) return std::filesystem::path(data_home) / "parlowick-service";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw OptionsError("neither XDG_DATA_HOME nor HOME is set: pass --data-dir");
  return std::filesystem::path(home) / ".local" / "share" / "parlowick-service";
}

// Goes through the arguments once, from left to right, and throws OptionsError at the first one it
// cannot accept. `args` holds options only: a program name at its front would be refused as an
// unknown option. When an option is repeated, the last value stands.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Called only by options that take a value. It moves `i` onto that value, so the loop's own
    // ++i then steps past it. `arg` was bound before the move and still names the option in the
    // error. Whatever comes next is taken as the value, even if it begins with dashes.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw OptionsError("option " + arg + " needs a value");
      return args[++i];
    };
    if (arg == "--address") {
      o.address = value();
    } else if (arg == "--port") {
      const std::string& v = value();
      char* end = nullptr;
      long port = std::strtol(v.c_str(), &end, 10);
      // strtol() stops at the first character that is no digit, so "80x" leaves `end` on the x and
      // is refused. The empty string needs its own test: it would read as 0, which is a valid port
      // here. The range makes the cast to 16 bits below lossless.
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) throw OptionsError("invalid port: " + v);
      o.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--data-dir") {
      // An empty value is not refused: it leaves data_dir empty, and the default is filled in
      // after the loop.
      o.data_dir = value();
    } else if (arg == "--public-key") {
      o.public_key = value();
      if (o.public_key.empty()) throw OptionsError("the public key must not be empty");
    } else if (arg == "--auto-confirm") {
      o.auto_confirm = true;
    } else if (arg == "--session-limit") {
      const std::string& v = value();
      char* end = nullptr;
      long long secs = std::strtoll(v.c_str(), &end, 10);
      // From one second to a day, 86400 seconds, both included.
      if (v.empty() || *end != '\0' || secs < 1 || secs > 24 * 3600) throw OptionsError("invalid session limit: " + v);
      o.session_limit_seconds = secs;
    } else if (arg == "--connections-per-account") {
      const std::string& v = value();
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 1000) throw OptionsError("invalid connection count: " + v);
      o.connections_per_account = n;
    } else if (arg == "--vad-model") {
      o.vad_model = value();
      if (o.vad_model.empty()) throw OptionsError("the voice-activity model's file must not be empty");
    } else if (arg == "--scenario") {
      o.scenario = value();
    } else if (arg == "--fail-uploads") {
      const std::string& v = value();
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      // Zero is allowed and there is no upper limit of its own. As with the port, the empty string
      // would otherwise pass as 0.
      if (v.empty() || *end != '\0' || n < 0) throw OptionsError("invalid upload failure count: " + v);
      o.fail_uploads = n;
    } else if (arg == "--analysis") {
      o.analysis = value();
    } else if (arg == "--processing-gate") {
      o.processing_gate = value();
    } else if (arg == "--analysis-gate") {
      o.analysis_gate = value();
    } else if (arg == "--token-file") {
      o.token_file = value();
    } else if (arg == "--model" || arg == "--recording-model") {
      // A reference to the chosen field lets both options share the assignment and the check. Only
      // the presence of a slash is tested: "whisper-base" is refused, "openai/whisper-base" goes
      // through, and whether such a model exists is not looked up here.
      std::string& name = arg == "--model" ? o.model : o.recording_model;
      name = value();
      if (name.find('/') == std::string::npos) throw OptionsError("invalid model name (organisation/name): " + name);
    } else if (arg == "--sentence-model" || arg == "--multilingual-sentence-model") {
      std::string& name = arg == "--sentence-model" ? o.sentence_model : o.multilingual_sentence_model;
      name = value();
      if (name.find('/') == std::string::npos) throw OptionsError("invalid model name (organisation/name): " + name);
    } else if (arg == "--sentence-model-dir") {
      o.sentence_model_dir = value();
      if (o.sentence_model_dir.empty()) throw OptionsError("the sentence model folder must not be empty");
    } else if (arg == "--model-dir") {
      o.model_dir = value();
      if (o.model_dir.empty()) throw OptionsError("the model folder must not be empty");
    } else if (arg == "--voice") {
      const std::string names = value();
      // Emptied first, so the names given replace the defaults, or an earlier --voice, and are not
      // added to them. For "espeak" the list simply stays empty.
      o.voices.clear();
      if (names == "espeak") continue;
      // `<=` gives an empty last part its turn: in "a," the second round starts at 2, the string's
      // size, and takes "". An empty value likewise yields one empty name. Both are then refused
      // as names, not passed over.
      for (std::size_t from = 0; from <= names.size();) {
        // Without a further comma find() returns npos, which min() turns into the string's end.
        // For the 17 characters of "en_US-john-medium" that is 17, so `from` becomes 18 and the
        // loop ends.
        const std::size_t comma = std::min(names.find(',', from), names.size());
        o.voices.push_back(names.substr(from, comma - from));
        try {
          // Called for its check alone; the path is dropped. A misspelt name thus fails at
          // start-up and not at first use, and the VoiceError is passed on as the OptionsError
          // that the other options throw.
          piper_voice_path(o.voices.back());
        } catch (const VoiceError& e) {
          throw OptionsError(e.what());
        }
        from = comma + 1;
      }
    } else if (arg == "--voice-dir") {
      o.voice_dir = value();
      if (o.voice_dir.empty()) throw OptionsError("the voice folder must not be empty");
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a wrong option later in the line still throws.
      o.help = true;
    } else {
      throw OptionsError("unknown option: " + arg);
    }
  }
  // Left until the end so that the environment is consulted only when no folder was given. With
  // --help it is not consulted at all, and the help can be shown even where neither variable is
  // set.
  if (o.data_dir.empty() && !o.help) o.data_dir = default_data_dir();
  return o;
}

}  // namespace parlowick::service
