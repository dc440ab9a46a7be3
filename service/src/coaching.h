#pragma once

// The coaching WebSocket "/ws": the opening exchange, pings, tagged audio, the session-time
// limit, the practice interviewer, or a scripted scenario in its place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>

#include "auth.h"
#include "http_types.h"
#include "service.h"

namespace parlowick::service {

// What the upgrade request asked for, once checked.
struct CoachingRequest {
  Caller caller;
  std::string mode;      // "coaching" or "practice"
  std::string language;  // as sent; "multi" when absent
  bool voice = false;    // practice: the interviewer speaks
  std::optional<std::string> reconnect_id;
  std::size_t connection_index = 0;  // which scenario entry applies
};

// Checks the query (the token as strictly as a Bearer token). Nothing when the upgrade may go
// on; otherwise the answer that refuses it.
std::optional<Response> check_coaching_request(Service& svc, const Request& req, CoachingRequest& out);

// Takes the connection over: accepts the upgrade in `head` and runs the session to its end.
// Speech is synthesised on `speech_executor`, never on the server's thread.
boost::asio::awaitable<void> serve_coaching(boost::beast::tcp_stream stream,
                                            boost::beast::http::request<boost::beast::http::empty_body> head,
                                            CoachingRequest request, Service& svc,
                                            boost::asio::any_io_executor speech_executor);

}  // namespace parlowick::service
