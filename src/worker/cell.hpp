#pragma once
/// The steps of one cell and of idle event servicing, for the worker loop.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/payloads.hpp"
#include "worker/embedded_r.hpp"

namespace tarvick::worker::embedded_r {

/// Lets R act on an interrupt that is pending outside a cell, under the
/// top-level guard, so that it never reaches the next cell.
void discard_pending_interrupt();

/// From the moment a cell has arrived until it runs, interrupts are held
/// rather than dropped (a client may interrupt a cell while it is still
/// delivered or set up); `raise_held_interrupt` signals the held one again
/// once the cell runs, and `drop_held_interrupt` ends holding without it.
void hold_interrupts_for_cell();
void raise_held_interrupt();
void drop_held_interrupt();

/// The bracket around every cell: graphics begin / finish for R cells.
Result<void> begin_cell(EmbeddedWorker& worker, protocol::Language language);
Result<void> finish_cell(EmbeddedWorker& worker, protocol::Language language);

/// `tarvick_note_interrupt`, the routine of the interrupt handler that every
/// R cell installs; before R's routines are registered.
void add_cell_routines();

/// What an R cell that an interrupt ended says after R's own line break, as
/// a console diagnostic.
inline constexpr std::string_view kInterruptedNotice = "Interrupted\n";

/// Runs R cell source through R's REPL one top-level expression at a time,
/// the cell parsed once (r_cell.cpp); an error or interrupt ends the rest of
/// the cell, incomplete code is reported as "Error: Incomplete code\n", and
/// a cell that an interrupt ended gets kInterruptedNotice. Where the cell
/// stopped, or nothing when it ran to its end: after the expression whose
/// error ended it, else (an interrupt, a syntax error, a place the console
/// does not tell) before the first expression that may not have run whole.
Result<std::optional<protocol::CellStop>> evaluate_r_cell(std::string source);

/// One pass of R event servicing inside a graphics bracket.
Result<void> service_events(EmbeddedWorker& worker);

/// Waits for the sideband descriptor or R event activity, at most R's event
/// wait time. Whether the descriptor became readable; "R event wait failed".
Result<bool> wait_for_events(int fd);

}  // namespace tarvick::worker::embedded_r
