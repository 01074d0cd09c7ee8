#include "stt_local/whisper_engine.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <whisper.h>
// The device's table of operations: the one place a decoding state's CPU
// backend can be reached as the library makes it.
#include <ggml-backend-impl.h>

#include <mutex>
#include <string>

#include "core/log.h"
#include "core/processors.h"
#include "stt_local/whisper_model_file.h"

namespace quelby::stt_local {
namespace {

constexpr std::string_view kWhisperEngineLog = "whisper";

// The library writes a line in pieces (progress dots, continued lines); each
// thread collects its pieces until the line ends.
void log_from_library(ggml_log_level, const char* text, void*) {
  thread_local std::string pending;
  if (!text) return;
  pending += text;
  std::size_t end = 0;
  while ((end = pending.find('\n')) != std::string::npos) {
    if (end > 0) core::log::write(core::log::Level::Debug, kWhisperEngineLog, std::string_view(pending).substr(0, end));
    pending.erase(0, end + 1);
  }
}

thread_local WhisperStopScope* t_stop_scope = nullptr;

bool stop_from_scope(void*) { return WhisperStopScope::stop_requested(); }

// The CPU device's own backend maker, kept when ours takes its place.
ggml_backend_t (*g_make_cpu_backend)(ggml_backend_dev_t, const char*) = nullptr;

// Every CPU backend the library makes (one per decoding state) asks the
// thread's scope after each step of a graph. ggml asks on the thread that
// started the computation (its worker 0), so the scope of that thread counts.
ggml_backend_t make_cpu_backend_with_stop(ggml_backend_dev_t device, const char* params) {
  ggml_backend_t backend = g_make_cpu_backend(device, params);
  if (backend) ggml_backend_cpu_set_abort_callback(backend, &stop_from_scope, nullptr);
  return backend;
}

}  // namespace

void whisper_engine_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(log_from_library, nullptr);
    if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
      g_make_cpu_backend = cpu->iface.init_backend;
      cpu->iface.init_backend = &make_cpu_backend_with_stop;
    }
  });
}

void whisper_engine_init_before_threads() {
  if (whisper_cpu_supported()) whisper_engine_init();
}

WhisperStopScope::WhisperStopScope(Stop stop, void* data) : stop_(stop), data_(data), outer_(t_stop_scope) {
  t_stop_scope = this;
}

WhisperStopScope::~WhisperStopScope() { t_stop_scope = outer_; }

bool WhisperStopScope::stop_requested() {
  for (const WhisperStopScope* scope = t_stop_scope; scope; scope = scope->outer_) {
    if (scope->stop_ && scope->stop_(scope->data_)) return true;
  }
  return false;
}

core::Status whisper_cpu_supported() {
#if defined(__x86_64__) && defined(QUELBY_WHISPER_NEEDS_AVX2)
  __builtin_cpu_init();
  std::string missing;
  if (!__builtin_cpu_supports("avx2")) missing += " AVX2";
  if (!__builtin_cpu_supports("fma")) missing += " FMA";
  if (!__builtin_cpu_supports("f16c")) missing += " F16C";
  if (!__builtin_cpu_supports("bmi2")) missing += " BMI2";
  if (!missing.empty())
    return core::fail(core::ErrorKind::Unavailable, "this processor lacks" + missing + ", which the speech engine needs");
#endif
  return core::ok();
}

int whisper_thread_count_for(std::uint32_t logical_processors) {
  if (logical_processors == 0) return 2;
  return static_cast<int>(std::min<std::uint32_t>(logical_processors, 4));
}

int whisper_thread_count() { return whisper_thread_count_for(core::usable_processor_count()); }

struct WhisperStatePool {
  std::mutex mutex;
  whisper_state* idle = nullptr;
  bool closed = false;  // the context is gone: states are freed, not kept
};

namespace {

// Owns a loaded context and its idle state.
struct ContextFree {
  std::shared_ptr<WhisperStatePool> pool = std::make_shared<WhisperStatePool>();
  void operator()(whisper_context* context) const {
    whisper_state* idle = nullptr;
    {
      std::lock_guard lock(pool->mutex);
      pool->closed = true;
      idle = std::exchange(pool->idle, nullptr);
    }
    if (idle) whisper_free_state(idle);
    whisper_free(context);
  }
};

}  // namespace

void WhisperStateFree::operator()(whisper_state* state) const {
  if (!state) return;
  if (pool) {
    std::lock_guard lock(pool->mutex);
    if (!pool->closed && !pool->idle) {
      pool->idle = state;
      return;
    }
  }
  whisper_free_state(state);
}

WhisperStatePtr whisper_state_new(const WhisperContextRef& context) {
  whisper_engine_init();
  if (!context) return nullptr;
  std::shared_ptr<WhisperStatePool> pool;
  if (const auto* owner = std::get_deleter<ContextFree>(context)) {
    pool = owner->pool;
    std::lock_guard lock(pool->mutex);
    if (pool->idle) return WhisperStatePtr(std::exchange(pool->idle, nullptr), WhisperStateFree{pool});
  }
  whisper_state* state = whisper_init_state(context.get());
  if (!state) return nullptr;
  return WhisperStatePtr(state, WhisperStateFree{std::move(pool)});
}

core::Result<WhisperContextRef> whisper_context_from_file(const std::filesystem::path& path,
                                                          const HardwareProfile& profile) {
  whisper_engine_init();
  const auto failed = [&](std::string_view cause) {
    core::log::warn("quelby::stt", "[Quelby] Whisper model file {} not loaded: {}", path.string(), cause);
    return core::fail(core::ErrorKind::Io, "Failed to load Whisper model");
  };
  const std::string text = path.string();
  if (text.find('\0') != std::string::npos) return failed("the path contains a NUL character");
  if (auto cpu = whisper_cpu_supported(); !cpu) return failed(cpu.error().message);
  if (auto checked = whisper_model_file_check(path); !checked) return failed(checked.error().message);

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = profile.flash_attn;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = std::size_t{128} << 20;
  whisper_context* raw = whisper_init_from_file_with_params_no_state(text.c_str(), params);
  if (!raw) return failed("the library refused it");
  return WhisperContextRef(raw, ContextFree{});
}

}  // namespace quelby::stt_local
