/*
 * Scans `kTargetKinds` for an exact, case-sensitive match; the pointer returned refers to a static
 * row.
 */
#include "target_kind/kinds.hpp"

namespace tarvick::target_kind {

const TargetKind* find_by_compute_kind(std::string_view compute_kind) {
  for (const TargetKind* kind : kTargetKinds) {
    if (kind->compute_kind == compute_kind) return kind;
  }
  return nullptr;
}

}  // namespace tarvick::target_kind
