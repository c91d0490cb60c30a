"""A long mixed run of R cells in one `tarvick worker`: errors, interrupts
at random moments inside and between cells, `readline` answered and
cancelled, plots and large output. Checks that the worker never dies, that
every cell gets exactly one `completed`, what each undisturbed cell printed,
and that R's protection stack is as high at the end as after the first cell.
Used by the end-to-end suite (a short run) and by bench/ (the long one)."""

import random
import time

from sideband_driver import output_of, start_worker

HEIGHT = "cat(.Call('tarvick_protection_height'))"


class SoakFailure(AssertionError):
    pass


def _expect(condition, cell, what, messages):
    if not condition:
        raise SoakFailure(f"cell {cell}: {what}; messages {messages[-5:]!r}")


def _completed_once(messages):
    # A cell that stopped early says where in its `completed`.
    return [m["kind"] for m in messages].count("completed") == 1 and messages[-1]["kind"] == "completed"


def _cell(driver, number, rng):
    """Runs one random cell; returns its kind."""
    kind = rng.choice(["plain", "error", "interrupt_inside", "interrupt_between", "readline_answered",
                       "readline_cancelled", "plot", "large_output", "interrupt_random"])
    if kind == "interrupt_between":
        driver.interrupt()
        # An idle worker drops the signal when it wakes for it; one that comes
        # together with the next cell is taken as that cell's. The cell
        # follows once the idle worker has had time to wake.
        time.sleep(rng.uniform(0.2, 0.25))
    if kind in ("plain", "interrupt_between"):
        messages = driver.cell(f"x <- {number}; cat(x)", timeout=30)
        _expect(output_of(messages) == str(number), number, "plain output", messages)
    elif kind == "error":
        messages = driver.cell(f"stop('e{number}')", timeout=30)
        _expect(f"e{number}" in output_of(messages, "console_diagnostic"), number, "error text", messages)
    elif kind in ("interrupt_inside", "interrupt_random"):
        source = "Sys.sleep(10)" if kind == "interrupt_inside" else "for (j in 1:2e5) NULL"
        driver.evaluate(source)
        time.sleep(rng.uniform(0, 0.05 if kind == "interrupt_random" else 0.2))
        driver.interrupt()
        messages = driver.until("completed", 30)
        # The cell may have ended before the signal came: it then reaches
        # an idle worker, which must have woken for it before the next cell.
        time.sleep(0.2)
    elif kind == "readline_answered":
        driver.write_stdin(f"answer{number}\n")
        messages = driver.cell("cat(readline('? '))", timeout=30)
        _expect(output_of(messages) == f"answer{number}", number, "readline answer", messages)
    elif kind == "readline_cancelled":
        driver.evaluate("readline('? ')")
        first = driver.read(30)
        _expect(first["kind"] == "input_requested", number, "input request", [first])
        driver.interrupt()
        messages = [first] + driver.until("completed", 30)
        _expect({"kind": "input_cancelled"} in messages, number, "input cancelled", messages)
    elif kind == "plot":
        messages = driver.cell(f"plot({number})", timeout=30)
        _expect([m["kind"] for m in messages].count("image") == 1, number, "one image", messages)
    else:
        messages = driver.cell("cat(rep('z', 20000))", timeout=30)
        _expect(len(output_of(messages)) == 39999, number, "large output", messages)
    _expect(_completed_once(messages), number, "exactly one completed", messages)
    _expect(driver.process.poll() is None, number, "worker alive", messages)
    return kind


def height(driver):
    return int(output_of(driver.cell(HEIGHT)))


def run_soak(tarvick, cells, seed=1):
    """Runs `cells` random cells; the kinds run and the two stack heights."""
    rng = random.Random(seed)
    driver = start_worker(tarvick)
    try:
        driver.cell("NULL")
        first = height(driver)
        kinds = {}
        for number in range(1, cells + 1):
            kind = _cell(driver, number, rng)
            kinds[kind] = kinds.get(kind, 0) + 1
        last = height(driver)
        if driver.process.poll() is not None:
            raise SoakFailure("worker ended")
        return kinds, first, last
    finally:
        driver.close()
