#pragma once
/// The `.Call` routines of the R interface library itself: `ps_obj_size`,
/// `ps_obj_address`, `vorrel_is_valid_symbol` and the three log routines.

#include <vector>

#include "vorrel/routines.hpp"

namespace tarvick::vorrel {

/// Their registry entries; the registry starts with them.
std::vector<RoutineEntry> builtin_routines();

}  // namespace tarvick::vorrel
