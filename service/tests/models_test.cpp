// The models: hub downloads against a scripted hub on loopback (cache, resume, checksums,
// redirects, refusals, cancel), the conversion for whisper.cpp, the model store, and one model
// fetched by name from the real hub that transcribes LibriVox clips; and an interviewer's voice
// by name from the real hub, or from a folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "coach/recognizer.h"
#include "coach/ws_server.h"
#include "fake_hub.h"
#include "models/hub.h"
#include "models/model_store.h"
#include "models/whisper_convert.h"
#include "voices.h"
#include "net/http_client.h"
#include "support/process.h"
#include "upload/http_test_server.h"
#include "wav_clips.h"
#include "whisper.h"

namespace {

namespace fs = std::filesystem;
namespace test = parlowick::test;
namespace net = parlowick::net;
using namespace parlowick::service::models;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string& COMMIT = test::FAKE_HUB_COMMIT;
using test::FakeHub;

// A file that cannot be opened reads as an empty string, so a comparison with its expected content
// fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of its statement, so the bytes can be read back
// as soon as this returns.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that no two offsets share by chance, so that a piece out of place shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The shifts below would stay at 0 for good if they started there; the added 1 makes seed 0
  // start at 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

// Waits for a condition that another thread brings about.
template <class Condition>
bool eventually(Condition condition) {
  // Looks every 10 ms for up to a minute and returns at the first success. The condition runs on
  // the calling thread, so whatever it reads must be fit for reading while another thread changes
  // it.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// Gives each test an empty cache, a scripted hub and a server that answers from it. The same
// server also plays the file store to which absolute redirects lead.
class HubTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so the server already has its address.
  HubTest() { hub.file_store = server.base_url(); }

  // Made anew at each call, so a test can change its copy, for example to go offline, without
  // touching the next.
  HubSettings settings() const {
    HubSettings s;
    s.endpoint = server.base_url();
    s.cache_dir = dir.path / "hub";
    return s;
  }
  // Keeps the order of the server's list, so back() is the latest request of that method.
  std::vector<test::ReceivedRequest> requests(const std::string& method) const {
    std::vector<test::ReceivedRequest> out;
    for (auto& r : server.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  fs::path repo_dir(const std::string& repo) const { return repo_cache_dir(settings(), repo); }

  test::TempDir dir{"parlowick-hub"};
  FakeHub hub;
  // Declared last and therefore destroyed first: the script uses hub, which has to outlive the
  // server.
  test::HttpTestServer server{{.script = [this](const test::ReceivedRequest& r) { return hub.answer(r); }}};
};

// Turns a thrown error into its text. "(no error)" stands for a call that returned, so an
// unexpected success shows up in the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(HubTest, AFileIsFetchedIntoTheSharedLayoutOnceAndThenServedFromTheCache) {
  struct Case {
    std::string repo;
    bool lfs;
  };
  for (const Case& c : {Case{"org/lfs-model", true}, Case{"org/git-model", false}}) {
    SCOPED_TRACE(c.repo);
    // The flag doubles as the seed, 1 or 0, so the two repositories hold different bytes.
    const std::string content = pattern(300'000, c.lfs);
    hub.add(c.repo, "model.safetensors", content, c.lfs);
    // The ETag is the name under which the content is stored in blobs.
    const std::string etag = hub.files[c.repo + "/model.safetensors"].etag;

    const HubFile got = fetch_hub_file(settings(), c.repo, "model.safetensors");
    EXPECT_EQ(got.commit, COMMIT);
    EXPECT_EQ(got.path, repo_dir(c.repo) / "snapshots" / COMMIT / "model.safetensors");
    EXPECT_EQ(read_file(got.path), content);
    ASSERT_TRUE(fs::is_symlink(got.path));
    // The link is relative to its own folder, snapshots/{commit}: two steps up is the repository's
    // folder, where blobs lies. The cache can therefore be moved as a whole.
    EXPECT_EQ(fs::read_symlink(got.path), fs::path("../../blobs") / etag);
    // Records which commit "main" stood for.
    EXPECT_EQ(read_file(repo_dir(c.repo) / "refs" / "main"), COMMIT);
    // The partial file must be gone once the download is complete.
    EXPECT_FALSE(fs::exists(repo_dir(c.repo) / "blobs" / (etag + ".incomplete")));

    // Cached: no request at all, online or offline.
    const auto seen = server.requests().size();
    EXPECT_EQ(fetch_hub_file(settings(), c.repo, "model.safetensors").path, got.path);
    HubSettings offline = settings();
    offline.offline = true;
    EXPECT_EQ(fetch_hub_file(offline, c.repo, "model.safetensors").path, got.path);
    EXPECT_EQ(server.requests().size(), seen);
  }
  // The repository is cached but this file of it is not, so offline mode has to fail, and the
  // message names the setting that caused it.
  HubSettings offline = settings();
  offline.offline = true;
  EXPECT_NE(error_of([&] { fetch_hub_file(offline, "org/lfs-model", "config.json"); }).find("HF_HUB_OFFLINE is set"),
            std::string::npos);
}

TEST_F(HubTest, ACutDownloadIsContinuedWithARangeRequest) {
  struct Case {
    std::string name;
    std::size_t cut_at;
    bool earlier_run;  // the part came in an earlier call, which the cut ended
  };
  const Case cases[] = {{"cut in this call", 100'000, false}, {"left by an earlier run", 70'000, true}};
  int seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name and the content both come from the seed, 7 and then 8, so the second case finds
    // nothing that the first one cached.
    const std::string repo = "org/model-" + std::to_string(seed);
    const std::string content = pattern(400'000, seed++);
    hub.add(repo, "model.safetensors", content);
    const std::string etag = hub.files[repo + "/model.safetensors"].etag;
    if (c.earlier_run) {
      // The leftover has to be a true beginning of the content, since the checksum covers the
      // joined file.
      write_file(repo_dir(repo) / "blobs" / (etag + ".incomplete"), content.substr(0, c.cut_at));
    } else {
      // The server's connection threads read this field, so it is set under the hub's mutex.
      std::lock_guard lock(hub.mutex);
      hub.cut_next_body_after = c.cut_at;
    }
    // The server's list runs on through both cases, so only the requests added from here on count.
    const auto before = requests("GET").size();
    std::vector<std::uint64_t> reported;
    const HubFile got = fetch_hub_file(settings(), repo, "model.safetensors", "main",
                                       [&](std::uint64_t done, std::uint64_t) { reported.push_back(done); });
    EXPECT_EQ(read_file(got.path), content);
    const auto gets = requests("GET");
    // A cut in this call costs two GETs, the one that broke off and the one for the rest. A part
    // left by an earlier run needs only the second.
    ASSERT_EQ(gets.size(), before + (c.earlier_run ? 1 : 2));
    // The range starts at the first byte not yet held: with 100,000 bytes on disk it is
    // "bytes=100000-". "(none)" makes a missing header a readable failure instead of an exception
    // from at().
    EXPECT_EQ(gets.back().headers.count("range") ? gets.back().headers.at("range") : "(none)",
              "bytes=" + std::to_string(c.cut_at) + "-");
    ASSERT_FALSE(reported.empty());
    // Progress counts the whole file, including bytes already on disk: the second case ends at
    // 400,000 though only 330,000 were fetched.
    EXPECT_EQ(reported.back(), content.size());
  }
}

TEST_F(HubTest, ACorruptDownloadIsDeletedAndRefused) {
  for (const bool lfs : {true, false}) {
    SCOPED_TRACE(lfs ? "SHA-256" : "git SHA-1");
    const std::string repo = lfs ? "org/lfs-model" : "org/git-model";
    // The two kinds of file are checked by different hashes, so each needs its own case.
    hub.add(repo, "config.json", pattern(5000, lfs), lfs);
    hub.corrupt = true;
    const std::string error = error_of([&] { fetch_hub_file(settings(), repo, "config.json"); });
    EXPECT_NE(error.find("config.json of " + repo + " is corrupt"), std::string::npos) << error;
    // No link may appear in the snapshot, or the next call would take the bad file for a cached
    // one.
    EXPECT_FALSE(fs::exists(repo_dir(repo) / "snapshots" / COMMIT / "config.json"));
    // This includes the partial file. If bad bytes stayed, a later run would continue from them
    // and fail the checksum again.
    EXPECT_TRUE(fs::is_empty(repo_dir(repo) / "blobs")) << "nothing of the download is kept";
  }
}

TEST_F(HubTest, RedirectsAreFollowed) {
  struct Case {
    FakeHub::Redirect redirect;
    std::string asked;        // the repository asked for
    std::string fetched_from;  // the path of the GET
  };
  const Case cases[] = {
      {FakeHub::Redirect::relative, "old-org/model", "/org/model/resolve/main/model.safetensors"},
      {FakeHub::Redirect::absolute, "org/model", "/files/org/model/model.safetensors"},
  };
  const std::string content = pattern(200'000, 3);
  // Only the new name exists on the hub, so "old-org/model" can be had only through the redirect.
  hub.add("org/model", "model.safetensors", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fetched_from);
    hub.redirect = c.redirect;
    // An empty cache makes each case download, so that its GET can be examined.
    fs::remove_all(settings().cache_dir);
    const HubFile got = fetch_hub_file(settings(), c.asked, "model.safetensors");
    EXPECT_EQ(read_file(got.path), content);
    // The file is stored under the name asked for, not the one redirected to, so the next call
    // with that name finds it.
    EXPECT_EQ(got.path, repo_dir(c.asked) / "snapshots" / COMMIT / "model.safetensors");
    // The last GET shows where the bytes really came from.
    EXPECT_EQ(requests("GET").back().target, c.fetched_from);
  }
}

TEST_F(HubTest, ARedirectFromHttpsToHttpIsRefused) {
  test::TestCertificates certs("localhost");
  // The client has to accept the test's own certificate authority. Otherwise the handshake would
  // fail and the redirect would never be seen.
  test::ScopedEnv trust("SSL_CERT_FILE", certs.ca.string());
  test::HttpTestServer tls_hub(
      {.cert_chain = certs.cert, .private_key = certs.key, .script = [this](const test::ReceivedRequest& r) { return hub.answer(r); }});
  hub.add("org/model", "model.safetensors", pattern(1000, 1));
  hub.redirect = FakeHub::Redirect::absolute;  // to the plain server
  HubSettings s = settings();
  // The certificate is made out to "localhost", so the address must use that name and not an IP
  // number.
  s.endpoint = tls_hub.base_url("localhost");
  const std::string error = error_of([&] { fetch_hub_file(s, "org/model", "model.safetensors"); });
  EXPECT_NE(error.find("which is not https"), std::string::npos) << error;
  // The fetch ends at the redirect itself and does not try again.
  EXPECT_EQ(tls_hub.requests().size(), 1u);
  EXPECT_TRUE(server.requests().empty()) << "nothing was asked over http";
}

TEST_F(HubTest, AModelTheHubDoesNotServeIsNotAvailable) {
  // The file does exist on the hub, so only the status set below can make the fetch fail.
  hub.add("org/model", "config.json", "{}", false);
  for (const unsigned status : {403u, 404u}) {
    hub.status = status;
    const std::string error = error_of([&] { fetch_hub_file(settings(), "org/model", "config.json"); });
    // The whole message is compared: it has to name the repository, the hub, the file and the
    // answer, such as "404 Not Found".
    EXPECT_EQ(error, "org/model is not available at " + server.base_url() + ": config.json answered " +
                         net::status_text(status));
  }
}

TEST(HubCancel, AFetchEndsSoonAfterItsCancelFlagIsSet) {
  test::TempDir dir("parlowick-hub");
  test::HttpTestServer silent({.body = test::HttpTestServer::Body::ignore});  // never answers
  HubSettings s;
  s.endpoint = silent.base_url();
  s.cache_dir = dir.path;
  s.metadata_stall = s.download_stall = 1h;  // only the flag can end it
  std::atomic<bool> cancel{false};
  // The future is declared after the settings and the flag, so it is destroyed first, and its
  // destructor waits for the thread that still uses them.
  auto fetch = std::async(std::launch::async, [&] { return fetch_hub_file(s, "org/model", "config.json", "main", {}, &cancel); });
  // Once the request has arrived the fetch is waiting for an answer, so the flag has to interrupt
  // a running exchange and not merely prevent one.
  ASSERT_TRUE(eventually([&] { return silent.requests().size() == 1; }));
  cancel = true;
  // get() rethrows what the fetch threw. Cancelling has its own exception type, which sets it
  // apart from a failed download.
  EXPECT_THROW(fetch.get(), FetchCancelled);
}

// A Whisper model of the hub's layout, small enough to write in a test: every tensor whisper.cpp
// loads, in the given safetensors type.
struct SmallWhisper {
  // These sizes go into both config.json and the tensor shapes, so a change here keeps the two in
  // step. D must stay divisible by the two attention heads.
  static constexpr int D = 8, MELS = 80, AUDIO_CTX = 16, TEXT_CTX = 8;
  // A token's position is its id. The texts are in GPT-2's byte alphabet, where "Ġ" stands for a
  // space; the loading test looks up ids 2 and 4.
  std::vector<std::string> tokens{"!", "a", "Ġhello", "Ċ", "âĢĻ", "<|endoftext|>"};

  // Writes config.json, vocab.json and model.safetensors into `dir`. The type must be F32, F16 or
  // BF16, since the loop below appends no data for another. `extra` adds tensors that a Whisper
  // model does not have.
  void write(const fs::path& dir, const std::string& dtype,
             const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& extra = {}) const {
    json config = {{"model_type", "whisper"}, {"vocab_size", tokens.size()}, {"max_source_positions", AUDIO_CTX},
                   {"max_target_positions", TEXT_CTX}, {"d_model", D}, {"encoder_attention_heads", 2},
                   {"decoder_attention_heads", 2}, {"encoder_layers", 1}, {"decoder_layers", 1},
                   {"num_mel_bins", MELS}};
    write_file(dir / "config.json", config.dump());
    json vocab = json::object();
    // Ids run from 0 to 5 without a gap, which the conversion insists on.
    for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
    write_file(dir / "vocab.json", vocab.dump());

    const std::int64_t V = static_cast<std::int64_t>(tokens.size());
    // Shapes are written outermost dimension first, as PyTorch does: conv1 turns 80 mel bins into
    // 8 channels with a kernel of 3, hence {8, 80, 3}.
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> t = {
        {"model.encoder.conv1.weight", {D, MELS, 3}}, {"model.encoder.conv1.bias", {D}},
        {"model.encoder.conv2.weight", {D, D, 3}},    {"model.encoder.conv2.bias", {D}},
        {"model.encoder.embed_positions.weight", {AUDIO_CTX, D}},
        {"model.encoder.layer_norm.weight", {D}},     {"model.encoder.layer_norm.bias", {D}},
        {"model.decoder.embed_tokens.weight", {V, D}}, {"model.decoder.embed_positions.weight", {TEXT_CTX, D}},
        {"model.decoder.layer_norm.weight", {D}},     {"model.decoder.layer_norm.bias", {D}},
        {"proj_out.weight", {V, D}},
    };
    auto block = [&](const std::string& prefix, const std::string& attn) {
      for (const char* p : {"q_proj", "v_proj", "out_proj"}) {
        t.push_back({prefix + attn + "." + p + ".weight", {D, D}});
        t.push_back({prefix + attn + "." + p + ".bias", {D}});
      }
      // Whisper's key projection has no bias, so it stays out of the loop above.
      t.push_back({prefix + attn + ".k_proj.weight", {D, D}});
      t.push_back({prefix + attn + "_layer_norm.weight", {D}});
      t.push_back({prefix + attn + "_layer_norm.bias", {D}});
    };
    for (const std::string stack : {"encoder", "decoder"}) {
      const std::string prefix = "model." + stack + ".layers.0.";
      block(prefix, "self_attn");
      // Only the decoder also attends to the encoder's output, so it gets a second set of
      // attention weights.
      if (stack == "decoder") block(prefix, "encoder_attn");
      // The feed-forward layers widen 8 values to 32 and bring them back to 8.
      t.push_back({prefix + "fc1.weight", {4 * D, D}});
      t.push_back({prefix + "fc1.bias", {4 * D}});
      t.push_back({prefix + "fc2.weight", {D, 4 * D}});
      t.push_back({prefix + "fc2.bias", {D}});
      t.push_back({prefix + "final_layer_norm.weight", {D}});
      t.push_back({prefix + "final_layer_norm.bias", {D}});
    }
    // The extras get the same type and proper data, so nothing but their name is foreign.
    t.insert(t.end(), extra.begin(), extra.end());

    const std::size_t element = dtype == "F32" ? 4 : 2;
    // The safetensors format reserves this key for notes; it is not a tensor, and a reader has to
    // pass over it.
    json header = {{"__metadata__", {{"format", "pt"}}}};
    std::string data;
    for (const auto& [name, shape] : t) {
      std::size_t n = 1;
      for (auto d : shape) n *= static_cast<std::size_t>(d);
      // Offsets count from the start of the data, not of the file, and the end is exclusive. In
      // F32 the first tensor has 1,920 values and takes 0 to 7,680; the next, with 8 values, ends
      // at 7,712.
      header[name] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + n * element}}};
      for (std::size_t i = 0; i < n; ++i) {
        const float value = 0.01f * static_cast<float>(i % 7);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        if (dtype == "F32") data.append(reinterpret_cast<const char*>(&value), 4);
        // BF16 is the upper half of a 32-bit float, which on a little-endian machine is its last
        // two bytes: 0.01 is 0x3C23D70A and becomes 0x3C23.
        if (dtype == "BF16") data.append(reinterpret_cast<const char*>(&bits) + 2, 2);
        if (dtype == "F16") {
          const ggml_fp16_t half = ggml_fp32_to_fp16(value);
          data.append(reinterpret_cast<const char*>(&half), 2);
        }
      }
    }
    const std::string text = header.dump();
    // A safetensors file starts with the header's length as eight little-endian bytes, then come
    // the JSON header and the data. The length is copied in the machine's own byte order.
    const std::uint64_t size = text.size();
    std::string file(reinterpret_cast<const char*>(&size), 8);
    write_file(dir / "model.safetensors", file + text + data);
  }
};

void quiet_whisper() {
  // The callback holds for the whole process. It drops everything except errors, which still help
  // when a load fails.
  whisper_log_set([](ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
}

// The context whisper.cpp makes of a model file; null when it cannot load it.
std::unique_ptr<whisper_context, decltype(&whisper_free)> load(const fs::path& model) {
  quiet_whisper();
  parlowick::service::coach::load_cpu_code();
  whisper_context_params params = whisper_context_default_params();
  // The tests run on the CPU, so they need no graphics device.
  params.use_gpu = false;
  // The context comes without a decoding state, so a caller that transcribes makes its own.
  // unique_ptr does not call whisper_free on null, so a failed load is simply empty.
  return {whisper_init_from_file_with_params_no_state(model.c_str(), params), whisper_free};
}

TEST(WhisperConvert, TheMelFiltersAreWhispers) {
  // Whisper's own mel_filters.npz (librosa 0.8's filterbank, stored as float32).
  struct Case {
    int n_mels, row, column;
    double value;
  };
  const Case cases[] = {
      {80, 0, 1, 0.02486259490251541},  {80, 1, 2, 0.022871771827340126}, {80, 79, 195, 0.0022437951993197203},
      {80, 79, 200, 0.0},               {80, 10, 17, 0.0},                {128, 0, 1, 0.012373986653983593},
  };
  for (const Case& c : cases) {
    const auto filters = whisper_mel_filters(c.n_mels);
    // One row per mel band and 201 columns, the frequency bins of a 400-sample transform. It is an
    // ASSERT because the next line indexes by this layout.
    ASSERT_EQ(filters.size(), static_cast<std::size_t>(c.n_mels) * 201);
    // Row 79, column 195 is element 79 * 201 + 195 = 16,074. The fixed 1e-7 leaves a margin where
    // the expected value is 0; the rest grows with the value.
    EXPECT_NEAR(filters[c.row * 201 + c.column], c.value, 1e-7 + 1e-5 * c.value) << c.n_mels << " " << c.row << " " << c.column;
  }
}

TEST(WhisperConvert, TokensAreTheirBytesThroughGpt2sByteDecoder) {
  // GPT-2 writes bytes 0 to 32 as the characters 256 places higher, so a space (32) is "Ġ" and a
  // zero byte is "Ā". The three characters "âĢĻ" are the three UTF-8 bytes of one apostrophe. The
  // zero byte is built by length, since a literal would end before it.
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "hello"},         {"Ġhello", " hello"},          {"Ċ", "\n"},
      {"âĢĻ", "\xE2\x80\x99"},    {"<|endoftext|>", "<|endoftext|>"}, {"Ā", std::string(1, '\0')},
  };
  for (const auto& [token, bytes] : cases) EXPECT_EQ(token_bytes(token), bytes) << token;
  EXPECT_THROW(token_bytes("\xE2\x80\x99"), ConvertError) << "a character outside the table";
}

TEST(WhisperConvert, ASmallModelOfEachWeightTypeLoadsInWhisperCpp) {
  for (const std::string dtype : {"F32", "F16", "BF16"}) {
    SCOPED_TRACE(dtype);
    test::TempDir dir("parlowick-convert");
    SmallWhisper model;
    model.write(dir.path / "hf", dtype);
    const fs::path out = dir.path / "out" / "model.bin";
    // The folder "out" does not exist yet, so the conversion has to create it.
    convert_whisper(dir.path / "hf", out);
    // The only entry is the model itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1) << "no temporary left";
    // whisper.cpp's own loader judges the result, so a wrong name, shape or order of tensors would
    // show here.
    const auto ctx = load(out);
    ASSERT_TRUE(ctx) << "whisper.cpp loads it";
    EXPECT_EQ(whisper_model_n_vocab(ctx.get()), 6);
    EXPECT_EQ(whisper_model_n_audio_ctx(ctx.get()), SmallWhisper::AUDIO_CTX);
    EXPECT_EQ(whisper_model_n_text_ctx(ctx.get()), SmallWhisper::TEXT_CTX);
    EXPECT_EQ(whisper_model_n_audio_state(ctx.get()), SmallWhisper::D);
    EXPECT_EQ(whisper_model_n_mels(ctx.get()), SmallWhisper::MELS);
    // The vocabulary must hold real text, so "Ġhello" comes back with a plain space.
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), 2), " hello");
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), 4), "\xE2\x80\x99");
  }
}

TEST(WhisperConvert, WhatCannotBeConvertedSaysWhy) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"a tensor of another model",
       [](const fs::path& d) { SmallWhisper().write(d, "F32", {{"model.encoder.adapter.weight", {8}}}); },
       "holds model.encoder.adapter.weight, which whisper.cpp has no place for"},
      {"weights cut short",
       [](const fs::path& d) {
         SmallWhisper().write(d, "F32");
         // Four bytes are the last value of the last tensor, so the header now promises more data
         // than the file holds.
         fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 4);
       },
       "data lies outside the file"},
      {"no weights",
       [](const fs::path& d) {
         SmallWhisper().write(d, "F32");
         fs::remove(d / "model.safetensors");
       },
       "holds no model.safetensors"},
      {"ids with a gap",
       [](const fs::path& d) {
         SmallWhisper().write(d, "F32");
         // Two tokens call for the ids 0 and 1; here 1 is missing and 2 is one too many.
         write_file(d / "vocab.json", R"({"a": 0, "b": 2})");
       },
       "vocab.json's ids are not the numbers 0 to 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("parlowick-convert");
    c.spoil(dir.path / "hf");
    const std::string error = error_of([&] { convert_whisper(dir.path / "hf", dir.path / "out" / "model.bin"); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A failed conversion must leave no file under the final name, where it could be taken for a
    // finished model.
    EXPECT_FALSE(fs::exists(dir.path / "out" / "model.bin"));
  }
}

// Puts the small model on the scripted hub, so the store can fetch, convert and load it without
// the real one.
class StoreTest : public HubTest {
 protected:
  StoreTest() {
    // Needed only while the constructor runs: the hub keeps the contents in memory, and the folder
    // goes away at the end.
    test::TempDir hf("parlowick-small-model");
    SmallWhisper().write(hf.path, "F32");
    // The two JSON files are served as git files and the weights as an LFS file, so one model
    // passes through both checksums.
    for (const char* f : {"config.json", "vocab.json"}) hub.add(REPO, f, read_file(hf.path / f), false);
    hub.add(REPO, "model.safetensors", read_file(hf.path / "model.safetensors"));
  }
  // Without an argument the folder is empty and the models come from the hub.
  ModelStoreSettings store_settings(const fs::path& model_dir = {}) const {
    ModelStoreSettings s;
    s.hub = settings();
    s.model_dir = model_dir;
    s.converted_dir = dir.path / "converted";
    s.console_progress = false;
    return s;
  }
  std::size_t gets_of(const std::string& file) const {
    std::size_t n = 0;
    // The slash keeps longer names apart: "preprocessor_config.json" would not count as
    // "config.json".
    for (const auto& r : requests("GET")) n += r.target.ends_with("/" + file);
    return n;
  }
  static constexpr const char* REPO = "org/whisper-small-test";
};

TEST_F(StoreTest, ManyAskingAtOnceFetchAndConvertOnce) {
  fs::path first;
  {
    // The block ends this store, so the later one can rely only on what is on disk.
    ModelStore store(store_settings());
    std::vector<std::future<fs::path>> waits;
    // Four threads ask for the same model at once, and each must wait for the one fetch instead of
    // starting its own.
    for (int i = 0; i < 4; ++i) waits.push_back(std::async(std::launch::async, [&] { return store.wait(REPO); }));
    for (auto& w : waits) {
      const fs::path path = w.get();
      if (first.empty()) first = path;
      EXPECT_EQ(path, first);
    }
    // The slash of the name becomes "--" and the commit is part of the file name, so a model
    // converted from another commit gets a file of its own.
    EXPECT_EQ(first, dir.path / "converted" / ("org--whisper-small-test-" + COMMIT + ".bin"));
    const ModelStatus status = store.status(REPO);
    EXPECT_EQ(status.state, ModelStatus::State::ready);
    EXPECT_EQ(status.path, first);
    EXPECT_EQ(status.fraction, 1.0);
    EXPECT_TRUE(load(first));
    // One GET per file proves that the four callers shared the download.
    for (const char* f : {"config.json", "vocab.json", "model.safetensors"}) EXPECT_EQ(gets_of(f), 1u) << f;
  }
  // A later start of the service: ready from the caches, without a request.
  const auto seen = server.requests().size();
  ModelStore again(store_settings());
  EXPECT_EQ(again.wait(REPO), first);
  EXPECT_EQ(server.requests().size(), seen);
}

TEST_F(StoreTest, AModelThatCannotBeHadFailsWithWhy) {
  // The hub refuses every file; config.json is the one named, so it is asked for before the
  // others.
  hub.status = 404;
  ModelStore store(store_settings());
  const std::string error = error_of([&] { store.wait(REPO); });
  EXPECT_EQ(error, std::string(REPO) + " is not available at " + server.base_url() + ": config.json answered 404 Not Found");
  const ModelStatus status = store.status(REPO);
  EXPECT_EQ(status.state, ModelStatus::State::failed);
  // status() gives callers that do not wait the same text that wait() threw.
  EXPECT_EQ(status.error, error);
  // This name is turned down by the call itself, before any waiting.
  EXPECT_THROW(store.request("not-a-name"), ModelError);
}

TEST_F(StoreTest, AModelIsLoadedFromTheFolderTheUserNames) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fill;
    bool ready;
    std::string text;  // how the file's path ends, or a part of the error
  };
  // "lmgg" is how the start of a ggml file reads byte by byte. Eight bytes are enough to be ready
  // here, so the store looks at the beginning and leaves loading to others. The fourth case has
  // the right ending but the wrong beginning.
  const Case cases[] = {
      {"a whisper.cpp file", [](const fs::path& d) { write_file(d / "ggml-tiny.bin", std::string("lmgg") + "rest"); }, true,
       "/ggml-tiny.bin"},
      {"the hub's files", [](const fs::path& d) { SmallWhisper().write(d, "F16"); }, true, ".bin"},
      {"neither", [](const fs::path& d) { write_file(d / "notes.txt", "hello"); }, false, "holds neither a whisper.cpp model"},
      {"not a model", [](const fs::path& d) { write_file(d / "model.bin", "text"); }, false, "is not a whisper.cpp model"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so no file of an earlier one is found.
    const fs::path folder = dir.path / ("folder-" + std::to_string(n++));
    fs::create_directories(folder);
    c.fill(folder);
    ModelStore store(store_settings(folder));
    // wait() and status() use different names on purpose: with a folder set, both mean the model
    // inside it.
    const std::string error = error_of([&] { store.wait("openai/whisper-base"); });
    const ModelStatus status = store.status("openai/whisper-tiny");  // every name reads the folder
    if (c.ready) {
      ASSERT_EQ(error, "(no error)");
      EXPECT_EQ(status.state, ModelStatus::State::ready);
      EXPECT_TRUE(status.path.string().ends_with(c.text)) << status.path;
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      EXPECT_EQ(status.state, ModelStatus::State::failed);
    }
    // The hub's files need converting, and the result goes to the store's own folder, not into the
    // user's. A whisper.cpp file is used where it lies.
    if (c.name == "the hub's files") {
      EXPECT_EQ(status.path.parent_path(), dir.path / "converted");
      EXPECT_TRUE(load(status.path));
    }
  }
  EXPECT_TRUE(server.requests().empty()) << "the hub is not asked";
}

TEST(StoreStop, AWaitEndsWhenStoppedAndClosingTheStoreCancelsTheFetch) {
  test::TempDir dir("parlowick-store");
  test::HttpTestServer silent({.body = test::HttpTestServer::Body::ignore});
  ModelStoreSettings s;
  s.hub.endpoint = silent.base_url();
  s.hub.cache_dir = dir.path / "hub";
  // With stalls of an hour, the fetch cannot end by a timeout within the test.
  s.hub.metadata_stall = s.hub.download_stall = 1h;
  s.converted_dir = dir.path / "converted";
  s.console_progress = false;
  // Held by pointer so that the test can destroy it while the silent server is still running.
  auto store = std::make_unique<ModelStore>(s);
  // Stopped by a stop token, and by an atomic flag.
  std::stop_source stop;
  std::atomic<bool> cancel{false};
  // Both threads use the store through this pointer, so both futures have to be finished before
  // reset().
  auto by_token = std::async(std::launch::async, [&] { return store->wait("org/model", stop.get_token()); });
  auto by_flag = std::async(std::launch::async, [&] { return store->wait("org/model", cancel); });
  // Waits until the fetch is under way, so that status() below finds it fetching.
  ASSERT_TRUE(eventually([&] { return silent.requests().size() == 1; }));
  EXPECT_EQ(store->status("org/model").state, ModelStatus::State::fetching);
  stop.request_stop();
  // ModelWaitStopped tells a caller that gave up from a model that failed, which is a ModelError.
  EXPECT_THROW(by_token.get(), ModelWaitStopped);
  cancel = true;
  EXPECT_THROW(by_flag.get(), ModelWaitStopped);
  EXPECT_EQ(silent.requests().size(), 1u) << "one fetch for both";
  store.reset();  // returns only once the fetch under way has ended
}

// The one test against the real hub: the smallest Whisper model by name, fetched, converted,
// loaded and transcribing the LibriVox clips.
TEST(RealHub, WhisperTinyByNameTranscribesLibriVoxClips) {
  ModelStoreSettings s = model_store_settings({});
  // Kept between runs in the build tree, as a user's cache keeps it between sessions.
  if (const char* cache = std::getenv("PARLOWICK_TEST_HUB_CACHE")) s.hub.cache_dir = cache;
  // Empty at each run, so the conversion is done anew even when the download comes from the cache.
  test::TempDir converted("parlowick-converted");
  s.converted_dir = converted.path;
  const std::string repo = "openai/whisper-tiny";
  try {
    // A small request to learn whether the hub can be reached. Only a SendError skips the test, so
    // a failure in the later fetch still counts.
    net::fetch(net::Method::head, s.hub.endpoint + "/" + repo + "/resolve/main/config.json", {},
               {[](const net::ResponseHead&) { return false; }, nullptr}, 30s);
  } catch (const net::SendError& e) {
    GTEST_SKIP() << "the hub at " << s.hub.endpoint << " cannot be reached: " << e.what();
  }
  ModelStore store(s);
  const fs::path model = store.wait(repo);
  const auto ctx = load(model);
  ASSERT_TRUE(ctx);
  // load() gives a context without a state, so one is made here. It serves all the clips and is
  // freed by hand after the last.
  whisper_state* state = whisper_init_state(ctx.get());
  ASSERT_NE(state, nullptr);

  std::string reference, heard;
  for (const auto& clip : parlowick::service::coach::librivox_clips()) {
    const auto pcm = parlowick::service::coach::read_wav_16k_mono(clip.wav);
    std::vector<float> samples(pcm.size());
    // Brings 16-bit samples into the range from -1 to 1 that whisper.cpp takes: 16,384 becomes 0.5
    // and -32,768 becomes -1.
    for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // A fixed language leaves no room for a wrong guess on a short clip.
    params.language = "en";
    params.n_threads = 2;
    params.no_timestamps = true;
    params.print_progress = params.print_realtime = params.print_timestamps = params.print_special = false;
    ASSERT_EQ(whisper_full_with_state(ctx.get(), state, params, samples.data(), static_cast<int>(samples.size())), 0);
    // Segments are joined with a space, so the last word of one does not run into the first of the
    // next.
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i)
      heard += std::string(whisper_full_get_segment_text_from_state(state, i)) + " ";
    reference += clip.reference + " ";
  }
  whisper_free_state(state);
  // All clips are scored as one text, so a slip in a short clip weighs no more than one in a long
  // clip.
  const auto errors = parlowick::service::coach::word_errors(reference, heard);
  const double rate = static_cast<double>(errors.errors) / errors.reference_words;
  std::printf("whisper-tiny on %d reference words: %.1f %% word error\nheard: %s\n", errors.reference_words, 100 * rate,
              heard.c_str());
  RecordProperty("word_error_percent", std::to_string(100 * rate));
  // A generous limit for so small a model: up to one error in four words passes.
  EXPECT_LE(rate, 0.25);
}

// The interviewer's voices from the real hub by name, and the same files from a folder: each
// ready and speaking; a folder without them leaves espeak-ng to speak.
TEST(RealHub, APiperVoiceComesByNameOrFromAFolder) {
  using parlowick::service::InterviewerVoices;
  using parlowick::service::VoiceSettings;
  const std::string name = "en_US-ljspeech-medium";
  test::TempDir dir("parlowick-voices");
  VoiceSettings s = parlowick::service::voice_settings({name}, {});
  if (const char* cache = std::getenv("PARLOWICK_TEST_HUB_CACHE")) s.hub.cache_dir = cache;
  // Kept in the test's own folder, so nothing prepared by an earlier run is used.
  s.prepared_dir = dir.path / "prepared";
  try {
    net::fetch(net::Method::head, s.hub.endpoint + "/api/models/" + parlowick::service::PIPER_VOICES_REPO, {},
               {[](const net::ResponseHead&) { return false; }, nullptr}, 30s);
  } catch (const net::SendError& e) {
    GTEST_SKIP() << "the hub at " << s.hub.endpoint << " cannot be reached: " << e.what();
  }
  const std::string path = parlowick::service::piper_voice_path(name);
  fs::path onnx, json;
  {
    InterviewerVoices voices(s);
    const auto ready = voices.wait();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]->name(), name);
    // With a single voice ready the choice is certain, so the result can be compared.
    EXPECT_EQ(voices.pick(), ready[0]);
    // A second of speech or so, at the protocol's rate.
    EXPECT_GT(ready[0]->speak("Hello there.").size(), parlowick::service::SPEECH_RATE / 2);
    // The voice has already been loaded from the hub, so these calls serve to learn where its two
    // files lie in the cache.
    onnx = fetch_hub_file(s.hub, parlowick::service::PIPER_VOICES_REPO, path + ".onnx").path;
    json = fetch_hub_file(s.hub, parlowick::service::PIPER_VOICES_REPO, path + ".onnx.json").path;
  }

  const fs::path folder = dir.path / "folder";
  fs::create_directories(folder);
  s.folder = folder;
  s.hub.endpoint = "http://127.0.0.1:9";  // a folder's voices need no hub
  {
    InterviewerVoices voices(s);
    // An empty folder is no error: wait() returns without voices, and pick() gives null.
    EXPECT_TRUE(voices.wait().empty());
    EXPECT_EQ(voices.pick(), nullptr);
  }
  // The model and its JSON settings have to lie side by side under the voice's name. Links are
  // enough, so nothing large is copied.
  fs::create_symlink(onnx, folder / (name + ".onnx"));
  fs::create_symlink(json, folder / (name + ".onnx.json"));
  // A new object, because the one above looked at the folder while it was empty.
  InterviewerVoices voices(s);
  const auto ready = voices.wait();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_GT(ready[0]->speak("Hello there.").size(), parlowick::service::SPEECH_RATE / 2);
}

}  // namespace
