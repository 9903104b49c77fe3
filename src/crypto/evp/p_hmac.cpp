// The HMAC key type (855): a raw secret held for HMAC, with no DER forms. It stores a raw key
// given by the caller, hands it back, reports a fixed size and releases it.

#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/evp/evp.h"

namespace crypto {
namespace {

struct HmacRawKey {
  uint8_t* key;
  size_t key_len;
};

int hmac_set_priv_raw(EVP_PKEY* pkey, const uint8_t* bytes, size_t len) {
  if (pkey->key != nullptr) return 0;  // nothing replaced
  auto* k = static_cast<HmacRawKey*>(mem_zalloc(sizeof(HmacRawKey)));
  if (k == nullptr) return 0;
  if (len != 0) {
    k->key = static_cast<uint8_t*>(mem_dup(bytes, len));
    if (k->key == nullptr) {
      mem_free(k);
      return 0;
    }
  }
  k->key_len = len;
  pkey->key = k;
  return 1;
}

int hmac_get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, size_t* out_len) {
  const auto* k = static_cast<const HmacRawKey*>(pkey->key);
  if (k == nullptr || out_len == nullptr) return 0;
  if (out == nullptr) {
    *out_len = k->key_len;
    return 1;
  }
  if (*out_len < k->key_len) return 0;
  *out_len = k->key_len;
  if (k->key_len != 0) std::memcpy(out, k->key, k->key_len);
  return 1;
}

size_t hmac_size(const EVP_PKEY*) { return 64; }

void hmac_free(EVP_PKEY* pkey) {
  auto* k = static_cast<HmacRawKey*>(pkey->key);
  if (k == nullptr) return;
  mem_free(k->key);  // the library allocator wipes
  mem_free(k);
}

KeyMethod make_method() {
  KeyMethod m{};
  m.type_id = EVP_PKEY_HMAC;
  m.short_name = "HMAC";
  m.description = "Karvel HMAC method";
  m.output_size = hmac_size;
  m.free_key = hmac_free;
  m.set_priv_raw = hmac_set_priv_raw;
  m.get_priv_raw = hmac_get_priv_raw;
  return m;
}

}  // namespace

const KeyMethod* hmac_key_method() {
  static const KeyMethod kMethod = make_method();
  return &kMethod;
}

EVP_PKEY* pkey_new_raw_private_key(int type_id, const uint8_t* bytes, size_t len) {
  const KeyMethod* m = key_method_find(type_id);
  if (m == nullptr || m->set_priv_raw == nullptr) return nullptr;
  EVP_PKEY* key = pkey_new();
  if (key == nullptr) return nullptr;
  if (!evp_pkey_set_type(key, type_id) || !m->set_priv_raw(key, bytes, len)) {
    pkey_free(key);
    return nullptr;
  }
  return key;
}

int pkey_get_raw_private_key(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  if (key == nullptr || key->key_method == nullptr || key->key_method->get_priv_raw == nullptr) {
    return 0;
  }
  return key->key_method->get_priv_raw(key, out, out_len);
}

}  // namespace crypto
