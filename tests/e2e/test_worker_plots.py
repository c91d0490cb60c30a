"""Plot capture in `tarvick worker`: pages of the managed PNG device are
sent as `image` messages in order, sized by the `tarvick.plot.*` options,
and their files are removed once sent."""

import pytest

from conftest import r_worker
from sideband_driver import output_of, png_size


@pytest.fixture(scope="module")
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def images(messages):
    return [m for m in messages if m["kind"] == "image"]


def plot_files(worker):
    listed = output_of(worker.cell("cat(list.files(file.path(tempdir(), 'tarvick-plots')), sep='\\n')"))
    return [name for name in listed.split("\n") if name]


@pytest.mark.parametrize("source, count, size", [
    ("plot(1:10)", 1, (800, 600)),
    ("for (i in 1:3) plot(i)", 3, (800, 600)),
    ("options(tarvick.plot.width = 5, tarvick.plot.height = 4, tarvick.plot.dpi = 50); plot(1)", 1, (250, 200)),
    ("cat('none')", 0, None),
])
def test_pages_are_sent_as_png_images(worker, source, count, size):
    messages = worker.cell(source)
    worker.cell("options(tarvick.plot.width = NULL, tarvick.plot.height = NULL, tarvick.plot.dpi = NULL)")
    sent = images(messages)
    assert len(sent) == count
    for image in sent:
        assert image["mime_type"] == "image/png"
        assert png_size(image["data"]) == size
    assert plot_files(worker) == []


def test_pages_come_in_order_with_console_output(worker):
    messages = worker.cell("plot(1); cat('between'); plot(2); cat('end')")
    kinds = [m["kind"] for m in messages if m["kind"] in ("image", "console_output")]
    # Page 1 is finished when page 2 starts; page 2 when the cell ends.
    assert kinds == ["console_output", "image", "console_output", "image"]


def test_two_devices_and_a_device_closed_by_the_user(worker):
    messages = worker.cell("plot(1); dev.new(); plot(2); cat(dev.cur()); invisible(dev.off()); cat('closed')")
    kinds = [m["kind"] for m in messages if m["kind"] in ("image", "console_output")]
    assert kinds == ["console_output", "image", "console_output", "image"]
    assert output_of(messages) == "3closed"
    assert plot_files(worker) == []


def test_device_numbers_restart_in_every_cell(worker):
    counter = "cat(environment(getOption('device'))$device_counter)"
    assert output_of(worker.cell(f"plot(1); dev.new(); plot(2); {counter}")) == "2"
    assert output_of(worker.cell(f"plot(1); {counter}")) == "1"


@pytest.mark.parametrize("option", ["tarvick.plot.dpi", "tarvick.plot.width", "tarvick.plot.height"])
@pytest.mark.parametrize("value", ["0", "-1", "Inf", "NA", "c(1, 2)", "'a'"])
def test_invalid_plot_option_stops_the_plot(worker, option, value):
    messages = worker.cell(f"options({option} = {value}); plot(1)")
    worker.cell(f"options({option} = NULL)")
    assert images(messages) == []
    assert f"{option} must be one positive finite number" in output_of(messages, "console_diagnostic")
    assert plot_files(worker) == []
