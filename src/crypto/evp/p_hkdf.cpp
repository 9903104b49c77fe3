// HKDF as a derive-only key type (969): contexts are made from the type id, configured with
// numbered controls or name/value texts, and asked for output with the ordinary derive call.

#include <cstring>
#include <new>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/evp/evp.h"
#include "crypto/hkdf/hkdf.h"

// Offers HKDF through the key-context interface without a key table: hkdf_init gives each context
// an HkdfData that the controls fill and pkey_hkdf_derive reads. Key and salt are owned copies
// replaced whole on each set, while info is appended to a growing buffer, so repeated info
// settings concatenate. The three public setters wrap caller bytes in a view and send it as a
// control. The text controls reach the same setters and decode hex first when the name asks for
// it. Derive needs a digest and a non-empty key first.
#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))

namespace crypto {
namespace {

struct HkdfData {
  // 0 extract-and-expand, 1 extract only, 2 expand only, matching the mode texts in hkdf_ctrl_str.
  int mode;
  // Fixed-size digest; hkdf_ctrl refuses extendable-output and zero-size ones.
  const DigestMethod* md;
  uint8_t* key;
  // Zero means no key; derive refuses to run in that state.
  size_t key_len;
  uint8_t* salt;
  size_t salt_len;
  // Accumulated info, set up in new_data so appends work before anything else runs.
  CBB info;
};

HkdfData* data_of(PKeyCtx* ctx) { return static_cast<HkdfData*>(ctx->data); }

// Zeroed memory starts mode at 0 (extract-and-expand) with no digest, key or salt; only the info
// buffer needs setup, and the block is freed if that fails.
HkdfData* new_data() {
  auto* d = static_cast<HkdfData*>(mem_zalloc(sizeof(HkdfData)));
  if (d == nullptr) return nullptr;
  if (!cbb_init(&d->info, 0)) {
    mem_free(d);
    return nullptr;
  }
  return d;
}

int hkdf_init(PKeyCtx* ctx) {
  HkdfData* d = new_data();
  if (d == nullptr) return 0;
  ctx->data = d;
  return 1;
}

// Clearing ctx->data at the end makes a repeated cleanup return early.
void hkdf_cleanup(PKeyCtx* ctx) {
  HkdfData* d = data_of(ctx);
  if (d == nullptr) return;
  mem_free(d->key);  // the library allocator wipes
  mem_free(d->salt);
  cbb_cleanup(&d->info);
  mem_free(d);
  ctx->data = nullptr;
}

// Replaces an owned copy (key or salt) by the view's bytes; an empty view leaves none.
int replace(uint8_t** field, size_t* len, const CBS* view) {
  // The old copy goes first, so a failed duplicate leaves the field empty with length 0 rather
  // than holding the old value.
  mem_free(*field);
  *field = nullptr;
  *len = 0;
  if (view->len == 0) return 1;
  *field = static_cast<uint8_t*>(mem_dup(view->data, view->len));
  if (*field == nullptr) return 0;
  *len = view->len;
  return 1;
}

// Empty key and salt are skipped because the fresh block already holds none; info is copied byte
// for byte.
int hkdf_copy(PKeyCtx* dst, PKeyCtx* src) {
  HkdfData* d = new_data();
  if (d == nullptr) return 0;
  dst->data = d;
  const HkdfData* s = data_of(src);
  d->mode = s->mode;
  d->md = s->md;
  CBS view;
  if (s->key_len != 0) {
    cbs_init(&view, s->key, s->key_len);
    if (!replace(&d->key, &d->key_len, &view)) return 0;
  }
  if (s->salt_len != 0) {
    cbs_init(&view, s->salt, s->salt_len);
    if (!replace(&d->salt, &d->salt_len, &view)) return 0;
  }
  return cbb_add_bytes(&d->info, cbb_data(&s->info), cbb_len(&s->info));
}

int hkdf_ctrl(PKeyCtx* ctx, int command, int p1, void* p2) {
  HkdfData* d = data_of(ctx);
  switch (command) {
    case EVP_PKEY_CTRL_HKDF_MODE:
      // The unsigned cast makes a negative mode fail the same test as one above 2, since -1
      // becomes a huge unsigned value.
      if (static_cast<unsigned>(p1) > 2) {
        EVP_PUSH(EVP_R_INVALID_OPERATION);
        return 0;
      }
      d->mode = p1;
      return 1;
    case EVP_PKEY_CTRL_HKDF_MD: {
      const auto* md = static_cast<const DigestMethod*>(p2);
      // Extendable-output digests first: this library gives them no fixed output size, and
      // they are refused as unsupported rather than as an invalid digest.
      if (md != nullptr && (md->flags & EVP_MD_FLAG_XOF)) {
        EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
        return 0;
      }
      if (md == nullptr || md->md_size == 0) {
        EVP_PUSH(EVP_R_INVALID_OPERATION);
        return 0;
      }
      d->md = md;
      return 1;
    }
    case EVP_PKEY_CTRL_HKDF_KEY:
      // Key and salt expect p2 to point at a CBS; each call replaces the previous value, and an
      // empty view clears it.
      return replace(&d->key, &d->key_len, static_cast<const CBS*>(p2));
    case EVP_PKEY_CTRL_HKDF_SALT:
      return replace(&d->salt, &d->salt_len, static_cast<const CBS*>(p2));
    case EVP_PKEY_CTRL_HKDF_INFO: {
      const auto* view = static_cast<const CBS*>(p2);
      // Appended, not replaced: sending "ab" and then "cd" leaves info as "abcd".
      return cbb_add_bytes(&d->info, view->data, view->len);
    }
    default:
      EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Sends bytes to one of the setters; `hex` decodes them first.
int send_bytes(PKeyCtx* ctx, int (*setter)(PKeyCtx*, const uint8_t*, size_t), const char* value,
               bool hex) {
  // Raw text goes through with its length capped at 0x7fff by string_length_bounded, and a null
  // raw value sends an empty input that clears key or salt. A null or undecodable hex value fails
  // instead. The decoded buffer can be freed afterwards because the handlers copy or append what
  // they get.
  if (!hex) {
    if (value == nullptr) return setter(ctx, nullptr, 0);
    return setter(ctx, reinterpret_cast<const uint8_t*>(value),
                  string_length_bounded(value, 0x7fff));
  }
  if (value == nullptr) return 0;
  size_t len = 0;
  uint8_t* bytes = hex_to_bytes(value, &len);
  if (bytes == nullptr) return 0;
  const int ok = setter(ctx, bytes, len);
  mem_free(bytes);
  return ok;
}

// Mode texts map to 0, 1 or 2; an unknown mode text returns 0, while an unknown setting name
// returns -2.
int hkdf_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  if (std::strcmp(name, "mode") == 0) {
    int mode;
    if (value == nullptr) return 0;
    if (std::strcmp(value, "EXTRACT_AND_EXPAND") == 0) {
      mode = 0;
    } else if (std::strcmp(value, "EXTRACT_ONLY") == 0) {
      mode = 1;
    } else if (std::strcmp(value, "EXPAND_ONLY") == 0) {
      mode = 2;
    } else {
      return 0;
    }
    return pkey_ctx_ctrl(ctx, EVP_PKEY_HKDF, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_HKDF_MODE, mode,
                         nullptr);
  }
  if (std::strcmp(name, "md") == 0) {
    return pkey_ctx_md(ctx, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_HKDF_MD, value);
  }
  struct Setter {
    const char* name;
    int (*fn)(PKeyCtx*, const uint8_t*, size_t);
    bool hex;
  };
  static const Setter kSetters[] = {
      {"salt", hkdf_ctx_set_salt, false}, {"hexsalt", hkdf_ctx_set_salt, true},
      {"key", hkdf_ctx_set_key, false},   {"hexkey", hkdf_ctx_set_key, true},
      {"info", hkdf_ctx_add_info, false}, {"hexinfo", hkdf_ctx_add_info, true},
  };
  for (const Setter& s : kSetters) {
    if (std::strcmp(name, s.name) == 0) return send_bytes(ctx, s.fn, value, s.hex);
  }
  return -2;
}

// Checks run in this order: digest, digest size, key; salt and info may be empty. With a null out,
// only extract-only reports a length (one digest). The other modes leave *out_len as set, since
// they produce exactly the length the caller asks for.
int pkey_hkdf_derive(PKeyCtx* ctx, uint8_t* out, size_t* out_len) {
  HkdfData* d = data_of(ctx);
  if (d->md == nullptr) {
    EVP_PUSH(EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  if (d->md->md_size == 0) {
    EVP_PUSH(EVP_R_INVALID_OPERATION);
    return 0;
  }
  if (d->key_len == 0) {
    EVP_PUSH(EVP_R_NO_KEY_SET);
    return 0;
  }
  if (out == nullptr) {
    if (d->mode == 1) *out_len = d->md->md_size;
    return 1;
  }
  switch (d->mode) {
    case 0:
      return hkdf_derive(out, *out_len, d->md, d->key, d->key_len, d->salt, d->salt_len,
                         cbb_data(&d->info), cbb_len(&d->info));
    case 1:
      // Extract yields one digest of output, so the buffer must hold md_size bytes; hkdf_extract
      // receives out_len by pointer.
      if (*out_len < d->md->md_size) {
        EVP_PUSH(EVP_R_BUFFER_TOO_SMALL);
        return 0;
      }
      return hkdf_extract(out, out_len, d->md, d->key, d->key_len, d->salt, d->salt_len);
    case 2:
      // Expand uses the stored key as the pseudorandom key and ignores any salt.
      return hkdf_expand(out, *out_len, d->md, d->key, d->key_len, cbb_data(&d->info),
                         cbb_len(&d->info));
    default:
      EVP_PUSH(ERR_INTERNAL);
      return 0;
  }
}

PKeyCtxMethod make_method() {
  PKeyCtxMethod m{};
  m.type_id = EVP_PKEY_HKDF;
  m.init = hkdf_init;
  m.copy = hkdf_copy;
  m.cleanup = hkdf_cleanup;
  m.derive = pkey_hkdf_derive;
  m.ctrl = hkdf_ctrl;
  m.ctrl_str = hkdf_ctrl_str;
  return m;
}

// Sends a view over the caller's bytes as `command`, to HKDF derive contexts only.
int send_view(PKeyCtx* ctx, int command, const uint8_t* bytes, size_t len) {
  // The view only borrows the caller's bytes; the control handlers copy or append them before
  // returning.
  CBS view;
  cbs_init(&view, bytes, len);
  return pkey_ctx_ctrl(ctx, EVP_PKEY_HKDF, EVP_PKEY_OP_DERIVE, command, 0, &view);
}

}  // namespace

const PKeyCtxMethod* hkdf_pkey_ctx_method() {
  static const PKeyCtxMethod kMethod = make_method();
  return &kMethod;
}

int hkdf_ctx_set_key(PKeyCtx* ctx, const uint8_t* key, size_t len) {
  return send_view(ctx, EVP_PKEY_CTRL_HKDF_KEY, key, len);
}
int hkdf_ctx_set_salt(PKeyCtx* ctx, const uint8_t* salt, size_t len) {
  return send_view(ctx, EVP_PKEY_CTRL_HKDF_SALT, salt, len);
}
// Unlike the key and salt setters, this adds to earlier info instead of replacing it.
int hkdf_ctx_add_info(PKeyCtx* ctx, const uint8_t* info, size_t len) {
  return send_view(ctx, EVP_PKEY_CTRL_HKDF_INFO, info, len);
}

}  // namespace crypto
