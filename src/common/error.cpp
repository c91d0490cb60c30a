#include "common/error.hpp"

namespace tarvick {

Error& Error::additionally(std::string_view other) {
  message_.append("; additionally ");
  message_.append(other);
  return *this;
}

Error Error::context(std::string_view template_with_placeholder) const {
  std::string out;
  auto at = template_with_placeholder.find("{}");
  if (at == std::string_view::npos) {
    out.assign(template_with_placeholder);
    out.append(": ");
    out.append(message_);
  } else {
    out.append(template_with_placeholder.substr(0, at));
    out.append(message_);
    out.append(template_with_placeholder.substr(at + 2));
  }
  return Error(std::move(out));
}

}  // namespace tarvick
