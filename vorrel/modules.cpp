/*
 * Builds the library's R-side environment from R sources embedded in the program. A source goes
 * from the asset table through a UTF-8 check and the parser into a call of R's `source`, which
 * defines its objects in the given environment. `initialize` drives this: it creates and preserves
 * the environment, publishes it, runs init.R under the plain guard and then sources the whole
 * table under the full one.
 */
#include "vorrel/modules.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "embedded/tarvick_vorrel_modules.hpp"
#include "vorrel/call.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::vorrel::modules {
namespace {

// Set before the first module is sourced, so a non-null value does not mean that the modules are
// installed.
SEXP environment_slot = nullptr;

// Sorted by name, byte-wise.
constexpr std::array<std::pair<std::string_view, const std::string_view*>, 4> kAssets{{
    {"expressions.R", &tarvick_vorrel_modules::expressions_R},
    {"format.R", &tarvick_vorrel_modules::format_R},
    {"init.R", &tarvick_vorrel_modules::init_R},
    {"utils.R", &tarvick_vorrel_modules::utils_R},
}};

Expected<std::string_view> load_asset(std::string_view name) {
  auto bytes = find_asset(name);
  if (!bytes) return std::unexpected(error::other_from_message("can't open asset " + std::string(name)));
  if (auto fault = text::find_utf8_fault(*bytes)) return std::unexpected(error::Error(error::InvalidUtf8{*fault}));
  return *bytes;
}

RFunction source_call(std::optional<std::string_view> package, RValueHandle expressions, SEXP environment) {
  RFunction source = exec::new_function(package, "source");
  source.add("exprs", std::move(expressions));
  source.add_object("local", environment);
  return source;
}

}  // namespace

SEXP vorrel_environment() { return environment_slot; }

std::optional<std::string_view> find_asset(std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  // The binary search relies on the table's order and yields the first name not less than the key,
  // which may be a different one: "g.R" lands on "init.R". Hence the equality test afterwards.
  auto found = std::lower_bound(kAssets.begin(), kAssets.end(), name,
                                [](const auto& asset, const std::string& key) { return asset.first < key; });
  if (found == kAssets.end() || found->first != name) return std::nullopt;
  return *found->second;
}

Expected<void> initialize() {
  RValueHandle call = exec::build_call(exec::new_function(std::nullopt, "new.env"));
  SEXP expression = call.sexp();
  SEXP base = exec::standard_envs().base;
  // `new.env` takes its caller's frame as parent, so evaluating in base makes base the enclosure.
  // The guard accepts only trivially destructible closures, hence the bare pointers; `call` stays
  // in this frame and keeps the expression alive.
  auto made = exec::top_level_exec([expression, base] { return r_api::Rf_eval(expression, base); });
  if (!made) return std::unexpected(std::move(made.error()));
  SEXP environment = *made;
  r_api::R_PreserveObject(environment);
  environment_slot = environment;
  if (auto initialised = run_init(environment); !initialised) return initialised;
  // init.R is in the table too, so it is sourced a second time here. The first failure ends the
  // loop and leaves the modules before it installed.
  for (const auto& asset : kAssets) {
    if (auto sourced = source_asset(asset.first, environment); !sourced) return sourced;
  }
  return {};
}

Expected<void> run_init(SEXP environment) {
  auto text = load_asset("init.R");
  if (!text) return std::unexpected(std::move(text.error()));
  auto expressions = parse::parse_exprs(*text);
  if (!expressions) return std::unexpected(std::move(expressions.error()));
  RValueHandle call = exec::build_call(source_call(std::nullopt, std::move(*expressions), environment));
  SEXP expression = call.sexp();
  SEXP base = exec::standard_envs().base;
  auto sourced = exec::top_level_exec([expression, base] { return r_api::Rf_eval(expression, base); });
  if (!sourced) return std::unexpected(std::move(sourced.error()));
  return {};
}

Expected<void> source_asset(std::string_view name, SEXP environment) {
  auto text = load_asset(name);
  if (!text) return std::unexpected(std::move(text.error()));
  return source_text(*text, environment);
}

Expected<void> source_text(std::string_view text, SEXP environment) {
  auto expressions = parse::parse_exprs(text);
  if (!expressions) return std::unexpected(std::move(expressions.error()));
  auto sourced = exec::call_function(source_call("base", std::move(*expressions), environment));
  if (!sourced) return std::unexpected(std::move(sourced.error()));
  return {};
}

}  // namespace tarvick::vorrel::modules
