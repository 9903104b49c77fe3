/*
 * Tests ConfigBag lookups over frozen layers and the mutable interceptor state, for replace-kind
 * values (Region) and append-kind values (Feature), including unset and clear markers. It also
 * covers how TimeoutConfig and RetryConfig merge across layers, the clone, downcast and debug
 * behaviour of TypeErasedBox, TypeErasedError, CloneableLayer and FrozenLayer, and RetryMode
 * parsing. The small local types give each store kind a debug form, and TestError carries an
 * optional source so that error chains can be checked.
 */
#include "sdk/forgel-types/config_bag.h"

#include <gtest/gtest.h>

#include "sdk/forgel-types/retry_config.h"

namespace forgel {
namespace {

using namespace std::chrono_literals;

struct Region {
  std::string name;
  // This is the name that an ExplicitlyUnset marker for Region carries and prints.
  static constexpr std::string_view kTypeName = "nimbra_types::region::Region";
  friend bool operator==(const Region&, const Region&) = default;
};
// Uses the tuple form, so a Region prints as Region("r").
void debug_fmt(DebugFormatter& f, const Region& r) {
  DebugTuple(f, "Region").field(r.name).finish();
}

struct Feature {
  int code;
  // With the append kind, store_append adds to a list that load walks, instead of replacing a
  // single value.
  static constexpr StoreKind kStoreKind = StoreKind::Append;
  static constexpr std::string_view kTypeName = "Feature";
};
// Prints only the code, so an appended list shows as [4].
void debug_fmt(DebugFormatter& f, const Feature& x) { f.value(x.code); }

// Move-only value with a debug form.
struct MoveOnly {
  // Owns its int, so a box holding it cannot be cloned. The debug form dereferences it, so it must
  // not be null when printed.
  std::unique_ptr<int> p;
};
void debug_fmt(DebugFormatter& f, const MoveOnly& m) {
  DebugTuple(f, "MoveOnly").field(*m.p).finish();
}

class TestError final : public Error {
 public:
  // The source is shared, so the same inner error can be checked by address after wrapping.
  TestError(std::string msg, std::shared_ptr<Error> src = nullptr)
      : msg_(std::move(msg)), src_(std::move(src)) {}
  void fmt_display(std::string& out) const override { out += msg_; }
  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct(f, "TestError").field("msg", msg_).finish();
  }
  // Hands back a raw pointer; the error stays owned by src_.
  const Error* source() const override { return src_.get(); }

 private:
  std::string msg_;
  std::shared_ptr<Error> src_;
};

TEST(TypeErasedBox, CloneMarkerAndDowncast) {
  // make gives a box that is not cloneable, printed as !Clone, and try_clone returns nothing.
  auto plain = TypeErasedBox::make(std::string("v"));
  EXPECT_EQ(debug_string(plain), R"(TypeErasedBox[!Clone]:"v")");
  EXPECT_FALSE(plain.try_clone().has_value());

  // new_with_clone keeps the ability to clone through every copy.
  auto c = TypeErasedBox::new_with_clone(true);
  EXPECT_EQ(debug_string(c), "TypeErasedBox[Clone]:true");
  auto copy = c.try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(debug_string(*copy), "TypeErasedBox[Clone]:true");
  EXPECT_TRUE(copy->try_clone().has_value());

  EXPECT_EQ(plain.downcast_ref<int>(), nullptr);
  // A failed downcast returns the box in the error, so the value is not lost and can be downcast
  // again to the right type.
  auto back = std::move(plain).downcast<int>();
  ASSERT_FALSE(back);
  EXPECT_EQ(*back.error().downcast_ref<std::string>(), "v");
  auto s = std::move(back.error()).downcast<std::string>();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "v");

  auto m = TypeErasedBox::make(MoveOnly{std::make_unique<int>(4)});
  EXPECT_EQ(debug_string(m), "TypeErasedBox[!Clone]:MoveOnly(4)");
  // downcast_mut changes the value in place, so the later move-out sees 5.
  m.downcast_mut<MoveOnly>()->p = std::make_unique<int>(5);
  auto mo = std::move(m).downcast<MoveOnly>();
  ASSERT_TRUE(mo);
  EXPECT_EQ(*mo->p, 5);
}

TEST(TypeErasedError, DisplayDebugAndSource) {
  auto inner = std::make_shared<TestError>("inner");
  // The source is kept by pointer, so e.source() is the very object inner holds.
  auto e = TypeErasedError::make(TestError("outer", inner));
  EXPECT_EQ(e.to_string(), "outer");
  EXPECT_EQ(debug_string(e), R"(TypeErasedError:TestError { msg: "outer" })");
  EXPECT_EQ(e.source(), inner.get());
  // The chain joins display texts with ": ", and the context form adds the debug form of the
  // outermost error.
  EXPECT_EQ(error_chain_text(e.as_error()), "outer: inner");
  EXPECT_EQ(error_context_display(e.as_error()), R"(outer: inner (TestError { msg: "outer" }))");
  EXPECT_EQ(e.downcast_ref<MessageError>(), nullptr);
  ASSERT_NE(e.downcast_ref<TestError>(), nullptr);
}

TEST(Value, DebugForms) {
  EXPECT_EQ(debug_string(Value<Region>(Region{"r"})), R"(Set(Region("r")))");
  EXPECT_EQ(debug_string(Value<Region>(ExplicitlyUnset{"nimbra_types::region::Region"})),
            R"(ExplicitlyUnset("nimbra_types::region::Region"))");
}

TEST(ConfigBag, ReplaceLookupOrder) {
  Layer a("a");
  a.store_put(Region{"old"});
  Layer b("b");
  b.store_put(Region{"newer"});
  ConfigBag bag;
  bag.push_layer(std::move(a)).push_layer(std::move(b));
  // The later pushed layer wins, and the interceptor state wins over all frozen layers.
  EXPECT_EQ(bag.load<Region>()->name, "newer");
  bag.interceptor_state().store_put(Region{"head"});
  EXPECT_EQ(bag.load<Region>()->name, "head");

  // Unset in the newest frozen layer hides older values.
  ConfigBag bag2;
  Layer c("c");
  c.store_put(Region{"x"});
  Layer d(std::string("d"));
  // An unset marker in the newest layer hides the older value from load, while find_value still
  // returns the marker.
  d.unset<Region>();
  bag2.push_layer(std::move(c)).push_layer(std::move(d));
  EXPECT_EQ(bag2.load<Region>(), nullptr);
  ASSERT_NE(bag2.find_value<Region>(), nullptr);
  EXPECT_TRUE(bag2.find_value<Region>()->is_unset());

  // With no value in the interceptor state this gives null, even though a frozen layer holds one.
  EXPECT_EQ(bag2.get_mut_from_interceptor_state<Region>(), nullptr);
  bag2.interceptor_state().store_put(Region{"h"});
  bag2.get_mut_from_interceptor_state<Region>()->name = "h2";
  EXPECT_EQ(bag2.load<Region>()->name, "h2");
}

TEST(ConfigBag, GetMutCopiesFromFrozenLayer) {
  Layer l("l");
  l.store_put(Region{"frozen"});
  ConfigBag bag;
  bag.push_layer(std::move(l));
  // get_mut copies the frozen value into the interceptor state. The change shows in load, while
  // the frozen layer, seen through tail, keeps its own value.
  Region* r = bag.get_mut<Region>();
  ASSERT_NE(r, nullptr);
  r->name = "changed";
  EXPECT_EQ(bag.load<Region>()->name, "changed");
  EXPECT_EQ(bag.tail()[0].load<Region>()->name, "frozen");
  ConfigBag empty;
  // With no value anywhere, get_mut gives null.
  EXPECT_EQ(empty.get_mut<Region>(), nullptr);
}

// Gathers the Feature codes in the order load yields them.
std::vector<int> codes(const ConfigBag& bag) {
  std::vector<int> out;
  for (const Feature* f : bag.load<Feature>()) out.push_back(f->code);
  return out;
}

TEST(ConfigBag, AppendLookupOrderAndClear) {
  Layer older("older");
  older.store_append(Feature{4});
  Layer newer("newer");
  newer.store_append(Feature{3});
  ConfigBag bag;
  bag.push_layer(std::move(older)).push_layer(std::move(newer));
  bag.interceptor_state().store_append(Feature{1}).store_append(Feature{2});
  // The order is newest first: the interceptor state with its latest append first, then the newer
  // frozen layer, then the older one.
  EXPECT_EQ(codes(bag), (std::vector<int>{2, 1, 3, 4}));

  ConfigBag bag2;
  Layer o2("o");
  o2.store_append(Feature{4});
  Layer n2("n");
  // A clear in a frozen layer hides every older append.
  n2.clear<Feature>();
  bag2.push_layer(std::move(o2)).push_layer(std::move(n2));
  bag2.interceptor_state().store_append(Feature{1}).store_append(Feature{2});
  EXPECT_EQ(codes(bag2), (std::vector<int>{2, 1}));

  // Clearing the interceptor state hides its own appends, and what is appended afterwards shows.
  // The older 4 stays hidden by the frozen clear.
  bag2.interceptor_state().clear<Feature>();
  EXPECT_TRUE(codes(bag2).empty());
  bag2.interceptor_state().store_append(Feature{9});
  EXPECT_EQ(codes(bag2), (std::vector<int>{9}));  // the newer frozen layer still clears

  ConfigBag bag3;
  Layer o3("o");
  o3.store_append(Feature{4});
  bag3.push_layer(std::move(o3));
  // With no frozen clear, the test expects the 7 appended after the interceptor clear to be
  // followed by the older frozen 4.
  bag3.interceptor_state().clear<Feature>();
  bag3.interceptor_state().store_append(Feature{7});
  EXPECT_EQ(codes(bag3), (std::vector<int>{7, 4}));
}

TEST(ConfigBag, MergedTimeoutConfig) {
  // Builds a config with only connect and read set or unset; the other fields keep their defaults.
  auto with = [](TimeoutSetting c, TimeoutSetting r) {
    TimeoutConfig t;
    t.connect_timeout = c;
    t.read_timeout = r;
    return t;
  };
  {
    ConfigBag bag;
    Layer older("o");
    older.store_put(with(TimeoutSetting::unset(), TimeoutSetting::set(5s)));
    Layer newer("n");
    newer.store_put(with(TimeoutSetting::set(1s), TimeoutSetting::unset()));
    bag.push_layer(std::move(older)).push_layer(std::move(newer));
    // Merged field by field, newest set value first: connect comes from the newer layer and read
    // from the older one.
    auto m = bag.load_merged_timeout_config();
    EXPECT_EQ(m.connect_timeout, TimeoutSetting::set(1s));
    EXPECT_EQ(m.read_timeout, TimeoutSetting::set(5s));
    EXPECT_TRUE(m.operation_timeout.is_unset());
  }
  {
    ConfigBag bag;
    Layer older("o");
    older.store_put(with(TimeoutSetting::unset(), TimeoutSetting::set(5s)));
    Layer newer("n");
    // A newer default TimeoutConfig is expected to give exactly the default, without the older 5s
    // read timeout.
    newer.store_put(TimeoutConfig{});
    bag.push_layer(std::move(older)).push_layer(std::move(newer));
    EXPECT_EQ(bag.load_merged_timeout_config(), TimeoutConfig{});
  }
  {
    ConfigBag bag;
    // With nothing stored, or when the newest layer unsets TimeoutConfig, the merge gives the
    // disabled config.
    EXPECT_EQ(bag.load_merged_timeout_config(), TimeoutConfig::disabled());
    Layer older("o");
    older.store_put(with(TimeoutSetting::set(2s), TimeoutSetting::set(5s)));
    Layer newer("n");
    newer.unset<TimeoutConfig>();
    bag.push_layer(std::move(older)).push_layer(std::move(newer));
    EXPECT_EQ(bag.load_merged_timeout_config(), TimeoutConfig::disabled());
  }
  TimeoutConfig t;
  t.connect_timeout = TimeoutSetting::set(3100ms);
  // Durations print in seconds with decimals, so 3100ms shows as 3.1s; the true flag selects the
  // indented multiline form.
  EXPECT_EQ(debug_string(t),
            "TimeoutConfig { connect_timeout: Set(3.1s), read_timeout: Unset, operation_timeout: "
            "Unset, operation_attempt_timeout: Unset }");
  EXPECT_EQ(debug_string(Value<TimeoutConfig>(t), true),
            "Set(\n    TimeoutConfig {\n        connect_timeout: Set(\n            3.1s,\n        ),\n"
            "        read_timeout: Unset,\n        operation_timeout: Unset,\n"
            "        operation_attempt_timeout: Unset,\n    },\n)");
}

TEST(ConfigBag, MergedRetryConfig) {
  RetrySpec v21{RetrySpecVersion::V2_1, 50ms, true};
  {
    ConfigBag bag;
    // An empty bag gives the disabled retry config: one attempt, a 1s initial backoff and a 20s
    // maximum.
    auto m = bag.load_merged_retry_config();
    EXPECT_EQ(m, RetryConfig::disabled());
    EXPECT_EQ(m.max_attempts, 1u);
    EXPECT_EQ(m.initial_backoff, 1s);
    EXPECT_EQ(m.max_backoff, 20s);
  }
  {
    ConfigBag bag;
    RetryConfig older;
    older.max_attempts = 3;
    older.retry_spec = v21;
    RetryConfig newer;
    newer.max_attempts = 5;
    Layer o("o");
    o.store_put(older);
    Layer n("n");
    n.store_put(newer);
    bag.push_layer(std::move(o)).push_layer(std::move(n));
    // A plain load returns the newest RetryConfig whole, without the older retry_spec.
    EXPECT_FALSE(bag.load<RetryConfig>()->retry_spec.has_value());  // plain load: newest as is
    // Merging takes max_attempts 5 from the newer config and retry_spec from the older one, which
    // the newer config lacks.
    auto m = bag.load_merged_retry_config();
    EXPECT_EQ(m.max_attempts, 5u);
    EXPECT_EQ(m.retry_spec, v21);
    bag.interceptor_state().store_put(m);
    EXPECT_EQ(*bag.load<RetryConfig>(), m);
  }
  {
    ConfigBag bag;
    RetryConfig older;
    older.max_attempts = 3;
    older.retry_spec = v21;
    Layer o("o");
    o.store_put(older);
    Layer n("n");
    n.unset<RetryConfig>();
    bag.push_layer(std::move(o)).push_layer(std::move(n));
    // Unsetting in the newest layer resets max_attempts to the disabled value of 1, yet retry_spec
    // still comes from the older layer.
    auto m = bag.load_merged_retry_config();
    EXPECT_EQ(m.max_attempts, 1u);
    EXPECT_EQ(m.retry_spec, v21);
  }
  {
    // long_polling is taken from an older retry setting when the newer one lacks it.
    ConfigBag bag;
    RetryConfig older;
    older.retry_spec = RetrySpec{RetrySpecVersion::V2_0, 1s, false};
    RetryConfig newer;
    newer.retry_spec = RetrySpec{RetrySpecVersion::V2_1, 2s, std::nullopt};
    Layer o("o");
    o.store_put(older);
    Layer n("n");
    n.store_put(newer);
    bag.push_layer(std::move(o)).push_layer(std::move(n));
    // The version comes from the newer spec, and long_polling, unset there, comes from the older
    // one.
    auto m = bag.load_merged_retry_config();
    EXPECT_EQ(m.retry_spec->version, RetrySpecVersion::V2_1);
    EXPECT_EQ(m.retry_spec->long_polling, false);
  }
}

TEST(CloneableLayer, CloneIsIndependent) {
  CloneableLayer l(std::string("service config"));
  l.store_put(Region{"a"});
  l.store_append(Feature{1});
  // Copying a CloneableLayer copies its values. Changing the copy leaves the original at "a", and
  // the name is copied as well.
  CloneableLayer copy = l;
  copy.get_mut<Region>()->name = "b";
  EXPECT_EQ(l.load<Region>()->name, "a");
  EXPECT_EQ(copy.name(), "service config");

  CloneableLayer u("static");
  u.unset<Region>();
  // Unset markers are copied too, and they are cloneable boxes.
  CloneableLayer ucopy = u;
  ASSERT_NE(ucopy.get_value<Region>(), nullptr);
  EXPECT_TRUE(ucopy.get_value<Region>()->is_unset());
  EXPECT_EQ(
      debug_string(ucopy),
      R"(CloneableLayer(Layer { name: "static", items: [TypeErasedBox[Clone]:ExplicitlyUnset("nimbra_types::region::Region")] }))");

  ConfigBag bag;
  // freeze gives a shared frozen layer that the bag can read.
  bag.push_shared_layer(l.freeze());
  EXPECT_EQ(bag.load<Region>()->name, "a");
}

TEST(Layer, DebugForm) {
  Layer l("l");
  l.store_append(Feature{4});
  // An appended value prints as Set with its list and is not cloneable.
  EXPECT_EQ(debug_string(std::move(l).freeze()),
            R"(FrozenLayer(Layer { name: "l", items: [TypeErasedBox[!Clone]:Set([4])] }))");
}

TEST(RetryMode, Parse) {
  // Parsing trims surrounding spaces and ignores case.
  EXPECT_EQ(retry_mode_from_str("  AdaPtive ").value(), RetryMode::Adaptive);
  EXPECT_EQ(retry_mode_from_str("STANDARD").value(), RetryMode::Standard);
  // An unknown mode fails; the message quotes the trimmed input and lists the valid options.
  auto e = retry_mode_from_str(" legacy ");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "error parsing string 'legacy' as RetryMode, valid options are: [\n    Standard,\n    "
            "Adaptive,\n]");
  // Error kinds display as lower-case words.
  EXPECT_EQ(to_string(ErrorKind::ThrottlingError), "throttling error");
}

}  // namespace
}  // namespace forgel
