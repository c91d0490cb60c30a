"""`tarvick serve --no-sandbox` driven as an MCP client drives it, in a fresh
directory: the handshake, the framing of input lines, the error answers, the
`send` tool's listing and the refusals of its arguments."""

import hashlib
import json
import subprocess

import pytest

from conftest import require
from mcp_driver import McpSession, compact, no_target_notice

INITIALIZED = (b'{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},'
               b'"serverInfo":{"name":"tarvick","version":"0.0.4"}}')


INITIALIZE_PARAMS = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}


def result_of(line: bytes):
    answer = json.loads(line)
    assert "error" not in answer, answer
    return answer["result"]


@pytest.mark.parametrize("requested, answered", [("2025-06-18", "2025-06-18"), ("2024-10-07", "2025-11-25"),
                                                 ("2026-07-28", "2026-07-28")])
def test_initialize_negotiates_the_version(session, requested, answered):
    line = session.initialize(requested)
    assert line == b'{"jsonrpc":"2.0","id":1,"result":' + INITIALIZED.replace(b"2025-06-18", answered.encode()) + b"}"
    assert session.close() == (0, b"", no_target_notice(session.cwd))


def test_input_closed_before_initialize(tarvick, tmp_path):
    done = subprocess.run([str(tarvick), "serve", "--no-sandbox"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", no_target_notice(tmp_path) + b"connection closed: initialize request\n")


@pytest.mark.parametrize("value", ["", "r,", "R", "r;sql"])
def test_invalid_languages_end_before_any_message(tarvick, tmp_path, value):
    s = McpSession(tarvick, tmp_path, env={"TARVICK_LANGUAGES": value})
    status, out, err = s.close()
    assert (status, out) == (1, b"")
    assert err == no_target_notice(tmp_path) + b"`TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`\n"


def test_framing(session):
    """Each line is handled on its own and the service goes on after it."""
    init = compact({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
    session.write(b"\xef\xbb\xbf" + init + b"\r\n")
    assert session.read_line() == b'{"jsonrpc":"2.0","id":1,"result":' + INITIALIZED + b"}"
    cases = [
        (b"\n", b""),
        (b"\r\n", b""),
        (b"{\n", b""),
        (b"not json\n", b""),
        (b'{"jsonrpc":"2.0","id":1}\n', b'{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}}\n'),
        (b'{"jsonrpc":"2.0","method":"vendor/notice","params":{}}\n', b""),
        (b'{"jsonrpc":"2.0","id":7,"method":"notifications/vendor"}\n', b""),
    ]
    for line, answer in cases:
        session.write(line)
        if answer:
            assert session.read_line() + b"\n" == answer, line
        # Pings are answered in order: anything else written for the line
        # would come before this answer.
        ping_id = session._next_id
        assert session.request("ping") == b'{"jsonrpc":"2.0","id":%d,"result":{}}' % ping_id, line
    assert session.close()[0] == 0


def test_error_table(session):
    # A ping before initialize is answered and the handshake goes on.
    assert session.request("ping") == b'{"jsonrpc":"2.0","id":1,"result":{}}'
    session.initialize()
    cases = [
        ("vendor/method", None, b'{"code":-32601,"message":"vendor/method"}'),
        ("tools/list", {"_meta": {"io.modelcontextprotocol/protocolVersion": "2099-01-01"}},
         b'{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01",'
         b'"supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}'),
        ("server/discover", None,
         b'{"code":-32602,"message":"request _meta is missing or has malformed required fields: '
         b'io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}'),
        ("tools/call", {"name": "Send", "arguments": {}}, b'{"code":-32602,"message":"tool not found"}'),
        ("resources/read", {"uri": "file:///x"}, b'{"code":-32601,"message":"resources/read"}'),
    ]
    for method, params, error in cases:
        request_id = session._next_id
        assert session.request(method, params) == b'{"jsonrpc":"2.0","id":%d,"error":%s}' % (request_id, error)
    assert result_of(session.request("resources/list")) == {"resources": []}
    assert session.close()[0] == 0


def test_request_with_its_own_negotiation_starts_the_session(session):
    meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
            "io.modelcontextprotocol/clientCapabilities": {}}
    tools = result_of(session.request("tools/list", {"_meta": meta}))
    assert tools["resultType"] == "complete" and [t["name"] for t in tools["tools"]] == ["send"]
    # Every later request of such a session must carry the fields too.
    assert b'"code":-32602' in session.request("tools/list")
    assert session.initialize().startswith(b'{"jsonrpc":"2.0","id":3,"result":{"protocolVersion"')
    # A later "initialize" is answered; the session keeps its kind.
    assert b'"code":-32602' in session.request("tools/list")
    assert session.close()[0] == 0


def test_tools_list(session):
    session.initialize()
    tools = result_of(session.request("tools/list"))["tools"]
    assert [tool["name"] for tool in tools] == ["send"]
    description = tools[0]["description"].encode()
    assert len(description) == 1797
    assert hashlib.sha256(description).hexdigest() == \
        "672d874747af09653c4bba3c4e42863e86582963667a0cf5ff7a34350b75e055"
    schema = tools[0]["inputSchema"]
    assert list(schema["properties"]) == ["r", "python", "sql", "control", "stdin", "timeout_ms"]
    assert schema["properties"]["control"]["type"] == "string"
    assert schema["properties"]["control"]["enum"] == ["interrupt", "restart"]
    assert schema["additionalProperties"] is False and "required" not in schema
    assert session.close()[0] == 0


def test_languages_shape_the_schema(tarvick, tmp_path):
    s = McpSession(tarvick, tmp_path, env={"TARVICK_LANGUAGES": "python,sql"})
    s.initialize()
    schema = result_of(s.request("tools/list"))["tools"][0]["inputSchema"]
    assert list(schema["properties"]) == ["python", "sql", "control", "stdin", "timeout_ms"]
    refused = s.call_send({"r": "1"})["result"]
    assert refused == {"content": [{"type": "text", "text": "`r` cells are disabled by `TARVICK_LANGUAGES`"}],
                       "isError": True}
    assert s.close()[0] == 0


def text_result(answer):
    result = answer["result"]
    assert [item["type"] for item in result["content"]] == ["text"], result
    return result["content"][0]["text"], result["isError"]


@pytest.mark.parametrize("raw_arguments, text", [
    (b'{"bogus":1}', "unknown field `bogus`, expected one of `r`, `python`, `sql`, `control`, `requirements`, "
                     "`stdin`, `timeout_ms`"),
    (b'{"r":null,"r":"1"}', "duplicate field `r`"),
    (b'{"control":"Interrupt"}', "unknown variant `Interrupt`, expected `interrupt` or `restart`"),
    (b'{"timeout_ms":-1}', "invalid value: integer `-1`, expected u64"),
    (b'{"timeout_ms":null}', "invalid type: unit value, expected u64"),
    (b'{"requirements":[[],[],[],[]]}', "invalid length 4, expected fewer elements in array"),
    (b'{"r":5}', "invalid type: integer `5`, expected a string"),
])
def test_unreadable_arguments_are_error_results(session, raw_arguments, text):
    session.initialize()
    session.write(b'{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"send","arguments":'
                  + raw_arguments + b"}}\n")
    answer = json.loads(session.read_line())
    assert answer["id"] == 9
    assert text_result(answer) == ("failed to deserialize parameters: " + text, True)
    # The service goes on.
    assert text_result(session.call_send({})) == ("\n[idle]", False)
    assert session.close()[0] == 0


@pytest.mark.parametrize("arguments, text, is_error", [
    ({}, "\n[idle]", False),
    ({"stdin": "", "timeout_ms": 5}, "\n[idle]", False),
    ({"r": "1", "python": "2"}, "only one of `r`, `python`, or `sql` may be supplied", True),
    ({"requirements": {"r": ["dplyr"]}},
     "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick", True),
])
def test_send_answers_what_needs_no_worker(session, arguments, text, is_error):
    session.initialize()
    assert text_result(session.call_send(arguments)) == (text, is_error)
    assert session.close()[0] == 0


def test_send_without_arguments_is_a_poll(session):
    session.initialize()
    answer = json.loads(session.request("tools/call", {"name": "send"}))
    assert text_result(answer) == ("\n[idle]", False)
    assert session.close()[0] == 0


def test_many_pings_keep_resident_size_flat(session):
    """100000 pings in one session: the resident size after them stays
    within 1 MiB of the size after the first 1000."""
    try:
        import psutil
    except ImportError:
        psutil = None
    require(psutil is not None, "python3-psutil")
    session.initialize()
    server = psutil.Process(session.process.pid)

    def pings(count, first_id):
        batch = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % (first_id + i) for i in range(count))
        session.write(batch)
        for i in range(count):
            assert session.read_line() == b'{"jsonrpc":"2.0","id":%d,"result":{}}' % (first_id + i)

    pings(1000, 1000)
    baseline = server.memory_info().rss
    for start in range(2000, 101000, 1000):
        pings(1000, start)
    grown = server.memory_info().rss - baseline
    assert grown < 1024 * 1024, grown
    assert session.close()[0] == 0


def test_calls_written_before_input_ends_are_answered(tarvick, tmp_path):
    """A client that writes its requests and closes its input at once still
    gets every answer before the server exits: the first `send` runs; a later
    one runs, is refused as the session shuts down, or, still queued behind
    an unsettled reply when input ends, is answered that input closed."""
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": INITIALIZE_PARAMS}]
    lines += [{"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "send", "arguments": {}}}
              for i in range(2, 42)]
    done = subprocess.run([str(tarvick), "serve", "--no-sandbox"], cwd=tmp_path, capture_output=True, timeout=30,
                          input=b"".join(compact(line) + b"\n" for line in lines))
    assert (done.returncode, done.stderr) == (0, no_target_notice(tmp_path))
    answers = {answer["id"]: answer for answer in map(json.loads, done.stdout.splitlines())}
    assert sorted(answers) == list(range(1, 42))
    assert text_result(answers[2]) == ("\n[idle]", False)
    closed = {"code": -32603, "message": "MCP input closed before request execution"}
    for i in range(3, 42):
        assert answers[i].get("error") == closed or text_result(answers[i]) in (
            ("\n[idle]", False), ("[worker is shutting down]", True)), answers[i]
