// The table file formats: exact round trips, correctly rounded reading, and
// errors that name the file and line.
#include "table_files.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory, named after the process and the test so that runs side by
// side do not share files, and removes it afterwards.
class TableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("table_files_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, since the tests expect only
    // their own files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the caller gets the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

// Compares what == cannot tell apart: -0.0 == 0.0 holds, but their bits differ.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Values whose shortest form is tricky: a tie, negative zero, the smallest
// subnormal, the largest double, a 17-digit value.
const std::vector<double> kAwkward = {0.1, -0.0, 5e-324, std::numeric_limits<double>::max(), 1e20, 1e-7,
                                      0.30000000000000004, -2.2250738585072014e-308, 123456789012345680.0};

TEST_F(TableFiles, SetAndModelRoundTripBitForBitInTheDocumentedLayout) {
  DesignSetData set;
  set.name = "D9";
  set.npts = 3;
  set.nin = 3;
  set.s = kAwkward;  // s[k * npts + i]
  const std::string set_path = (dir_ / "D9.txt").string();
  write_set_file(set_path, set, {"a test set"});
  EXPECT_EQ(slurp(set_path),
            "# a test set\n3 3\n"
            "0.1 1.7976931348623157e+308 0.30000000000000004\n"
            "-0 1e+20 -2.2250738585072014e-308\n"
            "5e-324 1e-07 123456789012345680\n");
  const DesignSetData back = read_set_file(set_path);
  // The text holds no name, so the reader can only take "D9" from the file name.
  EXPECT_EQ(back.name, "D9");
  ASSERT_EQ(back.s.size(), set.s.size());
  for (std::size_t i = 0; i < set.s.size(); ++i) EXPECT_EQ(bits(back.s[i]), bits(set.s[i])) << i;

  ModelData m;
  m.set = "D9";
  m.nin = 3;
  m.npts = 3;
  m.nused = 3;
  m.uselog = 1;
  m.sigmasqr = 0.1;
  m.offset = -0.0;
  m.theta = {0.1, 5e-324, 1e20};
  // With nin and nused both 3, beta needs 4 values, one more than theta; pcoef has one for each of
  // the 3 points.
  m.beta = {kAwkward.begin(), kAwkward.begin() + 4};
  m.pcoef = {kAwkward.end() - 3, kAwkward.end()};
  const std::string model_path = (dir_ / "g70.txt").string();
  write_model_file(model_path, m);
  // The test never sets p and evp, so the 1.9 and 0 expected here are the defaults of ModelData.
  EXPECT_EQ(slurp(model_path),
            "set D9\nnin 3\nnpts 3\nnused 3\nuselog 1\np 1.9\nevp 0\nsigmasqr 0.1\noffset -0\n"
            "theta\n0.1\n5e-324\n1e+20\n"
            "beta\n0.1\n-0\n5e-324\n1.7976931348623157e+308\n"
            "pcoef\n0.30000000000000004\n-2.2250738585072014e-308\n123456789012345680\n");
  const ModelData mb = read_model_file(model_path);
  EXPECT_EQ(mb.name, "g70");
  EXPECT_EQ(mb.set, "D9");
  EXPECT_EQ(mb.nused, 3);
  EXPECT_EQ(mb.uselog, 1);
  EXPECT_EQ(bits(mb.offset), bits(-0.0));
  // The ASSERT leaves only this lambda, which is enough to keep the loop from indexing past the
  // shorter vector.
  auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(b[i])) << i;
  };
  same(mb.theta, m.theta);
  same(mb.beta, m.beta);
  same(mb.pcoef, m.pcoef);
  EXPECT_EQ(mb.lines.theta, (std::vector<int>{11, 12, 13}));
  EXPECT_NO_THROW(check_model_against_set(mb, back, model_path));
}

TEST_F(TableFiles, ReadingIsCorrectlyRoundedAndToleratesCommentsBlankLinesAndCrlf) {
  // 2^53 + 1 is a tie that rounds to even; 1 + 2^-53 exactly is a tie that
  // rounds to 1, and one digit more rounds up.
  const std::string path = put("D3.txt",
                               "# comment\r\n\r\n2 2\r\n"
                               "9007199254740993 1.00000000000000011102230246251565404236316680908203125\r\n"
                               "# between points\n"
                               "+1.000000000000000111022302462515654042363166809082031251   0.1000000000000000055511151231257827\n");
  const DesignSetData s = read_set_file(path);
  EXPECT_EQ(s.at(1, 1), 9007199254740992.0);
  EXPECT_EQ(s.at(1, 2), 1.0);
  // The neighbouring doubles are 1 and 1 + 2^-52, and the last digit puts the text just above
  // their midpoint. A reader that dropped digits beyond some length would see the tie and return
  // 1.
  EXPECT_EQ(s.at(2, 1), 1.0000000000000002);
  // These digits are a longer expansion of the double nearest to 0.1, so they must read back as
  // that same double.
  EXPECT_EQ(s.at(2, 2), 0.1);
}

// With the defaults this is a valid model of 19 lines: header 1 to 9, theta 10 to 12, beta 13 to
// 16, pcoef 17 to 19. The line numbers expected in the tests rest on this layout, so a line added
// here shifts them.
std::string model_text(const std::string& header_tail = "nused 2\nuselog 0\np 1.9\nevp 0\nsigmasqr 1\noffset 0\n",
                       const std::string& theta = "theta\n1\n2\n") {
  return "set D2\nnin 2\nnpts 2\n" + header_tail + theta + "beta\n0\n0\n0\npcoef\n1\n-1\n";
}

TEST_F(TableFiles, MalformedFilesAreRejectedNamingFileAndLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // expected after "<path>:"
  };
  const std::vector<Case> sets = {
      {"D2", "2 x\n1 2\n3 4\n", "1: nin is not a positive integer: 'x'"},
      {"D2", "# c\n0 2\n", "2: npts is not a positive integer: '0'"},
      {"D2", "2 2\n1 2\n3\n", "3: design point 2 has 1 values, expected 2"},
      {"D2", "2 2\n1 2\n3 1,5\n", "3: value 2 of design point 2 is not a finite number: '1,5'"},
      {"D2", "2 2\nnan 2\n3 4\n", "2: value 1 of design point 1 is not a finite number: 'nan'"},
      {"D2", "2 2\n1 2\n3 1e999\n", "3: value 2 of design point 2 is not a finite number: '1e999'"},
      {"D2", "2 2\n1 2\n", "3: unexpected end of file, expected design point 2 of 2"},
      {"D2", "2 2\n1 2\n3 4\n5 6\n", "4: extra line after the 2 design points"},
  };
  for (const auto& c : sets) {
    const std::string path = put(std::string(c.name) + ".txt", c.text);
    try {
      read_set_file(path);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const TableFileError& e) {
      EXPECT_EQ(std::string(e.what()), path + ":" + c.message);
    }
  }
  const std::vector<Case> models = {
      {"g2", "set D2\nnpts 2\n", "2: expected 'nin <value>'"},
      {"g2", model_text("nused two\nuselog 0\n"), "4: nused is not an integer: 'two'"},
      {"g2", model_text("nused 2\nuselog 0\np 1.9\nevp 0\nsigmasqr\n"), "8: expected 'sigmasqr <value>'"},
      {"g2", model_text(), ""},
      {"g2", model_text("nused 2\nuselog 0\np 1.9\nevp 0\nsigmasqr 1\noffset 0\n", "theta\n1\n"),
       "12: theta(2) is not a finite number: 'beta'"},
      {"g2", model_text() + "7\n", "20: extra line after pcoef(2)"},
      {"g2", model_text().substr(0, model_text().size() - 3), "19: unexpected end of file, expected pcoef(2) (2 values)"},
  };
  for (const auto& c : models) {
    const std::string path = put(std::string(c.name) + ".txt", c.text);
    try {
      read_model_file(path);
      // Reached only when the reader accepts the file, which is right just for an empty message. A
      // rejection of such a file fails in the handler, where the text would have to be the bare
      // path and colon.
      EXPECT_EQ(c.message, "") << "accepted: " << c.text;
    } catch (const TableFileError& e) {
      EXPECT_EQ(std::string(e.what()), path + ":" + c.message);
    }
  }
  try {
    read_set_file((dir_ / "missing.txt").string());
    ADD_FAILURE();
  } catch (const TableFileError& e) {
    // No line was read, so the message has none after the path.
    EXPECT_EQ(std::string(e.what()), (dir_ / "missing.txt").string() + ": cannot open the file");
  }
}

TEST_F(TableFiles, InconsistentModelsAreRejectedNamingTheLineOfTheField) {
  // The sets take their names from the files, D2, D3 and D2w, and the model text refers to D2.
  const DesignSetData d2 = read_set_file(put("D2.txt", "2 2\n1 2\n3 4\n"));
  const DesignSetData d3 = read_set_file(put("D3.txt", "3 2\n1 2\n3 4\n5 6\n"));
  const DesignSetData d2wide = read_set_file(put("D2w.txt", "2 3\n1 2 3\n3 4 5\n"));
  const std::string head = "nused 2\nuselog 0\np 1.9\nevp 0\nsigmasqr 1\noffset 0\n";
  struct Case {
    std::string text;
    const DesignSetData* set;
    std::string message;
  };
  // These texts pass the reader; the error comes from the comparison with the set or from the
  // limits on single fields. An offset of 3 is refused with uselog 0 and accepted with uselog 1.
  // Zero and -0 are both refused as theta, though neither is less than zero.
  const std::vector<Case> cases = {
      {model_text(), &d2, ""},
      {model_text(), &d3, "1: model uses set D2 but is checked against set D3"},
      {model_text("nused 0\nuselog 0\np 1.9\nevp 0\nsigmasqr 1\noffset 0\n"), &d2, "4: nused 0 is outside 1..2"},
      {model_text("nused 3\nuselog 0\np 1.9\nevp 0\nsigmasqr 1\noffset 0\n"), &d2, "4: nused 3 is outside 1..2"},
      {model_text("nused 2\nuselog 2\np 1.9\nevp 0\nsigmasqr 1\noffset 0\n"), &d2, "5: uselog 2 is neither 0 nor 1"},
      {model_text("nused 2\nuselog 0\np 2\nevp 0\nsigmasqr 1\noffset 0\n"), &d2, "6: p is 2, not 1.9"},
      {model_text("nused 2\nuselog 0\np 1.9\nevp 0.5\nsigmasqr 1\noffset 0\n"), &d2, "7: evp is 0.5, not 0"},
      {model_text("nused 2\nuselog 0\np 1.9\nevp 0\nsigmasqr 1\noffset 3\n"), &d2, "9: offset is 3 with uselog 0"},
      {model_text("nused 2\nuselog 1\np 1.9\nevp 0\nsigmasqr 1\noffset 3\n"), &d2, ""},
      {model_text(head, "theta\n1\n0\n"), &d2, "12: theta(2) is 0, not positive"},
      {model_text(head, "theta\n-0\n1\n"), &d2, "11: theta(1) is -0, not positive"},
  };
  for (const auto& c : cases) {
    const std::string path = put("g2.txt", c.text);
    try {
      check_model_against_set(read_model_file(path), *c.set, path);
      EXPECT_EQ(c.message, "") << "accepted: " << c.text;
    } catch (const TableFileError& e) {
      EXPECT_EQ(std::string(e.what()), path + ":" + c.message);
    }
  }
  // A set with other dimensions under the same name.
  DesignSetData renamed = d2wide;
  renamed.name = "D2";
  const std::string path = put("g2.txt", model_text());
  try {
    check_model_against_set(read_model_file(path), renamed, path);
    ADD_FAILURE();
  } catch (const TableFileError& e) {
    EXPECT_EQ(std::string(e.what()), path + ":2: nin 2 differs from set D2, which has nin 3");
  }
}

// The build-time generator stops on a bad file, naming it and the line, so
// that the build fails.
TEST_F(TableFiles, GeneratorFailsOnABadFileNamingFileAndLine) {
  const std::string d2 = put("D2.txt", "2 2\n1 2\n3 4\n");
  const std::string d3 = put("D3.txt", "3 2\n1 2\n3 4\n5 6\n");
  const std::string good = put("g2.txt", model_text());
  // Offset 58 is the 1 of "sigmasqr 1": the seven lines before it take 49 characters and "sigmasqr
  // " nine more. The comment put in front moves that line from 8 to 9. A change to the start of
  // model_text moves the offset too.
  const std::string bad_value = put("g3.txt", "# a comment\n" + model_text().replace(58, 1, "x"));
  // substr(7) drops "set D2" and its newline, so the new first line replaces the old one and the
  // line numbers stay.
  const std::string other_set = put("g4.txt", "set D3\n" + model_text().substr(7));
  const std::string no_set = put("g5.txt", "set D9\n" + model_text().substr(7));
  const std::string bad_name = put("g69.txt", model_text());
  const std::string gen = std::string(GEN_MODEL_TABLES) + " --out " + (dir_ / "out").string();
  // Returns the output, with stderr merged in, followed by the exit status, or -1 if the command
  // did not exit normally. One comparison thus covers both message and status.
  auto run = [](const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    return out + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  };
  // The bare "status 0" also requires that a successful run prints nothing.
  EXPECT_EQ(run(gen + " --set " + d2 + " --set " + d3 + " --model " + good), "status 0");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "builtin_model_g2.cpp"));
  EXPECT_EQ(run(gen + " --set " + d2 + " --model " + bad_value),
            bad_value + ":9: sigmasqr is not a finite number: 'x'\nstatus 1");
  EXPECT_EQ(run(gen + " --set " + d2 + " --set " + d3 + " --model " + other_set),
            other_set + ":3: npts 2 differs from set D3, which has npts 3\nstatus 1");
  EXPECT_EQ(run(gen + " --set " + d2 + " --model " + no_set), no_set + ":1: design set D9 has no set file\nstatus 1");
  EXPECT_EQ(run(gen + " --set " + d2 + " --model " + bad_name),
            bad_name + ": a model file is named gK.txt with K from 1 to 68\nstatus 1");
  // A value too small for a double is refused rather than read as 0, while the subnormal 5e-324 is
  // accepted in the round trip above. No model is given, so the set file alone must stop the
  // generator.
  EXPECT_EQ(run(gen + " --set " + put("D4.txt", "1 1\n1e-999\n")),
            (dir_ / "D4.txt").string() + ":2: value 1 of design point 1 is not a finite number: '1e-999'\nstatus 1");
}

}  // namespace
}  // namespace tavrel
