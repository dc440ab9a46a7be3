// The sentence encoder against reference outputs, the sentence models' store, and the tips that
// find the answering sentence by meaning.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "coach/sentence_index.h"
#include "coach/tips.h"
#include "coach/words.h"
#include "models/hub.h"
#include "models/model_store.h"
#include "sentence_model.h"
#include "support/process.h"
#include "support/test_models.h"

namespace {

namespace fs = std::filesystem;
namespace test = parlowick::test;
using namespace parlowick::service::coach;
using namespace parlowick::service::models;
using nlohmann::json;

// A missing or broken file makes json::parse throw, which fails the test that asked.
json reference() {
  std::ifstream in(SERVICE_TEST_DATA_DIR "/sentence_encoder_reference.json");
  return json::parse(in);
}

// The hub comes from the environment, but downloads go to the tests' own cache.
HubSettings test_hub() {
  HubSettings s = hub_settings_from_environment();
  s.cache_dir = test::TEST_HUB_CACHE;
  return s;
}

TEST(SentenceEncoder, TokenizersGiveTheReferenceIds) {
  const json references = reference();  // items() refers into it: it must outlive the loop
  for (const auto& [repo, cases] : references.at("tokens").items()) {
    // One tokenizer serves all texts of its repository. The ids must match exactly, since another
    // id would feed the encoder another word piece.
    const auto tokenizer = TextTokenizer::from_file(fetch_hub_file(test_hub(), repo, "tokenizer.json").path);
    for (const auto& c : cases)
      EXPECT_EQ(tokenizer.encode(c.at("text"), 512), c.at("ids").get<std::vector<std::int32_t>>()) << repo << ": " << c.at("text");
  }
}

TEST(SentenceEncoder, EmbeddingsAreTheReferenceOnes) {
  const auto encoder = test_sentence_encoder();
  const json references = reference();
  for (const auto& c : references.at("embeddings")) {
    const auto v = encoder->embed(c.at("text"));
    ASSERT_EQ(v.size(), 384u);
    // This is the squared length. It is 1 just when the length is 1, so no root is needed.
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-4) << "all-MiniLM-L6-v2 normalises";
    // Vectors are compared by direction with a small margin, because floating-point sums differ
    // slightly between machines.
    EXPECT_GE(cosine(v, c.at("vector").get<std::vector<float>>()), 0.999f) << c.at("text");
  }
}

TEST(SentenceEncoder, AModelFolderIsReadAsItIsAndOneMissingAFileSaysWhich) {
  test::TempDir dir("parlowick-sentence-model");
  // The folder of one fetched file is the snapshot in which the model's other files lie too.
  const fs::path snapshot = fetch_hub_file(test_hub(), test::TEST_SENTENCE_MODEL, "config.json").path.parent_path();
  test_sentence_encoder();  // every file of it is in the cache
  for (const auto& f : sentence_model_files()) {
    // A file's name may include a subfolder, which copy_file would not create.
    fs::create_directories((dir.path / f).parent_path());
    // Snapshot entries are links to blobs; canonical follows them, so the folder gets plain files
    // as a user's folder would have.
    fs::copy_file(fs::canonical(snapshot / f), dir.path / f);
  }
  auto settings = model_store_settings(dir.path, ModelKind::sentence_encoder);
  settings.console_progress = false;
  {
    // With a folder set, the name asked for does not matter and the folder itself is the answer.
    // The block ends this store before a file is removed.
    ModelStore store(settings);
    EXPECT_EQ(store.wait("any/name"), dir.path);
    EXPECT_NO_THROW(SentenceEncoder{dir.path});
  }
  fs::remove(dir.path / "tokenizer.json");
  // A new store, because the first one has already found the folder complete.
  ModelStore store(settings);
  try {
    store.wait("any/name");
    FAIL() << "a folder without its tokenizer was taken";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("has no tokenizer.json"), std::string::npos) << e.what();
  }
}

// A nurse's notes; the questions share no topic word with the sentence that answers them.
const std::string CONTEXT =
    "I have worked night shifts in an intensive care unit for six years. "
    "My notice period is one month, so I could begin in early March. "
    "I calm anxious families by explaining each step of the treatment in plain words. "
    "Once I spotted a dosage error on a chart and stopped it before the patient received it. "
    "I expect a salary of about 42,000 a year.";

// The loader hands over an encoder that is already loaded, and wait() returns once the sentences
// are embedded. It also returns after a failure, so callers still check ready().
std::shared_ptr<const SentenceIndex> index_of(const std::string& text) {
  auto encoder = test_sentence_encoder();
  auto index = std::make_shared<SentenceIndex>([encoder](const std::atomic<bool>&) { return encoder; }, sentences(text));
  index->wait();
  return index;
}

TEST(MeaningTips, AParaphrasedQuestionNamesItsSentenceAndOthersSayWhatKindOfAnswerFits) {
  const auto index = index_of(CONTEXT);
  ASSERT_TRUE(index->ready());
  struct Case {
    const char* heard;
    const char* tip;
  };
  // The first three questions have an answering sentence in the notes. The last three have none
  // and get advice on the kind of answer: a number, a plan or an example.
  const Case cases[] = {
      {"How soon can you start?", "→ Mention: My notice period is one month, so I could begin in early March."},
      {"What pay are you hoping for", "→ Mention: I expect a salary of about 42,000 a year."},
      {"How do you reassure relatives who are worried?",
       "→ Mention: I calm anxious families by explaining each step of the treatment in plain words."},
      {"How many people would report to you in this post?", "→ Answer with a number: the figure first, then what it rests on."},
      {"What would you change in your first weeks on the ward?",
       "→ Answer with a plan: the first steps in order, and how you would know they work."},
      {"Tell me about a hobby of yours.", "→ Answer with one concrete example: the situation, what you did, and the result."},
  };
  for (const auto& c : cases) {
    // New rules for each question, so nothing remembered from one can change the tip for the next;
    // the index is shared.
    TipRules rules(CONTEXT, "", index);
    const auto tip = rules.on_final("Them", c.heard, 0, 2);
    ASSERT_TRUE(tip) << c.heard;
    // Only a part is compared, because a tip can have words in brackets before the arrow.
    EXPECT_NE(tip->find(c.tip), std::string::npos) << c.heard << "\n" << *tip;
  }
  // The other side's statements get no tip.
  for (const char* said : {"Thanks for coming in today, we have a lot to get through.",
                           "Our ward has twenty beds and a team of thirty nurses."}) {
    TipRules rules(CONTEXT, "", index);
    EXPECT_FALSE(rules.on_final("Them", said, 0, 2)) << said;
  }
}

TEST(MeaningTips, UntilTheSentencesAreEmbeddedTheWordsFindThem) {
  // The loader blocks on this promise, so the index cannot become ready before set_value() and the
  // early checks do not depend on timing.
  std::promise<void> model_here;
  auto encoder = test_sentence_encoder();
  auto index = std::make_shared<SentenceIndex>(
      [&, waited = model_here.get_future().share()](const std::atomic<bool>&) {
        waited.wait();
        return encoder;
      },
      sentences(CONTEXT));
  const std::string asked = "Tell me about the dosage error you spotted.";
  // The rules get the index while it is still loading and must fall back on shared words.
  TipRules early(CONTEXT, "", index);
  EXPECT_FALSE(index->ready());
  // The three words in brackets are those that the question shares with the sentence.
  EXPECT_EQ(early.on_final("Them", asked, 0, 2).value_or(""),
            "[dosage, error, spotted] → Mention: Once I spotted a dosage error on a chart and stopped it before the patient "
            "received it.");
  // A tip on the kind of answer would pass here, and so would no tip; only naming a sentence is
  // wrong.
  EXPECT_EQ(early.on_final("Them", "How soon can you start?", 30, 32).value_or("").find("Mention"),
            std::string::npos)
      << "the words alone find nothing for a paraphrase";
  // The checks before this line are EXPECTs, because leaving the test early would leave the loader
  // waiting.
  model_here.set_value();
  index->wait();
  TipRules later(CONTEXT, "", index);
  EXPECT_NE(later.on_final("Them", "How soon can you start?", 0, 2).value_or("").find("My notice period"),
            std::string::npos);
}

TEST(MeaningTips, AModelThatCannotBeHadLeavesTheWordsAndSaysWhy) {
  // The return type is spelled out because a body that only throws would give void.
  SentenceIndex index([](const std::atomic<bool>&) -> std::shared_ptr<const SentenceEncoder> {
    throw std::runtime_error("the hub answered 404");
  }, sentences(CONTEXT));
  // The loader's exception does not come out of wait(); its text is kept for failure().
  index.wait();
  EXPECT_FALSE(index.ready());
  EXPECT_EQ(index.failure().value_or(""), "the hub answered 404");
  // Without embeddings the search gives no result instead of throwing.
  EXPECT_FALSE(index.closest("When could you start?"));
}

}  // namespace
