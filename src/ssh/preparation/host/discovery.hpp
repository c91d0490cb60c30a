#pragma once
/// What the host reports about itself, and how the client's selections are
/// taken: the R home and the Python that the client chose become the host's
/// `R_HOME` and `RETICULATE_PYTHON` before anything runs, and the discovery
/// reports back the R home its R was found in and whether Python is managed.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ssh/preparation/messages.hpp"

namespace tarvick::ssh::preparation::host {

/// Checks both selections for NUL ("remote R_HOME selection must not contain
/// NUL", then RETICULATE_PYTHON's) and sets each present one in the host's
/// own environment; an absent one leaves the variable as it is. Runs before
/// any thread starts.
Result<void> apply_selections(const Selections& selections);

/// The discovery from the value of `RETICULATE_PYTHON` (none when unset or
/// not valid UTF-8) and the `Rscript` that was found: Python is managed when
/// the variable is absent, empty or "managed"; the R home is two levels above
/// `Rscript` ("remote Rscript has no R home" when there are not two).
Result<Discovery> discovery_report(const std::optional<std::string>& reticulate_python, std::string_view rscript);

/// `RETICULATE_PYTHON` as the discovery reads it: none when unset or not
/// valid UTF-8.
std::optional<std::string> reticulate_python_setting();

}  // namespace tarvick::ssh::preparation::host
