"""Protocol lines read and re-written from outside, through the protocol_echo
test driver: each line of standard input becomes one line of output."""

import json
import subprocess

import pytest


def echo(tool, kind: str, *lines: str) -> list[str]:
    stdin = "".join(line + "\n" for line in lines)
    done = subprocess.run([str(tool), kind], input=stdin.encode(), capture_output=True, timeout=30, check=True)
    assert done.stderr == b""
    return done.stdout.decode().splitlines()


@pytest.mark.parametrize(
    "kind, line, expected",
    [
        ("relay-command", '{"source":"1","language":"r","kind":"evaluate"}',
         '{"kind":"evaluate","language":"r","source":"1"}'),
        ("worker-message", '["ready"]', '{"kind":"ready"}'),
        ("worker-message", '{"kind":"ready","x":1}', "error: unknown field `x`, there are no fields"),
        ("relay-event", '{"kind":"interrupt_result","request_id":18446744073709551615}',
         '{"kind":"interrupt_result","request_id":18446744073709551615}'),
        ("relay-event", '{"kind":"interrupt_result","request_id":-1}',
         "error: invalid value: integer `-1`, expected u64"),
        ("relay-event", '{"kind":"worker_exited","code":1.0}',
         "error: invalid type: floating point `1.0`, expected i32"),
        ("server-message", '{"kind":"shutdown","grace_millis":100}',
         "error: unknown field `grace_millis`, there are no fields"),
        ("relay-command", '{"kind":"shutdown","grace_millis":100}', '{"kind":"shutdown","grace_millis":100}'),
        ("worker-message", '{"kind":"ready","kind":garbage', "error: duplicate field `kind` at line 1 column 22"),
        ("relay-event", '{"kind":"fatal","message":"m","detail":1} trailing',
         "error: unknown field `detail`, expected `message`"),
    ],
)
def test_lines_are_read_and_rewritten(protocol_echo, kind, line, expected):
    assert echo(protocol_echo, kind, line) == [expected]


def test_stdin_text_is_escaped_exactly_and_reads_back(protocol_echo):
    data = 'new\nline "quote" back\\slash \x01 /slash \x7f \u00e9'
    line = '{"kind":"stdin","data":"new\\nline \\"quote\\" back\\\\slash \\u0001 /slash \x7f \u00e9"}'
    # Written from the escaped form, the command comes back with exactly the
    # writer's escapes; reading it again gives the same text.
    first = echo(protocol_echo, "relay-command", line)
    assert first == [line]
    assert echo(protocol_echo, "relay-command", *first) == [line]
    assert json.loads(first[0])["data"] == data


def test_many_lines_keep_their_order(protocol_echo):
    lines = [f'{{"kind":"stdout","data":"line {i}"}}' for i in range(1000)]
    assert echo(protocol_echo, "relay-event", *lines) == lines


def test_unknown_message_type_is_a_usage_error(protocol_echo):
    done = subprocess.run([str(protocol_echo), "nonsense"], capture_output=True, timeout=30)
    assert done.returncode == 2
    assert b"usage:" in done.stderr
