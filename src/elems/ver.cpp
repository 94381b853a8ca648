/*
 * Evaluates a boundary expression tape at one prescribed vertex and stores each output's value in
 * its dof's slot of the prescribed-value vector; dym_row gives range-checked access to one row of
 * a node's data.
 */
#include "elems/ver.h"

#include "lacc/exmat.h"
#include "lacc/fail.h"

#include <string>

namespace tarvolix {

const double* dym_row(const Dym& m, std::uint64_t r) {
    // The row's end, (r + 1)·cols, is formed with overflow checks; for r = 0 and one point, end is
    // 1, so one entry suffices.
    const std::uint64_t end = checked_mul(checked_add(r, 1), m.cols);
    if (end > m.data.size()) [[unlikely]]
        fail("range end index " + std::to_string(end) + " out of range for slice of length " +
             std::to_string(m.data.size()));
    return m.data.data() + r * m.cols;
}

void Vertex::embed_bcond(ExMat& tape, std::span<double> fixed) const {
    if (!dofs.is_neg()) fail("assertion failed: self.dofs.is_neg()");
    // One point, values only: no derivative rows.
    tape.arena.set_input(0, InputView{&x, 1, 0, 1});
    tape.arena.set_input(1, InputView{&y, 1, 0, 1});
    tape.arena.eval();
    const std::uint64_t outs = tape.nodes.size();
    for (std::uint64_t j = 0; j < std::uint64_t(dofs.count) && j < outs; ++j) {
        const Dym& v = tape.output(j);
        const double* row = dym_row(v, 0);
        check_index(0, v.cols);
        // For first = −3 and j = 1, the slot is 3 + 1 = 4.
        const std::uint64_t slot = fixed_slot(dofs.first, std::int64_t(j));
        check_index(slot, fixed.size());
        fixed[slot] = row[0];
    }
}

} // namespace tarvolix
