/*
 * Implements the untyped storage of layers, their debug output, the copy of a cloneable layer, and
 * the bag's two merged lookups. A layer is a vector of (type id, box) pairs searched in order. The
 * merged loads visit every entry of a type, from the head down to the oldest frozen layer, and
 * fold them together newest first.
 */
#include "sdk/forgel-types/config_bag.h"

#include "sdk/forgel-types/retry_config.h"

namespace forgel {

// A linear scan keeps at most one entry per key. Replacing an entry keeps its place in table
// order, and the old box is returned, e.g. putting the same key twice returns the first box.
std::optional<TypeErasedBox> Layer::put_box(TypeId key, TypeErasedBox box) {
  for (auto& [k, b] : items_) {
    if (k == key) {
      std::optional<TypeErasedBox> previous(std::move(b));
      b = std::move(box);
      return previous;
    }
  }
  items_.emplace_back(key, std::move(box));
  return std::nullopt;
}

const TypeErasedBox* Layer::find_box(TypeId key) const {
  for (const auto& [k, b] : items_)
    if (k == key) return &b;
  return nullptr;
}

TypeErasedBox* Layer::find_box(TypeId key) {
  for (auto& [k, b] : items_)
    if (k == key) return &b;
  return nullptr;
}

namespace {
struct LayerItems {
  const Layer& l;
};
void debug_fmt(DebugFormatter& f, const LayerItems& items) {
  DebugList list(f);
  for (const auto& [k, b] : items.l.items()) list.entry(b);
  list.finish();
}
}  // namespace

void debug_fmt(DebugFormatter& f, const Layer& l) {
  DebugStruct(f, "Layer").field("name", l.name()).field("items", LayerItems{l}).finish();
}

void debug_fmt(DebugFormatter& f, const FrozenLayer& l) {
  DebugTuple(f, "FrozenLayer").field(l.layer()).finish();
}

void debug_fmt(DebugFormatter& f, const CloneableLayer& l) {
  DebugTuple(f, "CloneableLayer").field(l.layer()).finish();
}

// The name stays static or owned, as in the source. A box without a clone function yields nothing
// from try_clone and is left out of the copy, and the count check then reports the invariant
// failure.
CloneableLayer::CloneableLayer(const CloneableLayer& o)
    : layer_(o.layer_.has_owned_name() ? Layer(std::string(o.layer_.name()))
                                       : Layer::with_static_name(o.layer_.name())) {
  std::size_t copies = 0;
  layer_.items_.reserve(o.layer_.items_.size());
  for (const auto& [k, b] : o.layer_.items_) {
    if (auto c = b.try_clone()) {
      layer_.items_.emplace_back(k, std::move(*c));
      ++copies;
    }
  }
  if (copies != o.layer_.items_.size()) invariant_failed("only cloneable types can be inserted");
}

void debug_fmt(DebugFormatter& f, const ConfigBag& b) {
  DebugStruct(f, "ConfigBag").field("head", b.interceptor_state()).field("tail", b.tail()).finish();
}

// Entries arrive newest first. The first set entry becomes the base, and older set entries fill
// only its unset values, and only while has_timeouts() is true. An unset entry replaces whatever
// has been merged so far with the disabled config. Example: head {connect 1s} over an older {read
// 5s} gives {connect 1s, read 5s}.
TimeoutConfig ConfigBag::load_merged_timeout_config() const {
  std::optional<TimeoutConfig> merged;
  for_each_value<TimeoutConfig>([&](const Value<TimeoutConfig>& v) {
    const TimeoutConfig* t = v.get();
    if (t == nullptr) {
      merged = TimeoutConfig::disabled();
    } else if (!merged) {
      merged = *t;
    } else if (merged->has_timeouts()) {
      merged->take_unset_values(*t);
    }
  });
  // With no entries at all, the result is the disabled config.
  return merged ? *merged : TimeoutConfig::disabled();
}

// The newest set entry is the base. While the base has no retry_spec, it takes the next older
// entry's retry_spec. Once it has one without long_polling, an older spec supplies its
// long_polling. An unset entry resets the result to disabled. Example: head {no spec} over {spec
// without long_polling} over {spec with long_polling X} gives the middle spec with long_polling X.
RetryConfig ConfigBag::load_merged_retry_config() const {
  std::optional<RetryConfig> merged;
  for_each_value<RetryConfig>([&](const Value<RetryConfig>& v) {
    const RetryConfig* r = v.get();
    if (r == nullptr) {
      merged = RetryConfig::disabled();
    } else if (!merged) {
      merged = *r;
    } else if (!merged->retry_spec) {
      merged->retry_spec = r->retry_spec;
    } else if (!merged->retry_spec->long_polling && r->retry_spec) {
      merged->retry_spec->long_polling = r->retry_spec->long_polling;
    }
  });
  return merged ? *merged : RetryConfig::disabled();
}

}  // namespace forgel
