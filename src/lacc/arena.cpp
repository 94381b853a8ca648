#include "lacc/arena.h"

#include "lacc/dym_rows.h"
#include "lacc/fail.h"

#include <algorithm>
#include <string>

namespace tarvolix {

OperandError::OperandError(const char* param, std::uint64_t index, std::uint64_t len)
    : param_(param), index_(index), len_(len),
      text_(std::string("argument '") + param + "': node index " + std::to_string(index) +
            " is out of range for an arena of " + std::to_string(len) + " nodes") {}

void Arena::check_operand(const char* param, std::uint64_t index) const {
    if (index >= nodes.size()) [[unlikely]]
        throw OperandError(param, index, nodes.size());
}

// Room for `count` more nodes and ops is made before anything is appended, so that a failed
// allocation cannot leave the two arrays of different lengths. Growth stays geometric.
void Arena::make_room(std::uint64_t count) {
    const std::size_t need = nodes.size() + count;
    if (nodes.capacity() < need) nodes.reserve(std::max(need, 2 * nodes.capacity()));
    if (ops.capacity() < need) ops.reserve(std::max(need, 2 * ops.capacity()));
    // A node appended after a reshape has no data yet; forgetting the shape makes the next
    // `set_input` reshape every node, so that all nodes again share one shape.
    rows = 0;
    cols = 0;
}

// One node and its op; the room is made first, so a failed allocation appends neither.
std::uint64_t Arena::append(const ArenaOp& op, Dym value) {
    make_room(1);
    const std::uint64_t index = nodes.size();
    nodes.push_back(std::move(value));
    ops.push_back(op);
    return index;
}

std::uint64_t Arena::new_var() {
    return append(ArenaOp{});
}

std::uint64_t Arena::new_cst(double val) {
    return push_const(val);
}

std::uint64_t Arena::push_const(double c) {
    return append(ArenaOp{}, Dym{1, 1, std::vector<double>{c}});
}

std::uint64_t Arena::push_unary(UnaryFn f, std::uint64_t arg) {
    check_operand("arg", arg);
    ArenaOp op;
    op.kind = OpKind::Unary;
    op.func.unary = f;
    op.a = arg;
    return append(op);
}

std::uint64_t Arena::push_binary(BinaryFn f, std::uint64_t arg0, std::uint64_t arg1) {
    check_operand("arg0", arg0);
    check_operand("arg1", arg1);
    ArenaOp op;
    op.kind = OpKind::Binary;
    op.func.binary = f;
    op.a = arg0;
    op.b.node = arg1;
    return append(op);
}

std::uint64_t Arena::push_with_const(WithConstFn f, std::uint64_t arg, double c) {
    check_operand("arg", arg);
    ArenaOp op;
    op.kind = OpKind::WithConst;
    op.func.with_const = f;
    op.a = arg;
    op.b.c = c;
    return append(op);
}

std::uint64_t Arena::inv(std::uint64_t arg) {
    return push_unary(node_inv, arg);
}
std::uint64_t Arena::add(std::uint64_t arg0, std::uint64_t arg1) {
    return push_binary(node_add, arg0, arg1);
}
std::uint64_t Arena::sub(std::uint64_t arg0, std::uint64_t arg1) {
    return push_binary(node_sub, arg0, arg1);
}
std::uint64_t Arena::mul(std::uint64_t arg0, std::uint64_t arg1) {
    return push_binary(node_mul, arg0, arg1);
}
std::uint64_t Arena::div(std::uint64_t arg0, std::uint64_t arg1) {
    return push_binary(node_div, arg0, arg1);
}
std::uint64_t Arena::pow(std::uint64_t arg, double cst) {
    return push_with_const(node_pow, arg, cst);
}
std::uint64_t Arena::add_f64(std::uint64_t arg, double cst) {
    return push_with_const(node_add_f64, arg, cst);
}
std::uint64_t Arena::sub_f64(std::uint64_t arg, double cst) {
    return push_with_const(node_sub_f64, arg, cst);
}
std::uint64_t Arena::mul_f64(std::uint64_t arg, double cst) {
    return push_with_const(node_mul_f64, arg, cst);
}
// The reciprocal is taken once here; evaluation multiplies by it, derivative rows included.
std::uint64_t Arena::div_f64(std::uint64_t arg, double cst) {
    const double r = 1.0 / cst;
    return push_with_const(node_mul_f64, arg, r);
}
std::uint64_t Arena::rev_add_f64(double cst, std::uint64_t arg) {
    return push_with_const(node_add_f64, arg, cst);
}
std::uint64_t Arena::rev_sub_f64(double cst, std::uint64_t arg) {
    return push_with_const(node_rev_sub_f64, arg, cst);
}
std::uint64_t Arena::rev_mul_f64(double cst, std::uint64_t arg) {
    return push_with_const(node_mul_f64, arg, cst);
}
std::uint64_t Arena::rev_div_f64(double cst, std::uint64_t arg) {
    return push_rev_div(cst, arg);
}

std::uint64_t Arena::push_rev_div(double c, std::uint64_t arg) {
    check_operand("arg", arg);
    // Both nodes or neither: the room for two is made before the first is appended.
    make_room(2);
    const std::uint64_t recip = push_unary(node_inv, arg);
    return push_with_const(node_mul_f64, recip, c);
}

std::uint64_t Arena::neg(std::uint64_t arg) {
    return push_unary(node_neg, arg);
}
std::uint64_t Arena::sqrt(std::uint64_t arg) {
    return push_unary(node_sqrt, arg);
}
std::uint64_t Arena::sin(std::uint64_t arg) {
    return push_unary(node_sin, arg);
}
std::uint64_t Arena::cos(std::uint64_t arg) {
    return push_unary(node_cos, arg);
}
std::uint64_t Arena::tan(std::uint64_t arg) {
    return push_unary(node_tan, arg);
}
std::uint64_t Arena::asin(std::uint64_t arg) {
    return push_unary(node_asin, arg);
}
std::uint64_t Arena::acos(std::uint64_t arg) {
    return push_unary(node_acos, arg);
}
std::uint64_t Arena::atan(std::uint64_t arg) {
    return push_unary(node_atan, arg);
}
std::uint64_t Arena::sinh(std::uint64_t arg) {
    return push_unary(node_sinh, arg);
}
std::uint64_t Arena::cosh(std::uint64_t arg) {
    return push_unary(node_cosh, arg);
}
std::uint64_t Arena::tanh(std::uint64_t arg) {
    return push_unary(node_tanh, arg);
}
std::uint64_t Arena::asinh(std::uint64_t arg) {
    return push_unary(node_asinh, arg);
}
std::uint64_t Arena::acosh(std::uint64_t arg) {
    return push_unary(node_acosh, arg);
}
std::uint64_t Arena::atanh(std::uint64_t arg) {
    return push_unary(node_atanh, arg);
}
std::uint64_t Arena::exp(std::uint64_t arg) {
    return push_unary(node_exp, arg);
}
std::uint64_t Arena::ln(std::uint64_t arg) {
    return push_unary(node_ln, arg);
}
std::uint64_t Arena::log(std::uint64_t arg) {
    return push_unary(node_log, arg);
}

namespace {

// Gives a node the view's shape; the allocation is reused when it is large enough, entries
// added at the end are 0.0.
void reshape(Dym& node, const InputView& view) {
    node.rows = view.rows;
    node.cols = view.cols;
    node.data.resize(view.rows * view.cols, 0.0);
}

void set_var(Dym& node, const InputView& view) {
    reshape(node, view);
    seed_var(node, view.values, view.seed);
}

} // namespace

void Arena::set_input(std::uint64_t k, const InputView& view) {
    if (view.rows == rows && view.cols == cols) {
        check_index(k, nodes.size());
        set_var(nodes[k], view);
        return;
    }
    // Until every node has the new shape the tape has none, so that a reshape cut short by a
    // failed allocation is redone in full by the next call.
    rows = 0;
    cols = 0;
    for (std::uint64_t i = 0; i < nodes.size(); ++i) {
        Dym& node = nodes[i];
        if (i == k) {
            set_var(node, view);
        } else if (node.rows * node.cols != 0) {
            // A constant keeps its value through every reshape: its first entry is the value.
            const double x = node.data[0];
            reshape(node, view);
            seed_const(node, x, 0);
        } else {
            reshape(node, view);
            std::fill(node.data.begin(), node.data.end(), 0.0);
        }
    }
    rows = view.rows;
    cols = view.cols;
}

void Arena::eval() {
    const std::size_t n = ops.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ArenaOp& op = ops[i];
        switch (op.kind) {
        case OpKind::Binary:
            op.func.binary(nodes[i], nodes[op.a], nodes[op.b.node]);
            break;
        case OpKind::Unary:
            op.func.unary(nodes[i], nodes[op.a]);
            break;
        case OpKind::WithConst:
            op.func.with_const(nodes[i], op.b.c, nodes[op.a]);
            break;
        default:
            break;
        }
    }
}

} // namespace tarvolix
