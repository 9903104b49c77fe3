#pragma once

// The head of an agent's answer, written by hand for the usual answers so that sending one
// builds no header table: the same bytes the HTTP library writes for a text body of known size.

#include <cstddef>
#include <string>

namespace keystead::vaultra_agent {

// True for a status whose answer carries its body with a length: every status from 200 up but
// 204 and 304 (those, and 1xx, are written by the HTTP library itself).
bool has_sized_body(unsigned status) noexcept;

// Replaces `out` with the head: the status line of HTTP/1.0 or 1.1 (`version` 10 or 11) with the
// status's reason phrase, "Connection: close" or "Connection: keep-alive" where the version's
// default does not match `keep_alive`, "Content-Length", and the empty line.
void write_answer_head(std::string& out, unsigned status, unsigned version, bool keep_alive,
                       std::size_t length);

}  // namespace keystead::vaultra_agent
