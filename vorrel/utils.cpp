#include "vorrel/utils.hpp"

#include <dlfcn.h>

#include "common/utf8.hpp"
#include "vorrel/call.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/fatal.hpp"
#include "vorrel/text.hpp"

namespace tarvick::vorrel {

LocalOption::LocalOption(LocalOption&& other) noexcept
    : symbol_(std::exchange(other.symbol_, nullptr)), previous_(std::move(other.previous_)) {}

// Options are set and put back outside any cell as well, where a jump has
// no top-level context to go to: each runs under its own top-level guard.
LocalOption::~LocalOption() {
  if (symbol_ == nullptr) return;
  SEXP symbol = symbol_;
  SEXP previous = previous_.sexp();
  (void)exec::top_level_exec([symbol, previous] { utils::set_option(symbol, previous); });
}

namespace utils {

std::string type_name(SEXPTYPE type) {
  const char* name = r_api::Rf_type2char(type);
  std::string_view view(name == nullptr ? "" : name);
  if (!tarvick::utf8::is_valid(view)) fatal("internal error: R's name of a type is not valid UTF-8");
  return std::string(view);
}

namespace {

// R raises an error instead of translating a string marked as "bytes", and
// conversions run where an R error would end the process; such strings are
// taken as their bytes. The encoding test is resolved here by name: the
// binding table does not carry it.
bool is_bytes_encoded(SEXP string) {
  using GetCharCe = cetype_t (*)(SEXP);
  static const GetCharCe kGetCharCe = [] {
    auto address = r_api::get_symbol(RTLD_DEFAULT, "Rf_getCharCE");
    return address ? reinterpret_cast<GetCharCe>(*address) : nullptr;
  }();
  return kGetCharCe != nullptr && kGetCharCe(string) == CE_BYTES;
}

}  // namespace

std::string char_to_string(SEXP string) {
  if (is_bytes_encoded(string)) return text::from_utf8_lossy(r_api::R_CHAR(string));
  void* mark = r_api::vmaxget();
  const char* translated = r_api::Rf_translateCharUTF8(string);
  std::string text = text::from_utf8_lossy(translated);
  r_api::vmaxset(mark);
  return text;
}

SEXP set_option(SEXP symbol, SEXP value) {
  SEXP argument = r_api::Rf_cons(value, r_api::R_NilValue);
  r_api::Rf_protect(argument);
  r_api::SET_TAG(argument, symbol);
  SEXP call = r_api::Rf_cons(r_api::Rf_install("options"), argument);
  r_api::SET_TYPEOF(call, LANGSXP);
  r_api::Rf_protect(call);
  SEXP previous = r_api::VECTOR_ELT(r_api::Rf_eval(call, r_api::R_BaseEnv), 0);
  r_api::Rf_unprotect(2);
  return previous;
}

LocalOption local_option(std::string_view name, SEXP value) {
  SEXP symbol = exec::install(name);
  auto previous = exec::top_level_exec([symbol, value] { return object::protect(set_option(symbol, value)); });
  // An option that could not be set has nothing to put back.
  if (!previous) return LocalOption(nullptr, RValueHandle());
  return LocalOption(symbol, std::move(*previous));
}

LocalOption local_option(std::string_view name, bool value) {
  RValueHandle logical = object::from_bool(value);
  return local_option(name, logical.sexp());
}

Expected<void> check_type(SEXP object, const std::vector<SEXPTYPE>& accepted) {
  const auto type = static_cast<SEXPTYPE>(r_api::TYPEOF(object));
  for (SEXPTYPE candidate : accepted) {
    if (candidate == type) return {};
  }
  return std::unexpected(error::Error(error::UnexpectedType{type, accepted}));
}

Expected<std::string> format_collapse(SEXP object, std::string_view separator) {
  if (r_api::TYPEOF(object) == SYMSXP) return object::to_string(object::protect(object));
  RFunction format = exec::new_function("base", "format");
  format.add("", exec::quote_arg(object));
  auto formatted = exec::call_function(format);
  if (!formatted) return std::unexpected(std::move(formatted.error()));
  RFunction paste = exec::new_function("base", "paste");
  paste.add("", std::move(*formatted));
  if (auto added = paste.add_text("collapse", separator); !added) return std::unexpected(std::move(added.error()));
  auto pasted = exec::call_function(paste);
  if (!pasted) return std::unexpected(std::move(pasted.error()));
  return object::to_string(std::move(*pasted));
}

}  // namespace utils
}  // namespace tarvick::vorrel
