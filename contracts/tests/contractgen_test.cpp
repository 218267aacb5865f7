// The generator refuses schema mistakes with the file and line of the mistake.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string output;
};

Outcome RunGenerator(const std::string& schema) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  const fs::path dir = fs::temp_directory_path() / ("contractgen_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "unit.contract") << schema;
  const std::string command = "python3 " + std::string(source ? source : ".") +
                              "/tools/contractgen/contractgen.py --schema " + dir.string() + " --list 2>&1";
  Outcome outcome{-1, {}};
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe)) outcome.output += buf.data();
    outcome.status = ::pclose(pipe);
  }
  fs::remove_all(dir);
  return outcome;
}

const char* kHead = "unit U\n";

TEST(ContractGenerator, AcceptsAValidUnit) {
  const Outcome ok = RunGenerator(std::string(kHead) +
                                  "enum E: E_A, B\n"
                                  "record TA\n  X Integer\n  L ListaA\n"
                                  "record TB : TA\n  X Int64\n  S E\n"
                                  "array ListaA of TA\n"
                                  "register records: TA, TB\nregister arrays: ListaA\n");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output, "U\n");
}

TEST(ContractGenerator, RejectsMistakesWithTheirLine) {
  struct Case {
    const char* schema;
    const char* message;
  };
  const Case cases[] = {
      {"record TA\n  X Inteiro\nregister records: TA\n", "unit.contract:3: unknown type 'Inteiro'"},
      {"record TA\n  X Integer\n  x String\nregister records: TA\n", "unit.contract:4: field 'x' declared twice"},
      {"record TA\n  X Integer\nregister records:\n", "not registered: TA"},
      {"record TA\n  X Integer\nregister records: TA, TA\n", "registered twice: TA"},
      {"record TA\n  X Integer\nrecord TA\n  Y Integer\nregister records: TA\n", "'TA' declared twice for variant"},
      {"record TA [legacy]\n  X Integer\nregister records: TA\n", "'TA' has no declaration for variant current"},
      {"record TA : TB\n  X Integer\nregister records: TA\n", "unknown type 'TB'"},
      {"array L of TX\nregister arrays: L\n", "unknown type 'TX'"},
      {"record TA\n  X Integer\nregister records: TA\nfoo bar\n", "unknown statement 'foo'"},
  };
  for (const Case& c : cases) {
    const Outcome out = RunGenerator(std::string(kHead) + c.schema);
    EXPECT_NE(out.status, 0) << c.schema;
    EXPECT_NE(out.output.find(c.message), std::string::npos) << c.schema << "\n" << out.output;
  }
}

}  // namespace
