/*
 * Appending in place and returning the same object lets calls chain.
 */
#include "common/error.hpp"

namespace tarvick {

Error& Error::additionally(std::string_view other) {
  message_.append("; additionally ");
  message_.append(other);
  return *this;
}

}  // namespace tarvick
