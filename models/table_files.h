// The model table files: design sets (data/sets/DN.txt) and models
// (data/models/gK.txt). The build turns them into constants of tavrel; the
// builder, the fact checker and the model tool read and write them here.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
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

  // Where each field stood in the file it was read from (0: not read from a
  // file), so that a check can name the line of a bad value.
  struct Lines {
    int set = 0, nin = 0, npts = 0, nused = 0, uselog = 0, p = 0, evp = 0, sigmasqr = 0, offset = 0;
    std::vector<int> theta, beta, pcoef;
  } lines;
};

// A malformed or inconsistent table file; what() names the file and line.
class TableFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DesignSetData read_set_file(const std::string& path);
ModelData read_model_file(const std::string& path);

// The shortest decimal that converts back to the same double, and its
// correctly rounded, locale-independent reading (the whole of `text` must be
// one finite number; returns false otherwise).
std::string format_double(double v);
bool parse_double(std::string_view text, double& v);

// `comments` are written as "# " lines at the top. Every value is written as
// the shortest decimal that converts back to the same double. The file is
// written under a temporary name and renamed, so a failed write leaves any
// earlier file as it was.
void write_set_file(const std::string& path, const DesignSetData& set, const std::vector<std::string>& comments = {});
void write_model_file(const std::string& path, const ModelData& model, const std::vector<std::string>& comments = {});

// Checks a model against its design set and the invariants of every model
// record: the set name and both dimensions agree, 1 <= nused <= npts,
// uselog is 0 or 1, theta > 0, p = 1.9, evp = 0, offset = 0 when uselog = 0.
// Throws TableFileError naming `path` and the line of the offending field.
void check_model_against_set(const ModelData& model, const DesignSetData& set, const std::string& path);

// Tables of a model over data read from files, for predict_reference. The
// result points into `model` and `set`, which must outlive it.
ModelTables tables_of(const ModelData& model, const DesignSetData& set);

}  // namespace tavrel
