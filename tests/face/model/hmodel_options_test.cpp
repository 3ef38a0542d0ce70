/*
 * Pins the text form of HModelOptions: some cases write options into a temporary directory and
 * compare the bytes or read them back, others feed hand-written text to the reader. The text holds
 * the magic, the residuals weight, the activation count and codes, the regularization count, and
 * then first argument, second argument, function type and weight for each regularization. Missing,
 * malformed or unwritable files must end in HModelException.
 */
#include "face/model/hmodel_options.h"

#include <clocale>
#include <locale>

#include <gtest/gtest.h>

#include "face/model/hmodel_exception.h"
#include "tests/face/model/test_files.h"

namespace mn::model {
namespace {

// Comparing whole strings also fixes the spacing: each activation code is followed by a space, so
// three codes give "0 0 0 " and no codes leave an empty line. The default weight is 60.
TEST(HModelOptions, WritesGoldenText) {
  test::TempDir dir;
  const std::string path = dir.file("o.dat");
  writeHModelOptions(path, HModelOptions(3));
  EXPECT_EQ(test::readFile(path), "MWE3\n60\n3\n0 0 0 \n0\n");
  writeHModelOptions(path, HModelOptions());
  EXPECT_EQ(test::readFile(path), "MWE3\n60\n0\n\n0\n");

  HModelOptions options(2);
  options.activations[1] = 1;
  options.residualsWeight = 12.5;
  // The braces fill firstArg, secondArg, center, functionType and weight. The expected line is 0 1
  // 3 0.123457: the center 5.0 is left out and the weight is rounded to six significant digits.
  options.regularizations.push_back({0, 1, 5.0, 3, 0.123456789});
  writeHModelOptions(path, options);
  EXPECT_EQ(test::readFile(path), "MWE3\n12.5\n2\n0 1 \n1\n0 1 3 0.123457\n");
}

TEST(HModelOptions, RoundTripsAndDropsCenter) {
  test::TempDir dir;
  HModelOptions options(4);
  options.activations = {0, 1, 1, 0};
  options.residualsWeight = 33.25;
  options.regularizations.push_back({2, 2, 5.0, 2, 0.5});
  // 1.5e-7 fits in six significant digits, so it survives the text form; a weight such as
  // 0.123456789 would come back rounded.
  options.regularizations.push_back({1, 3, 0.0, 1, 1.5e-7});
  const std::string path = dir.file("o.dat");
  writeHModelOptions(path, options);
  const HModelOptions read = readHModelOptions(path);
  EXPECT_EQ(read.activations, options.activations);
  EXPECT_DOUBLE_EQ(read.residualsWeight, 33.25);
  ASSERT_EQ(read.regularizations.size(), 2u);
  EXPECT_EQ(read.regularizations[0].firstArg, 2u);
  EXPECT_EQ(read.regularizations[0].functionType, 2u);
  EXPECT_EQ(read.regularizations[0].center, 0.0);
  EXPECT_EQ(read.regularizations[1].secondArg, 3u);
  EXPECT_DOUBLE_EQ(read.regularizations[1].weight, 1.5e-7);
}

// A global locale whose decimal separator is a comma and which groups
// thousands, as many user locales do.
struct CommaDecimal : std::numpunct<char> {
  // A stream that took its format from this locale would print 1234.25 as 1.234,25 and 2.5 as 2,5.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(HModelOptions, RoundTripsUnderCommaDecimalLocale) {
  // The new locale owns the facet and deletes it. The global locale is process-wide, so it is
  // restored before the checks run.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  test::TempDir dir;
  HModelOptions options(1);
  options.residualsWeight = 2.5;
  options.regularizations.push_back({0, 0, 0.0, 1, 1234.25});
  writeHModelOptions(dir.file("o.dat"), options);
  const HModelOptions read = readHModelOptions(dir.file("o.dat"));
  std::locale::global(previous);
  EXPECT_EQ(test::readFile(dir.file("o.dat")), "MWE3\n2.5\n1\n0 \n1\n0 0 1 1234.25\n");
  EXPECT_DOUBLE_EQ(read.residualsWeight, 2.5);
  EXPECT_DOUBLE_EQ(read.regularizations[0].weight, 1234.25);
}

TEST(HModelOptions, LineStructureDoesNotMatter) {
  test::TempDir dir;
  const std::string lines = dir.write("a.dat", "MWE3\n60\n2\n0 1 \n1\n0 1 2 0.5\n");
  // Any whitespace separates fields, and reading stops after the declared number of
  // regularizations, so the trailing words are ignored.
  const std::string oneLine = dir.write("b.dat", "MWE3 60 2 0 1 1 0 1 2 0.5 trailing words");
  const HModelOptions a = readHModelOptions(lines);
  const HModelOptions b = readHModelOptions(oneLine);
  EXPECT_EQ(a.activations, b.activations);
  ASSERT_EQ(b.regularizations.size(), 1u);
  EXPECT_EQ(b.regularizations[0].functionType, 2u);
  EXPECT_EQ(b.regularizations[0].weight, a.regularizations[0].weight);
}

TEST(HModelOptions, RejectsCorruptFiles) {
  test::TempDir dir;
  // Each text breaks one rule. In the "beyond args" case, for example, one activation is declared,
  // so 0 is the sole valid argument index and the second argument 4 is refused.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"lower-case magic", "mwe3 60 0 0"},
      {"other magic", "MWE4 60 0 0"},
      {"no weight", "MWE3"},
      {"weight not a number", "MWE3 abc 0 0"},
      {"NaN weight", "MWE3 nan 0 0"},
      {"count cut off", "MWE3 60"},
      {"huge count", "MWE3 60 99999999999 0"},
      {"negative count", "MWE3 60 -1 0"},
      {"codes cut off", "MWE3 60 3 0 0"},
      {"unknown activation", "MWE3 60 2 0 7 0"},
      {"regularization cut off", "MWE3 60 1 0 1 0 0"},
      {"unknown regularization code", "MWE3 60 1 0 1 0 0 9 1.0"},
      {"regularization beyond args", "MWE3 60 1 0 1 0 4 1 1.0"},
      {"infinite regularization weight", "MWE3 60 1 0 1 0 0 1 inf"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.write("bad.dat", text);
    EXPECT_THROW(readHModelOptions(path), HModelException);
  }
  // Bad content and an unreadable path throw the same type, so the messages are what tells them
  // apart.
  try {
    readHModelOptions(dir.write("magic.dat", "MWE2\n"));
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "invalid model options file");
  }
  try {
    readHModelOptions(dir.file("missing.dat"));
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "failed to read model options file");
  }
}

TEST(HModelOptions, WriteReportsFailure) {
  test::TempDir dir;
  EXPECT_THROW(writeHModelOptions(dir.file("no/such/dir/o.dat"), HModelOptions(1)), HModelException);
}

}  // namespace
}  // namespace mn::model
