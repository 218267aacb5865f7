// The generator refuses schema mistakes with the file and line of the mistake. Every schema below
// is checked in one run of the generator for the whole suite.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* kHead = "unit U\n";

// Holds constructs that come close to the mistakes below yet are allowed: TA uses ListaA before
// its declaration, TB declares X again over its base, a parameter list runs over two lines, and Op
// appears twice, but for different variants.
const char* kValid =
    "enum E: E_A, B\n"
    "record TA\n  X Integer\n  L ListaA\n"
    "record TB : TA\n  X Int64\n  S E\n"
    "array ListaA of TA\n"
    "register records: TA, TB\nregister arrays: ListaA\n"
    "proxy S TS_Proxy {00000000-0000-0000-0000-000000000001} : TROProxy creator CoS attributes soap-namespace\n"
    "  Op [current] (A: Integer, out B: String,\n      C: ListaA): TB as OpResult\n"
    "  Op [legacy] ()\n";

struct Mistake {
  const char* schema;
  // A part of the expected error, looked up anywhere in the result, so an entry may leave out the
  // file and line.
  const char* message;
};
const Mistake kMistakes[] = {
    {"record TA\n  X Inteiro\nregister records: TA\n", "unit.contract:3: unknown type 'Inteiro'"},
    {"record TA\n  X Integer\n  x String\nregister records: TA\n", "unit.contract:4: field 'x' declared twice"},
    {"record TA\n  X Integer\nregister records:\n", "not registered: TA"},
    {"record TA\n  X Integer\nregister records: TA, TA\n", "registered twice: TA"},
    {"record TA\n  X Integer\nrecord TA\n  Y Integer\nregister records: TA\n", "'TA' declared twice for variant"},
    {"record TA [legacy]\n  X Integer\nregister records: TA\n", "'TA' has no declaration for variant current"},
    {"record TA : TB\n  X Integer\nregister records: TA\n", "unknown type 'TB'"},
    {"array L of TX\nregister arrays: L\n", "unknown type 'TX'"},
    {"record TA\n  X Integer\nregister records: TA\nfoo bar\n", "unknown statement 'foo'"},
    {"record TA\n  X Integer\narray LA of TA\nregister records: TA\nregister arrays: LA\nregister order: TA\n",
     "unit.contract:7: 'register order' must name the records and arrays registered, each once"},
    {"proxy S TS_Proxy {00000000-0000-0000-0000-000000000001}\n  Op(A Integer)\n", "unit.contract:3: bad parameter 'A Integer'"},
    {"proxy S TS_Proxy {00000000-0000-0000-0000-000000000001}\n  Op(A: Inteiro)\n", "unit.contract:3: unknown type 'Inteiro'"},
    {"proxy S TS_Proxy {00000000-0000-0000-0000-000000000001}\n  Op(A: Integer, a: String)\n",
     "parameter 'a' given twice"},
    {"proxy S TS_Proxy {00000000-0000-0000-0000-000000000001}\n  Op()\n  Op [legacy] (A: Integer)\n",
     "unit.contract:4: 'Op' declared twice in S for variant legacy"},
    {"proxy S TS_Proxy {00000000-0000-0000-0000-000000000001} : TROProxy attributes soap\n",
     "unknown call attributes 'soap'"},
    {"events E {00000000-0000-0000-0000-000000000002} writer TW invoker TI\n  Ao(out A: Integer)\n",
     "an event has neither result nor out-parameter"},
};

// The results are static because the suite fills them once, before the first test; each test then
// only looks up its folder's entry.
class ContractGenerator : public ::testing::Test {
 protected:
  // Writes each schema into a folder of its own and checks them all with one generator run.
  static void SetUpTestSuite() {
    // Without QV_SOURCE_DIR the generator is looked for under the current directory.
    const char* source = std::getenv("QV_SOURCE_DIR");
    // The process id keeps test processes running at the same time out of each other's folders.
    const fs::path dir =
        fs::temp_directory_path() / ("contractgen_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::string command = "python3 " + std::string(source ? source : ".") +
                          "/tools/contractgen/contractgen.py --each";
    // The folder name is also the key under which the result is found later.
    auto add = [&](const std::string& name, const std::string& schema) {
      fs::create_directories(dir / name);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the generator reads it.
      std::ofstream(dir / name / "unit.contract") << kHead << schema;
      command += " --schema " + (dir / name).string();
    };
    add("valid", kValid);
    for (size_t i = 0; i < std::size(kMistakes); ++i)
      add("mistake" + std::to_string(i), kMistakes[i].schema);
    // Error output joins the pipe, so a Python traceback ends up under "unparsed" and is shown by
    // SetUp.
    command += " 2>&1";

    results_ = new std::map<std::string, std::string>;
    std::string output;
    // If the pipe can't be opened, status_ keeps its -1 and SetUp fails every test.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      // A line longer than the buffer arrives in pieces, which the appending joins again.
      std::array<char, 256> buf{};
      while (std::fgets(buf.data(), buf.size(), pipe)) output += buf.data();
      status_ = ::pclose(pipe);
    }
    fs::remove_all(dir);
    // "<folder>\t<result>" per line.
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      // The last line may lack its newline; it then runs to the end of the output.
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      const size_t tab = line.find('\t');
      // Only the last part of the path becomes the key: a line for ".../mistake3" is stored under
      // "mistake3". Lines without a tab are collected for the failure message.
      if (tab != std::string::npos)
        (*results_)[fs::path(line.substr(0, tab)).filename().string()] = line.substr(tab + 1);
      else
        (*results_)["unparsed"] += line + "\n";
      start = end + 1;
    }
  }
  static void TearDownTestSuite() {
    delete results_;
    results_ = nullptr;
  }
  // Requires exit status 0 although most schemas are wrong: with --each, a refused schema is a
  // result and not a failure of the run.
  void SetUp() override { ASSERT_EQ(status_, 0) << (*results_)["unparsed"]; }

  static std::string Result(const std::string& folder) {
    const auto it = results_->find(folder);
    // A folder the generator said nothing about gives a text that no expectation matches.
    return it == results_->end() ? "(no result)" : it->second;
  }

  static inline std::map<std::string, std::string>* results_ = nullptr;
  static inline int status_ = -1;
};

TEST_F(ContractGenerator, AcceptsAValidUnit) { EXPECT_EQ(Result("valid"), "ok U"); }

TEST_F(ContractGenerator, RejectsMistakesWithTheirLine) {
  for (size_t i = 0; i < std::size(kMistakes); ++i) {
    // The index must follow the same order as in SetUpTestSuite, since it alone ties a result to
    // its entry.
    const std::string result = Result("mistake" + std::to_string(i));
    // rfind with position 0 matches only at the start, so the result must begin with this prefix.
    EXPECT_EQ(result.rfind("error contractgen: ", 0), 0u) << kMistakes[i].schema << "\n" << result;
    EXPECT_NE(result.find(kMistakes[i].message), std::string::npos)
        << kMistakes[i].schema << "\n" << result;
  }
}

}  // namespace
