// The model table files: design sets (data/sets/DN.txt) and models
// (data/models/gK.txt). The build turns them into constants of tavrel; the
// builder, the fact checker and the model tool read and write them here.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "response_model.h"

namespace tavrel {

struct DesignSetData {
  std::string name;  // "D2"
  int npts = 0;
  int nin = 0;
  std::vector<double> s;  // npts * nin, design-point index fastest: s[k * npts + i]
  double at(int point, int input) const { return s[static_cast<std::size_t>(input - 1) * npts + (point - 1)]; }
};

struct ModelData {
  std::string name;  // "g2"
  std::string set;   // "D2"
  int nin = 0;
  int npts = 0;
  int nused = 0;
  int uselog = 0;
  double p = 1.9;
  double evp = 0.0;
  double sigmasqr = 0.0;
  double offset = 0.0;
  std::vector<double> theta;  // nin
  std::vector<double> beta;   // nin + 1
  std::vector<double> pcoef;  // npts
};

// A malformed or inconsistent table file; what() names the file and line.
class TableFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DesignSetData read_set_file(const std::string& path);
ModelData read_model_file(const std::string& path);
// `comments` are written as "# " lines at the top. Every value is written as
// the shortest decimal that converts back to the same double.
void write_set_file(const std::string& path, const DesignSetData& set, const std::vector<std::string>& comments = {});
void write_model_file(const std::string& path, const ModelData& model, const std::vector<std::string>& comments = {});

// Checks a model against its design set (dimensions, nused, theta > 0, ...).
void check_model_against_set(const ModelData& model, const DesignSetData& set, const std::string& path);

// Tables of a model over data read from files, for predict_reference.
ModelTables tables_of(const ModelData& model, const DesignSetData& set);

}  // namespace tavrel
