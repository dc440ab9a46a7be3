#pragma once

// The analysis of one finished session, as the service stores it: transcript, Markdown summary,
// scores with their explanation, and the user's insights updated with this session.

#include <optional>
#include <string>

#include "analysis.h"
#include "coach/scoring.h"
#include "db.h"

namespace parlowick::service::coach {

// Measures `transcript` ("Speaker: text" lines), keeps the session's signals for later insights,
// and returns what the session and the user's insights take. `time`: seconds of speech per side
// when audio was measured.
Analysis analyse_session(Db& db, const std::string& user_id, const std::string& session_id,
                         const std::string& session_type, const std::string& transcript, const std::string& context,
                         const std::optional<SpeechTime>& time);

}  // namespace parlowick::service::coach
