// The in-memory store: time-to-live on a stepped monotonic clock, keys, write order and the
// size bound.
#include "vaultra_caching/store.h"

#include <gtest/gtest.h>

namespace nimbra::caching {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct StoreFixture : ::testing::Test {
  // The clock starts at 1000 s and moves only when a test changes `*now`.
  std::shared_ptr<nanoseconds> now = std::make_shared<nanoseconds>(seconds(1000));
  MonotonicNow clock() {
    return [n = now] { return *n; };
  }
  static GetSecretValueOutputDef rec(std::string v) {
    GetSecretValueOutputDef r;
    r.secret_string = SecretString(std::move(v));
    return r;
  }
  // Writes with no version id or stage. ASSERT_TRUE in this void helper ends only the helper, not
  // the calling test.
  static void put(MemoryStore& s, std::string id, std::string v = "x") {
    ASSERT_TRUE(s.write_secret_value(std::move(id), std::nullopt, std::nullopt, rec(std::move(v))));
  }
  // keys_in_order lists entries from the oldest write to the newest, which is the order eviction
  // follows.
  static std::vector<std::string> ids(const MemoryStore& s) {
    std::vector<std::string> out;
    for (auto& k : s.keys_in_order()) out.push_back(k.secret_id);
    return out;
  }
};

TEST_F(StoreFixture, TimeToLiveBoundaryAndExpiredCopy) {
  MemoryStore s(10, seconds(5), clock());
  auto miss = s.get_secret_value("a", std::nullopt, std::nullopt);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind(), CacheError::Kind::ResourceNotFound);
  put(s, "a", "v1");
  *now += seconds(5);
  auto fresh = s.get_secret_value("a", std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->value.secret_string, "v1");
  EXPECT_EQ((*fresh)->json(), to_json((*fresh)->value));
  *now += nanoseconds(1);
  // An expired lookup reports CacheExpired with a copy of the old record and does not remove the
  // entry, so size stays 1.
  for (int i = 0; i < 2; ++i) {  // expired lookups leave the entry in place
    auto stale = s.get_secret_value("a", std::nullopt, std::nullopt);
    ASSERT_FALSE(stale);
    ASSERT_EQ(stale.error().kind(), CacheError::Kind::CacheExpired);
    EXPECT_EQ(stale.error().expired()->secret_string, "v1");
  }
  EXPECT_EQ(s.size(), 1u);
  // Writing again resets the entry's age, so it is fresh once more.
  put(s, "a", "v2");
  EXPECT_TRUE(s.get_secret_value("a", std::nullopt, std::nullopt));
}

TEST_F(StoreFixture, KeysAreExactTriples) {
  MemoryStore s(10, seconds(5), clock());
  // The key is the exact triple. An empty stage is a value of its own, distinct from an absent
  // stage or an empty version id, and the id comparison is case-sensitive.
  ASSERT_TRUE(s.write_secret_value("a", std::nullopt, std::string(""), rec("empty-stage")));
  EXPECT_FALSE(s.get_secret_value("a", std::nullopt, std::nullopt));
  EXPECT_FALSE(s.get_secret_value("a", std::string_view(""), std::nullopt));
  auto hit = s.get_secret_value("a", std::nullopt, std::string_view(""));
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)->value.secret_string, "empty-stage");
  EXPECT_FALSE(s.get_secret_value("A", std::nullopt, std::string_view("")));
}

// The index hashes under a random key of each store's own, so a caller cannot choose secret ids
// that share a bucket in every agent: the same keys hash differently in two stores.
TEST_F(StoreFixture, IndexHashIsKeyedPerStore) {
  MemoryStore a(10, seconds(5), clock());
  MemoryStore b(10, seconds(5), clock());
  // EXPECT_LT(same, 3) only needs one id to hash differently, which tolerates chance collisions on
  // the others.
  const std::string_view ids[] = {"", "db-password", "qrn:nimbra:vaultra:us-east-1:1:secret:x"};
  int same = 0;
  for (auto id : ids) {
    if (a.index_hash(id, std::nullopt, std::nullopt) ==
        b.index_hash(id, std::nullopt, std::nullopt))
      ++same;
  }
  EXPECT_LT(same, 3);
}

// Capacity 3 after writes k1, k2, k3. The read of k2 does not reorder; rewriting k1 gives k2, k3,
// k1; adding k4 evicts k2, giving k3, k1, k4.
TEST_F(StoreFixture, EvictsOldestWrittenAndRewriteMovesToNewest) {
  MemoryStore s(3, seconds(5), clock());
  put(s, "k1");
  put(s, "k2");
  put(s, "k3");
  EXPECT_TRUE(s.get_secret_value("k2", std::nullopt, std::nullopt));  // reads do not reorder
  put(s, "k1");
  put(s, "k4");
  EXPECT_EQ(ids(s), (std::vector<std::string>{"k3", "k1", "k4"}));
  EXPECT_FALSE(s.get_secret_value("k2", std::nullopt, std::nullopt));

  // A capacity of 0 accepts the write (put asserts success) but keeps nothing.
  MemoryStore none(0, seconds(5), clock());
  put(none, "a");
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(StoreFixture, DebugFormKeepsSecretsOut) {
  MemoryStore s(3, seconds(5), clock());
  put(s, "db", "hunter2");
  std::string out;
  base::DebugFormatter f(out);
  s.fmt_debug(f);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_NE(out.find("MemoryStore { gsv_cache: Cache { entries: {Key { secret_id: \"db\""),
            std::string::npos);
  // Absent key fields show as None, present ones as Some(...), an empty one included.
  ASSERT_TRUE(s.write_secret_value("db", std::string(""), std::string("NIMBRACURRENT"), rec("x")));
  // The formatter writes into `out`, so it is cleared before the second dump.
  out.clear();
  s.fmt_debug(f);
  EXPECT_NE(out.find(R"(Key { secret_id: "db", version_id: None, version_stage: None })"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(Key { secret_id: "db", version_id: Some(""), )"
                     R"(version_stage: Some("NIMBRACURRENT") })"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace nimbra::caching
