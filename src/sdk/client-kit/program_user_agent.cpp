/*
 * Builds the marked user-agent text and puts it on each request before signing: the hook reads the
 * current header, passes it to marked, and writes the result back as the header's only value.
 */
#include "sdk/client-kit/program_user_agent.h"

#include <algorithm>

namespace nimbra::kit {

namespace {

// Accepts tab and the bytes 0x20 to 0x7E only; any other byte, such as each byte of a multi-byte
// UTF-8 character, rejects the whole value.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7F);
  });
}

}  // namespace

std::string ProgramUserAgentInterceptor::marked(std::optional<std::string_view> current) const {
  std::string out;
  // E.g. current "sdk/1.0", program "tool", version "2" gives "sdk/1.0 tool/2"; no header gives "
  // tool/2".
  if (current && visible_ascii(*current)) out = *current;
  out += ' ';
  out += program_;
  out += '/';
  out += version_;
  return out;
}

forgel::HookResult ProgramUserAgentInterceptor::modify_before_signing(
    forgel::InterceptorContext& ctx, const forgel::RuntimeComponents&, forgel::ConfigBag&) {
  forgel::Request* request = ctx.request_mut();
  if (request == nullptr) return {};
  std::string value = marked(request->headers.get("user-agent"));
  request->headers.remove("user-agent");
  // The value is built from visible ASCII and the fixed program texts.
  request->headers.insert("user-agent", value);
  return {};
}

}  // namespace nimbra::kit
