#pragma once
// `.Call` routines that exist only in the tests, to drive the guard's paths.

namespace tarvick::vorrel::testing {

/// Adds them to the registry; before `routines::register_routines`.
///  - vorrel_test_fail(text): the body fails with `text` as its error text.
///  - vorrel_test_suspended(): TRUE when interrupts are suspended in the body.
///  - vorrel_test_interrupt(): an interrupt arrives while the body runs; the
///    body returns 1L afterwards.
///  - vorrel_test_escape(code): evaluates `code` without a guard, so an R
///    error escapes from the body.
///  - vorrel_test_fresh(): returns a new, unprotected c(1, 2, 3, 4).
void add_test_routines();

}  // namespace tarvick::vorrel::testing
