// Evaluates one constraint model from its table files at an input vector
// and prints the raw model value with 17 significant digits, for tests and
// for studying a model. The value is bit for bit the one the model computes
// in tavrel from the same files.
//
// usage: model_eval [--data DIR] gK [x1 ... xnin]
// DIR holds sets/DN.txt and models/gK.txt (default: the repository's data
// directory). Without values on the command line, the nin values are read
// from standard input, separated by blanks or line feeds; "nan", "inf" and
// "-inf" are accepted.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "response_model.h"
#include "table_files.h"

namespace {

bool parse_input(const std::string& word, double& v) {
  const char* begin = word.data();
  if (!word.empty() && word[0] == '+') ++begin;
  const char* end = word.data() + word.size();
  auto r = std::from_chars(begin, end, v, std::chars_format::general);
  return begin != end && r.ec == std::errc() && r.ptr == end;
}

int usage() {
  std::cerr << "usage: model_eval [--data DIR] gK [x1 ... xnin]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = TAVREL_DATA_DIR;
  int a = 1;
  if (a + 1 < argc && std::string(argv[a]) == "--data") {
    data = argv[a + 1];
    a += 2;
  }
  if (a >= argc) return usage();
  const std::string model_name = argv[a++];
  if (model_name.size() < 2 || model_name[0] != 'g') return usage();

  try {
    const std::string model_path = data + "/models/" + model_name + ".txt";
    const tavrel::ModelData model = tavrel::read_model_file(model_path);
    const tavrel::DesignSetData set = tavrel::read_set_file(data + "/sets/" + model.set + ".txt");
    tavrel::check_model_against_set(model, set, model_path);

    std::vector<std::string> words(argv + a, argv + argc);
    if (words.empty())
      for (std::string w; std::cin >> w;) words.push_back(w);
    if (static_cast<int>(words.size()) != model.nin) {
      std::cerr << "model_eval: " << model_name << " takes " << model.nin << " input values, got " << words.size()
                << "\n";
      return 2;
    }
    std::vector<double> x(words.size());
    for (std::size_t k = 0; k < words.size(); ++k)
      if (!parse_input(words[k], x[k])) {
        std::cerr << "model_eval: input " << k + 1 << " is not a number: '" << words[k] << "'\n";
        return 2;
      }

    std::vector<double> dxp(static_cast<std::size_t>(model.npts) * model.nin);
    const double y = tavrel::predict_reference(tavrel::tables_of(model, set), x.data(), dxp.data());
    std::printf("%.17g\n", y);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  } catch (const tavrel::TableFileError& e) {
    std::cerr << "model_eval: " << e.what() << "\n";
    return 1;
  }
}
