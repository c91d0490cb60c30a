// Reading protocol lines: each row is one line read as one message type, and
// either the message re-written or the exact failure text.

#include <gtest/gtest.h>

#include <string>

#include "repeated_text.hpp"
#include "protocol/messages.hpp"

namespace tarvick::protocol {
namespace {

// Chooses which of the four readers takes a line. The same text can be good for one and refused by
// another: stdout is an event but not a worker message, and stdin is a command but not a server
// message.
enum class Type { Command, Server, Worker, Event };

struct Row {
  Type type;
  std::string line;
  std::string result;  // the re-written message, or "error: " and the failure
};

// Reads the line as the given type and turns the outcome into one string, so that a table row can
// state success and failure alike. A message that was read is written again, which shows every
// field that was kept and puts the fields in the writer's order, whatever order the line had.
std::string echo(Type type, std::string_view line) {
  // Generic because each reader returns a different message type; all that is needed is a truth
  // test, a value for write_message and an error that can be appended to a string.
  auto render = [](const auto& read) -> std::string {
    return read ? write_message(*read) : "error: " + read.error();
  };
  switch (type) {
    case Type::Command: return render(read_relay_command(line));
    case Type::Server: return render(read_server_message(line));
    case Type::Worker: return render(read_worker_message(line));
    case Type::Event: return render(read_relay_event(line));
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return "";
}

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the line is
// printed because the rows have no names.
void check(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(echo(row.type, row.line), row.result) << row.line;
}

// These lists are part of the exact failure text, so their order matters as much as their content.
// A new message kind has to be added at the same place here as in the reader's own list.
const std::string kCommandNames =
    "one of `evaluate`, `prepare_r`, `r_resolved`, `r_resolution_failed`, `prepare_python`, "
    "`python_resolved`, `python_resolution_failed`, `python_version_resolved`, "
    "`python_version_resolution_failed`, `stdin`, `interrupt`, `shutdown`";
// The command list without stdin and interrupt.
const std::string kServerNames =
    "one of `evaluate`, `prepare_r`, `r_resolved`, `r_resolution_failed`, `prepare_python`, "
    "`python_resolved`, `python_resolution_failed`, `python_version_resolved`, "
    "`python_version_resolution_failed`, `shutdown`";
const std::string kWorkerNames =
    "one of `ready`, `console_output`, `console_diagnostic`, `image`, `input_requested`, `input_received`, "
    "`input_cancelled`, `r_prepared`, `r_preparation_failed`, `resolve_r`, `r_activated`, "
    "`r_activation_failed`, `resolve_python`, `resolve_python_version`, `python_activated`, "
    "`python_prepared`, `python_preparation_failed`, `completed`, `python_started`";
// Built from kWorkerNames, so it must stay below it: constants in one source file are initialised
// from top to bottom. An event is any worker message or one of the kinds added here, and a new
// worker kind therefore changes both lists.
const std::string kEventNames = kWorkerNames +
    ", `stdout`, `stderr`, `stdout_bytes`, `stderr_bytes`, `stdout_closed`, `stderr_closed`, "
    "`worker_sideband_closed`, `interrupt_result`, `shutdown_started`, `worker_exited`, "
    "`worker_signaled`, `fatal`";

// The tag may stand anywhere in an object, but must come first in an array. Failures found while
// looking for it carry a column. For a bad name that is the closing quote: {"kind": takes 8 bytes
// and "Evaluate" with its quotes 10, giving column 18. A repeated tag is reported at the end of
// the second key, column 22. When the tag's value is an object, the column is still that of the
// colon, 8, since the brace has not been consumed.
TEST(ProtocolRead, StageOneFindsTheTag) {
  check({
      {Type::Command, R"({"source":"1","language":"r","kind":"evaluate"})",
       R"({"kind":"evaluate","language":"r","source":"1"})"},
      {Type::Command, R"({"language":"r","kind":"evaluate","source":"1"})",
       R"({"kind":"evaluate","language":"r","source":"1"})"},
      {Type::Command, R"(["evaluate","sql","select 1"])", R"({"kind":"evaluate","language":"sql","source":"select 1"})"},
      {Type::Worker, R"(["ready"])", R"({"kind":"ready"})"},
      {Type::Worker, " \t{\"kind\" : \"ready\"} ", R"({"kind":"ready"})"},
      {Type::Command, R"({"kind":"Evaluate","language":"r","source":"1"})",
       "error: unknown variant `Evaluate`, expected " + kCommandNames + " at line 1 column 18"},
      {Type::Server, R"({"kind":"stdin","data":"1"})",
       "error: unknown variant `stdin`, expected " + kServerNames + " at line 1 column 15"},
      {Type::Worker, R"({"kind":"stdout","data":"x"})",
       "error: unknown variant `stdout`, expected " + kWorkerNames + " at line 1 column 16"},
      {Type::Event, R"({"kind":"Stdout","data":"x"})",
       "error: unknown variant `Stdout`, expected " + kEventNames + " at line 1 column 16"},
      {Type::Worker, R"({"kind":7})", "error: invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {Type::Worker, R"({"kind":null})", "error: invalid type: null, expected variant identifier at line 1 column 12"},
      {Type::Worker, R"({"kind":{"a":1}})", "error: invalid type: map, expected variant identifier at line 1 column 8"},
      {Type::Worker, R"([7])", "error: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {Type::Worker, "{}", "error: missing field `kind` at line 1 column 2"},
      {Type::Worker, R"({"data":"x"})", "error: missing field `kind` at line 1 column 12"},
      {Type::Worker, "[]", "error: missing field `kind` at line 1 column 2"},
      {Type::Worker, R"({"kind":"ready","kind":"ready"})", "error: duplicate field `kind` at line 1 column 22"},
  });
}

// A message has to be an object or an array. Other well-formed values are named in the failure
// together with the type that was asked for, whereas an empty line or a stray letter is a plain
// syntax error. Only whitespace may follow the message: the first object takes 16 bytes, so a
// second one right behind it fails at column 17, and an x after one space at column 18.
TEST(ProtocolRead, OtherTopLevelValuesAreRefused) {
  check({
      {Type::Worker, R"("x")",
       "error: invalid type: string \"x\", expected internally tagged enum WorkerMessage at line 1 column 3"},
      {Type::Event, "7", "error: invalid type: integer `7`, expected internally tagged enum RelayEvent at line 1 column 1"},
      {Type::Command, "true",
       "error: invalid type: boolean `true`, expected internally tagged enum RelayCommand at line 1 column 4"},
      {Type::Server, "null", "error: invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
      {Type::Event, "", "error: EOF while parsing a value at line 1 column 0"},
      {Type::Event, "x", "error: expected value at line 1 column 1"},
      {Type::Worker, R"({"kind":"ready"}{"kind":"ready"})", "error: trailing characters at line 1 column 17"},
      {Type::Worker, R"({"kind":"ready"} x)", "error: trailing characters at line 1 column 18"},
  });
}

// When a line has several faults, the one reported depends on the order of the work: the tag as
// soon as it is met, then the syntax up to the end of the message, then the fields, and last
// whatever follows the message. Failures in the fields carry no column, which tells them apart
// from the ones found while scanning.
TEST(ProtocolRead, FailuresComeInReadingOrder) {
  check({
      // A repeated tag fails before its value is read.
      {Type::Worker, R"({"kind":"ready","kind":garbage)", "error: duplicate field `kind` at line 1 column 22"},
      // The tag is looked up as soon as it is read.
      {Type::Worker, R"({"kind":"nope",garbage)",
       "error: unknown variant `nope`, expected " + kWorkerNames + " at line 1 column 14"},
      // A malformed member before the tag is the JSON reader's.
      {Type::Worker, R"({"a":garbage,"kind":"nope"})", "error: expected value at line 1 column 6"},
      // Syntax beats payload: the line breaks off after an unknown field.
      {Type::Command, R"({"kind":"evaluate","x":1,)", "error: EOF while parsing a value at line 1 column 25"},
      {Type::Command, R"({"kind":"stdin","data":"x")", "error: EOF while parsing an object at line 1 column 26"},
      // Payload before trailing characters.
      {Type::Command, R"({"kind":"evaluate","x":1} x)", "error: unknown field `x`, expected `language` or `source`"},
  });
}

// Fixes the deepest nesting at 127 levels, with the message's own object counted as the first.
TEST(ProtocolRead, NestingCountsTheMessageAsLevelOne) {
  const std::string prefix = R"({"kind":"stdin","data":)";
  // The object and 126 arrays make 127 levels. The line gets through the scan and fails only
  // because the field wants a string, as the missing column shows.
  std::string allowed = prefix + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(echo(Type::Command, allowed), "error: invalid type: sequence, expected a string");
  // One array more makes 128 levels. The prefix is 23 bytes long and the 127th bracket is the one
  // refused, hence column 150.
  std::string too_deep = prefix + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(echo(Type::Command, too_deep), "error: recursion limit exceeded at line 1 column 150");
}

// Covers kinds that take no fields, and completed, whose single field may be left out. Such kinds
// still refuse extra members instead of ignoring them. In the array form the tag is not counted,
// so ["shutdown",1] has length 1.
TEST(ProtocolRead, VariantsWithoutFields) {
  // A server's shutdown has no grace_millis, although the command of the same name requires it. An
  // absent stop is left out again when the message is written, while a stop that is present must
  // have both end and failed.
  check({
      {Type::Server, R"({"kind":"shutdown"})", R"({"kind":"shutdown"})"},
      {Type::Server, R"(["shutdown"])", R"({"kind":"shutdown"})"},
      {Type::Server, R"({"kind":"shutdown","source":"x"})", "error: unknown field `source`, there are no fields"},
      {Type::Server, R"(["shutdown",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {Type::Server, R"({"kind":"shutdown","grace_millis":100})",
       "error: unknown field `grace_millis`, there are no fields"},
      {Type::Worker, R"({"kind":"ready","x":1})", "error: unknown field `x`, there are no fields"},
      {Type::Worker, R"({"kind":"completed","data":1})", "error: unknown field `data`, expected `stop`"},
      // A cell's end says where it stopped only when it stopped before its
      // end.
      {Type::Worker, R"({"kind":"completed"})", R"({"kind":"completed"})"},
      {Type::Worker, R"({"kind":"completed","stop":{"end":13,"failed":true}})",
       R"({"kind":"completed","stop":{"end":13,"failed":true}})"},
      {Type::Event, R"({"kind":"completed","stop":{"end":0,"failed":false}})",
       R"({"kind":"completed","stop":{"end":0,"failed":false}})"},
      {Type::Worker, R"({"kind":"completed","stop":{"end":-1,"failed":true}})",
       "error: invalid value: integer `-1`, expected u64"},
      {Type::Worker, R"({"kind":"completed","stop":{"end":1}})", "error: missing field `failed`"},
      {Type::Event, R"({"kind":"stdout_closed"})", R"({"kind":"stdout_closed"})"},
      {Type::Event, R"(["shutdown_started"])", R"({"kind":"shutdown_started"})"},
      {Type::Event, R"({"kind":"stdout_closed","data":"x"})", "error: unknown field `data`, there are no fields"},
  });
}

// Shows how the fields of one message are matched, in either form. Members are taken in the order
// of the line, so an unknown field standing before a badly typed one is the one reported. Missing
// fields are looked for only afterwards, and the first in declared order is named: evaluate
// without any fields lacks language, not source.
TEST(ProtocolRead, FieldsOfServerMessagesAndCommands) {
  // Arrays have two wordings for a wrong length. Too few elements names the variant, as in
  // RelayCommand::Evaluate with 2 elements, and so differs between message types; too many says
  // only how many elements the sequence may have. One value too many after evaluate gives length
  // 3, because the tag is left out of the count.
  check({
      {Type::Command, R"({"kind":"shutdown"})", "error: missing field `grace_millis`"},
      {Type::Command, R"({"kind":"shutdown","grace_millis":100})", R"({"kind":"shutdown","grace_millis":100})"},
      {Type::Command, R"({"kind":"evaluate","source":"1","source":"2"})", "error: duplicate field `source`"},
      {Type::Command, R"({"kind":"evaluate","data":1,"language":5})",
       "error: unknown field `data`, expected `language` or `source`"},
      {Type::Command, R"({"kind":"evaluate"})", "error: missing field `language`"},
      {Type::Command, R"({"kind":"evaluate","language":"r"})", "error: missing field `source`"},
      {Type::Command, R"(["evaluate","r"])",
       "error: invalid length 1, expected struct variant RelayCommand::Evaluate with 2 elements"},
      {Type::Server, R"(["evaluate"])",
       "error: invalid length 0, expected struct variant ServerMessage::Evaluate with 2 elements"},
      {Type::Command, R"(["evaluate","r","1","x"])", "error: invalid length 3, expected 2 elements in sequence"},
      {Type::Command, R"(["evaluate",0,"1"])", "error: invalid type: integer `0`, expected string or map"},
      {Type::Command, R"(["stdin"])", "error: invalid length 0, expected struct variant RelayCommand::Stdin with 1 element"},
      {Type::Command, R"(["stdin","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {Type::Command, R"({"kind":"python_resolved","python":null})", "error: invalid type: null, expected a string"},
      {Type::Command, R"({"kind":"r_resolution_failed","message":"m","failure":"interrupted"})",
       R"({"kind":"r_resolution_failed","failure":"interrupted","message":"m"})"},
      {Type::Command, R"({"kind":"r_resolution_failed","failure":"timeout","message":"m"})",
       "error: unknown variant `timeout`, expected one of `host`, `interrupted`, `operation`"},
  });
}

// A language can be a plain name or an object with that name as its only key. The value under the
// key must be null or an empty object; an empty array is refused. Both object forms are written
// back as the plain name. Names are matched with their case, so R is unknown.
TEST(ProtocolRead, LanguageForms) {
  // Takes raw JSON, so a caller that wants a string has to pass its quotes too.
  auto line = [](std::string language) {
    return R"({"kind":"evaluate","language":)" + language + R"(,"source":"1"})";
  };
  const std::string python = R"({"kind":"evaluate","language":"python","source":"1"})";
  check({
      {Type::Command, line(R"({"python":null})"), python},
      {Type::Command, line(R"({"python":{}})"), python},
      {Type::Command, line("{}"), "error: invalid value: map, expected map with a single key"},
      {Type::Command, line(R"({"r":null,"sql":null})"), "error: invalid value: map, expected map with a single key"},
      {Type::Command, line("0"), "error: invalid type: integer `0`, expected string or map"},
      {Type::Command, line(R"({"r":1})"), "error: invalid type: integer `1`, expected unit"},
      {Type::Command, line(R"({"r":[]})"), "error: invalid type: sequence, expected unit"},
      {Type::Command, line(R"("R")"), "error: unknown variant `R`, expected one of `r`, `python`, `sql`"},
      {Type::Command, line(R"({"julia":null})"), "error: unknown variant `julia`, expected one of `r`, `python`, `sql`"},
  });
}

// An unsigned field takes whole numbers from 0 to 18446744073709551615, the largest 64-bit value.
// A number written with a decimal point is refused even when it is whole, as 1.0 is.
TEST(ProtocolRead, UnsignedNumbers) {
  auto interrupt = [](std::string id) { return R"({"kind":"interrupt","request_id":)" + id + "}"; };
  // The wording tells how the number was parsed. A negative integer is of the right type but out
  // of range, so it is an invalid value. One above the largest 64-bit value no longer fits an
  // integer and is held as floating point, so it is an invalid type; -0 goes the same way.
  check({
      {Type::Command, interrupt("18446744073709551615"), R"({"kind":"interrupt","request_id":18446744073709551615})"},
      {Type::Command, interrupt("-1"), "error: invalid value: integer `-1`, expected u64"},
      {Type::Command, interrupt("1.0"), "error: invalid type: floating point `1.0`, expected u64"},
      {Type::Command, interrupt("1.5"), "error: invalid type: floating point `1.5`, expected u64"},
      {Type::Command, interrupt("-0"), "error: invalid type: floating point `-0.0`, expected u64"},
      {Type::Command, interrupt(R"("7")"), "error: invalid type: string \"7\", expected u64"},
      {Type::Command, interrupt("18446744073709551616"),
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {Type::Command, R"({"kind":"shutdown","grace_millis":-5})", "error: invalid value: integer `-5`, expected u64"},
  });
}

// An empty list is a real value and is written back as [], not dropped. A single text is not taken
// as a list of one, and the first element that is not a string makes the whole list fail.
TEST(ProtocolRead, ListsOfTexts) {
  check({
      {Type::Command, R"({"kind":"prepare_python","packages":[]})", R"({"kind":"prepare_python","packages":[]})"},
      {Type::Command, R"({"kind":"prepare_python","packages":"x"})", "error: invalid type: string \"x\", expected a sequence"},
      {Type::Command, R"({"kind":"prepare_python","packages":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {Type::Worker, R"({"kind":"resolve_r","packages":[]})", R"({"kind":"resolve_r","packages":[]})"},
      {Type::Worker, R"({"kind":"resolve_r","packages":[2]})", "error: invalid type: integer `2`, expected a string"},
  });
}

// Besides plain fields, these messages carry nested records, which can be objects or arrays just
// as the message can. In [[">=3.11"]] the outer array is the record and the inner one its
// constraints field.
TEST(ProtocolRead, WorkerMessages) {
  // The written form is shorter than what was read in places: an empty python_version and a null
  // import_resolution are both left out. A required list stays even when empty, so retained
  // requirements given as [[]] come back as an object with an empty packages list.
  check({
      {Type::Worker, R"({"kind":"image","mime_type":"image/png","data":"AA=="})",
       R"({"kind":"image","data":"AA==","mime_type":"image/png"})"},
      {Type::Worker, R"({"kind":"image","data":"AA=="})", "error: missing field `mime_type`"},
      {Type::Worker, R"(["image","AA=="])",
       "error: invalid length 1, expected struct variant WorkerMessage::Image with 2 elements"},
      {Type::Worker, R"({"kind":"console_output","data":"x","stream":1})", "error: unknown field `stream`, expected `data`"},
      {Type::Worker, R"({"kind":"r_activation_failed","library":"l","message":"a","message":"b"})",
       "error: duplicate field `message`"},
      {Type::Worker, R"({"kind":"input_requested","prompt":null})", "error: invalid type: null, expected a string"},
      {Type::Worker, R"({"kind":"python_activated","requirements":{"python_version":[],"packages":["numpy"]}})",
       R"({"kind":"python_activated","requirements":{"packages":["numpy"]}})"},
      {Type::Worker, R"({"kind":"python_activated","requirements":{}})", "error: missing field `packages`"},
      {Type::Worker, R"({"kind":"python_activated","requirements":"numpy"})",
       "error: invalid type: string \"numpy\", expected struct PythonRequirementManifest"},
      {Type::Worker, R"({"kind":"python_started","python":"/opt/py/bin/python3"})",
       R"({"kind":"python_started","python":"/opt/py/bin/python3"})"},
      {Type::Event, R"({"python":"/p","kind":"python_started"})", R"({"kind":"python_started","python":"/p"})"},
      {Type::Worker, R"({"kind":"python_started"})", "error: missing field `python`"},
      {Type::Worker, R"({"kind":"resolve_python_version","request":[[">=3.11"]]})",
       R"({"kind":"resolve_python_version","request":{"constraints":[">=3.11"]}})"},
      {Type::Worker,
       R"({"kind":"resolve_python","request":{"requirements":{"packages":["a"]},"retained_requirements":[[]],"import_resolution":null}})",
       R"({"kind":"resolve_python","request":{"requirements":{"packages":["a"]},"retained_requirements":{"packages":[]}}})"},
  });
}

// An event reader also takes the worker's kinds, but its failures then name RelayEvent, as the
// short image array shows. Exit codes and signals are signed 32-bit numbers.
TEST(ProtocolRead, RelayEvents) {
  // The payload of stdout_bytes is kept as text and not decoded here, so data that is not base64
  // reads without failure and comes back unchanged. The two refused exit codes are one step
  // outside the range of -2147483648 to 2147483647. They still fit a 64-bit integer, so they are
  // invalid values and not floating point.
  check({
      {Type::Event, R"({"kind":"stdout","data":""})", R"({"kind":"stdout","data":""})"},
      {Type::Event, R"(["stdout","x"])", R"({"kind":"stdout","data":"x"})"},
      {Type::Event, R"({"data":"x","kind":"stderr"})", R"({"kind":"stderr","data":"x"})"},
      {Type::Event, R"(["stdout"])", "error: invalid length 0, expected struct variant RelayEvent::Stdout with 1 element"},
      {Type::Event, R"(["stdout","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {Type::Event, R"({"kind":"stdout_bytes","data":"not base64!"})", R"({"kind":"stdout_bytes","data":"not base64!"})"},
      {Type::Event, R"({"kind":"stdout","data":"a","data":"b"})", "error: duplicate field `data`"},
      {Type::Event, R"({"kind":"fatal"})", "error: missing field `message`"},
      {Type::Event, R"({"kind":"fatal","message":"m","detail":1})", "error: unknown field `detail`, expected `message`"},
      {Type::Event, R"({"kind":"worker_exited","code":-1})", R"({"kind":"worker_exited","code":-1})"},
      {Type::Event, R"({"kind":"worker_exited","code":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {Type::Event, R"({"kind":"worker_exited","code":-2147483649})",
       "error: invalid value: integer `-2147483649`, expected i32"},
      {Type::Event, R"({"kind":"worker_exited","code":1.0})", "error: invalid type: floating point `1.0`, expected i32"},
      {Type::Event, R"({"kind":"worker_signaled","signal":"9"})", "error: invalid type: string \"9\", expected i32"},
      {Type::Event, R"({"kind":"worker_signaled","signal":9,"signal":9})", "error: duplicate field `signal`"},
      {Type::Event, R"({"kind":"console_output"})", "error: missing field `data`"},
      {Type::Event, R"(["image","x"])", "error: invalid length 1, expected struct variant RelayEvent::Image with 2 elements"},
  });
}

// The error field is what separates a delivered interrupt from a failed one, and it may be
// missing. The request_id is always required.
TEST(ProtocolRead, InterruptResult) {
  // The one written form for three ways of saying there was no error: the field is absent, it is
  // null, or the array ends after the id.
  const std::string delivered = R"({"kind":"interrupt_result","request_id":7})";
  const std::string failed = R"({"kind":"interrupt_result","request_id":7,"error":"e"})";
  // A null error still counts as the field having been seen, so a second error is a duplicate. The
  // array form may stop before the optional last element, yet an empty one is reported as needing
  // 2 elements, and a third value after the tag is too many.
  check({
      {Type::Event, R"({"kind":"interrupt_result","request_id":7})", delivered},
      {Type::Event, R"({"kind":"interrupt_result","request_id":7,"error":null})", delivered},
      {Type::Event, R"(["interrupt_result",7])", delivered},
      {Type::Event, R"(["interrupt_result",7,null])", delivered},
      {Type::Event, R"({"kind":"interrupt_result","error":"e","request_id":7})", failed},
      {Type::Event, R"(["interrupt_result",7,"e"])", failed},
      {Type::Event, R"({"kind":"interrupt_result","error":"e"})", "error: missing field `request_id`"},
      {Type::Event, R"({"kind":"interrupt_result","request_id":7,"error":null,"error":"e"})",
       "error: duplicate field `error`"},
      {Type::Event, R"({"kind":"interrupt_result","request_id":7,"error":5})",
       "error: invalid type: integer `5`, expected a string"},
      {Type::Event, R"({"kind":"interrupt_result","request_id":-1})", "error: invalid value: integer `-1`, expected u64"},
      {Type::Event, R"({"kind":"interrupt_result","request_id":7,"reason":"x"})",
       "error: unknown field `reason`, expected `request_id` or `error`"},
      {Type::Event, R"(["interrupt_result"])",
       "error: invalid length 0, expected struct variant RelayEvent::InterruptResult with 2 elements"},
      {Type::Event, R"(["interrupt_result",7,null,1])", "error: invalid length 3, expected 2 elements in sequence"},
  });
}

using testing_support::repeated;

TEST(ProtocolRead, LongPayloadsFailAsShortOnesDo) {
  // Stage one keeps only the members stage two can look at and counts the
  // rest; stage two builds only what a field can hold. The failures are
  // those of the whole payload.
  constexpr std::size_t n = 1000;
  // Breaks the syntax at the very end: b has no value, so the closing brace, the last byte of the
  // line, stands where a value should. The expected column is therefore the length of the line.
  // The unknown field a, met a thousand times before it, must not be reported first.
  const std::string syntax_last = repeated(R"({"kind":"stdout",)", R"("a":1)", n, R"(,"b":})");
  // The counts in the messages include elements that were skipped: "x" and 1000 ones make 1001,
  // and "r", "1" and 1000 ones make 1002. Elements are checked before the length, so a bad first
  // element gives its type failure even when the array is also far too long. A list or object
  // where a scalar belongs is reported by its kind alone, whatever it holds.
  check({
      // The array form far over the number of fields.
      {Type::Event, repeated(R"(["stdout","x",)", "1", n, "]"),
       "error: invalid length 1001, expected 1 element in sequence"},
      {Type::Command, repeated(R"(["evaluate","r","1",)", "1", n, "]"),
       "error: invalid length 1002, expected 2 elements in sequence"},
      {Type::Event, repeated(R"(["stdout",)", "1", n, "]"), "error: invalid type: integer `1`, expected a string"},
      // The object form with many more members than fields, the tag first
      // or last.
      {Type::Event, repeated(R"({"kind":"stdout","data":"x",)", R"("a":1)", n, "}"),
       "error: unknown field `a`, expected `data`"},
      {Type::Event, repeated("{", R"("a":1)", n, R"(,"kind":"stdout"})"), "error: unknown field `a`, expected `data`"},
      {Type::Command, repeated(R"({"kind":"evaluate","language":"r",)", R"("source":"1")", n, "}"),
       "error: duplicate field `source`"},
      {Type::Worker, repeated(R"({"kind":"ready",)", R"("x":1)", n, "}"), "error: unknown field `x`, there are no fields"},
      // Syntax still wins, however many members came before.
      {Type::Event, syntax_last, "error: expected value at line 1 column " + std::to_string(syntax_last.size())},
      // Long values where a field takes a scalar.
      {Type::Worker, repeated(R"({"kind":"console_output","data":[)", "1", n, "]}"),
       "error: invalid type: sequence, expected a string"},
      {Type::Worker, repeated(R"({"kind":"console_output","data":{)", R"("a":1)", n, "}}"),
       "error: invalid type: map, expected a string"},
      {Type::Event, repeated(R"({"kind":"worker_exited","code":[)", "1", n, "]}"),
       "error: invalid type: sequence, expected i32"},
      {Type::Command, repeated(R"({"kind":"interrupt","request_id":[)", "1", n, "]}"),
       "error: invalid type: sequence, expected u64"},
      {Type::Command, repeated(R"({"kind":"evaluate","source":"1","language":{"r":[)", "1", n, "]}}"),
       "error: invalid type: sequence, expected unit"},
      {Type::Command, R"({"kind":"evaluate","source":"1","language":{"r":{"a":1}}})",
       "error: invalid type: map, expected unit"},
      {Type::Worker, repeated(R"({"kind":"resolve_r","packages":["a",[)", "1", n, "]]}"),
       "error: invalid type: sequence, expected a string"},
      {Type::Worker, repeated(R"({"kind":"resolve_r","packages":{)", R"("a":1)", n, "}}"),
       "error: invalid type: map, expected a sequence"},
      // Nested records hold no more than their own fields either.
      {Type::Worker, repeated(R"({"kind":"resolve_python_version","request":[[">=3.11"],)", "1", n, "]}"),
       "error: invalid length 1001, expected 1 element in sequence"},
      {Type::Worker, repeated(R"({"kind":"resolve_python_version","request":[)", "1", n, "]}"),
       "error: invalid type: integer `1`, expected a sequence"},
      {Type::Worker, repeated(R"({"kind":"python_activated","requirements":{"packages":[],)", R"("x":1)", n, "}}"),
       "error: unknown field `x`, expected one of `packages`, `python_version`, `exclude_newer`"},
  });
}

// The limit is on the number of entries and not on their size, and it holds for the object and the
// array form and for lists inside nested records.
TEST(ProtocolRead, ListsOfStringsHoldAtMost16384) {
  // A forged line of empty strings would cost 32 bytes an entry; past the
  // limit the list is refused before any entry is built.
  auto packages = [](std::size_t count) { return repeated(R"({"kind":"resolve_r","packages":[)", R"("")", count, "]}"); };
  // The line already has the writer's field order and spacing, so a full list must come back byte
  // for byte.
  EXPECT_EQ(echo(Type::Worker, packages(16384)), packages(16384));
  // One entry more is refused. The message gives the real number of entries, 100000 in the second
  // row, so counting goes on past the limit.
  check({
      {Type::Worker, packages(16385), "error: invalid length 16385, expected at most 16384 strings"},
      {Type::Event, repeated(R"({"kind":"python_activated","requirements":{"packages":[)", R"("a")", 100000, "]}}"),
       "error: invalid length 100000, expected at most 16384 strings"},
      {Type::Command, repeated(R"(["prepare_python",[)", R"("a")", 16385, "]]"),
       "error: invalid length 16385, expected at most 16384 strings"},
  });
}

}  // namespace
}  // namespace tarvick::protocol
