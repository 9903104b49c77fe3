/*
 * Renders errors: error_chain_text joins an error's display text with that of each source in turn,
 * and MessageError::debug nests its source's debug text inside its own.
 */
#include "common/base/error.h"

#include "common/base/text.h"

namespace keystead {

std::string error_chain_text(const Error& e, std::string_view separator) {
  std::string out = e.display();
  for (const Error* cur = e.source(); cur != nullptr; cur = cur->source()) {
    out += separator;
    out += cur->display();
  }
  return out;
}

std::string MessageError::debug() const {
  std::string out = "MessageError(" + debug_quoted(text_);
  if (source_) out += ", source: " + source_->debug();
  out += ')';
  return out;
}

}  // namespace keystead
