// Signatures of a streamed body's chunks and trailer, each chained on the one before it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/nim4/settings.h"

namespace nimbra::nim4 {

// Interface for chunk signers. Each call on an implementation may depend on the calls made before
// it.
class ChunkSigner {
 public:
  using Trailer = std::vector<std::pair<std::string, std::string>>;
  virtual ~ChunkSigner() = default;
  virtual void fmt_debug(forgel::DebugFormatter& f) const = 0;
  virtual std::string sign_chunk(std::span<const std::uint8_t> chunk) = 0;
  virtual std::string sign_trailer(const Trailer& trailing_headers) = 0;
};

// Signs chunks with "NIMBRA4-HMAC-SHA256-PAYLOAD" and the trailer with
// "NIMBRA4-HMAC-SHA256-TRAILER", chaining on `running_signature`.
class Nim4MessageSigner final : public ChunkSigner {
 public:
  // seed_signature starts the chain, and the first chunk is signed against it.
  Nim4MessageSigner(std::string seed_signature, forgel::Identity identity, std::string region,
                    std::string name, forgel::SharedTimeSource time, SigningSettings settings)
      : running_signature_(std::move(seed_signature)),
        identity_(std::move(identity)),
        region_(std::move(region)),
        name_(std::move(name)),
        time_(std::move(time)),
        settings_(std::move(settings)) {}

  void fmt_debug(forgel::DebugFormatter& f) const override;
  std::string sign_chunk(std::span<const std::uint8_t> chunk) override;
  std::string sign_trailer(const Trailer& trailing_headers) override;

 private:
  SigningParams params() const;
  // Holds the most recent signature, which starts as the seed and is replaced by every sign call.
  std::string running_signature_;
  forgel::Identity identity_;
  std::string region_;
  std::string name_;
  // Read once for every signature, through params().
  forgel::SharedTimeSource time_;
  SigningSettings settings_;
};

// Stateless form: the caller passes the previous signature and must keep the chain itself.
std::string sign_chunk(std::span<const std::uint8_t> chunk, std::string_view previous_signature,
                       const SigningParams& params);
std::string sign_trailer(const ChunkSigner::Trailer& trailing_headers,
                         std::string_view previous_signature, const SigningParams& params);
// Shared by both sign functions; algorithm_line and hash_part tell a chunk from a trailer.
std::string chunk_signature(std::string_view algorithm_line, std::string_view previous_signature,
                            const SigningParams& params, std::string_view hash_part);

}  // namespace nimbra::nim4
