/*
 * Checks the store's functions against a real database file, with two users whose equal tracking
 * ids must stay apart. What a live session leaves (transcript, speech time, start, language, tips)
 * is kept under user and tracking id, before any upload exists. An upload with the same tracking
 * id then gives the session that these are read through. Processing is played by hand:
 * load_pending takes a snapshot, and finish_processing writes its outcome if the session has not
 * changed since.
 */
#include <gtest/gtest.h>

#include "store.h"
#include "support/process.h"

namespace parlowick::service {
namespace {

// Members are built in order and destroyed in reverse: the directory exists before the database
// opens in it, and the database closes before the directory goes.
struct StoreTest : ::testing::Test {
  test::TempDir dir{"parlowick-store"};
  std::unique_ptr<Db> db = open_store(dir.path / "test.db");
  User alice = create_user(*db, "alice@example.com", "x", "{}", "");
  User bob = create_user(*db, "bob@example.com", "x", "{}", "");

  // The counter is static, so recording names differ across tests as well as within one. A second
  // upload by the same user with the same tracking id joins the first one's session and returns
  // its id.
  std::string upload(const User& user, const std::string& tracking_id, std::int64_t seconds) {
    static int n = 0;
    std::string name = "rec-" + std::to_string(++n);
    return store_upload(*db, Upload{user.id, seconds, tracking_id, std::nullopt, name, name + ".ogg", "audio/ogg", 100});
  }
};

TEST_F(StoreTest, CompletedSessionGetsTheLiveTranscriptOfItsTrackingId) {
  append_live_transcript(*db, alice.id, "t-1", "Them", "Tell me about yourself.");
  append_live_transcript(*db, alice.id, "t-1", "You", "I build audio tools.");
  append_live_transcript(*db, alice.id, "t-2", "You", "Another conversation.");
  // Same tracking id but another user: a lookup by tracking id alone would mix this line into the
  // transcript expected below.
  append_live_transcript(*db, bob.id, "t-1", "You", "Bob's words, same tracking id.");
  auto id = upload(alice, "t-1", 10);

  auto pending = load_pending(*db, id);
  ASSERT_TRUE(pending);
  // No error text means success, so the session becomes "completed"; a text makes it "error" with
  // that message.
  finish_processing(*db, *pending, std::nullopt);

  auto s = find_session(*db, alice.id, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "completed");
  EXPECT_EQ(s->transcript, "Them: Tell me about yourself.\nYou: I build audio tools.");
  EXPECT_FALSE(find_session(*db, bob.id, id));
}

TEST_F(StoreTest, OutcomeOfAnOlderPieceDoesNotOverwriteANewerUpload) {
  auto id = upload(alice, "t-3", 10);
  auto stale = load_pending(*db, id);
  ASSERT_TRUE(stale);
  EXPECT_EQ(upload(alice, "t-3", 5), id);  // joined while the first piece was being checked

  // The snapshot holds one recording while the session now has two, so its success must not
  // complete the session: the second piece has not been checked.
  finish_processing(*db, *stale, std::nullopt);
  EXPECT_EQ(find_session(*db, alice.id, id)->status, "transcribing");

  auto fresh = load_pending(*db, id);
  ASSERT_TRUE(fresh);
  // Asserted, not expected, because the lines below index both elements.
  ASSERT_EQ(fresh->recordings.size(), 2u);
  EXPECT_EQ(fresh->recordings[0].declared_seconds, 10);
  EXPECT_EQ(fresh->recordings[1].declared_seconds, 5);
  finish_processing(*db, *fresh, std::string("The recording could not be decoded: bad"));
  auto s = find_session(*db, alice.id, id);
  EXPECT_EQ(s->status, "error");
  EXPECT_EQ(s->error_message, "The recording could not be decoded: bad");
  // The durations of the joined pieces add up, 10 + 5, even when the outcome is an error.
  EXPECT_EQ(s->duration_seconds, 15);
}

TEST_F(StoreTest, SessionsLeftTranscribingAreFoundAgainAfterARestart) {
  auto done = upload(alice, "", 1);
  finish_processing(*db, *load_pending(*db, done), std::nullopt);
  auto interrupted = upload(bob, "", 1);
  // Closing the connection and opening the same file again stands for the restart: what is found
  // must come from disk.
  db.reset();
  db = open_store(dir.path / "test.db");
  // The search spans users: alice's session is absent because it was finished, not because of its
  // owner.
  EXPECT_EQ(sessions_in_processing(*db), std::vector<std::string>{interrupted});
}

// Each connection of a live session keeps its running figure; a reconnection adds its own.
TEST_F(StoreTest, LiveSpeechTimeIsTheSumOfTheLatestFigureOfEachConnection) {
  // Nothing kept gives no value rather than zeros, so a session without figures can be told from a
  // silent one.
  EXPECT_FALSE(live_speech_time(*db, alice.id, "t-5"));
  keep_live_speech_time(*db, alice.id, "t-5", "c-1", {1.0, 2.0});
  // Replaces c-1's earlier figure instead of adding to it: you is 3.25 + 0.5 = 3.75 and others 4.5
  // + 1.0 = 5.5. Counting the first figure too would give 4.75 and 7.5.
  keep_live_speech_time(*db, alice.id, "t-5", "c-1", {3.25, 4.5});
  keep_live_speech_time(*db, alice.id, "t-5", "c-2", {0.5, 1.0});
  keep_live_speech_time(*db, alice.id, "t-6", "c-3", {9.0, 9.0});
  keep_live_speech_time(*db, bob.id, "t-5", "c-4", {9.0, 9.0});
  const auto time = live_speech_time(*db, alice.id, "t-5");
  ASSERT_TRUE(time);
  EXPECT_DOUBLE_EQ(time->you, 3.75);
  EXPECT_DOUBLE_EQ(time->others, 5.5);
  EXPECT_FALSE(live_speech_time(*db, alice.id, "t-7"));
}

TEST_F(StoreTest, LiveTranscriptSpeakersAreChecked) {
  // "You" and "Them" are accepted elsewhere in these tests; another speaker is refused with an
  // exception, not stored.
  EXPECT_THROW(append_live_transcript(*db, alice.id, "t-4", "Narrator", "x"), DbError);
}

// The language chosen for a live session is kept with its start, for its upload to be heard in; a
// database from before languages were kept gains their column, and its sessions have none.
TEST_F(StoreTest, TheLanguageOfALiveSessionIsKeptAndOlderSessionsHaveNone) {
  keep_live_start(*db, alice.id, "t-10", 1'000, "fr");
  // Neither the later start nor the new language replaces what the first connection kept.
  keep_live_start(*db, alice.id, "t-10", 2'000, "de");  // a reconnection
  keep_live_start(*db, bob.id, "t-10", 1'000, "multi");
  EXPECT_EQ(live_language(*db, alice.id, "t-10"), "fr");
  EXPECT_EQ(live_language(*db, bob.id, "t-10"), "multi");
  EXPECT_EQ(live_language(*db, alice.id, "t-11"), std::nullopt);

  const auto old_file = dir.path / "old.db";
  {
    // A plain Db is used because open_store would create today's tables. The block closes it
    // before open_store upgrades the file.
    Db old(old_file);
    old.exec_script(
        "CREATE TABLE live_starts (user_id TEXT NOT NULL, tracking_id TEXT NOT NULL, started_ms INTEGER NOT NULL, "
        "PRIMARY KEY (user_id, tracking_id));"
        "INSERT INTO live_starts VALUES ('u-1', 't-1', 5000);");
  }
  auto upgraded = open_store(old_file);
  EXPECT_EQ(live_language(*upgraded, "u-1", "t-1"), std::nullopt);
  // The row already exists, so its start of 5000 comes back instead of 9000, and "fr" is not
  // filled in for a session that began without a language.
  EXPECT_EQ(keep_live_start(*upgraded, "u-1", "t-1", 9000, "fr"), 5000);
  EXPECT_EQ(live_language(*upgraded, "u-1", "t-1"), std::nullopt);
  // Opened again, it is left as it is.
  upgraded.reset();
  // The upgrade must notice that the column is there: adding it a second time would be an SQL
  // error.
  EXPECT_EQ(live_language(*open_store(old_file), "u-1", "t-1"), std::nullopt);
}

// A reconnection keeps the first connection's start, so a tip's time counts from the beginning
// of the conversation; the tips reach the session their tracking id names, and only its owner's.
TEST_F(StoreTest, TipsAreKeptWithTheirTimeIntoTheSessionOfTheirTrackingId) {
  EXPECT_EQ(keep_live_start(*db, alice.id, "t-8", 1'000'000, "fr"), 1'000'000);
  // The time is in whole seconds since the kept start: 45,000 ms / 1000 = 45.
  append_live_tip(*db, alice.id, "t-8", "[salary] → Mention: the target.", (1'045'000 - 1'000'000) / 1000);
  EXPECT_EQ(keep_live_start(*db, alice.id, "t-8", 1'200'000, "de"), 1'000'000);
  append_live_tip(*db, alice.id, "t-8", "Slow down.", 250);
  EXPECT_EQ(keep_live_start(*db, bob.id, "t-8", 2'000'000, "multi"), 2'000'000);
  append_live_tip(*db, bob.id, "t-8", "Bob's tip, same tracking id.", 5);
  append_live_tip(*db, alice.id, "t-9", "Another conversation.", 5);

  const auto id = upload(alice, "t-8", 300);
  const auto tips = session_tips(*db, alice.id, id);
  ASSERT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips[0].text, "[salary] → Mention: the target.");
  EXPECT_EQ(tips[0].at_seconds, 45);
  EXPECT_EQ(tips[1].text, "Slow down.");
  EXPECT_EQ(tips[1].at_seconds, 250);
  EXPECT_TRUE(session_tips(*db, bob.id, id).empty());
  // A session without a tracking id has no live session to take tips from, and must not pick up
  // those of alice's others.
  EXPECT_TRUE(session_tips(*db, alice.id, upload(alice, "", 10)).empty());
}

}  // namespace
}  // namespace parlowick::service
