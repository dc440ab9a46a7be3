// The live coaching session: opening exchange, sender and receiver tasks, page events, and stop.

#include "coach_text/session.h"

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include "audio/claim.h"
#include "audio/frame_queue_asio.h"
#include "audio/linux.h"
#include "bridge_catalogue.h"
#include "coach_text/commands.h"
#include "coach_text/playback.h"
#include "coach_text/protocol.h"
#include "log.h"
#include "net/websocket.h"
#include "shell/events.h"
#include "shell/runtime.h"

namespace parlowick::coach_text {

Guarded<std::optional<TextCoach>> COACH_SESSION;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// Each side may have twenty seconds of audio waiting for a slow network before its
// newest chunks are dropped at the capture.
constexpr std::size_t FRAMES_PER_SOURCE = 200;

// The playback threads: each ends when its session's speech queue ends, or stays
// blocked in a device that does not answer, which only a quit waits for, and briefly.
shell::RunningThreads& playbacks = *new shell::RunningThreads;

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Writes the capture's frames as they come. Ends when the capture has stopped and its
// last frame is out, or at the first failed write; either way the connection is closed.
awaitable<void> send_frames(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<std::atomic<bool>> stop,
                            audio::FrameReceiver frames) {
  while (auto frame = co_await audio::receive_frame(frames)) {
    if (*stop) break;
    try {
      co_await ws->send_binary(std::move(*frame));
    } catch (const std::exception&) {
      break;
    }
  }
  // The capture's later frames are dropped where they are made.
  { audio::FrameReceiver done = std::move(frames); }
  try {
    co_await ws->close();
  } catch (const std::exception&) {
  }
}

void relay(const ServerMsg& msg) {
  using shell::emit_event;
  namespace event = catalogue::event;
  struct Relay {
    void operator()(const Ready&) const {}
    void operator()(const Transcript& m) const {
      if (!m.final) return;
      emit_log("[coach] " + m.speaker + ": " + m.text);
      emit_event(event::transcript_final, Json::array({m.speaker, m.text}));
    }
    void operator()(const TipDelta& m) const { emit_event(event::suggestion_delta, m.text); }
    void operator()(const TipDone& m) const {
      emit_log("[coach] tip: " + m.text);
      emit_event(event::suggestion_done, m.text);
    }
    void operator()(const Interviewer& m) const {
      emit_log("[practice] interviewer: " + m.text);
      emit_event(event::interviewer_text, m.text);
    }
    void operator()(const Turn& m) const { emit_event(event::turn_signal, m.speaker); }
    void operator()(const TtsStart&) const { emit_event(event::tts_start, nullptr); }
    void operator()(const DurationWarning& m) const {
      emit_log("[coach] duration warning: " + std::to_string(m.remaining_secs) + "s remaining");
      emit_event(event::duration_warning, m.remaining_secs);
    }
    void operator()(const DurationLimit&) const {
      emit_log("[coach] duration limit reached");
      emit_event(event::duration_limit, nullptr);
    }
    void operator()(const Error& m) const {
      emit_log("[coach] server error: " + m.message);
      emit_event(event::server_error, m.message);
    }
  };
  std::visit(Relay{}, msg);
}

awaitable<void> receive(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<std::atomic<bool>> stop,
                        SpeechSender speech, std::shared_ptr<SessionEnd> end) {
  using Kind = net::WsFrame::Kind;
  while (!*stop) {
    net::WsFrame frame = co_await ws->read(HEARTBEAT_PERIOD);
    if (frame.kind == Kind::timed_out) {
      emit_log("[relay] heartbeat timeout — no server messages for 10s");
      break;
    }
    // A failed stream fails every later read at once: it ends the connection like
    // the end of the stream, rather than being read on forever.
    if (frame.kind == Kind::ended || frame.kind == Kind::failed) break;
    if (frame.kind == Kind::binary) {
      speech.push(SpeechBytes(frame.data.begin(), frame.data.end()));
    } else if (auto msg = decode_server_msg(frame.data)) {
      relay(*msg);
    }
  }
  emit_log("[relay] disconnected");
  shell::emit_event(catalogue::event::gemini_status, "disconnected");
  // Ending the speech queue ends the playback thread.
  { SpeechSender ended = std::move(speech); }
  end->mark();
}

// Reads until "ready"; returns its tracking id.
awaitable<std::optional<std::string>> await_ready(net::WebSocket& ws) {
  using Kind = net::WsFrame::Kind;
  for (;;) {
    net::WsFrame frame = co_await ws.read();
    if (frame.kind == Kind::ended) throw std::runtime_error("server closed before ready");
    if (frame.kind == Kind::failed) throw std::runtime_error(frame.data);
    if (frame.kind != Kind::text) continue;
    auto msg = decode_server_msg(frame.data);
    if (!msg) continue;
    if (auto* ready = std::get_if<Ready>(&*msg)) co_return ready->tracking_id;
    if (auto* error = std::get_if<Error>(&*msg)) {
      emit_log("[relay] server error: " + error->message);
      throw std::runtime_error(error->message);
    }
  }
}

// Stops a capture whose session did not start. The partial recording of a first start is
// deleted; that of a start continuing a session (a reconnection) is part of its
// conversation and stays, claimed, for the page to upload with the rest. By then the user
// may have stopped it and started another, or a microphone test: those are not this
// opening's to end.
void end_failed_capture(audio::CaptureId capture, bool keep_recording) {
  try {
    if (auto path = audio::stop_capture(capture); path && !keep_recording) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
      audio::remove_claim(*path);
    }
  } catch (const std::exception&) {
  }
}

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string mask_token(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const auto fragment = std::min(url.find('#', query), url.size());
  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  while (pos <= fragment) {
    std::size_t end = std::min(url.find('&', pos), fragment);
    std::string_view param = url.substr(pos, end - pos);
    if (param.starts_with("token=")) out += "token=***";
    else out += param;
    if (end < fragment) out += '&';
    pos = end + 1;
  }
  out += url.substr(fragment);
  return out;
}

awaitable<TextCoach> TextCoach::start(SessionSettings settings, audio::FrameReceiver frames) {
  auto executor = co_await asio::this_coro::executor;
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  emit_log("[relay] connecting to " + mask_token(settings.server_url));

  // The opening has a time limit: a server that never answers would otherwise hold
  // the microphone for good.
  auto ws = std::make_shared<net::WebSocket>(executor);
  auto timed_out = std::make_shared<bool>(false);
  auto opened = std::make_shared<bool>(false);
  asio::steady_timer limit(executor, OPENING_LIMIT);
  limit.async_wait([ws, timed_out, opened](error_code ec) {
    if (ec || *opened) return;
    *timed_out = true;
    ws->abort();
  });

  std::optional<std::string> tracking_id;
  try {
    co_await ws->connect(settings.server_url);
    emit_log("[relay] connected");
    std::string start = build_start_message(settings.context, settings.mode, settings.interview_type,
                                            settings.include_resume);
    if (settings.context && !settings.context->empty()) {
      emit_log("[relay] sending context (" + std::to_string(code_points(*settings.context)) + " chars)");
    }
    co_await ws->send_text(std::move(start));
    tracking_id = co_await await_ready(*ws);
    if (*timed_out) throw std::runtime_error("timed out");
  } catch (const std::exception&) {
    // Dropped without a close frame.
    limit.cancel();
    ws->abort();
    if (*timed_out) {
      throw std::runtime_error("the coaching server did not answer within " + std::to_string(OPENING_LIMIT.count()) +
                               " seconds");
    }
    throw;
  }
  *opened = true;
  limit.cancel();

  if (tracking_id) shell::emit_event(catalogue::event::tracking_id, *tracking_id);
  emit_log("[relay] server ready");

  asio::co_spawn(executor, send_frames(ws, stop_flag, std::move(frames)), asio::detached);

  auto [speech_tx, speech_rx] = make_speech_queue();
  auto slot = std::make_shared<PlaybackSlot>();
  try {
    auto speech = std::make_shared<SpeechReceiver>(std::move(speech_rx));
    shell::run_on_own_thread(playbacks, "speech", [slot, speech] { run_playback(slot, std::move(*speech)); });
  } catch (const std::system_error&) {
    log_to_stderr("[tts] failed to open audio output");
  }
  auto end = std::make_shared<SessionEnd>();
  asio::co_spawn(executor, receive(ws, stop_flag, std::move(speech_tx), end), asio::detached);

  shell::emit_event(catalogue::event::gemini_status, "connected");
  co_return TextCoach{stop_flag, slot, ws, end, tracking_id};
}

void SessionEnd::mark() {
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_all();
}

bool SessionEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [this] { return ended; });
}

void TextCoach::stop() {
  stop_flag->store(true);
  std::lock_guard lock(playback->mutex);
  if (auto sink = std::exchange(playback->sink, nullptr)) sink_stop(*sink);
}

void start_coaching(const shell::Args& args, const shell::Responder& responder) {
  SessionSettings settings;
  namespace arg = catalogue::arg::start_coaching;
  settings.server_url = args.required(arg::server_url);
  auto mic_device = args.optional(arg::mic_device);
  auto speaker_device = args.optional(arg::speaker_device);
  settings.context = args.optional(arg::context);
  settings.mode = args.optional(arg::mode);
  settings.interview_type = args.optional(arg::interview_type);
  settings.include_resume = args.optional(arg::include_resume).value_or(false);
  const bool practice = settings.mode == "practice";
  // Who the recording belongs to and what its upload carries, written beside it before
  // its first sample. A start that continues a session (a reconnection) names its tracking
  // id and the session's context: the coach's context then also holds the conversation so far.
  const auto tracking_id = args.optional(arg::tracking_id);
  const bool continues_session = tracking_id.has_value();
  audio::RecordingClaim claim{args.optional(arg::account), tracking_id,
                              continues_session ? args.optional(arg::recording_context) : settings.context};

  audio::FrameQueue frames = practice ? audio::make_frame_queue({MIC_TAG}, FRAMES_PER_SOURCE)
                                       : audio::make_frame_queue({MIC_TAG, SYSTEM_TAG}, FRAMES_PER_SOURCE);
  std::optional<audio::FrameSender> system_tx;
  if (!practice) system_tx.emplace(std::move(frames.senders[1]));
  // A speakerDevice given in practice mode is ignored.
  const audio::CaptureId capture =
      audio::linux::start_capture(std::move(mic_device), practice ? std::nullopt : std::move(speaker_device),
                                  std::move(frames.senders[0]), std::move(system_tx), !practice, claim);
  // The page learns of the recording before the session opens: a failed reconnection's
  // recording is still one of the session's pieces.
  std::optional<std::filesystem::path> recording;
  {
    std::lock_guard lock(audio::RECORDING_PATH.mutex);
    recording = audio::RECORDING_PATH.value;
  }
  if (recording) shell::emit_event(catalogue::event::recording_started, recording->string());

  asio::co_spawn(asio::make_strand(shell::runtime()), TextCoach::start(std::move(settings), std::move(frames.receiver)),
                 [responder, capture, recording, continues_session](std::exception_ptr error, TextCoach coach) {
                   if (error) {
                     end_failed_capture(capture, continues_session);
                     responder.error(what(error));
                     return;
                   }
                   if (recording && coach.tracking_id) audio::add_tracking_id(*recording, *coach.tracking_id);
                   COACH_SESSION.replace(std::move(coach));
                   responder.ok(nullptr);
                 });
}

namespace {

// What "Stop" does: the capture ends (completing the recording), then the session.
// Returns the recording's path and the stopped session, if there was one.
std::pair<std::optional<std::filesystem::path>, std::optional<TextCoach>> stop_session() {
  std::optional<std::filesystem::path> path = audio::stop_capture();
  std::lock_guard lock(COACH_SESSION.mutex);
  std::optional<TextCoach> coach = std::exchange(COACH_SESSION.value, std::nullopt);
  if (coach) coach->stop();
  return {std::move(path), std::move(coach)};
}

}  // namespace

bool end_session_for_exit(std::chrono::milliseconds limit) {
  std::optional<TextCoach> coach;
  try {
    std::optional<std::filesystem::path> path;
    std::tie(path, coach) = stop_session();
    if (path) emit_log("[coach] quitting: the recording is kept at " + path->string());
  } catch (const std::exception& e) {
    emit_log(std::string("[coach] quitting: ") + e.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  bool ended = !coach || coach->end->wait_for(limit / 2);
  if (!ended) {
    // A server that does not answer the close handshake cannot hold the quit up.
    asio::post(coach->connection->executor(), [ws = coach->connection] { ws->abort(); });
    ended = coach->end->wait_for(left() / 2);
  }
  // The stop silenced the voice; an audio output that does not answer (a device held
  // by another program, a stalled sound server) is left behind rather than waited for.
  if (!playbacks.wait_ended(left())) {
    emit_log("[tts] quitting while the audio output does not answer");
    return false;
  }
  return ended;
}

void stop_coaching(const shell::Args&, const shell::Responder& responder) {
  auto [path, coach] = stop_session();
  if (!path) {
    responder.ok(nullptr);
    return;
  }
  gchar* text = g_utf8_make_valid(path->c_str(), -1);
  std::string reply(text);
  g_free(text);
  responder.ok(reply);
}

}  // namespace parlowick::coach_text
