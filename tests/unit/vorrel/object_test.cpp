// Handles on the precious list and the conversions between R and native values.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <memory>

#include "r_session.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_global;

// The objects kept between head and tail sentinel, newest first.
std::vector<SEXP> kept_objects() {
  // The walk returns bare pointers without protecting them, so an entry stays usable only while
  // some cell or R binding still holds its object.
  std::vector<SEXP> out;
  SEXP head = object::precious_list_head();
  // The first real cell follows the head, and the cell whose CDR is nil is the tail sentinel, so
  // the loop ends before taking it. With an empty list the head points straight at the tail and
  // the result is empty. The kept object sits in the cell's TAG.
  for (SEXP cell = r_api::CDR(head); r_api::CDR(cell) != r_api::R_NilValue; cell = r_api::CDR(cell)) {
    out.push_back(r_api::TAG(cell));
  }
  return out;
}

// A full collection turns a missing protection into a visible fault, because an object that has
// lost its cell may be freed here and its memory reused before the test reads it again.
void collect_garbage() { eval_global("invisible(gc(full = TRUE))"); }

// The list belongs to the R session that the tests share and may already hold objects, so counts
// here are compared with a starting value and not with zero.
TEST(PreciousList, NullMakesNoCell) {
  const std::size_t before = object::precious_count();
  {
    RValueHandle null = object::protect(r_api::R_NilValue);
    // A handle of R_NilValue carries nil as its cell too, so its destructor has nothing to unlink
    // and the count also stays put after the scope ends.
    EXPECT_EQ(null.cell(), r_api::R_NilValue);
    EXPECT_EQ(object::precious_count(), before);
  }
  EXPECT_EQ(object::precious_count(), before);
}

// Holding the handles through unique_ptr lets the test pick the order of release. Plain locals
// would be destroyed in reverse order of creation, which would exercise just one end of the list.
TEST(PreciousList, HandlesReleaseTheirOwnCellsInAnyOrder) {
  const std::size_t before = object::precious_count();
  auto first = std::make_unique<RValueHandle>(object::protect(r_api::Rf_ScalarInteger(1)));
  auto second = std::make_unique<RValueHandle>(object::protect(r_api::Rf_ScalarInteger(2)));
  auto third = std::make_unique<RValueHandle>(object::protect(r_api::Rf_ScalarInteger(3)));
  ASSERT_EQ(object::precious_count(), before + 3);
  EXPECT_EQ(kept_objects()[0], third->sexp());  // newest first

  // The list now runs third, second, first. Dropping the second takes a cell from the middle, so
  // both neighbours have to be joined again; the reads after the collection show that they still
  // hold their objects.
  second.reset();
  collect_garbage();
  EXPECT_EQ(object::precious_count(), before + 2);
  EXPECT_EQ(r_api::INTEGER_ELT(first->sexp(), 0), 1);
  EXPECT_EQ(r_api::INTEGER_ELT(third->sexp(), 0), 3);

  // This cell is the oldest and lies next to the tail sentinel, so its removal covers the other
  // end of the list.
  first.reset();
  collect_garbage();
  EXPECT_EQ(r_api::INTEGER_ELT(third->sexp(), 0), 3);
  third.reset();
  EXPECT_EQ(object::precious_count(), before);
}

// Protecting an object again adds a second cell and does not share the first. After one release
// the count is therefore one above the start, and that remaining cell alone must carry the object
// through a collection.
TEST(PreciousList, TwoHandlesOfOneObjectKeepItUntilBothAreGone) {
  const std::size_t before = object::precious_count();
  auto first = std::make_unique<RValueHandle>(object::protect(r_api::Rf_ScalarReal(2.5)));
  RValueHandle second = object::protect(first->sexp());
  first.reset();
  collect_garbage();
  EXPECT_EQ(r_api::REAL_ELT(second.sexp(), 0), 2.5);
  EXPECT_EQ(object::precious_count(), before + 1);
}

// The count shows both possible mistakes of a move: a lost cell would leave it too high at the
// end, and a cell released twice would disturb it earlier.
TEST(PreciousList, MovedHandlesReleaseOnce) {
  const std::size_t before = object::precious_count();
  RValueHandle a = object::protect(r_api::Rf_ScalarInteger(7));
  RValueHandle b = std::move(a);
  // The source of a move must fall back to nil, since its destructor still runs and must not
  // release the cell that now belongs to the target.
  EXPECT_EQ(a.sexp(), r_api::R_NilValue);
  a = std::move(b);
  EXPECT_EQ(object::precious_count(), before + 1);
  // Assigning over a handle that owns a cell has to release that cell first, which brings the
  // count back to its start.
  a = RValueHandle();
  EXPECT_EQ(object::precious_count(), before);
}

// A global binding lets R code inspect a native result by name. It also keeps the value reachable,
// but Rf_defineVar gives no protection before the binding exists, so callers hold a handle during
// the call.
void define_global(const char* name, SEXP value) { r_api::Rf_defineVar(r_api::Rf_install(name), value, r_api::R_GlobalEnv); }

TEST(FromNative, MakesUtf8Strings) {
  // The text needs a character outside ASCII: R reports the encoding of a pure ASCII string as
  // "unknown", so the mark could not be seen on it.
  auto single = object::from_str("h\xC3\xA9llo");
  ASSERT_TRUE(single);
  define_global("vorrel_test_value", single->sexp());
  EXPECT_EQ(testing::eval_string("Encoding(vorrel_test_value)"), "UTF-8");
  EXPECT_EQ(testing::eval_string("vorrel_test_value"), "h\xC3\xA9llo");

  auto many = object::from_strings({"a", "", "\xE2\x82\xAC"});
  ASSERT_TRUE(many);
  define_global("vorrel_test_value", many->sexp());
  // The two adjacent bars show that the empty string in the middle was kept as an element of its
  // own.
  EXPECT_EQ(testing::eval_string("paste(vorrel_test_value, collapse = '|')"), "a||\xE2\x82\xAC");

  RValueHandle yes = object::from_bool(true);
  EXPECT_EQ(r_api::TYPEOF(yes.sexp()), LGLSXP);
  EXPECT_EQ(r_api::LOGICAL_ELT(yes.sexp(), 0), 1);
}

TEST(FromNative, RefusesANulBeforeRSeesIt) {
  // R would raise its error with a long jump from inside the conversion.
  const std::size_t before = object::precious_count();
  // The lengths are given explicitly because building a view from a plain literal would stop at
  // the NUL and hide the case. The second text consists of the NUL alone.
  for (std::string_view text : {std::string_view("a\0b", 3), std::string_view("\0", 1)}) {
    auto single = object::from_str(text);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().text(), "text for R contains a NUL byte");
    // The bad text comes second, so the refusal has to cover later elements as well. The count
    // checked below shows that no half-built vector stays protected.
    auto many = object::from_strings({"fine", std::string(text)});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text(), "text for R contains a NUL byte");
  }
  EXPECT_EQ(object::precious_count(), before);
  EXPECT_EQ(testing::eval_string("'still usable'"), "still usable");
}

TEST(FromNative, RefusesTextsRWouldSeeWithANegativeLength) {
  // A readable 2 GiB range that costs no memory unless touched.
  const std::size_t size = std::size_t{1} << 31;
  void* range = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(range, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(range), size);
  const std::size_t before = object::precious_count();

  // The size is 2147483648, one more than INT_MAX. Untouched anonymous pages read as zero bytes,
  // so getting the range error and not the NUL error also shows that the length is checked before
  // the contents are scanned.
  auto refused = object::from_str(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Value is out of range: value: 2147483648 min: 0 max: 2147483647");
  EXPECT_EQ(object::precious_count(), before);
  // INT_MAX itself is the largest accepted length. This helper judges the length alone, as the
  // range is full of NUL bytes and still passes.
  EXPECT_TRUE(object::r_string_length(huge.substr(0, INT_MAX)));
  ::munmap(range, size);
}

// Each case sets one of the two expectations and leaves the other null; expected_text decides
// which branch of the loop runs.
struct StringCase {
  const char* code;
  const char* expected_text;  // nullptr: an error
  const char* expected_error;
};

TEST(ToString, AcceptsSymbolsCharsAndSingleStrings) {
  const StringCase cases[] = {
      {"quote(abc)", "abc", nullptr},
      {"'x'", "x", nullptr},
      {"c('a', 'b')", nullptr, "Unexpected vector length (expected 1; got 2)"},
      {"NA_character_", nullptr, "Missing value"},
      {"1.5", nullptr, "Unexpected vector type (expected char | character | symbol; got double)"},
      {"NULL", nullptr, "Unexpected vector type (expected char | character | symbol; got NULL)"},
  };
  for (const auto& c : cases) {
    // The temporary handle is handed over to the conversion, so the R value needs no protection of
    // its own in the test.
    auto text = object::to_string(eval_global(c.code));
    if (c.expected_text != nullptr) {
      ASSERT_TRUE(text) << c.code << ": " << text.error().text();
      EXPECT_EQ(*text, c.expected_text);
    } else {
      ASSERT_FALSE(text) << c.code;
      EXPECT_EQ(text.error().text(), c.expected_error) << c.code;
    }
  }
  // The table above cannot supply a bare CHARSXP, since evaluating a string literal gives a
  // character vector. The element is taken out of the vector here and protected by a handle of its
  // own.
  RValueHandle vector = eval_global("'chr'");
  auto from_charsxp = object::to_string(object::protect(r_api::STRING_ELT(vector.sexp(), 0)));
  ASSERT_TRUE(from_charsxp);
  EXPECT_EQ(*from_charsxp, "chr");
}

// The outer result tells whether the conversion succeeded and the inner optional whether there was
// a value. The optional form maps NA to empty and refuses NULL; the nullable form does the
// reverse.
TEST(ToString, OptionalAndNullableFormsTreatNaAndNullDifferently) {
  auto optional_na = object::to_optional_string(eval_global("NA_character_"));
  ASSERT_TRUE(optional_na);
  EXPECT_FALSE(*optional_na);
  EXPECT_FALSE(object::to_optional_string(eval_global("NULL")));

  auto nullable_null = object::to_nullable_string(eval_global("NULL"));
  ASSERT_TRUE(nullable_null);
  EXPECT_FALSE(*nullable_null);
  auto nullable_na = object::to_nullable_string(eval_global("NA_character_"));
  ASSERT_FALSE(nullable_na);
  EXPECT_EQ(nullable_na.error().text(), "Missing value");
}

TEST(ToString, ConvertsLatin1ToUtf8) {
  auto text = object::to_string(eval_global("iconv('caf\\u00e9 na\\u00efve', 'UTF-8', 'latin1')"));
  ASSERT_TRUE(text);
  // In latin1 each accented letter is a single byte, 0xE9 or 0xEF, while the result holds two
  // bytes for each, so the text must really have been translated.
  EXPECT_EQ(*text, "caf\xC3\xA9 na\xC3\xAFve");
  // This confirms that iconv marks its result as latin1, without which the test would not exercise
  // a translation from that encoding.
  EXPECT_EQ(testing::eval_string("Encoding(iconv('caf\\u00e9', 'UTF-8', 'latin1'))"), "latin1");
}

TEST(ToString, ReplacesBytesThatAreStillNotUtf8) {
  // Marked as UTF-8, so R hands the bytes through untranslated.
  RValueHandle marked = object::protect(r_api::Rf_mkCharLenCE("a\xff" "b", 3, CE_UTF8));
  auto text = object::to_string(std::move(marked));
  ASSERT_TRUE(text);
  // The bytes EF BF BD encode U+FFFD, the replacement character. The literal is split before the b
  // because a hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b");
  // R's own translation of a native string escapes the byte first.
  auto escaped = object::to_string(eval_global("rawToChar(as.raw(c(0x61, 0xff, 0x62)))"));
  ASSERT_TRUE(escaped);
  // The escape has turned the byte into four ASCII characters, so nothing is left for the
  // conversion to replace.
  EXPECT_EQ(*escaped, "a<ff>b");
}

TEST(ToString, TakesBytesEncodedStringsAsTheirBytes) {
  // R refuses to translate such strings; the conversion must not let R's
  // error escape.
  eval_global("vorrel_test_bytes <- 'caf\\xe9'; Encoding(vorrel_test_bytes) <- 'bytes'");
  auto text = object::to_string(eval_global("vorrel_test_bytes"));
  ASSERT_TRUE(text);
  // The final 0xE9 would begin a longer UTF-8 sequence but nothing follows it, so it becomes one
  // replacement character.
  EXPECT_EQ(*text, "caf\xEF\xBF\xBD");
  EXPECT_FALSE(testing::eval_bool(".Call('vorrel_is_valid_symbol', vorrel_test_bytes)"));
}

TEST(ToStrings, ConvertsVectorsAndRefusesMissingValues) {
  // NULL counts as a vector without elements here, whereas the nullable form further down reports
  // it as no vector at all.
  auto empty = object::to_strings(eval_global("NULL"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto texts = object::to_strings(eval_global("c('a', 'b')"));
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "b"}));
  // One missing element fails the whole conversion, so a caller does not receive a shortened list.
  auto with_na = object::to_strings(eval_global("c('a', NA)"));
  ASSERT_FALSE(with_na);
  EXPECT_EQ(with_na.error().text(), "Missing value");
  auto numbers = object::to_strings(eval_global("1:2"));
  ASSERT_FALSE(numbers);
  EXPECT_EQ(numbers.error().text(), "Unexpected vector type (expected character; got integer)");

  auto none = object::to_nullable_strings(eval_global("NULL"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = object::to_nullable_strings(eval_global("'z'"));
  // Both layers are checked before the double dereference: the result must be a success and the
  // optional must hold a vector.
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, std::vector<std::string>{"z"});
}

TEST(ToOptionalF64, ReadsIntegersAndDoubles) {
  auto one = object::to_optional_f64(eval_global("1L"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, 1.0);
  for (const char* na : {"NA_integer_", "NA_real_"}) {
    auto missing = object::to_optional_f64(eval_global(na));
    ASSERT_TRUE(missing) << na;
    EXPECT_FALSE(*missing) << na;
  }
  // NA_real_ is itself a NaN to C++, so isnan alone cannot tell them apart. The conversion must
  // drop the former and pass an ordinary NaN through as a value.
  auto nan = object::to_optional_f64(eval_global("NaN"));
  ASSERT_TRUE(nan && *nan);
  EXPECT_TRUE(std::isnan(**nan));

  // Integers are accepted but logicals are not, although R would coerce both, and the message
  // names double as the expected type.
  auto logical = object::to_optional_f64(eval_global("TRUE"));
  ASSERT_FALSE(logical);
  EXPECT_EQ(logical.error().text(), "Unexpected vector type (expected double; got logical)");
  auto empty = object::to_optional_f64(eval_global("double()"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Unexpected vector length (expected 1; got 0)");
}

// The calls cover a success, a wrong type, a failure part way through a vector and a refused
// number. A handle kept on one of these paths would leave the count above its start.
TEST(Conversions, ReleaseTheirHandleOnEveryPath) {
  const std::size_t before = object::precious_count();
  (void)object::to_string(eval_global("'ok'"));
  (void)object::to_string(eval_global("1"));
  (void)object::to_strings(eval_global("c('a', NA)"));
  (void)object::to_optional_f64(eval_global("'x'"));
  EXPECT_EQ(object::precious_count(), before);
}

}  // namespace
}  // namespace tarvick::vorrel
