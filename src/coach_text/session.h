#pragma once

// The coaching session: start_coaching / stop_coaching, the TextCoach handle and the
// process-wide COACH_SESSION slot.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/frame_queue.h"
#include "audio/state.h"

namespace parlowick::net {
class WebSocket;
}

namespace parlowick::coach_text {

struct PlaybackSlot;

// Set once the session's receiver has ended (its playback thread ends on its own).
struct SessionEnd {
  void mark();
  bool wait_for(std::chrono::milliseconds limit);

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

struct SessionSettings {
  std::string server_url;
  std::optional<std::string> context;
  std::optional<std::string> mode;
  std::optional<std::string> interview_type;
  bool include_resume = false;
};

// The handle of a running session; the workers hold their own references to both parts.
struct TextCoach {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<PlaybackSlot> playback;
  std::shared_ptr<net::WebSocket> connection;
  std::shared_ptr<SessionEnd> end;
  std::optional<std::string> tracking_id;  // as "ready" gave it

  // Connects, completes the opening exchange and starts the workers. Throws
  // std::runtime_error with the text shown to the user.
  static boost::asio::awaitable<TextCoach> start(SessionSettings settings, audio::FrameReceiver frames);
  // Sets the stop flag and silences the interviewer at once. Called once per session.
  void stop();
};

// The session that start_coaching last started and stop_coaching has not yet taken.
extern Guarded<std::optional<TextCoach>> COACH_SESSION;

// How long connecting, the handshake and the wait for "ready" may take together.
inline constexpr std::chrono::seconds OPENING_LIMIT{30};
// A live connection with no frame from the server for this long is lost.
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{10};

// At quit: stops the capture (its recording's header is completed and the file kept)
// and the session as "Stop" would, then waits at most `limit` for the session's
// workers and every playback thread; a connection that has not closed by half of
// that is dropped. Returns whether everything ended in time.
bool end_session_for_exit(std::chrono::milliseconds limit);

// The URL with the value of every `token` query parameter replaced by "***".
std::string mask_token(std::string_view url);

}  // namespace parlowick::coach_text
