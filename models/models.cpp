/*
 * Evaluates the 68 constraint models through one shared routine. Each public function passes its
 * own number to predict, which finds the built-in constants, fills the model's record on the first
 * call and then runs the chosen evaluation on that record. The path switch, the records and the
 * work storage behind both evaluations are process-wide and have no locking, so calls must not
 * overlap in different threads. The accessors for tests reach the same records and switch that
 * predict uses, so what they change affects later calls.
 */
#include "models.h"

#include <limits>

#include "builtin_tables.h"
#include "model_record.h"

namespace tavrel {
namespace {

// One record per model, zero (not loaded) at process start.
ModelRecord records[68];
// One switch for all the models, read again on every call. It says nothing about what is loaded: a
// record filled under one setting serves the other as it stands.
ModelPath path = ModelPath::fast;

// Fills the record from the built-in constants: `loaded` first, then the
// constant fields in the fixed order; the work storage keeps what it holds.
// The tables themselves stay where the build put them (read-only data that
// exists before the first call); models of one design set share its table.
void load(ModelRecord& r, const builtin::BuiltinModel& c) {
  // The flag alone decides whether predict loads again. Setting it back to 0 through model_record
  // makes the next call copy every field afresh.
  r.loaded = 1;
  ModelTables& t = r.tables;
  const ModelTables& from = c.tables;
  t.nin = from.nin;
  t.npts = from.npts;
  t.nused = from.nused;
  t.uselog = from.uselog;
  t.p = from.p;
  // Only the address is copied here, as for theta, beta and pcoef below. The record owns none of
  // these arrays, and they must stay in place as long as the model can be called.
  t.s = from.s;
  t.theta = from.theta;
  t.evp = from.evp;
  t.beta = from.beta;
  t.sigmasqr = from.sigmasqr;
  t.pcoef = from.pcoef;
  t.offset = from.offset;
  // Needed before the first fast evaluation, because predict dereferences this pointer, which is
  // null in a record that has not been loaded.
  r.fast = c.fast;
}

// The one routine behind g1 to g68. A model whose tables are not built yet
// writes a quiet NaN, so that nothing passes for a result.
void predict(int k, const double* x, double* out) {
  // Model numbers start at 1 and array indexes at 0, so g1 reads entry 0 and g68 entry 67. The
  // number is not checked; the callers below pass constants from 1 to 68.
  const builtin::BuiltinModel* c = builtin::models[k - 1];
  if (c == nullptr) {
    // This exit comes before the load, which would dereference the null entry. Neither x nor the
    // record is touched, so loaded stays 0 for such a model.
    out[0] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  ModelRecord& r = records[k - 1];
  if (r.loaded == 0) load(r, *c);
  // Both evaluations read the record's copy of the constants, not the built-in entry, so a field
  // changed after loading takes effect in either. The reference one overwrites a single buffer
  // shared by all the models, which is sized for the largest and carries nothing from one call to
  // the next.
  out[0] = path == ModelPath::fast ? predict_fast(r.tables, *r.fast, x)
                                   : predict_reference(r.tables, x, builtin::reference_dxp);
}

}  // namespace

// Returns the live record and does not load it. Before gK's first call the table pointers are
// null, and anything written to the constants is overwritten by the load. The index is not
// checked.
ModelRecord& model_record(int k) { return records[k - 1]; }
// Asks the built-in list and not the record, so the answer is the same before and after the first
// call.
bool model_has_tables(int k) { return builtin::models[k - 1] != nullptr; }
// Takes effect at the next model call and stays until set again, so a test that switches to the
// reference evaluation must switch back itself.
void set_model_path(ModelPath p) { path = p; }

// The number passed here must match the one in the function's name, since it selects both the
// constants and the record.
void g1(const double* x, double* out) { predict(1, x, out); }
void g2(const double* x, double* out) { predict(2, x, out); }
void g3(const double* x, double* out) { predict(3, x, out); }
void g4(const double* x, double* out) { predict(4, x, out); }
void g5(const double* x, double* out) { predict(5, x, out); }
void g6(const double* x, double* out) { predict(6, x, out); }
void g7(const double* x, double* out) { predict(7, x, out); }
void g8(const double* x, double* out) { predict(8, x, out); }
void g9(const double* x, double* out) { predict(9, x, out); }
void g10(const double* x, double* out) { predict(10, x, out); }
void g11(const double* x, double* out) { predict(11, x, out); }
void g12(const double* x, double* out) { predict(12, x, out); }
void g13(const double* x, double* out) { predict(13, x, out); }
void g14(const double* x, double* out) { predict(14, x, out); }
void g15(const double* x, double* out) { predict(15, x, out); }
void g16(const double* x, double* out) { predict(16, x, out); }
void g17(const double* x, double* out) { predict(17, x, out); }
void g18(const double* x, double* out) { predict(18, x, out); }
void g19(const double* x, double* out) { predict(19, x, out); }
void g20(const double* x, double* out) { predict(20, x, out); }
void g21(const double* x, double* out) { predict(21, x, out); }
void g22(const double* x, double* out) { predict(22, x, out); }
void g23(const double* x, double* out) { predict(23, x, out); }
void g24(const double* x, double* out) { predict(24, x, out); }
void g25(const double* x, double* out) { predict(25, x, out); }
void g26(const double* x, double* out) { predict(26, x, out); }
void g27(const double* x, double* out) { predict(27, x, out); }
void g28(const double* x, double* out) { predict(28, x, out); }
void g29(const double* x, double* out) { predict(29, x, out); }
void g30(const double* x, double* out) { predict(30, x, out); }
void g31(const double* x, double* out) { predict(31, x, out); }
void g32(const double* x, double* out) { predict(32, x, out); }
void g33(const double* x, double* out) { predict(33, x, out); }
void g34(const double* x, double* out) { predict(34, x, out); }
void g35(const double* x, double* out) { predict(35, x, out); }
void g36(const double* x, double* out) { predict(36, x, out); }
void g37(const double* x, double* out) { predict(37, x, out); }
void g38(const double* x, double* out) { predict(38, x, out); }
void g39(const double* x, double* out) { predict(39, x, out); }
void g40(const double* x, double* out) { predict(40, x, out); }
void g41(const double* x, double* out) { predict(41, x, out); }
void g42(const double* x, double* out) { predict(42, x, out); }
void g43(const double* x, double* out) { predict(43, x, out); }
void g44(const double* x, double* out) { predict(44, x, out); }
void g45(const double* x, double* out) { predict(45, x, out); }
void g46(const double* x, double* out) { predict(46, x, out); }
void g47(const double* x, double* out) { predict(47, x, out); }
void g48(const double* x, double* out) { predict(48, x, out); }
void g49(const double* x, double* out) { predict(49, x, out); }
void g50(const double* x, double* out) { predict(50, x, out); }
void g51(const double* x, double* out) { predict(51, x, out); }
void g52(const double* x, double* out) { predict(52, x, out); }
void g53(const double* x, double* out) { predict(53, x, out); }
void g54(const double* x, double* out) { predict(54, x, out); }
void g55(const double* x, double* out) { predict(55, x, out); }
void g56(const double* x, double* out) { predict(56, x, out); }
void g57(const double* x, double* out) { predict(57, x, out); }
void g58(const double* x, double* out) { predict(58, x, out); }
void g59(const double* x, double* out) { predict(59, x, out); }
void g60(const double* x, double* out) { predict(60, x, out); }
void g61(const double* x, double* out) { predict(61, x, out); }
void g62(const double* x, double* out) { predict(62, x, out); }
void g63(const double* x, double* out) { predict(63, x, out); }
void g64(const double* x, double* out) { predict(64, x, out); }
void g65(const double* x, double* out) { predict(65, x, out); }
void g66(const double* x, double* out) { predict(66, x, out); }
void g67(const double* x, double* out) { predict(67, x, out); }
void g68(const double* x, double* out) { predict(68, x, out); }

// The order is the contract: entry K - 1 must be gK, or a caller going by index gets another
// constraint's value without any error.
const ConstraintModel constraint_models[68] = {
    g1,
    g2,
    g3,
    g4,
    g5,
    g6,
    g7,
    g8,
    g9,
    g10,
    g11,
    g12,
    g13,
    g14,
    g15,
    g16,
    g17,
    g18,
    g19,
    g20,
    g21,
    g22,
    g23,
    g24,
    g25,
    g26,
    g27,
    g28,
    g29,
    g30,
    g31,
    g32,
    g33,
    g34,
    g35,
    g36,
    g37,
    g38,
    g39,
    g40,
    g41,
    g42,
    g43,
    g44,
    g45,
    g46,
    g47,
    g48,
    g49,
    g50,
    g51,
    g52,
    g53,
    g54,
    g55,
    g56,
    g57,
    g58,
    g59,
    g60,
    g61,
    g62,
    g63,
    g64,
    g65,
    g66,
    g67,
    g68,
};

}  // namespace tavrel
