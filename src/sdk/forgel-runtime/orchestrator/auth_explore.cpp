/*
 * Renders why auth scheme selection failed. ExploredList keeps a bounded record of each rejected
 * option with its ExploreResult. NoMatchingAuthSchemeError turns that record into one message
 * whose hints depend on which kinds of rejection occurred. AuthOrchestrationError separates a
 * missing endpoint entry, which the selection loop treats as a per-option rejection, from a bad
 * config that carries its own message.
 */
#include "sdk/forgel-runtime/orchestrator/auth_explore.h"

namespace forgel::orchestrator {

namespace {
constexpr std::string_view kAuthInEndpointsPage =
    "https://docs.nimbra.example/forgel/auth-in-endpoints";
constexpr std::string_view kDisableAuthPage = "https://docs.nimbra.example/forgel/disable-auth";
}  // namespace

std::string_view explore_result_name(ExploreResult r) {
  switch (r) {
    case ExploreResult::NotExplored:
      return "NotExplored";
    case ExploreResult::NoAuthScheme:
      return "NoAuthScheme";
    case ExploreResult::NoIdentityResolver:
      return "NoIdentityResolver";
    case ExploreResult::MissingEndpointConfig:
      return "MissingEndpointConfig";
  }
  // Reached only for a value outside the enumerators, and falls back to the NotExplored name.
  return "NotExplored";
}

std::string_view explore_result_explanation(ExploreResult r) {
  // Built once on first use. A static string is needed because the function returns a view into
  // it.
  static const std::string kMissing =
      std::string(
          "there is auth config in the endpoint config, but this scheme wasn't listed in "
          "it (see ") +
      std::string(kAuthInEndpointsPage) + " for more details).";
  switch (r) {
    case ExploreResult::NotExplored:
      return "<unknown>";
    case ExploreResult::NoAuthScheme:
      return "no auth scheme was registered for it.";
    case ExploreResult::NoIdentityResolver:
      return "there was no identity resolver for it.";
    case ExploreResult::MissingEndpointConfig:
      return kMissing;
  }
  return "<unknown>";
}

void ExploredList::push(std::string_view scheme_id, ExploreResult result) {
  // Once kStored entries are held, further rejections are dropped and only noted by the truncated
  // flag.
  if (count_ >= kStored) {
    truncated_ = true;
    return;
  }
  items_[count_] = ExploredAuthOption{std::string(scheme_id), result};
  ++count_;
}

void debug_fmt(DebugFormatter& f, const ExploredAuthOption& o) {
  DebugStruct(f, "ExploredAuthOption")
      .field("scheme_id", o.scheme_id)
      .field("result", DebugRaw{explore_result_name(o.result)})
      .finish();
}

void debug_fmt(DebugFormatter& f, const ExploredList& l) {
  // field_erased takes a void pointer and a plain callback, so the list is wrapped in a local
  // struct that the lambda can cast back.
  struct Items {
    const ExploredList* list;
  };
  DebugStruct s(f, "ExploredList");
  Items items{&l};
  s.field_erased("items", &items, [](const void* p, DebugFormatter& fm) {
    const auto* it = static_cast<const Items*>(p);
    DebugList dl(fm);
    for (std::size_t i = 0; i < it->list->size(); ++i) dl.entry((*it->list)[i]);
    dl.finish();
  });
  s.field("truncated", l.truncated());
  s.finish();
}

void NoMatchingAuthSchemeError::fmt_display(std::string& out) const {
  const auto& l = explored_;
  // An empty list means the resolver offered no options at all.
  if (l.size() == 0) {
    out +=
        "no auth options are available. This can happen if there's a problem with the service "
        "model, or if there is a codegen bug.";
    return;
  }
  // If every recorded option lacked a registered scheme, a shorter message replaces the per-option
  // details.
  bool all_no_scheme = true;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i].result != ExploreResult::NoAuthScheme) all_no_scheme = false;
  }
  if (all_no_scheme) {
    out +=
        "no auth schemes are registered. This can happen if there's a problem with the service "
        "model, or if there is a codegen bug.";
    return;
  }
  out += "failed to select an auth scheme to sign the request with.";
  bool identity_flag = false;
  bool scheme_flag = false;
  bool any_no_auth = false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    out += " \"";
    out += l[i].scheme_id;
    out += "\" wasn't a valid option because ";
    out += explore_result_explanation(l[i].result);
    if (l[i].result == ExploreResult::NoIdentityResolver) identity_flag = true;
    if (l[i].result == ExploreResult::NoAuthScheme ||
        l[i].result == ExploreResult::MissingEndpointConfig) {
      scheme_flag = true;
    }
    if (l[i].scheme_id == "noAuth") any_no_auth = true;
  }
  // A missing identity resolver adds the identity advice. A missing scheme or endpoint entry adds
  // the bug note and suppresses the unauthenticated hint, which also appears only if no explored
  // option was noAuth. Example: a single "scheme-a" rejected with NoIdentityResolver gets the
  // identity advice, then the unauthenticated hint.
  bool skip_hint = false;
  if (identity_flag) {
    out +=
        " Be sure to set an identity, such as credentials, auth token, or other identity type "
        "that is required for this service.";
    skip_hint = scheme_flag;
  } else if (scheme_flag) {
    out += " This is likely a bug.";
    skip_hint = true;
  }
  if (!skip_hint && !any_no_auth) {
    out +=
        " If you intended to make an unauthenticated request, consider using `@optionalAuth` or "
        "`@auth([])` on the operation in the service model and regenerating the client SDK. If "
        "modifying the model is not possible, you can disable authentication at runtime as "
        "described in ";
    out += kDisableAuthPage;
    out += ".";
  }
  // Truncation is noted last, after any hints.
  if (l.truncated()) {
    out += " Note: there were other auth schemes that were evaluated that weren't listed here.";
  }
}

void NoMatchingAuthSchemeError::fmt_debug(DebugFormatter& f) const {
  DebugTuple(f, "NoMatchingAuthSchemeError").field(explored_).finish();
}

void AuthOrchestrationError::fmt_display(std::string& out) const {
  // A missing endpoint config prints a fixed text; any other kind prints its stored message.
  if (kind_ == Kind::MissingEndpointConfig) {
    out += "missing endpoint config";
  } else {
    out += message_;
  }
}

void AuthOrchestrationError::fmt_debug(DebugFormatter& f) const {
  if (kind_ == Kind::MissingEndpointConfig) {
    f.write("MissingEndpointConfig");
  } else {
    DebugTuple(f, "BadAuthSchemeEndpointConfig").field(message_).finish();
  }
}

}  // namespace forgel::orchestrator
