// Silero's voice-activity detector: its weights and its forward pass, window by window.

#include "coach/voice_detector.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "models/safetensors.h"

namespace parlowick::service::coach {
namespace {

// Turns 32 ms windows of sound into speech probabilities with a small neural network, and finds
// and shares that network's weights. load() reads the tensors and rearranges some of them once;
// probability() then takes a window through a spectrum, four convolutions and an LSTM cell to one
// number. The weights are shared read-only, while the context, hidden and cell values belong to
// one detector, which must therefore get one stream's windows in order. The process-wide choice of
// weights sits in one slot behind a mutex, filled by the service or by the first use.
constexpr int FFT = 256, HOP = 128, BINS = FFT / 2 + 1;
constexpr int PAD = 64;                                          // reflected on the right
constexpr int INPUT = VoiceDetector::CONTEXT + VoiceDetector::WINDOW;  // 576 samples
constexpr int FRAMES = (INPUT + PAD - FFT) / HOP + 1;             // 4
constexpr int HIDDEN = 128;
constexpr const char* MODEL_FILE = "silero_vad_16k.safetensors";

// `in` and `out` are channel counts. A row's `in` must equal the `out` of the row before it,
// because each result feeds the next convolution.
struct ConvShape {
  int in, out, stride;
};
// conv1..conv4: kernel 3, padding 1.
constexpr ConvShape CONVS[4] = {{BINS, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}};

// Eight running sums, which the compiler keeps in vector registers: a plain sum's fixed order
// would keep it one multiply at a time.
float dot(const float* a, const float* b, int n) {
  float part[8] = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) part[k] += a[i + k] * b[i + k];
  }
  // Takes what is left after the blocks of eight: a first-convolution row has 129 * 3 = 387 taps,
  // so 384 go through the loop above and 3 through this one.
  float sum = 0;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (float p : part) sum += p;
  return sum;
}

float sigmoid(float x) { return 1 / (1 + std::exp(-x)); }

// A kernel-3, padding-1 convolution with ReLU over `in` ([channels][length]); returns
// [out][length'] and sets `length` to length'. Each output is one contiguous dot product over
// the input's columns laid out side by side (i * 3 + k).
std::vector<float> conv_relu(const std::vector<float>& in, int& length, const ConvShape& c, const std::vector<float>& weight,
                             const std::vector<float>& bias) {
  // The 2 is one padding column at each side, the 3 the kernel: length 4 at stride 2 gives 3 / 2 +
  // 1 = 2.
  const int out_length = (length + 2 - 3) / c.stride + 1;
  const int taps = c.in * 3;
  std::vector<float> columns(static_cast<std::size_t>(out_length) * taps, 0.0f);
  for (int t = 0; t < out_length; ++t) {
    for (int i = 0; i < c.in; ++i) {
      for (int k = 0; k < 3; ++k) {
        const int at = t * c.stride + k - 1;
        // Positions -1 and `length` are the padding; they keep the zeros that `columns` was filled
        // with.
        if (at >= 0 && at < length) columns[static_cast<std::size_t>(t) * taps + i * 3 + k] = in[static_cast<std::size_t>(i) * length + at];
      }
    }
  }
  std::vector<float> out(static_cast<std::size_t>(c.out) * out_length);
  for (int o = 0; o < c.out; ++o) {
    for (int t = 0; t < out_length; ++t) {
      const float v = bias[o] + dot(&weight[static_cast<std::size_t>(o) * taps], &columns[static_cast<std::size_t>(t) * taps], taps);
      out[static_cast<std::size_t>(o) * out_length + t] = std::max(v, 0.0f);
    }
  }
  // Changed only now, since the indexing of `in` above needs the old length.
  length = out_length;
  return out;
}

}  // namespace

// The shapes passed here are what lets probability() index the weights without checks. Only
// SafetensorsError is turned into VoiceModelError; other exceptions pass through as they are.
std::shared_ptr<const VoiceModel> VoiceModel::load(const std::filesystem::path& file) {
  try {
    const auto tensors = models::read_safetensors(file);
    auto m = std::make_shared<VoiceModel>();
    m->stft = models::f32_tensor(tensors, "stft_conv.weight", {2 * BINS, 1, FFT});
    for (int i = 0; i < 4; ++i) {
      const auto name = "conv" + std::to_string(i + 1);
      m->conv_weight[i] = models::f32_tensor(tensors, name + ".weight", {CONVS[i].out, CONVS[i].in, 3});
      m->conv_bias[i] = models::f32_tensor(tensors, name + ".bias", {CONVS[i].out});
    }
    const auto w_ih = models::f32_tensor(tensors, "lstm_cell.weight_ih", {4 * HIDDEN, HIDDEN});
    const auto w_hh = models::f32_tensor(tensors, "lstm_cell.weight_hh", {4 * HIDDEN, HIDDEN});
    const auto b_ih = models::f32_tensor(tensors, "lstm_cell.bias_ih", {4 * HIDDEN});
    const auto b_hh = models::f32_tensor(tensors, "lstm_cell.bias_hh", {4 * HIDDEN});
    m->lstm_weight.resize(4 * HIDDEN * 2 * HIDDEN);
    m->lstm_bias.resize(4 * HIDDEN);
    // Each row becomes 128 input weights followed by 128 hidden weights, the same order in which
    // probability() joins its input, so a gate costs one dot product. Both biases are added to the
    // same row, so their sum is enough.
    for (int r = 0; r < 4 * HIDDEN; ++r) {
      std::copy_n(&w_ih[r * HIDDEN], HIDDEN, &m->lstm_weight[r * 2 * HIDDEN]);
      std::copy_n(&w_hh[r * HIDDEN], HIDDEN, &m->lstm_weight[r * 2 * HIDDEN + HIDDEN]);
      m->lstm_bias[r] = b_ih[r] + b_hh[r];
    }
    m->final_weight = models::f32_tensor(tensors, "final_conv.weight", {1, HIDDEN, 1});
    m->final_bias = models::f32_tensor(tensors, "final_conv.bias", {1})[0];
    return m;
  } catch (const models::SafetensorsError& e) {
    throw VoiceModelError(std::string("the voice-activity model ") + e.what());
  }
}

// `model` must not be null: probability() dereferences it unchecked.
VoiceDetector::VoiceDetector(std::shared_ptr<const VoiceModel> model) : model_(std::move(model)) {}

void VoiceDetector::reset() {
  context_.fill(0);
  hidden_.fill(0);
  cell_.fill(0);
}

// Each call moves the context and the recurrent state on, so the same window given twice can score
// differently.
float VoiceDetector::probability(std::span<const std::int16_t> window) {
  const VoiceModel& m = *model_;
  // The previous window's last samples, this window, and its end reflected.
  std::array<float, INPUT + PAD> x{};
  std::copy(context_.begin(), context_.end(), x.begin());
  // A short window is padded with the zeros already in `x`; samples beyond WINDOW are ignored.
  const std::size_t n = std::min<std::size_t>(window.size(), WINDOW);
  for (std::size_t i = 0; i < n; ++i) x[CONTEXT + i] = window[i] / 32768.0f;
  // The mirror leaves out the last sample itself: x[576] = x[574], and so on to x[639] = x[511].
  for (int i = 0; i < PAD; ++i) x[INPUT + i] = x[INPUT - 2 - i];
  // Must follow the copy of the old context into `x`, which this overwrites with samples 512 to
  // 575.
  std::copy(x.begin() + INPUT - CONTEXT, x.begin() + INPUT, context_.begin());

  // The spectrum's magnitudes, [bin][frame].
  std::vector<float> features(BINS * FRAMES);
  // Frames start at 0, 128, 256 and 384; the last ends at 640, exactly the end of the reflected
  // part.
  for (int f = 0; f < FRAMES; ++f) {
    const float* frame = &x[f * HOP];
    for (int b = 0; b < BINS; ++b) {
      const float re = dot(&m.stft[b * FFT], frame, FFT);
      const float im = dot(&m.stft[(BINS + b) * FFT], frame, FFT);
      // The cosine and sine rows are 129 rows apart; the magnitude drops the phase. The
      // [bin][frame] layout is the [channels][length] that conv_relu expects.
      features[b * FRAMES + f] = std::sqrt(re * re + im * im);
    }
  }
  int length = FRAMES;
  // The length goes 4, 4, 2, 1, 1, which leaves exactly HIDDEN values for the LSTM cell.
  for (int i = 0; i < 4; ++i) features = conv_relu(features, length, CONVS[i], m.conv_weight[i], m.conv_bias[i]);
  // One frame of 128 features is left: the LSTM cell's input (gates in the order i, f, g, o).
  std::array<float, 2 * HIDDEN> input;
  std::copy_n(features.begin(), HIDDEN, input.begin());
  std::copy(hidden_.begin(), hidden_.end(), input.begin() + HIDDEN);
  std::array<float, 4 * HIDDEN> gates;
  // All gates are computed from the copied old hidden state before the loop below overwrites
  // hidden_.
  for (int r = 0; r < 4 * HIDDEN; ++r) gates[r] = m.lstm_bias[r] + dot(&m.lstm_weight[r * 2 * HIDDEN], input.data(), 2 * HIDDEN);
  float out = m.final_bias;
  for (int j = 0; j < HIDDEN; ++j) {
    // The forget gate scales the old cell value and the input gate the new candidate; hidden_ on
    // the next line needs the cell value already updated.
    cell_[j] = sigmoid(gates[HIDDEN + j]) * cell_[j] + sigmoid(gates[j]) * std::tanh(gates[2 * HIDDEN + j]);
    hidden_[j] = sigmoid(gates[3 * HIDDEN + j]) * std::tanh(cell_[j]);
    out += m.final_weight[j] * std::max(hidden_[j], 0.0f);
  }
  return sigmoid(out);
}

// Lists places without checking that they exist. A program at /usr/bin/x gives
// /usr/share/parlowick-service first; if the link cannot be read, only the build tree is left.
std::vector<std::filesystem::path> default_voice_model_files() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) files.push_back(self.parent_path().parent_path() / "share" / "parlowick-service" / MODEL_FILE);
  files.push_back(std::filesystem::path(PARLOWICK_VAD_MODEL_BUILD_DIR) / MODEL_FILE);
  return files;
}

// A named file is loaded without looking elsewhere, and a model that fails to load gives a null
// model with the reason in `said`, not a VoiceModelError.
VoiceModelChoice find_voice_model(const std::filesystem::path& file) {
  constexpr const char* FALLBACK = ": utterances are cut by loudness, which takes steady noise for speech";
  std::vector<std::filesystem::path> candidates{file};
  if (file.empty()) {
    candidates = default_voice_model_files();
    const auto found = std::find_if(candidates.begin(), candidates.end(), [](const auto& f) {
      std::error_code ec;
      // With an error code, a place that cannot be examined counts as absent instead of throwing.
      return std::filesystem::exists(f, ec);
    });
    if (found == candidates.end()) {
      std::string looked;
      for (const auto& f : candidates) looked += (looked.empty() ? "" : ", ") + f.string();
      return {nullptr, std::string("no voice-activity model found (looked for ") + looked + ")" + FALLBACK};
    }
    // The braces copy the path before the vector's old elements go, so `found` may point into it.
    candidates = {*found};
  }
  try {
    return {VoiceModel::load(candidates.front()), "utterances are cut by the voice-activity model " + candidates.front().string()};
  } catch (const VoiceModelError& e) {
    return {nullptr, e.what() + std::string(FALLBACK)};
  }
}

namespace {
struct DefaultVoiceModel {
  std::mutex mutex;
  // Empty means nothing has been chosen yet; a null pointer inside means the choice was made and
  // there is no model.
  std::optional<std::shared_ptr<const VoiceModel>> model;
};
DefaultVoiceModel& default_slot() {
  static DefaultVoiceModel slot;
  return slot;
}
}  // namespace

// Null is a choice too: it stops default_voice_model() from searching. Detectors already made hold
// their own pointer and keep their weights.
void set_default_voice_model(std::shared_ptr<const VoiceModel> model) {
  auto& slot = default_slot();
  std::lock_guard lock(slot.mutex);
  slot.model = std::move(model);
}

// The outcome of the first search is kept even when it is null, so a failed search is not
// repeated.
std::shared_ptr<const VoiceModel> default_voice_model() {
  auto& slot = default_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.model) return *slot.model;
  }
  auto found = find_voice_model().model;  // read without the lock held
  std::lock_guard lock(slot.mutex);
  // Another thread may have filled the slot during the load; its choice stands and this one is
  // dropped, so all callers get the same model.
  if (!slot.model) slot.model = std::move(found);
  return *slot.model;
}

}  // namespace parlowick::service::coach
