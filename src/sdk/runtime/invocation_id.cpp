/*
 * Makes a random version-4 UUID string per operation and sends it in the "qel-sdk-invocation-id"
 * request header. modify_before_retry_loop makes the id with a SharedInvocationIdMaker from the
 * config bag when one holds an inner maker, or else with the built-in default, and stores the
 * result in the interceptor state. modify_before_transmit reads the id back from the bag. If it
 * finds none, no header is added.
 */
#include "sdk/runtime/invocation_id.h"

#include <random>

#include "sdk/forgel-types/debug_lock.h"
#include "sdk/forgel-types/type_erased.h"

namespace nimbra::runtime {

void debug_fmt(forgel::DebugFormatter& f, const InvocationId& id) {
  forgel::DebugTuple(f, "InvocationId").field(id.value).finish();
}

void debug_fmt(forgel::DebugFormatter& f, const SharedInvocationIdMaker& m) {
  f.write("SharedInvocationIdGenerator(");
  if (m.inner) {
    m.inner->fmt_debug(f);
  } else {
    f.write("None");
  }
  f.write(")");
}

namespace {

// Each thread seeds its own generator once from std::random_device, then draws successive values
// from it.
std::uint64_t thread_seed() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// Advances the caller's state in place, so repeated calls on the same state yield a fresh value
// each time.
std::uint64_t wyrand(std::uint64_t& state) {
  state += 0x2d358dccaa6c78a5ULL;
  const unsigned __int128 t =
      static_cast<unsigned __int128>(state) * (state ^ 0x8bb84b93962eacc9ULL);
  return static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64);
}

}  // namespace

std::uint64_t random_id_seed() { return thread_seed(); }

// Bytes 0–7 come from the first draw and bytes 8–15 from the second, lowest byte first. Byte 6's
// high nibble is forced to 4 and byte 8's top two bits to binary 10. Hyphens after bytes 3, 5, 7
// and 9 give the 8-4-4-4-12 form of 36 characters.
std::string next_uuid_v4(std::uint64_t& state) {
  std::uint8_t b[16];
  const std::uint64_t lo = wyrand(state);
  const std::uint64_t hi = wyrand(state);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(lo >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 15];
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

DefaultInvocationIdGenerator::DefaultInvocationIdGenerator() : rng_(thread_seed()) {}

namespace {
// The generator's state, as the random generator's tuple form.
struct RngState {
  const std::uint64_t& state;
};
void debug_fmt(forgel::DebugFormatter& f, const RngState& r) {
  forgel::DebugTuple(f, "Rng").field(r.state).finish();
}
}  // namespace

void DefaultInvocationIdGenerator::fmt_debug(forgel::DebugFormatter& f) const {
  const RngState state{rng_};
  forgel::DebugStruct(f, "DefaultInvocationIdGenerator")
      .field("rng", forgel::DebugLocked{mutex_, state})
      .finish();
}

std::expected<std::optional<InvocationId>, forgel::BoxError> DefaultInvocationIdGenerator::make()
    const {
  std::string text;
  {
    // The const method still advances rng_, so the lock keeps concurrent calls from sharing or
    // corrupting the state.
    std::lock_guard lock(mutex_);
    text = next_uuid_v4(rng_);
  }
  // Always returns an id and never an error or an empty result.
  return std::optional<InvocationId>(InvocationId{std::move(text)});
}

void InvocationIdInterceptor::fmt_debug(forgel::DebugFormatter& f) const {
  f.write("InvocationIdInterceptor { default: ");
  default_.fmt_debug(f);
  f.write(" }");
}

forgel::HookResult InvocationIdInterceptor::modify_before_retry_loop(
    forgel::InterceptorContext&, const forgel::RuntimeComponents&, forgel::ConfigBag& config) {
  const InvocationIdMaker* maker = &default_;
  if (const auto* shared = config.load<SharedInvocationIdMaker>(); shared && shared->inner) {
    maker = shared->inner.get();
  }
  // Any other maker may fail, which aborts the hook with its error, or may return no id, in which
  // case nothing is stored.
  auto id = maker->make();
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id) config.interceptor_state().store_put(std::move(**id));
  return {};
}

forgel::HookResult InvocationIdInterceptor::modify_before_transmit(forgel::InterceptorContext& ctx,
                                                                   const forgel::RuntimeComponents&,
                                                                   forgel::ConfigBag& config) {
  const auto* id = config.load<InvocationId>();
  if (id == nullptr) return {};
  forgel::Request* request = ctx.request_mut();
  if (request == nullptr) {
    forgel::invariant_failed(
        "`request_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }
  // The default maker's output is only hex digits and hyphens. A value from a shared maker is not
  // checked before reaching this point.
  if (!request->headers.try_append("qel-sdk-invocation-id", id->value)) {
    forgel::invariant_failed("invocation ID must be a valid HTTP header value");
  }
  return {};
}

}  // namespace nimbra::runtime
