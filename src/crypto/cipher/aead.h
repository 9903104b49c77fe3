#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

struct AeadCtx;
struct CBB;
struct CBS;

enum AeadDirection : int { AEAD_DIRECTION_OPEN = 0, AEAD_DIRECTION_SEAL = 1 };

// Constant method record of one authenticated cipher.
struct AeadMethod {
  std::uint8_t key_len;
  std::uint8_t nonce_len;
  std::uint8_t overhead;
  std::uint8_t max_tag_len;
  std::uint16_t id;
  int extra_in_supported;

  int (*init)(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
              std::size_t requested_tag_len);
  int (*init_with_direction)(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
                             std::size_t requested_tag_len, AeadDirection direction);
  void (*cleanup)(AeadCtx* ctx);
  int (*open)(AeadCtx* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
              const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
              std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len);
  int (*seal_scatter)(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                      std::size_t* out_tag_len, std::size_t max_out_tag_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                      std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                      const std::uint8_t* ad, std::size_t ad_len);
  int (*open_gather)(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                     std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                     const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                     std::size_t ad_len);
  // Mutable-state save and restore as DER (only the TLS 1.3 AES-GCM methods have them). The
  // builder and reader are the byte-string types of the core library.
  int (*serialize_state)(const AeadCtx* ctx, CBB* cbb);
  int (*deserialize_state)(AeadCtx* ctx, CBS* cbs);
};

// Large enough for the largest method state (TLS 1.3 AES-GCM), 8-byte aligned.
inline constexpr std::size_t AEAD_CTX_STATE_SIZE = 616;

// Caller-owned context binding one method to one key.
struct AeadCtx {
  const AeadMethod* method;
  alignas(16) std::uint8_t state[AEAD_CTX_STATE_SIZE];
  std::uint8_t tag_len;
};

void aead_ctx_zero(AeadCtx* ctx);
int aead_ctx_init(AeadCtx* ctx, const AeadMethod* method, const std::uint8_t* key,
                  std::size_t key_len, std::size_t requested_tag_len);
int aead_ctx_init_with_direction(AeadCtx* ctx, const AeadMethod* method, const std::uint8_t* key,
                                 std::size_t key_len, std::size_t requested_tag_len,
                                 AeadDirection direction);
// Releases what the method holds; the context's memory (if heap-allocated by the caller) is the
// caller's. Use aead_ctx_free for contexts from aead_ctx_new.
void aead_ctx_cleanup(AeadCtx* ctx);
AeadCtx* aead_ctx_new();
void aead_ctx_free(AeadCtx* ctx);

int aead_seal(AeadCtx* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
              const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
              std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len);
int aead_open(const AeadCtx* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
              const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
              std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len);
int aead_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                      std::size_t* out_tag_len, std::size_t max_out_tag_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                      std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                      const std::uint8_t* ad, std::size_t ad_len);
int aead_open_gather(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                     std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                     const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                     std::size_t ad_len);

void noop_cleanup(AeadCtx* ctx);

// Saves / restores the mutable part of a method's state (TLS 1.3 AES-GCM nonce counters) as DER.
// Methods without the hooks fail with CTRL_NOT_IMPLEMENTED.
int aead_ctx_serialize_state(const AeadCtx* ctx, CBB* cbb);
int aead_ctx_deserialize_state(AeadCtx* ctx, CBS* cbs);

// Method records. The getters return the same address for the life of the process.
const AeadMethod* aead_aes_128_gcm();
const AeadMethod* aead_aes_256_gcm();
const AeadMethod* aead_aes_128_gcm_tls12();
const AeadMethod* aead_aes_256_gcm_tls12();
const AeadMethod* aead_aes_128_gcm_tls13();
const AeadMethod* aead_aes_256_gcm_tls13();
const AeadMethod* aead_chacha20_poly1305();

// Constant records that nothing in the system selects.
extern const AeadMethod xchacha20_poly1305_method;
extern const AeadMethod aes_128_gcm_siv_method;
extern const AeadMethod aes_256_gcm_siv_method;

}  // namespace crypto
