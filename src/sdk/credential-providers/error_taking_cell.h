#pragma once

// The debug form of a provider's build cell, which holds, once built, the provider or the
// error of building it (handed out once, then replaced by an "already taken" error):
// `ErrorTakingOnceCell { cell: OnceCell { value: None } }` before the first call, then
// `… value: Some(Ok(provider)) …` or `… value: Some(Err(error)) …`. The error sits behind its
// lock, which is only tried (a print never waits): a lock held elsewhere prints "<locked>".
#include <mutex>
#include <optional>

#include "sdk/forgel-types/debug.h"

namespace nimbra::config {

// `built` says whether the cell is filled; `write_ok`, when the build succeeded, writes the
// provider's form (null when it failed).
template <class WriteOk, class Mutex, class E>
void debug_error_taking_cell(forgel::DebugFormatter& f, bool built, const WriteOk* write_ok,
                             Mutex& mutex, const std::optional<E>& error) {
  auto value = forgel::DebugWith{[&](forgel::DebugFormatter& g) {
    if (!built) {
      g.write("None");
      return;
    }
    forgel::DebugTuple some(g, "Some");
    some.field(forgel::DebugWith{[&](forgel::DebugFormatter& h) {
      if (write_ok != nullptr) {
        forgel::DebugTuple(h, "Ok").field(forgel::DebugWith{*write_ok}).finish();
        return;
      }
      std::unique_lock lock(mutex, std::try_to_lock);
      forgel::DebugTuple err(h, "Err");
      if (lock.owns_lock() && error) {
        err.field(*error);
      } else {
        err.field(forgel::DebugQuoted{"<locked>"});
      }
      err.finish();
    }});
    some.finish();
  }};
  auto cell = forgel::DebugWith{[&](forgel::DebugFormatter& g) {
    forgel::DebugStruct(g, "OnceCell").field("value", value).finish();
  }};
  forgel::DebugStruct(f, "ErrorTakingOnceCell").field("cell", cell).finish();
}

}  // namespace nimbra::config
