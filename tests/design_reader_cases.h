// What one read statement makes of the text at its start position: the
// accepted numbers with their values, the reads that take no value, the bad
// values and the other failures. Shared by the test through the real binary
// and the test of the reader itself.
#pragma once

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel::test {

// Pairs raw input text with the outcome one read of it must have, as a plain table that two tests
// walk. The test of the reader skips the failures, runs each other case at reads 1 and 4, and then
// checks that the next read finds the following line. The test through the binary runs all cases
// at reads 1 and 57 of a 124-read design and compares the output with that of a plain reference
// design. A new entry therefore has to hold in the middle of a file as well as at its start, and
// under both tests.
struct ReadCase {
  // With no_value the variable being read keeps what it held: 42.0 in the reader's test, and the
  // zero of its element in the binary. A failure must end the run with status 2 and leave the
  // earlier output file as it was.
  enum Kind { value, no_value, failure };
  // Must also be unique, because it becomes the parameter name in googletest, which rejects
  // duplicates.
  std::string name;   // test name: letters, digits and underscores
  // Unless the case fails, the text must stop exactly where the next read begins, since the tests
  // append further lines directly to it. That point need not follow a line feed: "5\r\r" has none.
  std::string text;   // from the read's start position
  Kind kind;
  // Compared bit by bit in the reader's test, so -0.0 and 0.0 are different results, while any NaN
  // matches any other. Read only for the kind value.
  double expected;    // the value taken
  // Holds the bare message. The test through the binary puts the locus line and the message prefix
  // in front of it.
  std::string message;
  // When set, the binary's test appends no lines after the text. This can change the outcome:
  // "1e\n" is a bad number when lines follow, but an end of file when nothing does.
  bool ends_file;     // the text is the end of the file
};

// Test parameters show as their names.
inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The item number counts within one read statement, not within the file, so the same text is
// expected at read 57 as at read 1.
inline const std::string bad_real = "Bad real number in item 1 of list input";
// Also covers a complete number that lacks its line feed: "0.5" as the last bytes of the file
// fails instead of giving 0.5.
inline const std::string end_of_file = "End of file";
// Needs a point in the mantissa: ".e5" gets this far, whereas "e5" is already refused as a bad
// number.
inline const std::string conversion_failed = "Error during floating point read";

// Builds the whole table anew on each call. The four helpers below fill in the fields that a kind
// of case does not use, so an entry states only what matters for it.
inline std::vector<ReadCase> read_cases() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Stands for every NaN: "-NAN" expects the same value as "nan", because the sign is not
  // compared.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  auto takes = [](std::string name, std::string text, double v) {
    // The values are matched to the fields by position, so reordering the members of ReadCase
    // means changing all four helpers.
    return ReadCase{std::move(name), std::move(text), ReadCase::value, v, "", false};
  };
  // The 0.0 is only a filler; neither test looks at it for this kind.
  auto none = [](std::string name, std::string text) {
    return ReadCase{std::move(name), std::move(text), ReadCase::no_value, 0.0, "", false};
  };
  // Other lines follow these texts in the binary's test, so the failure must come from the text
  // itself and not from running out of input.
  auto fails = [](std::string name, std::string text, std::string message) {
    return ReadCase{std::move(name), std::move(text), ReadCase::failure, 0.0, std::move(message), false};
  };
  // Differs from the helper above only in setting ends_file.
  auto fails_at_end = [](std::string name, std::string text, std::string message) {
    return ReadCase{std::move(name), std::move(text), ReadCase::failure, 0.0, std::move(message), true};
  };
  using namespace std::string_literals;
  // Some literals are split, as in "\0" "5\n"s, because a digit right after an escape would be
  // taken into it; the s suffix keeps the NUL byte, which would otherwise end the string. Several
  // numbers sit beside a rounding boundary: 9007199254740993 is 2^53 + 1, halfway between the
  // doubles 2^53 and 2^53 + 2, so it goes to the even 9007199254740992, and one nonzero digit far
  // behind the point sends it up to 9007199254740994. The repeat count has its limit tested from
  // both sides: 200000000 is accepted and 200000001 overflows.
  return {
      // Accepted numbers.
      takes("Integer", "5\n", 5.0),
      takes("TrailingPoint", "5.\n", 5.0),
      takes("LeadingPoint", ".5\n", 0.5),
      takes("MinusLeadingPoint", "-.5\n", -0.5),
      takes("PlusPointExponent", "+.5e1\n", 5.0),
      takes("CapitalExponentWithSign", "1E+05\n", 100000.0),
      takes("ExponentLetterD", "1d-3\n", 0.001),
      takes("ExponentLetterCapitalD", "-2.5D2\n", -250.0),
      takes("PointThenExponent", "7.e3\n", 7000.0),
      takes("ExponentBySignAlone", "1.5-3\n", 0.0015),
      takes("ExponentByPlusAlone", "1+3\n", 1000.0),
      takes("LongExponent", "1e0000000000000000000000000000003\n", 1000.0),
      takes("MinusZero", "-0\n", -0.0),
      takes("MinusZeroPoint", "-0.000e5\n", -0.0),
      takes("OverflowToInfinity", "1e999\n", inf),
      takes("OverflowToMinusInfinity", "-1e999\n", -inf),
      takes("HugeExponentOverflow", "1e99999999999999999999999\n", inf),
      takes("UnderflowToZero", "1e-400\n", 0.0),
      takes("UnderflowToMinusZero", "-1e-400\n", -0.0),
      takes("Subnormal", "4e-320\n", 4e-320),
      takes("BelowHalfSmallestSubnormal", "2.4703282292062327e-324\n", 0.0),
      takes("AboveHalfSmallestSubnormal", "2.4703282292062328e-324\n", 4.9406564584124654e-324),
      takes("LargestDouble", "1.7976931348623158e308\n", 1.7976931348623157e308),
      takes("AboveLargestDoubleHalfway", "1.7976931348623159e308\n", inf),
      takes("TieToEven", "9007199254740993\n", 9007199254740992.0),
      takes("TieBrokenByLastDigit", "9007199254740993.00000000000000000000000000001\n", 9007199254740994.0),
      takes("OneTenth", "0.1\n", 0.1),
      takes("LowerInf", "inf\n", inf),
      takes("UpperInf", "INF\n", inf),
      takes("PlusInfinity", "+Infinity\n", inf),
      takes("MinusInfinity", "-infinity\n", -inf),
      takes("LowerNan", "nan\n", nan),
      takes("MixedNan", "NaN\n", nan),
      takes("MinusNan", "-NAN\n", nan),
      takes("Repeat", "3*0.5\n", 0.5),
      takes("RepeatMinusInfinity", "3*-inf\n", -inf),
      takes("RepeatLeadingZeros", "00003*0.5\n", 0.5),
      takes("RepeatLargestCount", "200000000*1\n", 1.0),
      takes("RepeatPlusValue", "2*+.25\n", 0.25),
      takes("LeadingBlanksAndTabs", "  \t 0.25\n", 0.25),
      takes("DecimalCommaEndsValue", "0,5\n", 0.0),
      takes("CommentAfterBlank", "0.5 any words here\n", 0.5),
      takes("SecondNumberAfterTab", "5\t7\n", 5.0),
      takes("SecondNumberAfterComma", "5,7\n", 5.0),
      takes("InfinityThenComment", "-Inf  rest\n", -inf),
      // Line by line.
      takes("BlankLineThenNumber", "   \t\n5\n", 5.0),
      takes("SeveralBlankLines", "\n\n \n5\n", 5.0),
      takes("CrLfBlankLineThenNumber", "\r\n\r\n5\r\n", 5.0),
      takes("NumberThenCrLf", "5\r\n", 5.0),
      takes("NumberThenSlashText", "5/ 7 8\n", 5.0),
      takes("NumberCommaBlanks", "5 ,  \n", 5.0),
      takes("NumberCrThenOther", "5\rX 7 8\n", 5.0),
      takes("NumberThenTwoCrs", "5\r\r", 5.0),
      none("CommaFirst", ",\n"),
      none("CommaFirstAfterBlanks", "  , 7\n"),
      none("SlashFirst", "/\n"),
      none("SlashFirstThenText", "/ 7\n"),
      none("CrThenOtherFirst", "\rX 7\n"),
      takes("CommaAfterBlankLineThenBlanks", "\n,  \n5\n", 5.0),
      takes("CommaAfterBlankLinesThenCrLf", "\n\r\n \t, \t\r\n5\n", 5.0),
      takes("CommaAfterBlankLineThenNumber", "\n,5\n", 5.0),
      takes("CommaAfterBlankLineBlanksNumber", "\n,  5\n", 5.0),
      takes("SlashAfterBlankLineThenNumber", "\n/5\n", 5.0),
      // Further reads that take no value.
      none("SlashAfterBlankLineThenBlank", "\n/ 5\n"),
      none("TwoCommasAfterBlankLine", "\n,,5\n"),
      none("RepeatThenLineFeed", "3*\n"),
      none("RepeatThenBlank", "3* 7\n"),
      none("RepeatThenComma", "3*,7\n"),
      // Bad values.
      fails("ExponentWithoutMantissa", "e5\n", bad_real),
      fails("SignThenExponent", "+e5\n", bad_real),
      fails("TwoSigns", "++5\n", bad_real),
      fails("SignThenBlank", "- 5\n", bad_real),
      fails("ExponentWithoutDigits", "1e\n", bad_real),
      fails("ExponentSignWithoutDigits", "1e+\n", bad_real),
      fails("TwoPoints", "1.2.3\n", bad_real),
      fails("PointInExponent", "1.5e3.0\n", bad_real),
      fails("TwoExponentSigns", "1.5e+-3\n", bad_real),
      fails("Hexadecimal", "0x10\n", bad_real),
      fails("Apostrophe", "1'000\n", bad_real),
      fails("Infinite", "INFINITE\n", bad_real),
      fails("Infin", "INFIN\n", bad_real),
      fails("InfinityThenLetter", "infinityx\n", bad_real),
      fails("NanWithPayload", "NAN(1)\n", bad_real),
      fails("Nothing", "nothing\n", bad_real),
      fails("NulFirst", "\0" "5\n"s, bad_real),
      fails("ByteOrderMark", "\xEF\xBB\xBF" "5\n", bad_real),
      fails("FormFeedFirst", "\f5\n", bad_real),
      fails("VerticalTabFirst", "\v5\n", bad_real),
      fails("LetterAfterNumber", "5x\n", bad_real),
      fails("SemicolonAfterNumber", "0.5;\n", bad_real),
      fails("ExclamationAfterNumber", "0.5!\n", bad_real),
      fails("HighByteAfterNumber", "5\xE9\n", bad_real),
      fails("RepeatAfterPoint", "1.5*2\n", bad_real),
      fails("RepeatOfLeadingPoint", ".5*2\n", bad_real),
      fails("RepeatOfPointAlone", ".*2\n", bad_real),
      fails("RepeatAfterSign", "+3*2\n", bad_real),
      fails("RepeatOfBadValue", "2*x\n", bad_real),
      // A mantissa without a digit passes the scan; its conversion fails.
      fails("PointAlone", ".\n", conversion_failed),
      fails("MinusPoint", "-.\n", conversion_failed),
      fails("PlusPoint", "+.\n", conversion_failed),
      fails("PointExponent", ".e5\n", conversion_failed),
      fails("MinusPointExponent", "-.d-3\n", conversion_failed),
      fails("PointExponentBySign", ".-3\n", conversion_failed),
      fails("RepeatOfPoint", "3*.\n", conversion_failed),
      fails("PointThenComment", ". 7 8\n", conversion_failed),
      fails("PointThenComma", "-.,5\n", conversion_failed),
      // Repeat counts out of range.
      fails("ZeroRepeat", "0*1\n", "Zero repeat count in item 1 of list input"),
      fails("ZerosRepeat", "00*1\n", "Zero repeat count in item 1 of list input"),
      fails("RepeatOneTooMany", "200000001*1\n", "Repeat count overflow in item 1 of list input"),
      fails("RepeatOfTwentyDigits", "12345678901234567890*1\n", "Repeat count overflow in item 1 of list input"),
      // The end of the file.
      fails_at_end("EmptyRest", "", end_of_file),
      fails_at_end("BlankLinesOnly", "  \n\n\t\n", end_of_file),
      fails_at_end("ValueWithoutLineFeed", "0.5", end_of_file),
      fails_at_end("ValueAndTextWithoutLineFeed", "0.5 text", end_of_file),
      fails_at_end("ValueThenCr", "0.5\r", end_of_file),
      fails_at_end("ValueThenCrThenText", "0.5\rX 7", end_of_file),
      fails_at_end("CommaWithoutLineFeed", ",abc", end_of_file),
      fails_at_end("BadValueWithoutLineFeed", "5x", end_of_file),
      fails_at_end("BadAtItsOwnLineFeed", "1e\n", end_of_file),
      fails_at_end("PartialWord", "INF", end_of_file),
      fails_at_end("PointWithoutLineFeed", ".", end_of_file),
  };
}

}  // namespace tavrel::test
