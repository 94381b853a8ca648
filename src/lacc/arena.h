#pragma once
/// The expression tape: a script records expressions in x and y, one node per operation, and
/// the system evaluates a private copy of the tape natively at many points at once, with the
/// derivatives by x and y when asked.
///
/// Evaluation protocol (every evaluating caller): take a private copy of the tape, call
/// `set_input(0, view of x)` then `set_input(1, view of y)` with views of one shape, call
/// `eval()`, then read the output nodes. Node 0 is therefore always x and node 1 always y.
///
/// Operand indices: every push checks that each operand names a node already on the tape
/// (index < node count) before it appends anything. A push that fails the check throws
/// `OperandError` and leaves the tape unchanged, so `eval` never reads outside the tape. The
/// Python layer turns `OperandError` into `IndexError` with `OperandError::text()`.

#include "lacc/dym.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace tarvolix {

/// The kind of an op, stored as an unsigned 64-bit word.
enum class OpKind : std::uint64_t { Binary = 0, Unary = 1, WithConst = 2, Leaf = 3 };

/// Node functions in their three calling forms. A node function writes `out` within the shape
/// `out` already has and expects its operands to have that same shape.
using BinaryFn = void (*)(Dym& out, const Dym& a, const Dym& b);
using UnaryFn = void (*)(Dym& out, const Dym& a);
using WithConstFn = void (*)(Dym& out, double c, const Dym& a);

/// The node function of an op; which member is live follows the op's kind (none for `Leaf`).
union NodeFn {
    BinaryFn binary;
    UnaryFn unary;
    WithConstFn with_const;
};

/// The second word of an op: the second operand of `Binary`, the constant of `WithConst`.
union OpOperand {
    std::uint64_t node;
    double c;
};

/// One operation: the op at position i computes node i.
struct ArenaOp {
    OpKind kind = OpKind::Leaf;
    NodeFn func = {nullptr};
    std::uint64_t a = 0;
    OpOperand b = {0};
};

/// One input of an evaluation. Borrows the caller's memory for the duration of the call.
struct InputView {
    const double* values = nullptr; ///< at least `cols` values
    std::uint64_t cols = 0;         ///< number of points
    std::uint64_t seed = 0;         ///< derivative row set to 1.0; 0 seeds none
    std::uint64_t rows = 0;         ///< 1 + number of derivative directions, for every node
};

/// A push named an operand that is not an earlier node of the tape. Nothing was appended.
class OperandError : public std::exception {
  public:
    OperandError(const char* param, std::uint64_t index, std::uint64_t len);
    const char* what() const noexcept override { return text_.c_str(); }
    /// "argument '<param>': node index <index> is out of range for an arena of <len> nodes"
    const std::string& text() const noexcept { return text_; }
    const char* param() const noexcept { return param_; } ///< "arg", "arg0" or "arg1"
    std::uint64_t index() const noexcept { return index_; }
    std::uint64_t len() const noexcept { return len_; } ///< node count at the push

  private:
    const char* param_;
    std::uint64_t index_;
    std::uint64_t len_;
    std::string text_;
};

/// The tape. A default-constructed `Arena` is the empty tape {no nodes, no ops, rows 0,
/// cols 0}; copying one is a deep copy (its own node buffers and ops).
struct Arena {
    std::vector<Dym> nodes;   ///< entry i is the value of node i
    std::vector<ArenaOp> ops; ///< entry i computes node i; always as long as `nodes`
    std::uint64_t rows = 0;   ///< shape every node received at the last reshape; 0 when none
    std::uint64_t cols = 0;

    /// Number of nodes.
    std::uint64_t size() const noexcept { return nodes.size(); }

    // Pushes. Each appends one node (two for `rev_div_f64`) and returns the index of its
    // result node, the node count before the call (plus one for `rev_div_f64`). Operands are
    // checked first: `OperandError` if one is not below the node count, and then nothing is
    // appended. Memory exhaustion throws `std::bad_alloc` with the tape unchanged.

    std::uint64_t new_var();                                   ///< an input variable (0 × 0 leaf)
    std::uint64_t new_cst(double val);                         ///< the constant val (1 × 1 leaf)
    std::uint64_t push_const(double c);                        ///< same as `new_cst`
    std::uint64_t inv(std::uint64_t arg);                      ///< 1 / a
    std::uint64_t add(std::uint64_t arg0, std::uint64_t arg1); ///< a + b
    std::uint64_t sub(std::uint64_t arg0, std::uint64_t arg1); ///< a − b
    std::uint64_t mul(std::uint64_t arg0, std::uint64_t arg1); ///< a · b
    std::uint64_t div(std::uint64_t arg0, std::uint64_t arg1); ///< a · (1 / b)
    std::uint64_t pow(std::uint64_t arg, double cst);     ///< a to the integer exponent from cst
    std::uint64_t add_f64(std::uint64_t arg, double cst); ///< a + cst
    std::uint64_t sub_f64(std::uint64_t arg, double cst); ///< a − cst
    std::uint64_t mul_f64(std::uint64_t arg, double cst); ///< cst · a
    std::uint64_t div_f64(std::uint64_t arg, double cst); ///< (1.0 / cst) · a, 1.0/cst stored
    std::uint64_t rev_add_f64(double cst, std::uint64_t arg); ///< same op as add_f64
    std::uint64_t rev_sub_f64(double cst, std::uint64_t arg); ///< cst − a
    std::uint64_t rev_mul_f64(double cst, std::uint64_t arg); ///< same op as mul_f64
    std::uint64_t rev_div_f64(double cst, std::uint64_t arg); ///< two nodes: 1/a, then cst·that
    std::uint64_t push_rev_div(double c, std::uint64_t arg);  ///< same as `rev_div_f64`
    std::uint64_t neg(std::uint64_t arg);
    std::uint64_t sqrt(std::uint64_t arg);
    std::uint64_t sin(std::uint64_t arg);
    std::uint64_t cos(std::uint64_t arg);
    std::uint64_t tan(std::uint64_t arg);
    std::uint64_t asin(std::uint64_t arg);
    std::uint64_t acos(std::uint64_t arg);
    std::uint64_t atan(std::uint64_t arg);
    std::uint64_t sinh(std::uint64_t arg);
    std::uint64_t cosh(std::uint64_t arg);
    std::uint64_t tanh(std::uint64_t arg);
    std::uint64_t asinh(std::uint64_t arg);
    std::uint64_t acosh(std::uint64_t arg);
    std::uint64_t atanh(std::uint64_t arg);
    std::uint64_t exp(std::uint64_t arg);
    std::uint64_t ln(std::uint64_t arg);  ///< natural logarithm
    std::uint64_t log(std::uint64_t arg); ///< base-10 logarithm

    /// Makes node k an input with the view's values, seeding row `view.seed`. When the view's
    /// shape equals the tape's, only node k changes, and k must be below the node count (else
    /// the index-out-of-range failure). Otherwise every node is reshaped: node k is seeded,
    /// any other node with data becomes its first entry at every point with zero derivative
    /// rows, an empty node becomes zeros; k past the end then seeds nothing and is no failure.
    void set_input(std::uint64_t k, const InputView& view);

    /// Runs every op in node order; op i writes node i from its (earlier) operand nodes.
    void eval();

  private:
    std::uint64_t push_unary(UnaryFn f, std::uint64_t arg);
    std::uint64_t push_binary(BinaryFn f, std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t push_with_const(WithConstFn f, std::uint64_t arg, double c);
    std::uint64_t append(const ArenaOp& op, Dym value = {});
    void make_room(std::uint64_t count);
    void check_operand(const char* param, std::uint64_t index) const;
};

// Node functions. Row 0 of out gets the value at every point, each further row the derivative
// along its direction by the chain rule. Loop bounds come from out; operands share its shape.

void node_add(Dym& out, const Dym& a, const Dym& b);
void node_sub(Dym& out, const Dym& a, const Dym& b);
void node_mul(Dym& out, const Dym& a, const Dym& b);
void node_div(Dym& out, const Dym& a, const Dym& b);
void node_inv(Dym& out, const Dym& a);
void node_add_f64(Dym& out, double c, const Dym& a);
void node_sub_f64(Dym& out, double c, const Dym& a);
void node_rev_sub_f64(Dym& out, double c, const Dym& a);
void node_mul_f64(Dym& out, double c, const Dym& a);
void node_pow(Dym& out, double c, const Dym& a);
void node_sqrt(Dym& out, const Dym& a);
void node_sin(Dym& out, const Dym& a);
void node_cos(Dym& out, const Dym& a);
void node_tan(Dym& out, const Dym& a);
void node_asin(Dym& out, const Dym& a);
void node_acos(Dym& out, const Dym& a);
void node_atan(Dym& out, const Dym& a);
void node_sinh(Dym& out, const Dym& a);
void node_cosh(Dym& out, const Dym& a);
void node_tanh(Dym& out, const Dym& a);
void node_asinh(Dym& out, const Dym& a);
void node_acosh(Dym& out, const Dym& a);
void node_atanh(Dym& out, const Dym& a);
void node_exp(Dym& out, const Dym& a);
void node_ln(Dym& out, const Dym& a);
void node_log(Dym& out, const Dym& a);
void node_neg(Dym& out, const Dym& a);

/// The integer exponent of `pow` from its constant: NaN gives 0, anything else is clamped to
/// [−2147483648, 2147483647] and truncated toward zero.
std::int32_t pow_exponent(double c);

} // namespace tarvolix
