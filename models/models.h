// The 68 constraint models. Each is called as gK(x, out): it reads its model
// input vector x and writes the raw value of constraint K into out[0]. On its
// first call a model loads its constant tables, which it keeps for the life
// of the process.
#pragma once

namespace tavrel {

// x must hold at least as many doubles as the model has inputs, and out needs room for one. A
// model on a logarithmic scale gives exp of its sum plus an offset; otherwise the sum itself is
// written. A model built without tables writes a quiet NaN, which compares false with every limit,
// so test for it explicitly. Models may share work storage, so run them one at a time. Calling
// those of one group in succession with a bit-identical x lets them reuse the powers already
// computed.
void g1(const double* x, double* out);
void g2(const double* x, double* out);
void g3(const double* x, double* out);
void g4(const double* x, double* out);
void g5(const double* x, double* out);
void g6(const double* x, double* out);
void g7(const double* x, double* out);
void g8(const double* x, double* out);
void g9(const double* x, double* out);
void g10(const double* x, double* out);
void g11(const double* x, double* out);
void g12(const double* x, double* out);
void g13(const double* x, double* out);
void g14(const double* x, double* out);
void g15(const double* x, double* out);
void g16(const double* x, double* out);
void g17(const double* x, double* out);
void g18(const double* x, double* out);
void g19(const double* x, double* out);
void g20(const double* x, double* out);
void g21(const double* x, double* out);
void g22(const double* x, double* out);
void g23(const double* x, double* out);
void g24(const double* x, double* out);
void g25(const double* x, double* out);
void g26(const double* x, double* out);
void g27(const double* x, double* out);
void g28(const double* x, double* out);
void g29(const double* x, double* out);
void g30(const double* x, double* out);
void g31(const double* x, double* out);
void g32(const double* x, double* out);
void g33(const double* x, double* out);
void g34(const double* x, double* out);
void g35(const double* x, double* out);
void g36(const double* x, double* out);
void g37(const double* x, double* out);
void g38(const double* x, double* out);
void g39(const double* x, double* out);
void g40(const double* x, double* out);
void g41(const double* x, double* out);
void g42(const double* x, double* out);
void g43(const double* x, double* out);
void g44(const double* x, double* out);
void g45(const double* x, double* out);
void g46(const double* x, double* out);
void g47(const double* x, double* out);
void g48(const double* x, double* out);
void g49(const double* x, double* out);
void g50(const double* x, double* out);
void g51(const double* x, double* out);
void g52(const double* x, double* out);
void g53(const double* x, double* out);
void g54(const double* x, double* out);
void g55(const double* x, double* out);
void g56(const double* x, double* out);
void g57(const double* x, double* out);
void g58(const double* x, double* out);
void g59(const double* x, double* out);
void g60(const double* x, double* out);
void g61(const double* x, double* out);
void g62(const double* x, double* out);
void g63(const double* x, double* out);
void g64(const double* x, double* out);
void g65(const double* x, double* out);
void g66(const double* x, double* out);
void g67(const double* x, double* out);
void g68(const double* x, double* out);

// The models in constraint order: constraint_models[K - 1] is gK.
using ConstraintModel = void (*)(const double* x, double* out);
// Lets a caller loop over the constraints by index from 0 to 67: constraint 1 is entry 0 and
// constraint 68 is entry 67. The extern matters, because a const array at namespace scope is
// otherwise private to its source file, and this declaration is what makes the definition visible
// to others. The entries differ in the input vector they expect, so choose x to suit the model.
extern const ConstraintModel constraint_models[68];

}  // namespace tavrel
