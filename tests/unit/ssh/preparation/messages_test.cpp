/*
 * Pins the JSON text of the preparation messages in both directions: a message must encode to one
 * exact string, and that string must decode to an equal message. Field order, explicit nulls and
 * error wording are all part of what is compared. Texts in outputs are repaired to valid UTF-8
 * while encoding, whereas the workspace path in an input keeps its bytes. Results too long for one
 * chunk are written as text, split, sent as separate chunk messages, joined and only then read as
 * a result. The last part covers records that are converted to and from JSON values instead of
 * message text.
 */
#include "ssh/preparation/messages.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace tarvick::ssh::preparation {
namespace {

// The explicit length 17 covers the 16 ASCII bytes and the final 0xFF, which is not valid UTF-8.
// It makes the round trip prove that r_libs is carried as raw bytes.
ManagedR sample_managed_r() {
  return ManagedR{"/srv/lib/r", {std::string("/srv/lib/r:/opt/\xff", 17)}, {"dplyr (>= 1.1)", "DBI"}};
}

// Reports a parse failure without stopping the caller, because ASSERT macros cannot be used in a
// function that returns a value; the caller then goes on with a default value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// ---- every message written carries every field, and reads back the same

TEST(SshPreparationMessages, InputsAreWrittenWithEveryFieldAndReadBack) {
  struct Case {
    Input message;
    std::string json;
  };
  // The third member is unset and is left out of the written text altogether, unlike the missing r
  // of the Python operation, which is written as null.
  PythonRequirementManifest manifest{{"numpy"}, {">=3.11"}, std::nullopt};
  // Variants without data, such as Bootstrap and Close, are bare strings; the others are objects
  // with the variant name as their one key. r_libs is written as byte numbers under Unix, so "ab"
  // becomes [97,98] and an empty value becomes [].
  std::vector<Case> cases = {
      {input::Open{3, "0.0.4", "/remote/ws", {}},
       R"({"Open":{"version":3,"build":"0.0.4","workspace":"/remote/ws","selections":{"r_home":null,"python":null}}})"},
      {input::Open{3, "0.0.4", "/w", {"/usr/lib/R", "/usr/bin/python3"}},
       R"({"Open":{"version":3,"build":"0.0.4","workspace":"/w","selections":{"r_home":"/usr/lib/R","python":"/usr/bin/python3"}}})"},
      {input::Run{7, operation::Bootstrap{}}, R"({"Run":{"id":7,"operation":"Bootstrap"}})"},
      {input::Run{1, operation::R{{"dplyr"}}}, R"({"Run":{"id":1,"operation":{"R":{"requirements":["dplyr"]}}}})"},
      {input::Run{2, operation::Python{manifest, std::nullopt}},
       R"({"Run":{"id":2,"operation":{"Python":{"requirements":{"packages":["numpy"],"python_version":[">=3.11"]},"r":null}}}})"},
      {input::Run{3, operation::PythonVersion{{">=3.10"}, ManagedR{"/l", {"ab"}, {}}}},
       R"({"Run":{"id":3,"operation":{"PythonVersion":{"constraints":[">=3.10"],"r":{"library":"/l","r_libs":{"Unix":[97,98]},"requirements":[]}}}}})"},
      {input::Run{8, operation::Duckdb{ManagedR{"/l", {""}, {"x"}}, {"httpfs"}}},
       R"({"Run":{"id":8,"operation":{"Duckdb":{"r":{"library":"/l","r_libs":{"Unix":[]},"requirements":["x"]},"extensions":["httpfs"]}}}})"},
      {input::Control{8, ControlKind::Interrupted}, R"({"Control":{"id":8,"control":"Interrupted"}})"},
      {input::Control{9, ControlKind::Cancelled}, R"({"Control":{"id":9,"control":"Cancelled"}})"},
      {input::Close{}, R"("Close")"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_input(c.message);
    ASSERT_TRUE(encoded.has_value()) << c.json << ": " << encoded.error();
    EXPECT_EQ(*encoded, c.json);
    // Decoding starts from the encoder's own output, so this checks that the two functions agree
    // with each other as well as with the expected text.
    auto decoded = decode_input(*encoded);
    ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.message) << c.json;
  }
}

TEST(SshPreparationMessages, OutputsAreWrittenWithEveryFieldAndReadBack) {
  struct Case {
    Output message;
    std::string json;
  };
  // A missing result or control is written as null, never omitted. A result that is present is
  // wrapped as Ok or Err, which keeps a failed operation apart from one without a result. The
  // chunk text {"Ok": is deliberately incomplete JSON: a chunk carries any slice of a result, with
  // its quotes escaped as in an ordinary string.
  std::vector<Case> cases = {
      {output::Hello{3, "0.0.4"}, R"({"Hello":{"version":3,"build":"0.0.4"}})"},
      {output::ResultChunk{4, "{\"Ok\":"}, R"({"ResultChunk":{"id":4,"text":"{\"Ok\":"}})"},
      {output::Completed{0, std::nullopt, std::nullopt, true},
       R"({"Completed":{"id":0,"result":null,"control":null,"confirmed":true}})"},
      {output::Completed{8, OperationResult(std::unexpect, "no R"), ControlKind::Cancelled, false},
       R"({"Completed":{"id":8,"result":{"Err":"no R"},"control":"Cancelled","confirmed":false}})"},
      {output::Completed{1, OperationResult(parsed(R"({"a":[1,null,"x"]})")), std::nullopt, true},
       R"({"Completed":{"id":1,"result":{"Ok":{"a":[1,null,"x"]}},"control":null,"confirmed":true}})"},
      {output::Controlled{5, ControlResult(true)}, R"({"Controlled":{"id":5,"result":{"Ok":true}}})"},
      {output::Controlled{5, ControlResult(std::unexpect, "gone")},
       R"({"Controlled":{"id":5,"result":{"Err":"gone"}}})"},
      {output::Closed{}, R"("Closed")"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_output(c.message);
    ASSERT_TRUE(encoded.has_value()) << c.json << ": " << encoded.error();
    EXPECT_EQ(*encoded, c.json);
    auto decoded = decode_output(*encoded);
    ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.message) << c.json;
  }
}

// ---- the host's texts reach the client as UTF-8

TEST(SshPreparationMessages, InvalidUtf8InTheHostsTextsIsReplacedAndTheClientReadsThem) {
  // U+FFFD as UTF-8: what each invalid part becomes.
  const std::string r = "\xEF\xBF\xBD";
  // Replacement loses the original bytes, so the message that is read back differs from the one
  // sent and needs its own expected value.
  struct Case {
    Output message;
    std::string json;
    Output read;
  };
  // One replacement stands for one broken sequence, not for one byte: the three bytes F0 9F 98 of
  // a cut-off character become a single U+FFFD. The byte after a broken sequence is kept, so the
  // quote behind C3 survives and is still escaped. In the last row the lone E9 is replaced while
  // the valid pair C3 A9 stays.
  std::vector<Case> cases = {
      // A host whose R_HOME holds a Latin-1 byte reports that its R is missing.
      {output::Completed{0, OperationResult(std::unexpect, "R was not found at R_HOME `/opt/R\xE9`"), std::nullopt,
                         true},
       R"({"Completed":{"id":0,"result":{"Err":"R was not found at R_HOME `/opt/R)" + r +
           R"(`"},"control":null,"confirmed":true}})",
       output::Completed{0, OperationResult(std::unexpect, "R was not found at R_HOME `/opt/R" + r + "`"), std::nullopt,
                         true}},
      // A cut-off sequence before an escape, and a lone continuation byte.
      {output::Controlled{2, ControlResult(std::unexpect, "a\xC3\"b\x80")},
       R"({"Controlled":{"id":2,"result":{"Err":"a)" + r + R"(\"b)" + r + R"("}}})",
       output::Controlled{2, ControlResult(std::unexpect, "a" + r + "\"b" + r)}},
      {output::ResultChunk{3, "x\xF0\x9F\x98"}, R"({"ResultChunk":{"id":3,"text":"x)" + r + R"("}})",
       output::ResultChunk{3, "x" + r}},
      {output::Hello{3, "0.0.4\xFF"}, R"({"Hello":{"version":3,"build":"0.0.4)" + r + R"("}})",
       output::Hello{3, "0.0.4" + r}},
      // The strings of a success value, member names included; valid text
      // is left as it is.
      {output::Completed{4,
                         OperationResult(json::Value(
                             json::Object{{json::String::owned("k\xE9"), json::Value::string("/lib/\xE9t\xC3\xA9")}})),
                         std::nullopt, true},
       R"({"Completed":{"id":4,"result":{"Ok":{"k)" + r + R"(":"/lib/)" + r + "t\xC3\xA9" +
           R"("}},"control":null,"confirmed":true}})",
       output::Completed{4,
                         OperationResult(json::Value(json::Object{
                             {json::String::owned("k" + r), json::Value::string("/lib/" + r + "t\xC3\xA9")}})),
                         std::nullopt, true}},
  };
  for (const auto& c : cases) {
    auto encoded = encode_output(c.message);
    ASSERT_TRUE(encoded.has_value()) << c.json << ": " << encoded.error();
    EXPECT_EQ(*encoded, c.json);
    // Checks the whole message, so an invalid byte outside the fields listed above would be
    // noticed too.
    EXPECT_TRUE(utf8::is_valid(*encoded)) << *encoded;
    auto decoded = decode_output(*encoded);
    ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.read) << c.json;
  }
  // A result long enough to travel in pieces is replaced before it is cut.
  const std::string long_error = std::string(kMaxResultChunkBytes, 'e') + "\xE9";
  // The text is 8 bytes of {"Err":" plus the full chunk size, 3 bytes for the replacement and 2
  // for the closing quote and brace. That is 13 bytes over one chunk, so it has to be split.
  // Replacing after the cut could change the length of a piece or treat half a character as
  // broken.
  const std::string text = write_result(OperationResult(std::unexpect, long_error));
  EXPECT_EQ(text, "{\"Err\":\"" + std::string(kMaxResultChunkBytes, 'e') + r + "\"}");
  std::string joined;
  // A single piece is not a complete JSON text, so the pieces are only unwrapped here and
  // read_result() sees them once all are joined in order.
  for (const auto& piece : split_result_text(text)) {
    auto message = encode_output(output::ResultChunk{9, piece});
    ASSERT_TRUE(message.has_value()) << message.error();
    auto read = decode_output(*message);
    ASSERT_TRUE(read.has_value()) << read.error();
    joined += std::get<output::ResultChunk>(*read).text;
  }
  auto read = read_result(joined);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, OperationResult(std::unexpect, std::string(kMaxResultChunkBytes, 'e') + r));
  // The client's texts go out as they are: a workspace path is not changed.
  auto open = encode_input(input::Open{3, "0.0.4", "/w\xE9", {}});
  ASSERT_TRUE(open.has_value()) << open.error();
  // The raw byte E9 directly before the closing quote shows that it was neither replaced nor
  // escaped.
  EXPECT_NE(open->find("/w\xE9\""), std::string::npos) << *open;
}

// ---- the accepted alternative forms

TEST(SshPreparationMessages, AlternativeFormsDecodeLikeTheWrittenOnes) {
  struct Case {
    std::string payload;
    Input expected;
  };
  // A struct variant may come as an array in field order, so [4,"Bootstrap"] fills id and then
  // operation. In [["a"]] the outer array holds the fields of R and the inner one is its
  // requirements list. A variant without data may also be a key with the value null, object fields
  // may come in any order, and absent optional fields read as unset. The id 18446744073709551615
  // is the largest 64-bit value and must arrive without rounding.
  std::vector<Case> cases = {
      {R"({"Close":null})", input::Close{}},
      {R"( "Close"
)",
       input::Close{}},
      {R"({"Run":[4,"Bootstrap"]})", input::Run{4, operation::Bootstrap{}}},
      {R"({"Run":{"operation":{"Bootstrap":null},"id":4}})", input::Run{4, operation::Bootstrap{}}},
      {R"({"Run":{"id":2,"operation":{"Python":{"requirements":{"packages":[]}}}}})",
       input::Run{2, operation::Python{{}, std::nullopt}}},
      {R"({"Open":{"version":3,"build":"0.0.4","workspace":"/w","selections":{}}})", input::Open{3, "0.0.4", "/w", {}}},
      {R"({"Run":{"id":18446744073709551615,"operation":{"R":[["a"]]}}})",
       input::Run{18446744073709551615ULL, operation::R{{"a"}}}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_input(c.payload);
    ASSERT_TRUE(decoded.has_value()) << c.payload << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.payload;
  }
  // Absent result and control read the same as explicit nulls. The confirmed flag has no such
  // default: leaving it out is refused.
  auto completed = decode_output(R"({"Completed":{"id":3,"confirmed":false}})");
  ASSERT_TRUE(completed.has_value()) << completed.error();
  EXPECT_EQ(*completed, Output(output::Completed{3, std::nullopt, std::nullopt, false}));
}

// ---- refusals, word for word

void expect_refused(const std::expected<Input, std::string>& decoded, std::string_view payload,
                    const std::string& reason) {
  // A failed ASSERT leaves only this helper, so the caller's loop still goes on to the remaining
  // payloads.
  ASSERT_FALSE(decoded.has_value()) << payload;
  const std::string prefix = "invalid SSH preparation message: " + reason;
  // Only the beginning is compared, because the position in the payload follows the reason.
  EXPECT_EQ(decoded.error().substr(0, prefix.size()), prefix) << payload;
  // What follows the reason must be exactly one position and nothing more, since regex_match
  // covers the whole remainder. The std::min keeps substr() from throwing when the error is
  // shorter than the prefix, so a wrong short message shows up as a failed expectation.
  EXPECT_TRUE(std::regex_match(decoded.error().substr(std::min(prefix.size(), decoded.error().size())),
                               std::regex(" at line [0-9]+ column [0-9]+")))
      << payload << " gave " << decoded.error();
}

TEST(SshPreparationMessages, RefusedInputsNameTheirFault) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  // Similar faults are told apart. An id of -1 is an integer outside the range, while 1.5 is the
  // wrong type. The version 4294967296 is 2^32, one more than a u32 can hold. An array that is too
  // short reports how many elements it had, an extra element gives trailing characters, and a
  // dangling comma has a text of its own. An operation object with two variant keys is refused
  // even though each key is known. The 128 nested arrays are stopped by the depth limit before
  // their content matters.
  std::vector<Case> cases = {
      {R"({"Close":{}})", "invalid type: map, expected unit"},
      {R"("Run")", "invalid type: unit variant, expected struct variant"},
      {R"("Shout")", "unknown variant `Shout`, expected one of `Open`, `Run`, `Control`, `Close`"},
      {R"({"Shout":{}})", "unknown variant `Shout`, expected one of `Open`, `Run`, `Control`, `Close`"},
      {R"({"Run":{"id":1,"operation":"Bootstrap","extra":1}})", "unknown field `extra`, expected `id` or `operation`"},
      {R"({"Run":{"id":1,"id":2,"operation":"Bootstrap"}})", "duplicate field `id`"},
      {R"({"Run":[1]})", "invalid length 1, expected struct variant Input::Run with 2 elements"},
      {R"({"Run":[1,"Bootstrap",3]})", "trailing characters"},
      {R"({"Run":[1,"Bootstrap",]})", "trailing comma"},
      {R"({"Run":{"id":-1,"operation":"Bootstrap"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Run":{"id":1.5,"operation":"Bootstrap"}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Run":{"id":"1","operation":"Bootstrap"}})", "invalid type: string \"1\", expected u64"},
      {R"({"Run":{"id":null,"operation":"Bootstrap"}})", "invalid type: unit value, expected u64"},
      {R"({"Open":{"version":4294967296,"build":"0.0.4","workspace":"/w","selections":{}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Control":{"id":1,"control":"Paused"}})", "unknown variant `Paused`, expected `Interrupted` or `Cancelled`"},
      {R"({"Control":{"id":1,"control":0}})", "expected value"},
      {R"({"Run":{"id":1,"operation":{"R":{"requirements":[]},"Python":{}}}})", "expected value"},
      {R"({})", "expected value"},
      {R"(7)", "expected value"},
      {R"({"Run":{"id":1,"operation":{"PythonVersion":{"constraints":[]}}}})", "missing field `r`"},
      {R"({"Run":{"id":1,"operation":"R"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"Run":{"id":1,"operation":{"R":"x"}}})", "invalid type: string \"x\", expected struct variant Operation::R"},
      {R"({"Run":{"id":1,"operation":{"Duckdb":{"r":{"library":"/l","r_libs":{"Windows":[]},"requirements":[]},"extensions":[]}}}})",
       "cannot deserialize Windows OS string on Unix"},
      {R"("Close" "Close")", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"Run":{"id":1)", "EOF while parsing an object"},
      {R"({"Run" 1})", "expected `:`"},
      {R"({1:2})", "key must be a string"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) expect_refused(decode_input(c.payload), c.payload, c.reason);
}

TEST(SshPreparationMessages, RefusedOutputsNameTheirFault) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  // The two directions have separate variant sets, so Open is unknown here although it is a valid
  // input. An empty Completed lacks both id and confirmed, and the error names id. Ok as a bare
  // string is refused because that variant must carry a value.
  std::vector<Case> cases = {
      {R"({"Completed":{"id":1,"result":null,"control":null}})", "missing field `confirmed`"},
      {R"({"Completed":{}})", "missing field `id`"},
      {R"({"Completed":{"id":1,"result":"Ok","confirmed":true}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Controlled":{"id":1,"result":{"Ok":1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Hello":{"version":3}})", "missing field `build`"},
      {R"({"Hello":[3]})", "invalid length 1, expected struct variant Output::Hello with 2 elements"},
      {R"("Open")",
       "unknown variant `Open`, expected one of `Hello`, `ResultChunk`, `Completed`, `Controlled`, `Closed`"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_output(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.payload;
    // Finding the text at index 0 is a prefix test; the position that follows is not checked for
    // outputs.
    EXPECT_EQ(decoded.error().rfind("invalid SSH preparation message: " + c.reason, 0), 0u)
        << c.payload << " gave " << decoded.error();
  }
}

// ---- the 1 MiB limit

TEST(SshPreparationMessages, AMessageOfExactlyOneMebibyteIsWrittenAndReadAndOneByteMoreIsRefused) {
  // The size with an empty text is the cost of everything around it, here 34 bytes. The letter a
  // needs no escaping and adds exactly one byte each, so 1048576 - 34 = 1048542 letters fill the
  // limit exactly.
  const std::size_t overhead = encode_output(output::ResultChunk{1, ""})->size();
  const std::string fits(kMaxMessageBytes - overhead, 'a');
  auto encoded = encode_output(output::ResultChunk{1, fits});
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(encoded->size(), kMaxMessageBytes);
  // The reader has to accept the full limit as well; if it stopped one byte earlier, the largest
  // message that can be written could not be read.
  auto decoded = decode_output(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(std::get<output::ResultChunk>(*decoded).text.size(), fits.size());

  auto over = encode_output(output::ResultChunk{1, fits + "a"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "SSH preparation message exceeds 1 MiB");

  // Inputs have the same limit. The overhead is measured with one empty requirement, so its quotes
  // and brackets are already counted and the added 1 is the single byte too many.
  const std::size_t run_overhead = encode_input(input::Run{1, operation::R{{""}}})->size();
  auto run_over = encode_input(input::Run{1, operation::R{{std::string(kMaxMessageBytes - run_overhead + 1, 'r')}}});
  ASSERT_FALSE(run_over.has_value());
  EXPECT_EQ(run_over.error(), "SSH preparation message exceeds 1 MiB");
}

TEST(SshPreparationMessages, AManagedRLibraryThatIsNotUtf8CannotBeWritten) {
  // The library is written as a JSON string, not as byte numbers like r_libs, so the byte FF has
  // no exact form there. The encoder fails instead of substituting a character, which would name a
  // different path.
  auto encoded = encode_input(input::Run{1, operation::Duckdb{ManagedR{"/l\xff", {""}, {}}, {}}});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), "path contains invalid UTF-8 characters");
}

// ---- results that travel in pieces

/// A result object whose JSON text is exactly `size` bytes, its string
/// full of two-byte characters so that a cut can fall inside one.
OperationResult result_of_size(std::size_t size) {
  const std::size_t overhead = write_result(OperationResult(json::Value::string(""))).size();
  // The overhead {"Ok":""} is 9 bytes. For a size of 131072 that leaves 131063, filled by 65531
  // two-byte characters and one a; for 131073 the remaining 131064 bytes are all pairs.
  std::string text;
  while (text.size() + overhead + 2 <= size) text += "\xc3\xa9";
  while (text.size() + overhead < size) text += "a";
  OperationResult result(json::Value::string(text));
  EXPECT_EQ(write_result(result).size(), size);
  return result;
}

TEST(SshPreparationMessages, ResultsLongerThanOneChunkTravelInPiecesThatRejoin) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
  };
  // Zero pieces means the text fits in one chunk and is not split; one byte more gives two. In the
  // 300000-byte text a cut at byte 131072 would fall inside a character: 7 bytes come before the
  // string's content, and the 131065 after them are an odd number. That piece has to end earlier.
  for (const Case c : {Case{131072, 0}, Case{131073, 2}, Case{300000, 3}}) {
    OperationResult result = result_of_size(c.size);
    std::string text = write_result(result);
    auto pieces = split_result_text(text);
    EXPECT_EQ(pieces.size(), c.pieces) << c.size;
    if (pieces.empty()) continue;
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(piece.size(), kMaxResultChunkBytes);
      EXPECT_TRUE(utf8::is_valid(piece)) << "a piece splits a character";
      // Each piece travels in a message of its own.
      auto message = encode_output(output::ResultChunk{9, piece});
      ASSERT_TRUE(message.has_value()) << message.error();
      joined += std::get<output::ResultChunk>(*decode_output(*message)).text;
    }
    // Comparing bytes rather than parsed values shows that nothing was added, dropped or replaced
    // at the cuts.
    EXPECT_EQ(joined, text);
    auto read = read_result(joined);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, result);
  }
}

TEST(SshPreparationMessages, AJoinedResultIsReadAsOneResultObject) {
  // White space around the object is accepted.
  auto error = read_result(" {\"Err\":\"resolver failed\"}\n");
  ASSERT_TRUE(error.has_value()) << error.error();
  EXPECT_EQ(*error, OperationResult(std::unexpect, "resolver failed"));
  // In order: something after the object, a variant name without its value, a text that breaks
  // off, and a value that is no result at all.
  for (std::string_view bad : {"{\"Ok\":1} x", "\"Ok\"", "{\"Ok\":", "null"}) {
    EXPECT_FALSE(read_result(bad).has_value()) << bad;
  }
  // The reason comes first here, without the prefix that the message decoders put in front of
  // theirs.
  EXPECT_EQ(read_result("{\"Ok\":1} 2").error().rfind("trailing characters", 0), 0u);
}

// ---- the records carried as values

TEST(SshPreparationMessages, DiscoveryAndManagedRRoundTripThroughValues) {
  Discovery discovery{false, {std::nullopt, "/usr/bin/python3"}};
  json::Value value = write_discovery(discovery);
  EXPECT_EQ(json::to_string(value), R"({"managed":false,"selections":{"r_home":null,"python":"/usr/bin/python3"}})");
  auto read = read_discovery(value);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, discovery);

  struct Refusal {
    std::string json;
    std::string text;
  };
  // These refusals are compared whole: a value that is already parsed has no line or column to
  // report. For the same reason an array that is too long is reported by its length, 3, and not as
  // trailing characters.
  for (const auto& r : std::vector<Refusal>{
           {R"({"managed":true})", "missing field `selections`"},
           {R"([true,{},1])", "invalid length 3, expected fewer elements in array"},
           {R"({"managed":1,"selections":{}})", "invalid type: integer `1`, expected a boolean"},
           {R"({"managed":true,"selections":{"r_home":1}})", "invalid type: integer `1`, expected a string"},
           {R"("x")", "invalid type: string \"x\", expected struct Discovery"},
       }) {
    json::Value v = parsed(r.json);
    auto refused = read_discovery(v);
    ASSERT_FALSE(refused.has_value()) << r.json;
    EXPECT_EQ(refused.error(), r.text) << r.json;
  }

  ManagedR managed = sample_managed_r();
  // Unlike write_discovery(), this can fail, because the library path must be valid UTF-8. The
  // sample's FF byte sits in r_libs and is no obstacle.
  auto managed_value = write_managed_r(managed);
  ASSERT_TRUE(managed_value.has_value()) << managed_value.error();
  auto managed_read = read_managed_r(*managed_value);
  ASSERT_TRUE(managed_read.has_value()) << managed_read.error();
  EXPECT_EQ(*managed_read, managed);
  // All three fields are required in the array form too, so two elements are refused instead of
  // leaving the requirements empty.
  json::Value short_form = parsed(R"(["/l",{"Unix":[]}])");
  EXPECT_EQ(read_managed_r(short_form).error(), "invalid length 2, expected struct ManagedR with 3 elements");
  json::Value bare = parsed(R"({"library":"/l","r_libs":"Unix","requirements":[]})");
  EXPECT_EQ(read_managed_r(bare).error(), "invalid type: unit variant, expected newtype variant");
  json::Value other = parsed(R"({"library":"/l","r_libs":{"Mac":[]},"requirements":[]})");
  EXPECT_EQ(read_managed_r(other).error(), "unknown variant `Mac`, expected `Unix` or `Windows`");
}

}  // namespace
}  // namespace tarvick::ssh::preparation
