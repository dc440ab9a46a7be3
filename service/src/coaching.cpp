// The coaching WebSocket: request checks, then the live session with transcripts, tips and practice.

#include "coaching.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <malloc.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <utility>
#include <vector>

#include "coach/echo_canceller.h"
#include "coach/echoed_words.h"
#include "coach/session_analysis.h"
#include "coach/tips.h"
#include "coach/transcriber.h"
#include "coach/words.h"
#include "coach_text/protocol.h"
#include "crypto.h"
#include "interviewer.h"
#include "log.h"
#include "scenario.h"
#include "sentence_models.h"
#include "speech.h"
#include "speech_models.h"
#include "store.h"
#include "voices.h"

namespace parlowick::service {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ct = parlowick::coach_text;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(use_awaitable);
// The client counts a connection as lost after 10 s without a frame; pings leave a margin.
constexpr auto PING_PERIOD = std::chrono::seconds(5);
// Before the session's end, at most this long ahead, the client is warned.
constexpr std::int64_t WARNING_LEAD_SECONDS = 300;
// A pause before the interviewer's first question, as a person would take.
constexpr auto FIRST_QUESTION_DELAY = std::chrono::seconds(1);
// Speech goes out in frames of 100 ms, as it would be spoken: each this far ahead of its time,
// so that the client's output never runs dry.
constexpr std::size_t SPEECH_FRAME_SAMPLES = SPEECH_RATE / 10;
constexpr auto SPEECH_FRAME_PERIOD = std::chrono::milliseconds(100);
constexpr auto SPEECH_LEAD = std::chrono::milliseconds(300);
// The client plays what it gets behind its device's buffer and the sound server's: the turn
// comes once the last frame has been heard, after a short pause.
constexpr auto SPEECH_PLAYED_OUT = std::chrono::milliseconds(500);
constexpr std::size_t MAX_TRACKING_ID = 200;
constexpr std::size_t MAX_MESSAGE = 1024 * 1024;
// How often the transcribers' results are collected and sent.
constexpr auto TRANSCRIPT_POLL = std::chrono::milliseconds(100);
// How long the transcribers may take with what they still hold once the client is gone. A
// queue fills only when decoding falls behind real time, so a full one (a minute of audio)
// can take longer than a minute.
constexpr auto LAST_WORDS_WAIT = std::chrono::minutes(3);
// A tip is written out a few words at a time, as a person would type it.
constexpr std::size_t TIP_WORDS_PER_DELTA = 3;
constexpr auto TIP_DELTA_PERIOD = std::chrono::milliseconds(60);
// After an answer, how long the interviewer waits for its last words to be decoded.
constexpr auto ANSWER_DECODE_WAIT = std::chrono::seconds(5);
// Without its voice, the interviewer's share of the talk is estimated at 150 words per minute.
constexpr double INTERVIEWER_SECONDS_PER_WORD = 0.4;
// How often the screen hears of a model download's progress, in percent.
constexpr int DOWNLOAD_STEP_PERCENT = 5;
// Once the time limit's close is sent, how long the client has to take what is still on its way.
constexpr auto LIMIT_CLOSE_GRACE = std::chrono::seconds(10);


using Ws = websocket::stream<beast::tcp_stream>;

struct Outgoing {
  enum class Kind { text, binary, ping, close, cut };
  Kind kind;
  std::string data;
  std::optional<int> code;  // close
};

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(use_awaitable);
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

awaitable<void> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

// With the interview's neural voice, or espeak-ng without one.
awaitable<std::vector<std::int16_t>> speak(std::shared_ptr<const NeuralVoice> voice, std::string text) {
  co_return voice ? voice->speak(text) : synthesize_speech(text);
}

const char* const SPEAKERS[2] = {"You", "Them"};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One of the account's coaching connections, counted while it lasts; not held when the account
// has as many as it may.
class ConnectionSlot {
 public:
  ConnectionSlot(Service& svc, const std::string& user_id) : count_(svc.coaching_connections[user_id]) {
    held_ = count_ < svc.options.connections_per_account;
    if (held_) ++count_;
  }
  ~ConnectionSlot() {
    if (held_) --count_;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::int64_t& count_;  // std::map keeps its elements where they are
  bool held_ = false;
};

class Session {
 public:
  Session(Ws& ws, Service& svc, CoachingRequest request, asio::any_io_executor speech)
      : ws_(ws),
        svc_(svc),
        request_(std::move(request)),
        speech_(std::move(speech)),
        wake_(ws.get_executor()),
        answered_(ws.get_executor()) {}

  awaitable<void> run() {
    tracking_id_ = request_.reconnect_id.value_or(new_uuid());
    ConnectionSlot slot(svc_, request_.caller.user_id);
    // The first frame is the start message.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (ec) co_return;
    std::optional<std::string> refusal;
    const Json start = parse_outside_json(beast::buffers_to_string(buffer.data()));
    auto field = [&](const char* name) { return start.is_object() && start.contains(name) ? &start.at(name) : nullptr; };
    if (const Json* type = field("type"); !ws_.got_text() || !type || *type != "start") {
      refusal = "The first message must be the start message";
    } else {
      if (const Json* c = field("context"); c && c->is_string()) context_ = *c;
      if (const Json* r = field("include_resume"); r && *r == true) {
        try {
          resume_ = get_resume(svc_.db, request_.caller.user_id).value_or("");
        } catch (const std::exception& e) {
          log_failure("[ws] cannot read the résumé for ", tracking_id_, ": ", e.what());
        }
      }
    }
    if (!refusal && !slot.held()) {
      refusal = "This account already has " + std::to_string(svc_.options.connections_per_account) +
                " coaching connections open, the most it may have at once";
    }
    if (!refusal && request_.mode == "practice") {
      interview_type_ = "behavioral";
      if (auto t = start.find("interview_type"); t != start.end() && t->is_string()) interview_type_ = *t;
      if (!question_bank(interview_type_)) refusal = "Unknown interview type: " + interview_type_;
    }
    const ScenarioConnection* script = svc_.scenario ? &svc_.scenario->for_connection(request_.connection_index) : nullptr;
    if (refusal && !script) {
      send_msg(ct::Error{*refusal});
      send({Outgoing::Kind::close, {}, websocket::close_code::policy_error});
      co_await writer();
      co_return;
    }
    log_line("[ws] ", (script ? "scripted " : ""), request_.mode, " session ", tracking_id_, (request_.reconnect_id ? " (reconnected)" : ""), " for user ", request_.caller.user_id);
    started_ = Clock::now();
    try {
      // A reconnection continues the session: its tips' times count from the first connection.
      session_start_ms_ = keep_live_start(svc_.db, request_.caller.user_id, tracking_id_, wall_ms(), request_.language);
    } catch (const std::exception& e) {
      session_start_ms_ = wall_ms();
      log_failure("[ws] cannot keep the start of ", tracking_id_, ": ", e.what());
    }
    try {
      if (script) {
        co_await (reader() || writer() || (scripted(*script) && pinger(script->pings)));
      } else {
        send_msg(ct::Ready{tracking_id_});
        start_transcription();  // after "ready": what it has to say is for the session's screen
        if (request_.mode == "practice") {
          choose_voice();
          co_await (reader() || writer() || (pinger(true) && limiter() && interview() && transcription()));
        } else {
          co_await (reader() || writer() || (pinger(true) && limiter() && transcription()));
        }
      }
    } catch (const std::exception& e) {
      log_failure("[ws] session ", tracking_id_, " failed: ", e.what());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    log_line("[ws] session ", tracking_id_, " ended after ", seconds, " s: ", frames_[0], " microphone and ", frames_[1], " system-audio frames");
    if (request_.mode == "coaching" && transcribers_[ct::MIC_TAG]) co_await keep_last_words();
    if (request_.mode == "practice" && !script) {
      try {
        auto id = save_practice_session(svc_.db, request_.caller.user_id, tracking_id_, seconds);
        log_line("[ws] practice interview saved as session ", id);
        analyse_practice(id);
      } catch (const std::exception& e) {
        log_failure("[ws] cannot save the practice interview ", tracking_id_, ": ", e.what());
      }
    }
    // A decoder may be busy with its last chunk: it is joined on the speech executor, not here.
    if (transcribers_[0] || transcribers_[1]) {
      asio::post(speech_, [mic = std::move(transcribers_[0]), system = std::move(transcribers_[1]),
                           tips = std::exchange(tips_, std::nullopt)]() mutable {
        mic.reset();
        system.reset();
        tips.reset();  // its sentence model may be loading
        // The decoders' few hundred MB go back to the system, not only to the allocator.
        ::malloc_trim(0);
      });
    }
  }

 private:
  void send(Outgoing out) {
    outbox_.push_back(std::move(out));
    wake_.cancel();
  }

  // Sends a server message and keeps what belongs in the session's transcript under its
  // tracking id, where an upload with that id finds it.
  void send_msg(const ct::ServerMsg& msg) {
    send({Outgoing::Kind::text, ct::encode_server_msg(msg), {}});
    keep(msg);
  }

  void keep(const ct::ServerMsg& msg) {
    if (auto* tip = std::get_if<ct::TipDone>(&msg); tip && !tip->text.empty()) {
      try {
        append_live_tip(svc_.db, request_.caller.user_id, tracking_id_, tip->text, (wall_ms() - session_start_ms_) / 1000);
      } catch (const std::exception& e) {
        log_failure("[ws] cannot keep a tip of ", tracking_id_, ": ", e.what());
      }
      return;
    }
    std::optional<std::pair<std::string, std::string>> line;
    if (auto* t = std::get_if<ct::Transcript>(&msg); t && t->final && (t->speaker == "You" || t->speaker == "Them")) {
      line.emplace(t->speaker, t->text);
    } else if (auto* i = std::get_if<ct::Interviewer>(&msg)) {
      line.emplace("Interviewer", i->text);
    }
    if (line) keep_line(line->first, line->second);
  }

  void keep_line(const std::string& speaker, const std::string& text) {
    try {
      append_live_transcript(svc_.db, request_.caller.user_id, tracking_id_, speaker, text);
    } catch (const std::exception& e) {
      log_failure("[ws] cannot keep a transcript line of ", tracking_id_, ": ", e.what());
    }
  }

  // The only writer of the connection. Ends after a close or a cut, or when a write fails.
  awaitable<void> writer() {
    for (;;) {
      while (outbox_.empty()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(use_tuple);
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      }
      Outgoing out = std::move(outbox_.front());
      outbox_.pop_front();
      beast::error_code ec;
      switch (out.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          ws_.text(out.kind == Outgoing::Kind::text);
          auto [write_ec, n] = co_await ws_.async_write(asio::buffer(out.data), use_tuple);
          ec = write_ec;
          break;
        }
        case Outgoing::Kind::ping: {
          auto [ping_ec] = co_await ws_.async_ping({}, use_tuple);
          ec = ping_ec;
          break;
        }
        case Outgoing::Kind::close: {
          websocket::close_reason reason;
          if (out.code) reason.code = static_cast<websocket::close_code>(*out.code);
          co_await ws_.async_close(reason, use_tuple);  // the session ends whether or not it went out
          co_return;
        }
        case Outgoing::Kind::cut:
          cut();
          co_return;
      }
      if (ec) co_return;
    }
  }

  // Ends the connection at once, without a closing handshake; a write under way fails.
  void cut() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  // Reads until the client is gone: audio frames are counted per source, and the
  // microphone feeds the interviewer's ears.
  awaitable<void> reader() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) co_return;
      if (ws_.got_text() || buffer.size() < 2) continue;  // only audio frames mean anything now
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
      const std::uint8_t tag = bytes[0];
      if (tag > ct::SYSTEM_TAG) continue;
      ++frames_[tag];
      if (echo_) {
        // The microphone is transcribed once the system audio's echo is out of it.
        auto samples = coach::pcm_samples({bytes + 1, buffer.size() - 1});
        auto mic = tag == ct::MIC_TAG ? echo_->microphone(samples) : echo_->system_audio(samples);
        if (tag == ct::SYSTEM_TAG) transcribe(tag, std::move(samples));
        if (!mic.empty()) transcribe(ct::MIC_TAG, std::move(mic));
      } else if (transcribers_[tag]) {
        transcribe(tag, coach::pcm_samples({bytes + 1, buffer.size() - 1}));
      }
      if (tag == ct::MIC_TAG && listening_ && Clock::now() >= listen_from_) {
        if (auto spoken = detector_.feed({bytes + 1, buffer.size() - 1})) {
          listening_ = false;
          answer_ = *spoken;
          answered_.cancel();
        }
      }
    }
  }

  void transcribe(std::uint8_t tag, std::vector<std::int16_t> samples) {
    auto& transcriber = transcribers_[tag];
    if (!transcriber || transcriber->push(std::move(samples))) return;
    if (!overrun_[tag]) {
      log_failure("[ws] session ", tracking_id_, ": transcription of ", SPEAKERS[tag], " cannot keep up; audio is skipped");
    }
    overrun_[tag] = true;
  }

  awaitable<void> pinger(bool enabled) {
    if (!enabled) co_return;
    for (;;) {
      co_await sleep_for(PING_PERIOD);
      if (silent_) co_return;
      send({Outgoing::Kind::ping, {}, {}});
    }
  }

  awaitable<void> limiter() {
    const std::int64_t limit = svc_.options.session_limit_seconds;
    const std::int64_t lead = std::min(WARNING_LEAD_SECONDS, limit / 2);
    co_await sleep_for(std::chrono::seconds(limit - lead));
    if (lead > 0) {
      send_msg(ct::DurationWarning{static_cast<std::uint64_t>(lead)});
      co_await sleep_for(std::chrono::seconds(lead));
    }
    log_line("[ws] session ", tracking_id_, " reached its limit of ", limit, " s");
    send_msg(ct::DurationLimit{});
    send({Outgoing::Kind::close, {}, websocket::close_code::normal});
    // The close waits behind what the client has not taken; one that never reads is cut off.
    co_await sleep_for(LIMIT_CLOSE_GRACE);
    log_line("[ws] session ", tracking_id_, ": the client did not take the close; the connection is cut");
    cut();
  }

  // The practice interviewer: each question as text (and speech), then the user's turn, until
  // the answer is over.
  awaitable<void> interview() {
    co_await sleep_for(FIRST_QUESTION_DELAY);
    const auto& questions = *question_bank(interview_type_);
    for (std::size_t i = 0; i < questions.size(); ++i) {
      // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
      std::string line = i == 0 ? std::string(INTERVIEW_OPENING) + " " + questions[i] : questions[i];
      std::string hint = answer_hint(interview_type_, i, context_, resume_);
      co_await ask(std::move(line), std::move(hint));
      send_msg(ct::Turn{"You"});
      // Its own voice must not count as the answer: it has played by now.
      listen_from_ = Clock::now();
      detector_.reset();
      answer_.reset();
      answer_text_.clear();
      collecting_ = true;
      listening_ = true;
      while (!answer_) {
        answered_.expires_at(Clock::time_point::max());
        co_await answered_.async_wait(use_tuple);
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      }
      const auto secs = static_cast<long long>(std::llround(*answer_));
      // The answer's last words may still be in the decoder.
      if (auto& mic = transcribers_[ct::MIC_TAG]) {
        const auto until = Clock::now() + ANSWER_DECODE_WAIT;
        while (!mic->settled() && Clock::now() < until) co_await sleep_for(TRANSCRIPT_POLL);
        co_await sleep_for(2 * TRANSCRIPT_POLL);  // for transcription() to collect them
      }
      collecting_ = false;
      std::string said = std::exchange(answer_text_, "");
      keep_line("You", said.empty() ? "[answer " + std::to_string(i + 1) + ", " + std::to_string(secs) + " s]" : said);
      // One tip on the answer before the next question, where the answer is transcribed at all.
      if (transcribers_[ct::MIC_TAG]) co_await write_tip(coach::answer_tip(said, *answer_, resume_));
    }
    std::string closing = INTERVIEW_CLOSING;
    co_await ask(std::move(closing), "");
    co_await forever();
  }

  // A line of the interviewer, and at the same time the tip on how to answer it (empty for none:
  // the client shows the coach at work from the line on, and any tip event ends that). Returns
  // once its speech has been played out.
  awaitable<void> ask(std::string text, std::string hint) {
    send_msg(ct::Interviewer{text});
    co_await (say(std::move(text)) && write_tip(std::move(hint)));
  }

  // The interview's voice, one for all of it: a neural one when one is ready.
  void choose_voice() {
    if (!request_.voice) return;
    voice_ = svc_.voices ? svc_.voices->pick() : nullptr;
    log_line("[ws] session ", tracking_id_, ": the interviewer speaks with ", voice_ ? voice_->name() : "espeak-ng");
  }

  // One part of a line spoken, or nothing when it cannot be (said on the console).
  awaitable<std::vector<std::int16_t>> synthesize(std::string text) {
    try {
      auto synthesis = asio::co_spawn(speech_, speak(voice_, std::move(text)), use_awaitable);
      co_return co_await std::move(synthesis);
    } catch (const SpeechError& e) {
      log_failure("[ws] no speech for ", tracking_id_, ": ", e.what());
    }
    co_return std::vector<std::int16_t>{};
  }

  // `pcm` in frames, each sent SPEECH_LEAD before it plays, the first at `start`.
  awaitable<void> send_paced(const std::vector<std::int16_t>& pcm, Clock::time_point start) {
    for (std::size_t at = 0; at < pcm.size(); at += SPEECH_FRAME_SAMPLES) {
      const auto frame_time = static_cast<std::int64_t>(at / SPEECH_FRAME_SAMPLES) * SPEECH_FRAME_PERIOD;
      co_await sleep_until(start + frame_time - SPEECH_LEAD);
      const std::size_t n = std::min(SPEECH_FRAME_SAMPLES, pcm.size() - at);
      std::string frame(n * 2, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        auto s = static_cast<std::uint16_t>(pcm[at + i]);
        frame[2 * i] = static_cast<char>(s & 0xff);
        frame[2 * i + 1] = static_cast<char>(s >> 8);
      }
      send({Outgoing::Kind::binary, std::move(frame), {}});
    }
  }

  // The interviewer's voice, paced as it plays; returns once the client has played it. A neural
  // voice speaks sentence by sentence, each synthesised while the one before it plays, so that
  // the first words come as soon as they are ready.
  awaitable<void> say(std::string text) {
    if (!request_.voice) co_return;
    std::vector<std::string> parts = voice_ ? speech_sentences(text) : std::vector<std::string>{text};
    if (parts.empty()) co_return;
    std::vector<std::int16_t> pcm = co_await synthesize(parts[0]);
    if (pcm.empty()) co_return;
    send_msg(ct::TtsStart{});
    auto start = Clock::now();
    for (std::size_t k = 0;; ++k) {
      std::vector<std::int16_t> next;
      if (k + 1 < parts.size()) {
        // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
        std::string following = parts[k + 1];
        next = co_await (send_paced(pcm, start) && synthesize(std::move(following)));
      } else {
        co_await send_paced(pcm, start);
      }
      interviewer_seconds_ += static_cast<double>(pcm.size()) / SPEECH_RATE;
      const auto end = start + std::chrono::milliseconds(static_cast<std::int64_t>(pcm.size() * 1000 / SPEECH_RATE));
      if (k + 1 == parts.size()) {
        co_await sleep_until(end + SPEECH_PLAYED_OUT);
        co_return;
      }
      // Right after the part before it, or as soon as it is ready when it comes late.
      pcm = std::move(next);
      start = std::max(end, Clock::now());
    }
  }

  // One decoder per source on its own thread: both sources in coaching, the microphone in practice.
  void start_transcription() {
    if (!svc_.speech_models) return;
    const auto language = coach::whisper_language(request_.language);
    if (!language) {
      const auto text = "The local coach cannot transcribe " + coach::language_name(request_.language) +
                        ": this session is recorded, but without transcripts or tips. Choose another language in Settings.";
      log_line("[ws] session ", tracking_id_, ": ", text);
      send_msg(ct::Error{text});
      return;
    }
    log_line("[ws] session ", tracking_id_, ": transcribed in ",
             *language == "auto" ? std::string("each utterance's own language") : coach::language_name(*language));
    // In coaching, the echo's take-out (admit) lines up both sides' words by their times.
    const bool coaching = request_.mode == "coaching";
    auto& models = *svc_.speech_models;
    auto settings = [&](bool word_times) {
      return coach::TranscriberSettings{.model = [&models](const std::atomic<bool>& cancel) { return models.live(cancel); },
                                        .recognizer = {.language = *language, .live = true, .word_times = word_times}};
    };
    transcribers_[ct::MIC_TAG] = std::make_shared<coach::LiveTranscriber>(settings(coaching));
    if (coaching) {
      // The other side's finals are what tips wait for: each is decoded in its closing silence.
      auto them = settings(true);
      them.decode_ahead = true;
      transcribers_[ct::SYSTEM_TAG] = std::make_shared<coach::LiveTranscriber>(std::move(them));
      echo_.emplace();
      tips_.emplace(context_, resume_, sentence_index());
    }
  }

  // The context's and résumé's sentences, embedded meanwhile by the model of the session's language.
  std::shared_ptr<const coach::SentenceIndex> sentence_index() {
    auto sentences = coach::sentences(context_ + "\n" + resume_);
    if (!svc_.sentence_models || sentences.empty()) return nullptr;
    SentenceModels* models = svc_.sentence_models;
    return std::make_shared<const coach::SentenceIndex>(
        [models, name = models->name_for(request_.language)](const std::atomic<bool>& cancel) {
          return models->get(name, cancel);
        },
        std::move(sentences));
  }

  // Sends what the transcribers have decoded: interim and final transcripts, and the tips that
  // the final ones call for.
  awaitable<void> transcription() {
    if (!transcribers_[ct::MIC_TAG]) co_return;
    bool failure_told = false;
    std::optional<int> download_told;  // the percentage last shown
    std::vector<std::string> tips;
    for (;;) {
      co_await sleep_for(TRANSCRIPT_POLL);
      tell_download(download_told);
      for (std::uint8_t tag : {ct::SYSTEM_TAG, ct::MIC_TAG}) {
        auto& transcriber = transcribers_[tag];
        if (!transcriber) continue;
        if (!failure_told) {
          if (auto failure = transcriber->failure()) {
            log_failure("[ws] session ", tracking_id_, ": nothing is transcribed: ", *failure);
            send_msg(ct::Error{"Nothing is transcribed in this session (it is still recorded): " + *failure});
            failure_told = true;
          }
        }
        for (auto& u : transcriber->take()) {
          if (!admit(tag, u)) continue;
          const std::string speaker = SPEAKERS[tag];
          if (request_.mode == "practice") {
            // The answer is kept whole when it is over, not line by line.
            send({Outgoing::Kind::text, ct::encode_server_msg(ct::Transcript{speaker, u.text, true}), {}});
            if (collecting_) answer_text_ += (answer_text_.empty() ? "" : " ") + u.text;
            continue;
          }
          send_msg(ct::Transcript{speaker, u.text, true});
          if (!tips_) continue;
          auto tip = tips_->on_final(speaker, u.text, u.start_s, u.end_s);
          // The client shows the coach at work after each line of the other side: a line
          // that gets no tip gets an empty one, which ends that and adds nothing.
          if (tip || tag == ct::SYSTEM_TAG) tips.push_back(tip.value_or(""));
        }
      }
      if (request_.mode == "coaching") keep_speech_time();
      // Written once every line taken is kept: the connection may end while a tip is written.
      for (auto& tip : std::exchange(tips, {})) co_await write_tip(std::move(tip));
    }
  }

  // The first session waits for the speech model to download: the screen shows how far it is,
  // every few percent, and when it is there. A failed one is told by the transcribers, with why.
  void tell_download(std::optional<int>& told) {
    const auto status = svc_.speech_models->live_status();
    using State = models::ModelStatus::State;
    if (status.state != State::fetching) {
      if (told && status.state == State::ready) send_msg(ct::Error{"The speech model is here: transcripts and tips follow."});
      told.reset();
      return;
    }
    const int percent = static_cast<int>(status.fraction * 100);
    if (told && percent < *told + DOWNLOAD_STEP_PERCENT && !(percent == 100 && *told < 100)) return;
    told = percent;
    // At 100 % the weights are here and are being converted for the recogniser.
    send_msg(ct::Error{(percent == 100 ? std::string("Preparing the speech model")
                                       : "Downloading the speech model: " + std::to_string(percent) + " %") +
                       "... The session records meanwhile; its transcripts and tips follow."});
  }

  // A transcriber's result as the session takes it. The other side's words are kept (its
  // transcriber's results are taken first) so that what the echo canceller let through of them
  // comes out of the user's finals; false when nothing of a final is left.
  bool admit(std::uint8_t tag, coach::Utterance& u) {
    if (!echo_) return true;
    if (tag == ct::SYSTEM_TAG) {
      echoed_.heard_from_them(u);
      return true;
    }
    return echoed_.take_out(u, static_cast<double>(echo_->echo_delay()) / coach::RECOGNIZER_RATE);
  }

  // The connection is gone, often while the last words are still being decoded (Stop came
  // before the pause that closes an utterance): they are kept for the upload's analysis like
  // the lines before them, though no one is there to send them to.
  awaitable<void> keep_last_words() {
    if (echo_) {
      if (auto rest = echo_->finish(); !rest.empty()) transcribe(ct::MIC_TAG, std::move(rest));
    }
    for (auto& transcriber : transcribers_)
      if (transcriber) transcriber->end_of_audio();
    const auto until = Clock::now() + LAST_WORDS_WAIT;
    for (;;) {
      bool finished = true;
      for (std::uint8_t tag : {ct::SYSTEM_TAG, ct::MIC_TAG}) {
        auto& transcriber = transcribers_[tag];
        if (!transcriber) continue;
        finished = transcriber->finished() && finished;
        for (auto& u : transcriber->take())
          if (admit(tag, u)) keep_line(SPEAKERS[tag], u.text);
      }
      if (finished || Clock::now() >= until) break;
      co_await sleep_for(TRANSCRIPT_POLL);
    }
    keep_speech_time();
  }

  // The upload's analysis times the user's speech by this where it takes the live transcript:
  // the audio that transcript was heard from.
  void keep_speech_time() {
    const coach::SpeechTime time{transcribers_[ct::MIC_TAG]->speech_seconds(),
                                 transcribers_[ct::SYSTEM_TAG] ? transcribers_[ct::SYSTEM_TAG]->speech_seconds() : 0};
    if (time.you == kept_time_.you && time.others == kept_time_.others) return;
    try {
      keep_live_speech_time(svc_.db, request_.caller.user_id, tracking_id_, connection_id_, time);
      kept_time_ = time;
    } catch (const std::exception& e) {
      log_failure("[ws] cannot keep the speech time of ", tracking_id_, ": ", e.what());
    }
  }

  // "tip_delta" with the whole text so far, a few words at a time, then "tip_done"; an empty
  // tip is a "tip_done" alone.
  awaitable<void> write_tip(std::string tip) {
    if (tip.empty()) {
      send_msg(ct::TipDone{""});
      co_return;
    }
    std::size_t words = 0;
    for (std::size_t at = 0; at <= tip.size(); ++at) {
      if (at < tip.size() && tip[at] != ' ') continue;
      if (++words % TIP_WORDS_PER_DELTA != 0 && at < tip.size()) continue;
      send_msg(ct::TipDelta{tip.substr(0, at)});
      co_await sleep_for(TIP_DELTA_PERIOD);
    }
    log_line("[ws] session ", tracking_id_, " tip: ", tip);
    send_msg(ct::TipDone{std::move(tip)});
  }

  void analyse_practice(const std::string& session_id) {
    const std::string transcript = transcript_for(svc_.db, request_.caller.user_id, tracking_id_).value_or("");
    std::optional<coach::SpeechTime> time;
    if (auto& mic = transcribers_[ct::MIC_TAG]) {
      double others = interviewer_seconds_;
      if (others == 0) {
        for (const auto& turn : coach::parse_transcript(transcript)) {
          if (turn.speaker == "Interviewer") {
            others += static_cast<double>(coach::split_words(turn.text).size()) * INTERVIEWER_SECONDS_PER_WORD;
          }
        }
      }
      time = coach::SpeechTime{mic->speech_seconds(), others};
    }
    auto analysis = coach::analyse_session(svc_.db, request_.caller.user_id, session_id, "practice", transcript,
                                           context_, time);
    save_analysis(svc_.db, request_.caller.user_id, session_id, analysis);
  }

  awaitable<void> scripted(const ScenarioConnection& script) {
    using A = ScenarioStep::Action;
    for (const auto& step : script.steps) {
      if (step.after.count() > 0) co_await sleep_for(step.after);
      switch (step.action) {
        case A::ready:
          send_msg(ct::Ready{tracking_id_});
          break;
        case A::text: {
          send({Outgoing::Kind::text, step.data, {}});
          if (auto msg = ct::decode_server_msg(step.data)) keep(*msg);
          break;
        }
        case A::binary:
          send({Outgoing::Kind::binary, step.data, {}});
          break;
        case A::error:
          send_msg(ct::Error{step.data});
          break;
        case A::silent:
          silent_ = true;
          break;
        case A::close:
          send({Outgoing::Kind::close, {}, step.code});
          break;
        case A::cut:
          send({Outgoing::Kind::cut, {}, {}});
          break;
      }
    }
    co_await forever();
  }

  Ws& ws_;
  Service& svc_;
  CoachingRequest request_;
  asio::any_io_executor speech_;
  std::string tracking_id_;
  std::string interview_type_;
  std::string context_;
  std::string resume_;
  Clock::time_point started_;
  std::int64_t session_start_ms_ = 0;  // the first connection's, on the wall clock
  std::deque<Outgoing> outbox_;
  asio::steady_timer wake_;  // cancelled when the outbox gets something
  bool silent_ = false;
  std::uint64_t frames_[2] = {0, 0};
  // The interviewer's ears.
  AnswerDetector detector_;
  bool listening_ = false;
  Clock::time_point listen_from_;
  std::optional<double> answer_;
  asio::steady_timer answered_;  // cancelled when an answer is over
  std::string answer_text_;       // what was recognised of the answer so far
  bool collecting_ = false;       // from the question until the answer is kept
  double interviewer_seconds_ = 0;
  std::shared_ptr<const NeuralVoice> voice_;  // none: espeak-ng
  // Live transcription and tips; none in scenario mode or for a language not transcribed.
  std::shared_ptr<coach::LiveTranscriber> transcribers_[2];
  // Speakers play the other side into the microphone: its echo is taken out before "You" is transcribed.
  std::optional<coach::EchoCanceller> echo_;
  coach::EchoedWords echoed_;  // of the other side, for echo_'s sake
  bool overrun_[2] = {false, false};
  std::optional<coach::TipRules> tips_;
  const std::string connection_id_ = new_uuid();
  coach::SpeechTime kept_time_;
};

}  // namespace

std::optional<Response> check_coaching_request(Service& svc, const Request& req, CoachingRequest& out) {
  auto param = [&](const char* name) -> std::optional<std::string> {
    auto it = req.query.find(name);
    if (it == req.query.end()) return std::nullopt;
    return it->second;
  };
  auto token = param("token");
  if (!token || token->empty()) return error_response(401, "The token query parameter is missing");
  AuthFailure failure;
  auto caller = authenticate_token(svc, *token, failure);
  if (!caller) return error_response(401, failure.message);
  out.caller = *caller;
  out.mode = param("mode").value_or("");
  if (out.mode != "coaching" && out.mode != "practice") return error_response(400, "mode must be coaching or practice");
  out.language = param("language").value_or("multi");
  auto voice = param("voice");
  if (voice && *voice != "true" && *voice != "false") return error_response(400, "voice must be true or false");
  out.voice = voice == "true";
  out.reconnect_id = param("reconnect_id");
  if (out.reconnect_id && (out.reconnect_id->empty() || out.reconnect_id->size() > MAX_TRACKING_ID)) {
    return error_response(400, "reconnect_id is not a tracking id");
  }
  if (svc.scenario) {
    out.connection_index = svc.ws_connections++;
    const auto& script = svc.scenario->for_connection(out.connection_index);
    if (script.refuse_status) return error_response(*script.refuse_status, "Refused by the scenario");
  }
  return std::nullopt;
}

awaitable<void> serve_coaching(beast::tcp_stream stream, http::request<http::empty_body> head,
                               CoachingRequest request, Service& svc, asio::any_io_executor speech_executor) {
  Ws ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // The client streams audio all the time; a minute without anything means it is gone.
  timeouts.idle_timeout = std::chrono::seconds(60);
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(MAX_MESSAGE);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "parlowick-service"); }));
  auto [ec] = co_await ws.async_accept(head, use_tuple);
  if (ec) co_return;
  Session session(ws, svc, std::move(request), std::move(speech_executor));
  co_await session.run();
}

}  // namespace parlowick::service
